// Manifest bytes -> TDeltaManifest, refusing anything outside the format.
#include "server/delta_manifest.h"

#include <map>
#include <set>
#include <utility>

namespace mervo {
namespace {

constexpr std::string_view kHeader = "MERVO-MANIFEST 1";
// The smallest local header of a zip entry (without name and extra field).
constexpr std::uint64_t kLocalHeaderBytes = 30;

// Accepts upper-case digits only, so DecodeManifestName takes "%2F" but refuses "%2f"; any other
// character gives -1.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits a line at single spaces; false when a field would be empty (two
// spaces in a row, a leading or trailing space).
bool SplitFields(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = line.find(' ', start);
    const std::string_view field =
        line.substr(start, space == std::string_view::npos ? line.npos : space - start);
    // "a b" gives two fields. "a  b", a leading or trailing space, or an empty line each yield an
    // empty field, and the line fails.
    if (field.empty()) return false;
    fields.push_back(field);
    if (space == std::string_view::npos) return true;
    start = space + 1;
  }
}

// Decimal digits only, at most kManifestMaxNumber; "0" but no other leading zero.
bool ParseNumber(std::string_view text, std::uint64_t& value) {
  // kManifestMaxNumber has 15 decimal digits, so capping the length keeps the loop from
  // overflowing before the final bound check; "0" passes and "007" does not.
  if (text.empty() || text.size() > 15 || (text.size() > 1 && text[0] == '0')) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value <= kManifestMaxNumber;
}

// "-" or octal digits up to 07777.
bool ParseMode(std::string_view text, std::optional<std::uint32_t>& mode) {
  if (text == "-") {
    mode.reset();
    return true;
  }
  if (text.empty() || text.size() > 5) return false;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '7') return false;
    value = value * 8 + static_cast<std::uint32_t>(c - '0');
  }
  // Five digits admit "07777"; this check then refuses values such as "10000" or "77777".
  if (value > 07777) return false;
  mode = value;
  return true;
}

// ParseDeltaManifest feeds it one line at a time and then calls Finish once. It fills manifest in
// place and, on failure, writes reason with the current line number. Entries are checked as they
// arrive. Patches wait in pendingPatches_ and are attached only in Finish, so a patch line may
// come before the entry it names.
class TParser {
 public:
  TParser(TDeltaManifest& manifest, std::string& reason) : manifest_(manifest), reason_(reason) {}

  bool Line(std::size_t number, std::string_view line) {
    number_ = number;
    if (number == 1) return line == kHeader || Fail("not a manifest of version 1");
    if (!SplitFields(line, fields_)) return Fail("empty field");
    const std::string_view kind = fields_[0];
    if (number == 2)
      return kind == "archive" ? Archive() : Fail("the archive line must come second");
    if (kind == "entry") return Entry();
    if (kind == "patch") return Patch();
    return Fail("unknown line kind");
  }

  // Checks that need every line.
  bool Finish(std::size_t lines) {
    number_ = lines;
    // A header and an archive line with no entries passes.
    if (lines < 2) return Fail("no archive line");
    // Patches attach in line order. Moving them out is harmless, because any failure discards the
    // parsed manifest.
    for (auto& [name, patch] : pendingPatches_) {
      const auto at = names_.find(name);
      if (at == names_.end()) return Fail("a patch names no entry: " + EncodeManifestName(name));
      auto& patches = manifest_.entries[at->second].patches;
      for (const TManifestPatch& other : patches) {
        if (other.baseSha256 == patch.baseSha256) {
          return Fail("two patches from the same base for " + EncodeManifestName(name));
        }
      }
      // The duplicate-base test runs before the count test, so a repeated base is reported as a
      // duplicate even on a fifth patch.
      if (patches.size() >= kManifestMaxPatchesPerEntry) {
        return Fail("too many patches for " + EncodeManifestName(name));
      }
      patches.push_back(std::move(patch));
    }
    return true;
  }

  bool Fail(const std::string& why) {
    reason_ = "line " + std::to_string(number_) + ": " + why;
    return false;
  }

 private:
  bool Archive() {
    if (fields_.size() != 3) return Fail("archive line needs 2 fields");
    if (!ParseNumber(fields_[1], manifest_.archiveSize)) return Fail("bad archive size");
    if (!IsSha256Hex(fields_[2])) return Fail("bad archive sha256");
    manifest_.archiveSha256 = std::string(fields_[2]);
    return true;
  }

  bool Entry() {
    if (fields_.size() != 9) return Fail("entry line needs 8 fields");
    if (manifest_.entries.size() >= kManifestMaxEntries) return Fail("too many entries");
    TManifestEntry entry;
    std::uint64_t method = 0;
    if (!DecodeManifestName(fields_[1], entry.name) || !IsInstallName(entry.name)) {
      return Fail("bad entry name");
    }
    if (!ParseNumber(fields_[2], entry.size)) return Fail("bad entry size");
    if (!IsSha256Hex(fields_[3])) return Fail("bad entry sha256");
    entry.sha256 = std::string(fields_[3]);
    if (!ParseNumber(fields_[4], entry.headerOffset) ||
        !ParseNumber(fields_[5], entry.dataOffset) ||
        !ParseNumber(fields_[6], entry.compressedSize)) {
      return Fail("bad entry offset or compressed size");
    }
    if (!ParseNumber(fields_[7], method) || (method != 0 && method != 8))
      return Fail("bad entry method");
    entry.method = static_cast<int>(method);
    if (!ParseMode(fields_[8], entry.mode)) return Fail("bad entry mode");
    // Offsets are below 2^48, so these sums cannot overflow.
    if (entry.headerOffset < nextHeader_) return Fail("entry out of archive order or overlapping");
    if (entry.dataOffset < entry.headerOffset + kLocalHeaderBytes)
      return Fail("entry data inside its header");
    // Data that ends exactly at archiveSize is accepted.
    if (entry.dataOffset + entry.compressedSize > manifest_.archiveSize)
      return Fail("entry beyond the archive");
    // Deflated entries (method 8) may have any compressed size.
    if (entry.method == 0 && entry.compressedSize != entry.size)
      return Fail("stored entry with two sizes");
    // The stored index is the one this entry gets on the push below, and Finish looks patches up
    // through it. Names compare exactly, so "A" and "a" are distinct.
    if (!names_.emplace(entry.name, manifest_.entries.size()).second)
      return Fail("duplicate entry name");
    nextHeader_ = entry.dataOffset + entry.compressedSize;
    manifest_.entries.push_back(std::move(entry));
    return true;
  }

  bool Patch() {
    if (fields_.size() != 5) return Fail("patch line needs 4 fields");
    std::string name;
    TManifestPatch patch;
    if (!DecodeManifestName(fields_[1], name) || !IsInstallName(name))
      return Fail("bad patch name");
    if (!IsSha256Hex(fields_[2])) return Fail("bad patch base sha256");
    patch.baseSha256 = std::string(fields_[2]);
    // A zero-byte patch is refused, although an entry may have size zero.
    if (!ParseNumber(fields_[3], patch.size) || patch.size == 0) return Fail("bad patch size");
    if (!IsSha256Hex(fields_[4])) return Fail("bad patch sha256");
    patch.sha256 = std::string(fields_[4]);
    if (pendingPatches_.size() >= kManifestMaxEntries * kManifestMaxPatchesPerEntry) {
      return Fail("too many patches");
    }
    pendingPatches_.emplace_back(std::move(name), std::move(patch));
    return true;
  }

  TDeltaManifest& manifest_;
  std::string& reason_;
  std::size_t number_ = 0;
  std::vector<std::string_view> fields_;
  std::map<std::string, std::size_t> names_;  // entry name -> index
  std::vector<std::pair<std::string, TManifestPatch>> pendingPatches_;
  std::uint64_t nextHeader_ = 0;  // where the next entry's header may start
};

}  // namespace

bool IsInstallName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The view is built with length 3 so that the NUL counts as a character to search for; a plain
  // literal would stop at the NUL.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool IsSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string EncodeManifestName(std::string_view name) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(name.size());
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // For example, "a b" becomes "a%20b" and "50%" becomes "50%25". Bytes at or above 0x80 are
    // escaped too, so the output is printable ASCII without spaces.
    if (byte >= '!' && byte <= '~' && byte != '%') {
      text += c;
    } else {
      text += '%';
      text += kDigits[byte >> 4];
      text += kDigits[byte & 0x0F];
    }
  }
  return text;
}

bool DecodeManifestName(std::string_view text, std::string& name) {
  name.clear();
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '%') {
      if (i + 2 >= text.size()) return false;
      const int high = HexDigit(text[i + 1]);
      const int low = HexDigit(text[i + 2]);
      if (high < 0 || low < 0) return false;
      // An escape may yield any byte, including NUL or "/", and "%41" yields the same "A" as a raw
      // "A"; callers run IsInstallName on the result.
      name += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (byte >= '!' && byte <= '~') {
      name += static_cast<char>(byte);
    } else {
      return false;
    }
  }
  return true;
}

bool ParseDeltaManifest(std::string_view bytes, TDeltaManifest& manifest, std::string& reason) {
  // Clears the output first and parses into a separate object, so manifest is filled only when
  // every line and Finish pass.
  manifest = TDeltaManifest();
  TDeltaManifest parsed;
  TParser parser(parsed, reason);
  if (bytes.size() > kManifestMaxBytes) {
    reason = "larger than " + std::to_string(kManifestMaxBytes) + " bytes";
    return false;
  }
  // With a final line feed required, every line ends with one, so the find below always finds a
  // break.
  if (bytes.empty() || bytes.back() != '\n') {
    reason = "does not end with a line feed";
    return false;
  }
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find('\n', start);
    // Each line excludes its line feed. A carriage return stays in the line, so CRLF text fails at
    // the header.
    if (!parser.Line(++number, bytes.substr(start, end - start))) return false;
    start = end + 1;
  }
  if (!parser.Finish(number)) return false;
  manifest = std::move(parsed);
  reason.clear();
  return true;
}

}  // namespace mervo

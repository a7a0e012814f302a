// Reading release.ini and partners.ini, and completing a release from its archives.
#include "tools/update-server/release.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tools/update-server/digest_cache.h"

namespace mervo::refserver {
namespace {

// One "key = value" line. line is its line number in the file, kept so later checks can point
// errors at it.
struct IniEntry {
  std::string key;  // lower-cased
  std::string value;
  int line = 0;
};

// name keeps the letter case written in the file, and only comparisons ignore case; line is the
// line of the section's header.
struct IniSection {
  std::string name;
  int line = 0;
  std::vector<IniEntry> entries;
};

// Lower-cases ASCII only: each byte outside A to Z, including every byte of a multi-byte UTF-8
// character, is copied unchanged.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Strips only spaces and tabs; the caller removes a trailing carriage return before calling this.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Throws ReleaseError with "file:line: what". A line of 0 drops the number, for errors that belong
// to the whole file, such as a missing [MAIN].
[[noreturn]] void Fail(std::string_view fileName, int line, const std::string& what) {
  std::ostringstream out;
  out << fileName;
  if (line > 0) out << ':' << line;
  out << ": " << what;
  throw ReleaseError(out.str());
}

// Sections of "key = value" lines; ";" or "#" starts a comment line. Section
// names are unique (letter case ignored, as the launcher's profile files
// ignore it), and so are keys within a section.
std::vector<IniSection> ParseIni(std::string_view text, std::string_view fileName) {
  // Skips a UTF-8 byte order mark so the first line parses like the others.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<IniSection> sections;
  int lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still read, and a trailing newline ends the loop without
    // counting an extra line.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // line cannot be empty here, so back() is defined. "[" alone fails this test and "[]" fails
      // the next one.
      if (line.back() != ']') Fail(fileName, lineNo, "section header without closing \"]\"");
      const std::string_view name = Trim(line.substr(1, line.size() - 2));
      if (name.empty()) Fail(fileName, lineNo, "empty section name");
      for (const IniSection& s : sections) {
        if (Lower(s.name) == Lower(name)) {
          Fail(fileName, lineNo, "section [" + std::string(name) + "] appears twice");
        }
      }
      sections.push_back(IniSection{std::string(name), lineNo, {}});
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) Fail(fileName, lineNo, "expected \"key = value\"");
    if (sections.empty()) Fail(fileName, lineNo, "key outside of any section");
    // Keys are trimmed and lower-cased, so "File=x" and "file = x" are the same key and collide as
    // duplicates.
    const std::string key = Lower(Trim(line.substr(0, eq)));
    if (key.empty()) Fail(fileName, lineNo, "empty key");
    IniSection& section = sections.back();
    for (const IniEntry& e : section.entries) {
      if (e.key == key) Fail(fileName, lineNo, "key \"" + key + "\" appears twice");
    }
    // The value is everything after the first "=", so it may itself hold "=": "hash = a=b" stores
    // key hash with value "a=b".
    section.entries.push_back(IniEntry{key, std::string(Trim(line.substr(eq + 1))), lineNo});
  }
  return sections;
}

// Text the launcher can carry unchanged: UTF-8 within the Basic Multilingual
// Plane (its XML reader decodes at most three-byte sequences), no control
// characters (they would break a reply line or a header).
bool IsPlainText(std::string_view text) {
  // Walks one character at a time. An ASCII byte advances by one; a two- or three-byte lead byte
  // sets how many continuation bytes follow, and six bits from each are gathered into cp.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else {
      // Stray continuation bytes, four-byte lead bytes and invalid lead bytes land here, so
      // nothing beyond U+FFFF gets through.
      return false;
    }
    // i + extra must still be inside text: at i = size - 2 a two-byte sequence fits, but a
    // three-byte one does not.
    if (i + extra >= text.size()) return false;  // cut short
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and C1 control characters are refused too.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (cp >= 0xD800 && cp <= 0xDFFF) ||
        (cp >= 0x80 && cp <= 0x9F)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// Accepts a single path component: no separators of either kind, no NUL, and not "." or "..", so
// the directory joined with it names a direct child. The explicit length 3 keeps the NUL in the
// set, where a plain literal would stop before it.
bool IsFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         IsPlainText(name);
}

bool IsModuleId(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
           c == '-' || c == '.';
  });
}

bool IsMitraId(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
  });
}

// Accepts digits only, with no sign or blanks, and at most ten of them, which keeps the 64-bit sum
// from overflowing. "2147483648" then fails the INT32_MAX test, and leading zeros are allowed.
std::optional<std::int32_t> ParseSize(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// Turns one section into an ArchiveEntry. [MAIN] has no id, and a module takes its id from the
// section name, which ParseIni has already made unique. Keys may come in any order. Only file,
// version and, for modules, name are required here; Complete fills in the rest.
ArchiveEntry ReadEntry(const IniSection& section, bool isMain, std::string_view fileName) {
  ArchiveEntry entry;
  if (!isMain) {
    if (!IsModuleId(section.name)) {
      Fail(fileName, section.line,
           "module ID \"" + section.name +
               "\" may hold only letters, digits, \"_\", \"-\" and \".\"");
    }
    entry.id = section.name;
  }
  for (const IniEntry& e : section.entries) {
    // Shared test for free-text keys: the value must be non-empty and pass IsPlainText, or Fail is
    // called with the key's line.
    const auto needText = [&](const char* what) {
      if (e.value.empty()) Fail(fileName, e.line, std::string(what) + " is empty");
      if (!IsPlainText(e.value)) {
        Fail(fileName, e.line,
             std::string(what) +
                 " must be UTF-8 text without control characters or characters beyond U+FFFF");
      }
      return e.value;
    };
    if (e.key == "file") {
      if (!IsFileName(e.value)) {
        Fail(fileName, e.line, "file must be a plain file name in the release directory");
      }
      entry.file = e.value;
    } else if (e.key == "version") {
      entry.version = needText("version");
    } else if (e.key == "name" && !isMain) {
      entry.name = needText("name");
    } else if (e.key == "hash") {
      entry.hash = needText("hash");
    } else if (e.key == "date") {
      if (!IsDayDate(e.value)) Fail(fileName, e.line, "date must be a real date as dd/mm/yyyy");
      entry.date = e.value;
    } else if (e.key == "size") {
      // A size written here is kept as given; Complete takes a size from the file only when it is
      // missing.
      entry.size = ParseSize(e.value);
      if (!entry.size) Fail(fileName, e.line, "size must be a whole number from 0 to 2147483647");
    } else {
      Fail(fileName, e.line, "unknown key \"" + e.key + "\" in [" + section.name + "]");
    }
  }
  const auto require = [&](const std::string& value, const char* key) {
    if (value.empty()) {
      Fail(fileName, section.line, "[" + section.name + "] has no " + std::string(key));
    }
  };
  require(entry.file, "file");
  require(entry.version, "version");
  if (!isMain) require(entry.name, "name");
  return entry;
}

// Reads the file in binary mode, so bytes such as CR and a byte order mark reach ParseIni as they
// are.
std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ReleaseError(path.string() + ": cannot open: " + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ReleaseError(path.string() + ": cannot read");
  return bytes;
}

// Fills in what release.ini left out, from the archive itself: size from stat, date from its
// modification time, hash from its bytes. Fields already set are left alone. It fails when the
// file is missing or not a regular file, or is above INT32_MAX bytes when the size must be taken
// from it.
void Complete(ArchiveEntry& entry, const std::filesystem::path& dir, DigestCache* digests) {
  const std::filesystem::path path = dir / entry.file;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw ReleaseError(path.string() + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) throw ReleaseError(path.string() + ": not a regular file");
  if (!entry.size) {
    if (st.st_size > INT32_MAX) {
      throw ReleaseError(path.string() + ": larger than the launcher can take (2147483647 bytes)");
    }
    entry.size = static_cast<std::int32_t>(st.st_size);
  }
  // FormatDayDate uses local time, so the same file can get a different date under another time
  // zone.
  if (entry.date.empty()) entry.date = FormatDayDate(st.st_mtime);
  if (entry.hash.empty()) {
    // Uses the digest cache when one is given and otherwise hashes the file directly; either way
    // the hex is prefixed with kSha256Prefix.
    entry.hash = std::string(kSha256Prefix) +
                 (digests != nullptr ? digests->Sha256Hex(path) : Sha256HexOfFile(path));
  }
}

}  // namespace

// Keeps the [MAIN] entry (in any letter case) and every other section as a module, in file order.
// ParseIni's uniqueness rule means there can be only one main section.
Manifest ParseManifest(std::string_view text, std::string_view fileName) {
  Manifest manifest;
  bool haveMain = false;
  for (const IniSection& section : ParseIni(text, fileName)) {
    if (Lower(section.name) == "main") {
      manifest.main = ReadEntry(section, true, fileName);
      haveMain = true;
    } else {
      manifest.modules.push_back(ReadEntry(section, false, fileName));
    }
  }
  if (!haveMain) Fail(fileName, 0, "no [MAIN] section for the main application");
  return manifest;
}

// Each section name is a Mitra ID. Each section must give all five keys (name, address, tid, mid
// and invno) and no other key.
std::vector<Partner> ParsePartners(std::string_view text, std::string_view fileName) {
  std::vector<Partner> partners;
  for (const IniSection& section : ParseIni(text, fileName)) {
    if (!IsMitraId(section.name)) {
      Fail(fileName, section.line,
           "Mitra ID \"" + section.name + "\" may hold only \"0\"-\"9\" and \"A\"-\"Z\"");
    }
    Partner p;
    p.mitraId = section.name;
    for (const IniEntry& e : section.entries) {
      // Maps a key to the field it fills; nullptr marks a key with no field.
      std::string* field = e.key == "name"      ? &p.name
                           : e.key == "address" ? &p.address
                           : e.key == "tid"     ? &p.tid
                           : e.key == "mid"     ? &p.mid
                           : e.key == "invno"   ? &p.invNo
                                                : nullptr;
      if (field == nullptr) {
        Fail(fileName, e.line, "unknown key \"" + e.key + "\" in [" + section.name + "]");
      }
      // The registration reply is a line of name=value pairs joined by "&"
      // and read without decoding, so "&" cannot travel in a value.
      if (e.value.find('&') != std::string::npos || !IsPlainText(e.value)) {
        Fail(fileName, e.line,
             e.key +
                 " must be UTF-8 text without \"&\", control characters or characters "
                 "beyond U+FFFF");
      }
      *field = e.value;
    }
    const std::pair<const std::string*, const char*> required[] = {{&p.name, "name"},
                                                                   {&p.address, "address"},
                                                                   {&p.tid, "tid"},
                                                                   {&p.mid, "mid"},
                                                                   {&p.invNo, "invno"}};
    for (const auto& [value, key] : required) {
      // The launcher refuses a registration reply with an empty value.
      if (value->empty()) {
        Fail(fileName, section.line, "[" + section.name + "] has no " + key);
      }
    }
    partners.push_back(std::move(p));
  }
  return partners;
}

// Passes the path's string as the file name, so parse errors name the full path.
Manifest ReadManifest(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kManifestFile;
  return ParseManifest(ReadWholeFile(path), path.string());
}

// Reads and checks release.ini first, then completes the main entry and each module against the
// files in dir. Any failure throws ReleaseError, so no partial manifest is returned.
Manifest LoadRelease(const std::filesystem::path& dir, DigestCache* digests) {
  Manifest manifest = ReadManifest(dir);
  Complete(manifest.main, dir, digests);
  for (ArchiveEntry& module : manifest.modules) Complete(module, dir, digests);
  return manifest;
}

std::string ReadSignedRelease(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kSignedReleaseFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    // Absent (or removed a moment ago): the release is not signed.
    if (err == ENOENT) return {};
    throw ReleaseError(path.string() + ": cannot open: " + std::strerror(err));
  }
  // Reads at most one byte beyond the limit: getting exactly kMaxSignedReleaseBytes + 1 bytes
  // proves the file is too large without reading all of it.
  std::string bytes(kMaxSignedReleaseBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A short read at end of file sets failbit, not badbit, so only badbit counts as a read error;
  // gcount gives the bytes actually read.
  if (in.bad()) throw ReleaseError(path.string() + ": cannot read");
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxSignedReleaseBytes) {
    throw ReleaseError(path.string() + ": larger than " + std::to_string(kMaxSignedReleaseBytes) +
                       " bytes");
  }
  return bytes;
}

std::vector<Partner> LoadPartners(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kPartnersFile;
  return ParsePartners(ReadWholeFile(path), path.string());
}

// Returns the first partner whose ID matches exactly, with letter case counted. The pointer points
// into partners and stays valid only while that vector is left unchanged.
const Partner* FindPartner(const std::vector<Partner>& partners, std::string_view mitraId) {
  for (const Partner& p : partners) {
    if (p.mitraId == mitraId) return &p;
  }
  return nullptr;
}

// Hashes bytes in memory with EVP and writes two lower-case hex digits per digest byte, high
// nibble first. 0xA7 becomes "a7", so SHA-256 gives 64 characters.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw ReleaseError("SHA-256 is not available from the crypto library");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return hex;
}

// Writes the local-time fields of t as dd/mm/yyyy, the form IsDayDate accepts.
std::string FormatDayDate(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[3 * 11 + 2 + 1];  // room for any three int values
  std::snprintf(text, sizeof text, "%02d/%02d/%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  return text;
}

// Accepts only dd/mm/yyyy with every digit present and a real calendar day under Gregorian leap
// rules. "29/02/2000" passes, "29/02/1900" fails because 1900 is divisible by 100 but not by 400,
// and year 0000 fails.
bool IsDayDate(std::string_view text) {
  if (text.size() != 10 || text[2] != '/' || text[5] != '/') return false;
  for (const std::size_t i : {0, 1, 3, 4, 6, 7, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const int day = (text[0] - '0') * 10 + (text[1] - '0');
  const int month = (text[3] - '0') * 10 + (text[4] - '0');
  const int year =
      (text[6] - '0') * 1000 + (text[7] - '0') * 100 + (text[8] - '0') * 10 + (text[9] - '0');
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

}  // namespace mervo::refserver

// The installation journal's text, its reader, and its replay at start-up.
#include "launcher/install_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <vector>

#include "codec/codec.h"
#include "launcher/installed_files.h"
#include "platform/durable_file.h"
#include "platform/profile.h"

namespace mervo {
namespace {

// ParseJournal refuses any text whose first line is not exactly this.
constexpr const char* kJournalHead = "mervo-install 1";

// Decodes pairs of hex digits in either case, e.g. "4142" becomes "AB". An odd length or any
// non-hex digit returns false, and out may then hold a partial result.
bool FromHex(const std::string& text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int value = 0;
    for (size_t j = i; j < i + 2; ++j) {
      char ch = text[j];
      int digit = ch >= '0' && ch <= '9'   ? ch - '0'
                  : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                  : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                                           : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    out.push_back(static_cast<char>(value));
  }
  return true;
}

// Only lower-case digits pass, matching what HexDigest writes, so a digest in upper case makes the
// whole journal unparsable.
bool IsDigestText(const std::string& text) {
  if (text.size() != 64) return false;
  for (char ch : text) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

// The SHA-256 of a regular file's content; empty when it cannot be read.
std::string FileSha256(const std::string& path) {
  // On any failure the empty string is returned, which never equals a 64-digit digest, so an
  // unreadable target counts as not holding the recorded content.
  TFd fd(OpenRegularFile(path, O_RDONLY, false));
  if (!fd.Ok()) return {};
  TContentDigest digest;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t n = read(fd.Get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    digest.Update(buffer.data(), static_cast<size_t>(n));
  }
  return digest.HexDigest();
}

}  // namespace

// One object digests one stream: HexDigest finalizes the context it set up here.
TContentDigest::TContentDigest() : context_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}

TContentDigest::~TContentDigest() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void TContentDigest::Update(const void* data, std::size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size);
}

std::string TContentDigest::HexDigest() {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), value, &length);
  std::string text;
  static const char kDigits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first, then low: byte 0xa5 becomes "a5", so SHA-256's 32 bytes give 64 digits.
    text += kDigits[value[i] >> 4];
    text += kDigits[value[i] & 15];
  }
  return text;
}

// Removes the staging directory with everything in it (only plain names of
// our own making are ever there). Missing is fine.
void RemoveStaging(const std::string& targetDir) {
  std::string path = targetDir + kStagingDirName;
  // With O_NOFOLLOW and O_DIRECTORY, a link or non-directory at the name fails the open, so the
  // loop below never works through a link into some other directory.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Not a directory (something planted under our name): remove the entry.
    if (errno != ENOENT) unlink(path.c_str());
    return;
  }
  // On success fdopendir takes over fd and closedir closes it later; on failure fd is still ours
  // to close.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // unlinkat works relative to the opened directory, not a re-resolved path. AT_REMOVEDIR
    // removes a subdirectory only when it is empty.
    if (unlinkat(fd, name.c_str(), 0) != 0 && errno == EISDIR) {
      unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    }
  }
  closedir(dir);
  // Fails harmlessly if something could not be removed; the result is not checked.
  rmdir(path.c_str());
}

// All records go through one WriteProfileStrings call, so the profile is replaced once rather than
// per key.
void WriteInstallRecords(const std::string& profilePath,
                         const std::vector<TInstallRecord>& records) {
  std::vector<TProfileEntry> entries;
  entries.reserve(records.size());
  for (const TInstallRecord& record : records) {
    entries.push_back({record.section, record.key, record.value});
  }
  WriteProfileStrings(profilePath, entries);
}

// Each name and record field is written as hex, so a space or line feed in a name cannot split a
// line. A file line carries a digest only when one exists for its index.
std::string JournalText(const TJournal& journal) {
  std::string text = std::string(kJournalHead) + "\n";
  for (size_t i = 0; i < journal.files.size(); ++i) {
    const auto& [staged, target] = journal.files[i];
    text += "file " + HexText(staged) + " " + HexText(target);
    if (i < journal.digests.size() && !journal.digests[i].empty()) {
      text += " " + journal.digests[i];
    }
    text += "\n";
  }
  for (const TInstallRecord& record : journal.records) {
    text += "record " + HexText(record.section) + " " + HexText(record.key) + " " +
            HexText(record.value) + "\n";
  }
  text += "end\n";
  return text;
}

bool ParseJournal(const std::string& text, TJournal& journal) {
  // Reset first; on a false return the journal may still hold part of the text, so callers go by
  // the return value alone.
  journal = TJournal{};
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kJournalHead) return false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind, a, b, c, extra;
    words >> kind;
    // Any non-blank text after the "end" line makes the journal invalid; trailing line feeds are
    // fine.
    if (kind == "end") return !(in >> extra);
    if (kind == "file") {
      std::pair<std::string, std::string> file;
      if (!(words >> a >> b) || !FromHex(a, file.first) || !FromHex(b, file.second)) {
        return false;
      }
      // The content digest; a journal of an older launcher has none.
      std::string digest;
      if (words >> digest) {
        if (!IsDigestText(digest) || (words >> extra)) return false;
      }
      // Digests are all or nothing, so digests[i] always belongs to files[i]. A digest after a
      // file without one fails here, because the counts differ. A file without one after a
      // digested file fails on the next line.
      if (!digest.empty() && journal.digests.size() != journal.files.size()) return false;
      if (digest.empty() && !journal.digests.empty()) return false;
      if (!digest.empty()) journal.digests.push_back(digest);
      // Only names inside the directory: never a path.
      for (const std::string* name : {&file.first, &file.second}) {
        // Checked after decoding: empty, ".", "..", or a name containing "/" or NUL is refused, so
        // every rename stays between the staging directory and the target directory.
        if (name->empty() || *name == "." || *name == ".." ||
            name->find_first_of(std::string("/\0", 2)) != std::string::npos) {
          return false;
        }
      }
      journal.files.push_back(std::move(file));
    } else if (kind == "record") {
      TInstallRecord record;
      if (!(words >> a >> b) || !FromHex(a, record.section) || !FromHex(b, record.key))
        return false;
      // A missing third field leaves the record's value empty.
      if (words >> c) {
        if ((words >> extra) || !FromHex(c, record.value)) return false;
      }
      journal.records.push_back(std::move(record));
    } else {
      return false;
    }
  }
  // Input ran out before "end": a journal cut short by a crash counts as unreadable.
  return false;  // no "end": not a whole journal
}

std::string RecoverInstall(const std::string& targetDir, const std::string& profilePath,
                           const std::set<std::string>& protectedNames) {
  std::string said;
  const std::string journalPath = targetDir + kJournalName;
  std::string text;
  struct stat info {};
  // lstat does not follow a link at the journal's name; S_ISREG below then treats a link as
  // unreadable.
  if (lstat(journalPath.c_str(), &info) == 0) {
    TJournal journal;
    const bool readable = S_ISREG(info.st_mode) &&
                          ReadWholeFile(journalPath, text, kMaxJournalBytes) &&
                          ParseJournal(text, journal);
    // The launcher's own files are never replaced, whatever a journal says.
    std::string refused;
    // The loop runs over the parsed files, and a name counts only when the journal was readable,
    // so a journal that failed to parse can never set refused.
    for (const auto& file : journal.files) {
      // (The record of installed files is the installer's own part of a
      // commit.)
      if (readable && protectedNames.count(file.second) != 0 &&
          file.second != kInstalledFilesName) {
        refused = file.second;
        break;
      }
    }
    if (!refused.empty()) {
      said = "Removed an installation journal that would replace the launcher's own " + refused;
    } else if (readable) {
      const std::string staging = targetDir + kStagingDirName + "/";
      size_t moved = 0;
      std::string notInPlace;  // a target that holds neither staged nor new content
      for (size_t i = 0; i < journal.files.size(); ++i) {
        const auto& [staged, target] = journal.files[i];
        // A failed rename is expected on a second replay, when an earlier one already moved that
        // file. The digest then decides whether the target already holds the new content. Example:
        // a crash after moving 1 of 3 files; the replay moves the other 2, file 1's rename fails,
        // its target hashes to the recorded digest, so the records are still written.
        if (rename((staging + staged).c_str(), (targetDir + target).c_str()) == 0) {
          ++moved;
        } else if (i < journal.digests.size() && notInPlace.empty() &&
                   FileSha256(targetDir + target) != journal.digests[i]) {
          notInPlace = target;
        }
      }
      // The renames are made durable before the records are written and the journal removed. A
      // crash in between just replays again, with failing renames and matching digests.
      SyncDirectory(targetDir);
      said = "Finished an interrupted installation: " + std::to_string(moved) + " of " +
             std::to_string(journal.files.size()) + " files still to put in place";
      if (!notInPlace.empty()) {
        // Recording the archive as installed would keep it from being
        // installed again; without its records the next check fetches it.
        said += "; " + notInPlace +
                " is missing from the staging and does not hold the new content: the "
                "records were not written";
      } else {
        try {
          WriteInstallRecords(profilePath, journal.records);
        } catch (const std::exception& error) {
          said += "; " + std::string(error.what());
        }
      }
    } else {
      said = "Removed an unreadable installation journal";
    }
    // The journal is removed in every branch (refused, unreadable or replayed), so it is acted on
    // at most once.
    unlink(journalPath.c_str());
    SyncDirectory(targetDir);
  }
  // After a replay the staging holds only what could not be moved; it is removed whether a journal
  // was found or not.
  if (lstat((targetDir + kStagingDirName).c_str(), &info) == 0) {
    RemoveStaging(targetDir);
    if (said.empty()) said = "Removed the staging of an unfinished installation";
  }
  return said;
}

}  // namespace mervo

// Staging, journal and commit of one archive's installation.
#include "launcher/installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

#include "codec/codec.h"
#include "platform/durable_file.h"
#include "platform/profile.h"

namespace mervo {
namespace {

constexpr const char* kJournalHead = "mervo-install 1";

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string ErrnoText() {
  return std::strerror(errno);
}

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

// Calls the heartbeat when 50 ms have passed since the last call, so a window
// hears from us well within its 100 ms.
class Pacer {
 public:
  explicit Pacer(const std::function<void()>& heartbeat) : heartbeat_(heartbeat) { last_ = Now(); }
  void Tick() {
    if (!heartbeat_) return;
    std::int64_t now = Now();
    if (now - last_ < 50) return;
    last_ = now;
    heartbeat_();
  }

 private:
  static std::int64_t Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
  const std::function<void()>& heartbeat_;
  std::int64_t last_;
};

// SHA-256 over the bytes handed in, as 64 lower-case hex digits.
class TSha256 {
 public:
  TSha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
  ~TSha256() { EVP_MD_CTX_free(context_); }
  TSha256(const TSha256&) = delete;
  TSha256& operator=(const TSha256&) = delete;
  void Update(const void* data, size_t size) { EVP_DigestUpdate(context_, data, size); }
  std::string HexDigest() {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, value, &length);
    std::string text;
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
      text += kDigits[value[i] >> 4];
      text += kDigits[value[i] & 15];
    }
    return text;
  }

 private:
  EVP_MD_CTX* context_;
};

// The SHA-256 of a regular file's content; empty when it cannot be read.
std::string FileSha256(const std::string& path) {
  TFd fd(OpenRegularFile(path, O_RDONLY, false));
  if (!fd.Ok()) return {};
  TSha256 digest;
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

bool IsDigestText(const std::string& text) {
  if (text.size() != 64) return false;
  for (char ch : text) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

// Removes the staging directory with everything in it (only plain names of
// our own making are ever there). Missing is fine.
void RemoveStaging(const std::string& targetDir) {
  std::string path = targetDir + kStagingDirName;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Not a directory (something planted under our name): remove the entry.
    if (errno != ENOENT) unlink(path.c_str());
    return;
  }
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (unlinkat(fd, name.c_str(), 0) != 0 && errno == EISDIR) {
      unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    }
  }
  closedir(dir);
  rmdir(path.c_str());
}

// One entry to install.
struct TStaged {
  zip_uint64_t index = 0;
  std::string rawName;
  std::string target;
  std::string staged;
  std::uint64_t size = 0;
  bool unixMode = false;
  mode_t storedMode = 0;
  std::string digest;  // of the staged content, once staged
};

mode_t ModeFor(const TStaged& entry, const std::string& targetPath, const TInstallPlan& plan) {
  mode_t mode = 0644;
  struct stat old {};
  if (entry.unixMode) {
    if ((entry.storedMode & 07000) != 0 && plan.log) {
      plan.log("Entry " + entry.rawName + ": set-id and sticky bits are not installed");
    }
    mode = entry.storedMode & 0777 & ~ProcessUmask();
  } else if (stat(targetPath.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    mode = old.st_mode & 0777;  // an archive without modes keeps what is there
  }
  if (entry.target == plan.programName) {
    mode |= S_IRUSR | S_IXUSR;
    if (mode & S_IRGRP) mode |= S_IXGRP;
    if (mode & S_IROTH) mode |= S_IXOTH;
  }
  return mode;
}

// Writes one entry to its staged name; false with reason on any failure.
bool StageEntry(zip_t* archive, TStaged& entry, int stageFd, mode_t mode, Pacer& pacer,
                std::vector<char>& buffer, std::string& reason) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, entry.index, 0));
  if (!file) {
    reason = "cannot read entry " + entry.rawName + ": " + zip_strerror(archive);
    return false;
  }
  TFd out(openat(stageFd, entry.staged.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.Ok()) {
    reason = "cannot create a staged file: " + ErrnoText();
    return false;
  }
  std::uint64_t written = 0;
  TSha256 digest;
  for (;;) {
    zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      reason = "damaged entry " + entry.rawName + ": " + zip_file_strerror(file.get());
      return false;
    }
    if (got == 0) break;
    written += static_cast<std::uint64_t>(got);
    if (written > entry.size) {
      reason = "entry " + entry.rawName + " is larger than it declares";
      return false;
    }
    digest.Update(buffer.data(), static_cast<size_t>(got));
    if (!WriteAll(out.Get(), std::string_view(buffer.data(), static_cast<size_t>(got)))) {
      reason = "cannot write " + entry.target + ": " + ErrnoText();
      return false;
    }
    pacer.Tick();
  }
  if (fchmod(out.Get(), mode) != 0 || fsync(out.Get()) != 0) {
    reason = "cannot write " + entry.target + ": " + ErrnoText();
    return false;
  }
  if (!out.Close()) {
    reason = "cannot write " + entry.target + ": " + ErrnoText();
    return false;
  }
  entry.digest = digest.HexDigest();
  return true;
}

// Renames staged files over their targets. The targets that existed are
// hard-linked into the staging directory first, so that a rename that fails
// half-way (which the checks before make all but impossible) can be undone in
// this run. After a kill the journal finishes the commit instead.
bool CommitFiles(const std::string& targetDir, int stageFd, const std::vector<TStaged>& entries,
                 Pacer& pacer, const std::function<void()>& checkpoint, std::string& reason) {
  TFd dirFd(open(targetDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.Ok()) {
    reason = "cannot open " + targetDir + ": " + ErrnoText();
    return false;
  }
  struct Done {
    std::string target;
    std::string backup;  // empty: the target did not exist
  };
  std::vector<Done> done;
  for (const TStaged& entry : entries) {
    Done step{entry.target, {}};
    std::string backup = "o" + entry.staged;
    if (linkat(dirFd.Get(), entry.target.c_str(), stageFd, backup.c_str(), 0) == 0) {
      step.backup = backup;
    }
    if (renameat(stageFd, entry.staged.c_str(), dirFd.Get(), entry.target.c_str()) != 0) {
      reason = "cannot put " + entry.target + " in place: " + ErrnoText();
      for (auto it = done.rbegin(); it != done.rend(); ++it) {
        if (it->backup.empty()) {
          unlinkat(dirFd.Get(), it->target.c_str(), 0);
        } else {
          renameat(stageFd, it->backup.c_str(), dirFd.Get(), it->target.c_str());
        }
      }
      fsync(dirFd.Get());
      return false;
    }
    done.push_back(step);
    if (checkpoint) checkpoint();
    pacer.Tick();
  }
  fsync(dirFd.Get());
  return true;
}

// All records of an archive in one atomic replacement of the profile.
void WriteRecords(const std::string& profilePath, const std::vector<TInstallRecord>& records,
                  const std::function<void()>& checkpoint = {}) {
  std::vector<TProfileEntry> entries;
  entries.reserve(records.size());
  for (const TInstallRecord& record : records) {
    entries.push_back({record.section, record.key, record.value});
  }
  WriteProfileStrings(profilePath, entries);
  if (checkpoint && !records.empty()) checkpoint();
}

}  // namespace

std::string FlattenedEntryName(const std::string& entryName) {
  size_t cut = entryName.find_last_of("/\\");
  std::string base = cut == std::string::npos ? entryName : entryName.substr(cut + 1);
  if (base == "." || base == "..") return {};
  return base;
}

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
  journal = TJournal{};
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kJournalHead) return false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind, a, b, c, extra;
    words >> kind;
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
      if (!digest.empty() && journal.digests.size() != journal.files.size()) return false;
      if (digest.empty() && !journal.digests.empty()) return false;
      if (!digest.empty()) journal.digests.push_back(digest);
      // Only names inside the directory: never a path.
      for (const std::string* name : {&file.first, &file.second}) {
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
      if (words >> c) {
        if ((words >> extra) || !FromHex(c, record.value)) return false;
      }
      journal.records.push_back(std::move(record));
    } else {
      return false;
    }
  }
  return false;  // no "end": not a whole journal
}

bool InstallArchive(const TInstallPlan& plan, std::string& reason) {
  reason.clear();
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(
      zip_open(plan.archivePath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    zip_error_t details;
    zip_error_init_with_code(&details, error);
    reason = "cannot open archive " + plan.archivePath + ": " + zip_error_strerror(&details);
    zip_error_fini(&details);
    return false;
  }
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count <= 0) {
    reason = "archive " + plan.archivePath + " has no entry";
    return false;
  }
  if (count > kMaxArchiveEntries) {
    reason = "archive " + plan.archivePath + " has more than " +
             std::to_string(kMaxArchiveEntries) + " entries";
    return false;
  }

  // Which entries install, under which name; a later entry of the same name
  // wins, as it would when written one after the other.
  std::vector<TStaged> entries;
  std::map<std::string, size_t> byTarget;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) {
      reason = "damaged entry in " + plan.archivePath;
      return false;
    }
    TStaged entry;
    entry.index = index;
    entry.rawName = raw;
    entry.target = FlattenedEntryName(raw);
    if (entry.target.empty()) continue;  // a folder, ".", ".."
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      auto stored = static_cast<mode_t>(attributes >> 16);
      if (S_ISDIR(stored)) continue;
      if ((stored & S_IFMT) != 0 && !S_ISREG(stored)) {
        if (plan.log) plan.log("Entry " + entry.rawName + " is not a plain file: skipped");
        continue;  // links, devices, pipes are never written
      }
      if ((stored & 07777) != 0) {
        entry.unixMode = true;
        entry.storedMode = stored & 07777;
      }
    }
    if (plan.protectedNames.count(entry.target) != 0) {
      if (plan.log)
        plan.log("Entry " + entry.rawName + " would replace the launcher's own " + entry.target +
                 ": skipped");
      continue;
    }
    if (entry.target.size() > 255) {
      reason = "entry name longer than 255 bytes: " + entry.rawName;
      return false;
    }
    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_stat_index(archive.get(), index, 0, &info) != 0 || (info.valid & ZIP_STAT_SIZE) == 0) {
      reason = "damaged entry " + entry.rawName + " in " + plan.archivePath;
      return false;
    }
    entry.size = info.size;
    struct stat existing {};
    if (lstat((plan.targetDir + entry.target).c_str(), &existing) == 0 &&
        !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
      reason =
          "entry " + entry.rawName + " would replace " + entry.target + ", which is not a file";
      return false;
    }
    auto found = byTarget.find(entry.target);
    if (found != byTarget.end()) {
      if (plan.log) {
        plan.log("Entries " + entries[found->second].rawName + " and " + entry.rawName +
                 " both install as " + entry.target + ": " + entries[found->second].rawName +
                 " is dropped");
      }
      total -= entries[found->second].size;
      entry.staged = entries[found->second].staged;
      entries[found->second] = entry;
    } else {
      entry.staged = std::to_string(entries.size());
      byTarget[entry.target] = entries.size();
      entries.push_back(entry);
    }
    total += entry.size;
  }

  // A small archive may unpack to far more than the disk holds.
  long double freeBytes = 0;
  if (plan.freeSpace) {
    freeBytes = static_cast<long double>(plan.freeSpace(plan.targetDir));
  } else {
    struct statvfs fs {};
    if (statvfs(plan.targetDir.c_str(), &fs) != 0) {
      reason = "cannot read the free space of " + plan.targetDir + ": " + ErrnoText();
      return false;
    }
    freeBytes = static_cast<long double>(fs.f_bavail) * static_cast<long double>(fs.f_frsize);
  }
  if (static_cast<long double>(total) + kFreeSpaceMargin > freeBytes) {
    reason = "archive unpacks to " + std::to_string(total) + " bytes, only " +
             std::to_string(static_cast<std::uint64_t>(freeBytes)) + " bytes free in " +
             plan.targetDir;
    return false;
  }

  const std::string stagingPath = plan.targetDir + kStagingDirName;
  RemoveStaging(plan.targetDir);
  if (mkdir(stagingPath.c_str(), 0700) != 0) {
    reason = "cannot create " + stagingPath + ": " + ErrnoText();
    return false;
  }
  // From here on every way out that did not commit removes the staging.
  struct StagingGuard {
    const std::string& dir;
    bool keep = false;
    ~StagingGuard() {
      if (!keep) RemoveStaging(dir);
    }
  } guard{plan.targetDir};
  TFd stageFd(open(stagingPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!stageFd.Ok()) {
    reason = "cannot open " + stagingPath + ": " + ErrnoText();
    return false;
  }

  Pacer pacer(plan.heartbeat);
  std::vector<char> buffer(64 * 1024);
  for (TStaged& entry : entries) {
    mode_t mode = ModeFor(entry, plan.targetDir + entry.target, plan);
    if (!StageEntry(archive.get(), entry, stageFd.Get(), mode, pacer, buffer, reason)) {
      return false;
    }
    if (plan.checkpoint) plan.checkpoint();
  }
  if (fsync(stageFd.Get()) != 0) {
    reason = "cannot write " + stagingPath + ": " + ErrnoText();
    return false;
  }

  // The commit: once the journal is on disk, a start after a kill finishes it.
  TJournal journal;
  for (const TStaged& entry : entries) {
    journal.files.emplace_back(entry.staged, entry.target);
    journal.digests.push_back(entry.digest);
  }
  journal.records = plan.records;
  const std::string journalPath = plan.targetDir + kJournalName;
  const std::string journalText = JournalText(journal);
  if (journalText.size() > kMaxJournalBytes) {
    reason = "the installation journal would exceed " + std::to_string(kMaxJournalBytes) + " bytes";
    return false;
  }
  if (!WriteFileAtomic(journalPath, journalText)) {
    reason = "cannot write " + journalPath + ": " + ErrnoText();
    unlink(journalPath.c_str());
    return false;
  }
  if (plan.checkpoint) plan.checkpoint();
  if (!CommitFiles(plan.targetDir, stageFd.Get(), entries, pacer, plan.checkpoint, reason)) {
    unlink(journalPath.c_str());
    SyncDirectory(plan.targetDir);
    return false;
  }
  try {
    WriteRecords(plan.profilePath, plan.records, plan.checkpoint);
  } catch (...) {
    guard.keep = true;  // the journal writes the records at the next start
    throw;
  }
  unlink(journalPath.c_str());
  SyncDirectory(plan.targetDir);
  return true;
}

std::string RecoverInstall(const std::string& targetDir, const std::string& profilePath,
                           const std::set<std::string>& protectedNames) {
  std::string said;
  const std::string journalPath = targetDir + kJournalName;
  std::string text;
  struct stat info {};
  if (lstat(journalPath.c_str(), &info) == 0) {
    TJournal journal;
    const bool readable = S_ISREG(info.st_mode) &&
                          ReadWholeFile(journalPath, text, kMaxJournalBytes) &&
                          ParseJournal(text, journal);
    // The launcher's own files are never replaced, whatever a journal says.
    std::string refused;
    for (const auto& file : journal.files) {
      if (readable && protectedNames.count(file.second) != 0) {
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
        if (rename((staging + staged).c_str(), (targetDir + target).c_str()) == 0) {
          ++moved;
        } else if (i < journal.digests.size() && notInPlace.empty() &&
                   FileSha256(targetDir + target) != journal.digests[i]) {
          notInPlace = target;
        }
      }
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
          WriteRecords(profilePath, journal.records);
        } catch (const std::exception& error) {
          said += "; " + std::string(error.what());
        }
      }
    } else {
      said = "Removed an unreadable installation journal";
    }
    unlink(journalPath.c_str());
    SyncDirectory(targetDir);
  }
  if (lstat((targetDir + kStagingDirName).c_str(), &info) == 0) {
    RemoveStaging(targetDir);
    if (said.empty()) said = "Removed the staging of an unfinished installation";
  }
  return said;
}

}  // namespace mervo

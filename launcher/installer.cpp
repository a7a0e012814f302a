// One installation in named phases: plan the files, check the free space,
// stage them, make them durable together, write the journal, commit the
// files, write the records. An archive is one producer of planned files.
#include "launcher/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "platform/durable_file.h"

namespace mervo {
namespace {

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string ErrnoText() {
  return std::strerror(errno);
}

// Calls the heartbeat when 50 ms have passed since the last call, so a window
// hears from us well within its 100 ms.
class TPacer {
 public:
  TPacer(const std::function<void()>& heartbeat, IClock& clock)
      : heartbeat_(heartbeat), clock_(clock), last_(clock.TickMs()) {}
  void Tick() {
    if (!heartbeat_) return;
    std::uint64_t now = clock_.TickMs();
    if (now - last_ < 50) return;
    last_ = now;
    heartbeat_();
  }

 private:
  const std::function<void()>& heartbeat_;
  IClock& clock_;
  std::uint64_t last_;
};

// One planned file on its way: where it is staged, and its content's digest.
struct TStaged {
  TPlannedFile file;
  std::string staged;         // name in the staging directory
  std::string digest;         // of the staged content, once staged
  std::uint64_t written = 0;  // bytes of the staged content
};

// ---------------------------------------------------------------------------
// Phase: plan the entries

// Takes planned files one by one, as their producer finds them: drops what
// may not be installed (with a line in the log), refuses names no file may
// take, and lets a later file of a name replace an earlier one.
class TEntryPlanner {
 public:
  explicit TEntryPlanner(const TInstallPlan& plan) : plan_(plan) {}

  bool Add(TPlannedFile file, std::string& reason) {
    if (plan_.protectedNames.count(file.name) != 0) {
      if (plan_.log)
        plan_.log("Entry " + file.origin + " would replace the launcher's own " + file.name +
                  ": skipped");
      return true;
    }
    if (file.name.size() > 255) {
      reason = "entry name longer than 255 bytes: " + file.origin;
      return false;
    }
    struct stat existing {};
    if (lstat((plan_.targetDir + file.name).c_str(), &existing) == 0 &&
        !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
      reason = "entry " + file.origin + " would replace " + file.name + ", which is not a file";
      return false;
    }
    auto found = byTarget_.find(file.name);
    if (found != byTarget_.end()) {
      TStaged& earlier = entries_[found->second];
      if (plan_.log) {
        plan_.log("Entries " + earlier.file.origin + " and " + file.origin + " both install as " +
                  file.name + ": " + earlier.file.origin + " is dropped");
      }
      total_ -= earlier.file.size;
      total_ += file.size;
      earlier.file = std::move(file);
    } else {
      byTarget_[file.name] = entries_.size();
      total_ += file.size;
      entries_.push_back({std::move(file), std::to_string(entries_.size()), {}});
    }
    return true;
  }

  std::vector<TStaged>& Entries() { return entries_; }
  // The bytes the planned files take together.
  std::uint64_t Total() const { return total_; }

 private:
  const TInstallPlan& plan_;
  std::vector<TStaged> entries_;
  std::map<std::string, size_t> byTarget_;
  std::uint64_t total_ = 0;
};

// ---------------------------------------------------------------------------
// Phase: check the free space

// A small archive may unpack to far more than the disk holds.
bool CheckFreeSpace(const TInstallPlan& plan, std::uint64_t total, std::string& reason) {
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
  return true;
}

// ---------------------------------------------------------------------------
// Phase: stage

mode_t ModeFor(const TPlannedFile& file, const TInstallPlan& plan) {
  mode_t mode = 0644;
  struct stat old {};
  if (file.hasMode) {
    if ((file.mode & 07000) != 0 && plan.log) {
      plan.log("Entry " + file.origin + ": set-id and sticky bits are not installed");
    }
    mode = file.mode & 0777 & ~ProcessUmask();
  } else if (stat((plan.targetDir + file.name).c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    mode = old.st_mode & 0777;  // an archive without modes keeps what is there
  }
  if (file.name == plan.programName) {
    mode |= S_IRUSR | S_IXUSR;
    if (mode & S_IRGRP) mode |= S_IXGRP;
    if (mode & S_IROTH) mode |= S_IXOTH;
  }
  return mode;
}

// A staged file being written: its digest grows with it, and the window
// hears from us between pieces.
class TStagedFile : public IStagedFile {
 public:
  TStagedFile(int fd, const std::string& name, TPacer& pacer)
      : fd_(fd), name_(name), pacer_(pacer) {}
  bool Write(std::string_view data, std::string& reason) override {
    digest_.Update(data.data(), data.size());
    written_ += data.size();
    if (!WriteAll(fd_, data)) {
      reason = "cannot write " + name_ + ": " + ErrnoText();
      return false;
    }
    pacer_.Tick();
    return true;
  }
  std::string Digest() { return digest_.HexDigest(); }
  std::uint64_t Written() const { return written_; }

 private:
  int fd_;
  std::uint64_t written_ = 0;
  const std::string& name_;
  TPacer& pacer_;
  TContentDigest digest_;
};

// Writes one planned file to its staged name. It is not synced here: all
// staged files are made durable together (MakeStagedDurable), which costs
// what the disk costs instead of one wait per file.
bool StageFile(TStaged& entry, int stageFd, mode_t mode, TPacer& pacer, std::string& reason) {
  TFd out(openat(stageFd, entry.staged.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.Ok()) {
    reason = "cannot create a staged file: " + ErrnoText();
    return false;
  }
  TStagedFile sink(out.Get(), entry.file.name, pacer);
  if (!entry.file.source(sink, reason)) return false;
  if (fchmod(out.Get(), mode) != 0) {
    reason = "cannot write " + entry.file.name + ": " + ErrnoText();
    return false;
  }
  if (!out.Close()) {
    reason = "cannot write " + entry.file.name + ": " + ErrnoText();
    return false;
  }
  entry.digest = sink.Digest();
  entry.written = sink.Written();
  return true;
}

bool StageFiles(const TInstallPlan& plan, std::vector<TStaged>& entries, int stageFd, TPacer& pacer,
                std::string& reason) {
  for (TStaged& entry : entries) {
    if (!StageFile(entry, stageFd, ModeFor(entry.file, plan), pacer, reason)) return false;
    if (plan.checkpoint) plan.checkpoint();
  }
  return true;
}

// Every staged file and the staging directory reach the disk before the
// journal names them. One syncfs of the target's file system writes them all
// in one go (and reports a write error of any of them); only when it fails is
// each file synced on its own, to find out whether ours are affected.
bool MakeStagedDurable(const std::vector<TStaged>& entries, int stageFd,
                       const std::string& stagingPath, TPacer& pacer, std::string& reason) {
  if (syncfs(stageFd) != 0) {
    for (const TStaged& entry : entries) {
      TFd fd(openat(stageFd, entry.staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.Ok() || fsync(fd.Get()) != 0) {
        reason = "cannot write " + entry.file.name + ": " + ErrnoText();
        return false;
      }
      pacer.Tick();
    }
  }
  pacer.Tick();
  if (fsync(stageFd) != 0) {
    reason = "cannot write " + stagingPath + ": " + ErrnoText();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Phase: write the journal

bool WriteJournal(const TInstallPlan& plan, const std::vector<TStaged>& entries,
                  std::string& reason) {
  TJournal journal;
  for (const TStaged& entry : entries) {
    journal.files.emplace_back(entry.staged, entry.file.name);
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
  return true;
}

// ---------------------------------------------------------------------------
// Phase: commit the files

// Renames staged files over their targets. The targets that existed are
// hard-linked into the staging directory first, so that a rename that fails
// half-way (which the checks before make all but impossible) can be undone in
// this run. After a kill the journal finishes the commit instead.
bool CommitFiles(const std::string& targetDir, int stageFd, const std::vector<TStaged>& entries,
                 TPacer& pacer, const std::function<void()>& checkpoint, std::string& reason) {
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
    const std::string& target = entry.file.name;
    Done step{target, {}};
    std::string backup = "o" + entry.staged;
    if (linkat(dirFd.Get(), target.c_str(), stageFd, backup.c_str(), 0) == 0) {
      step.backup = backup;
    }
    if (renameat(stageFd, entry.staged.c_str(), dirFd.Get(), target.c_str()) != 0) {
      reason = "cannot put " + target + " in place: " + ErrnoText();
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

// ---------------------------------------------------------------------------
// The archive as a producer of planned files

// The planned file of one archive entry, or none (name empty) when the entry
// is skipped; false with reason when the entry is damaged.
bool PlanArchiveEntry(zip_t* archive, zip_uint64_t index, const TInstallPlan& plan,
                      TPlannedFile& file, std::string& reason) {
  file = TPlannedFile{};
  const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (raw == nullptr) {
    reason = "damaged entry in " + plan.archivePath;
    return false;
  }
  const std::string rawName = raw;
  std::string name = FlattenedEntryName(rawName);
  if (name.empty()) return true;  // a folder, ".", ".."
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX) {
    auto stored = static_cast<mode_t>(attributes >> 16);
    if (S_ISDIR(stored)) return true;
    if ((stored & S_IFMT) != 0 && !S_ISREG(stored)) {
      if (plan.log) plan.log("Entry " + rawName + " is not a plain file: skipped");
      return true;  // links, devices, pipes are never written
    }
    if ((stored & 07777) != 0) {
      file.hasMode = true;
      file.mode = stored & 07777;
    }
  }
  zip_stat_t info;
  zip_stat_init(&info);
  if (zip_stat_index(archive, index, 0, &info) != 0 || (info.valid & ZIP_STAT_SIZE) == 0) {
    reason = "damaged entry " + rawName + " in " + plan.archivePath;
    return false;
  }
  file.size = info.size;
  file.origin = rawName;
  file.name = std::move(name);
  const std::uint64_t declared = info.size;
  file.source = [archive, index, rawName, declared](IStagedFile& out, std::string& why) {
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive, index, 0));
    if (!entry) {
      why = "cannot read entry " + rawName + ": " + zip_strerror(archive);
      return false;
    }
    std::vector<char> buffer(64 * 1024);
    std::uint64_t written = 0;
    for (;;) {
      zip_int64_t got = zip_fread(entry.get(), buffer.data(), buffer.size());
      if (got < 0) {
        why = "damaged entry " + rawName + ": " + zip_file_strerror(entry.get());
        return false;
      }
      if (got == 0) return true;
      written += static_cast<std::uint64_t>(got);
      if (written > declared) {
        why = "entry " + rawName + " is larger than it declares";
        return false;
      }
      if (!out.Write(std::string_view(buffer.data(), static_cast<size_t>(got)), why)) return false;
    }
  };
  return true;
}

// Every entry of the archive as a planned file, in the archive's order.
bool PlanArchiveFiles(zip_t* archive, const TInstallPlan& plan, TEntryPlanner& planner,
                      std::string& reason) {
  zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count <= 0) {
    reason = "archive " + plan.archivePath + " has no entry";
    return false;
  }
  if (count > kMaxArchiveEntries) {
    reason = "archive " + plan.archivePath + " has more than " +
             std::to_string(kMaxArchiveEntries) + " entries";
    return false;
  }
  for (zip_int64_t i = 0; i < count; ++i) {
    TPlannedFile file;
    if (!PlanArchiveEntry(archive, static_cast<zip_uint64_t>(i), plan, file, reason)) return false;
    if (!file.name.empty() && !planner.Add(std::move(file), reason)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Phase: stage the record of installed files

// What the record will say: the files staged and those the plan knows to be
// in place already.
std::vector<TRecordedContent> RecordedContents(const TInstallPlan& plan,
                                               const std::vector<TStaged>& entries) {
  std::vector<TRecordedContent> recorded = plan.alsoRecorded;
  for (const TStaged& entry : entries) {
    recorded.push_back({entry.file.name, entry.written, entry.digest});
  }
  return recorded;
}

// Stages the record as one more file of the commit (its stamps unknown
// until the files are in place). previous receives the record found before.
bool StageRecord(const TInstallPlan& plan, std::vector<TStaged>& entries, int stageFd,
                 TPacer& pacer, TInstalledFiles& previous, std::string& reason) {
  std::string why;
  if (ReadInstalledFiles(plan.targetDir + kInstalledFilesName, previous, why) !=
      TRecordState::kRead) {
    previous.clear();
    if (!why.empty() && plan.log) plan.log("The record of installed files is rewritten: " + why);
  }
  const std::string text = InstalledFilesText(RecordAfterInstall(
      previous, RecordedContents(plan, entries), [](const std::string&) { return TFileStamp{}; }));
  TStaged record;
  record.file.name = kInstalledFilesName;
  record.file.origin = kInstalledFilesName;
  record.file.size = text.size();
  record.file.source = [&text](IStagedFile& out, std::string& error) {
    return out.Write(text, error);
  };
  record.staged = "record";
  if (!StageFile(record, stageFd, 0644 & ~ProcessUmask(), pacer, reason)) return false;
  record.file.source = nullptr;  // text goes out of scope
  entries.push_back(std::move(record));
  if (plan.checkpoint) plan.checkpoint();
  return true;
}

// The phases after planning, the same for every producer of planned files.
bool InstallPlanned(const TInstallPlan& plan, TEntryPlanner& planner, std::string& reason) {
  std::vector<TStaged>& entries = planner.Entries();
  if (!CheckFreeSpace(plan, planner.Total(), reason)) return false;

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

  TPacer pacer(plan.heartbeat, plan.clock != nullptr ? *plan.clock : SystemClock());
  if (!StageFiles(plan, entries, stageFd.Get(), pacer, reason)) return false;
  TInstalledFiles previous;
  std::vector<TRecordedContent> recorded;
  if (plan.recordInstalled) {
    recorded = RecordedContents(plan, entries);
    if (!StageRecord(plan, entries, stageFd.Get(), pacer, previous, reason)) return false;
  }
  if (!MakeStagedDurable(entries, stageFd.Get(), stagingPath, pacer, reason)) return false;

  // The commit: once the journal is on disk, a start after a kill finishes it.
  if (!WriteJournal(plan, entries, reason)) return false;
  const std::string journalPath = plan.targetDir + kJournalName;
  if (!CommitFiles(plan.targetDir, stageFd.Get(), entries, pacer, plan.checkpoint, reason)) {
    unlink(journalPath.c_str());
    SyncDirectory(plan.targetDir);
    return false;
  }
  try {
    WriteInstallRecords(plan.profilePath, plan.records);
    if (plan.checkpoint && !plan.records.empty()) plan.checkpoint();
  } catch (...) {
    guard.keep = true;  // the journal writes the records at the next start
    throw;
  }
  unlink(journalPath.c_str());
  SyncDirectory(plan.targetDir);
  // The files are in place: their stamps now tell an untouched file later
  // without reading it. A record without them is still true, only slower.
  if (plan.recordInstalled &&
      !WriteFileAtomic(plan.targetDir + kInstalledFilesName,
                       RenderInstalledFiles(previous, recorded, plan.targetDir)) &&
      plan.log) {
    plan.log("Cannot write the stamps into " + plan.targetDir + kInstalledFilesName + ": " +
             ErrnoText());
  }
  return true;
}

}  // namespace

std::string FlattenedEntryName(const std::string& entryName) {
  size_t cut = entryName.find_last_of("/\\");
  std::string base = cut == std::string::npos ? entryName : entryName.substr(cut + 1);
  if (base == "." || base == "..") return {};
  return base;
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
  TEntryPlanner planner(plan);
  if (!PlanArchiveFiles(archive.get(), plan, planner, reason)) return false;
  return InstallPlanned(plan, planner, reason);
}

bool InstallFiles(const TInstallPlan& plan, std::vector<TPlannedFile> files, std::string& reason) {
  reason.clear();
  TEntryPlanner planner(plan);
  for (TPlannedFile& file : files) {
    if (!planner.Add(std::move(file), reason)) return false;
  }
  return InstallPlanned(plan, planner, reason);
}

}  // namespace mervo

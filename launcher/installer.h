// All-or-nothing installation of one downloaded archive into the launcher's
// directory. Every entry is first unpacked into a staging directory beside the
// targets (same file system); then one commit step, guarded by a journal,
// renames the staged files over their targets and writes the archive's
// records into startup.ini. A start after a kill at any moment finishes a
// commit whose journal was written, or throws the staging away when none was:
// each archive's files are either all old or all new, and startup.ini agrees.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/install_journal.h"
#include "launcher/installed_files.h"
#include "platform/clock.h"

namespace mervo {

struct TInstallPlan {
  std::string archivePath;
  std::string targetDir;    // ends in "/"
  std::string profilePath;  // startup.ini, where the records go
  std::vector<TInstallRecord> records;
  // Names in targetDir an entry may never replace (the launcher's own files);
  // such entries are skipped with a line in the log.
  std::set<std::string> protectedNames;
  // The billing program: whatever the archive says, it stays executable.
  std::string programName;
  // Called at least every 100 ms while unpacking and committing, so a window
  // can handle its events. May be empty.
  std::function<void()> heartbeat;
  // The clock that paces the heartbeat; null = the system clock.
  IClock* clock = nullptr;
  // One line per skipped entry or changed mode; may be empty.
  std::function<void(const std::string&)> log;
  // The bytes free for us on the file system of a directory; empty = ask the
  // file system (tests hand in a fake).
  std::function<std::int64_t(const std::string& dir)> freeSpace;
  // The record of installed files (installed_files.h): when set, the commit
  // also puts kInstalledFilesName in targetDir through the journal, like the
  // files: every file this installation puts in place and each of
  // alsoRecorded (files already there with that content) recorded, the
  // entries of other names kept. Its stamps are taken once the files are in
  // place; a kill before that leaves them unknown (the files are read again
  // on their next use).
  bool recordInstalled = false;
  std::vector<TRecordedContent> alsoRecorded;
  // Called after each step of the commit (each file staged, the journal,
  // each file put in place, the records); tests stop the process there. The
  // staged files are made durable together before the journal is written.
  // May be empty.
  std::function<void()> checkpoint;
};

// Bytes kept free on the target file system beyond the archive's unpacked
// size.
inline constexpr std::int64_t kFreeSpaceMargin = 16 * 1024 * 1024;

// The name under which an archive entry is written (folders stored in the
// archive are not recreated), or empty when the entry is skipped: the part
// after the last "/" or "\", unless that is "." or "..".
std::string FlattenedEntryName(const std::string& entryName);

// Installs the archive as one unit. True when every file is in place and the
// records are written. False with reason set when anything failed (an archive
// that cannot be read or has no entry, a damaged entry, a size beyond the free
// space, a file that cannot be written, an entry whose target is a directory
// or another non-file): then no file in targetDir has changed, no record was
// written, and the staging directory is gone. Throws only for what the
// profile writer raises after the files are in place (the journal then stays
// and the next start writes the records).
bool InstallArchive(const TInstallPlan& plan, std::string& reason);

// Where a planned file's content is written while it is staged.
class IStagedFile {
 public:
  virtual ~IStagedFile() = default;
  // Appends data; false with reason when it cannot be written.
  virtual bool Write(std::string_view data, std::string& reason) = 0;
};

// One file an installation puts in place, as a producer (an archive, say)
// plans it. The same staging, journal and commit serve every producer.
struct TPlannedFile {
  std::string name;        // in targetDir: a plain name, never a path
  std::string origin;      // what the log and reasons call it (the archive entry)
  std::uint64_t size = 0;  // bytes the source writes, checked against free space
  bool hasMode = false;    // false: keep the mode of the file it replaces
  mode_t mode = 0;         // the stored permission bits, when hasMode
  // Writes the whole content; false with reason when it cannot.
  std::function<bool(IStagedFile& out, std::string& reason)> source;
};

// Installs planned files as one unit, with the guarantees of InstallArchive
// (plan.archivePath is not used). A later file of the same name replaces an
// earlier one, with a line in the log.
bool InstallFiles(const TInstallPlan& plan, std::vector<TPlannedFile> files, std::string& reason);

}  // namespace mervo

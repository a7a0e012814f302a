// All-or-nothing installation of one downloaded archive into the launcher's
// directory. Every entry is first unpacked into a staging directory beside the
// targets (same file system); then one commit step, guarded by a journal,
// renames the staged files over their targets and writes the archive's
// records into startup.ini. A start after a kill at any moment finishes a
// commit whose journal was written, or throws the staging away when none was:
// each archive's files are either all old or all new, and startup.ini agrees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace mervo {

// One key of startup.ini written once the archive's files are in place.
struct TInstallRecord {
  std::string section;
  std::string key;
  std::string value;
};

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
  // One line per skipped entry or changed mode; may be empty.
  std::function<void(const std::string&)> log;
  // The bytes free for us on the file system of a directory; empty = ask the
  // file system (tests hand in a fake).
  std::function<std::int64_t(const std::string& dir)> freeSpace;
  // Called after each durable step (each staged file, the journal, each file
  // put in place, the records); tests stop the process there. May be empty.
  std::function<void()> checkpoint;
};

// Names of the staging directory and the journal in targetDir; the launcher
// never lets an archive entry use them.
inline constexpr const char* kStagingDirName = ".mervo-stage";
inline constexpr const char* kJournalName = ".mervo-install.journal";

// The most entries one archive may have; a release holds a few hundred at
// most, an archive with more is refused before anything is unpacked.
inline constexpr std::int64_t kMaxArchiveEntries = 10000;

// The largest journal: one line of at most 640 bytes for each entry, and up
// to 4 MiB for the records. A larger journal is never written, and one found
// at start reads as unreadable.
inline constexpr std::size_t kMaxJournalBytes = kMaxArchiveEntries * 640 + (4 << 20);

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

// Run at start-up before anything else touches targetDir: finishes a commit
// whose journal is there (renames what is still staged, writes the records
// into profilePath, removes the journal) or removes staging left without a
// journal. When a staged file is missing and its target does not hold the
// content the journal recorded for it, the archive's records are not written,
// so the next update check installs the archive again (a journal without
// digests writes them, as before). A journal that names one of protectedNames as a target is
// refused whole, like an unreadable one: nothing is moved, the journal and the staging are removed.
// Returns a line for the log describing what was done, empty when there was nothing to do. Never
// throws.
std::string RecoverInstall(const std::string& targetDir, const std::string& profilePath,
                           const std::set<std::string>& protectedNames = {});

// The journal's text for a set of staged files (staged name -> target name)
// and records, and its reader; exposed for tests. Parsing fails (false) on
// anything that is not a whole journal.
struct TJournal {
  std::vector<std::pair<std::string, std::string>> files;  // staged name, target name
  // The SHA-256 (64 lower-case hex digits) of each staged file, in the order
  // of files; empty for a journal written by a launcher that kept none.
  std::vector<std::string> digests;
  std::vector<TInstallRecord> records;
};
std::string JournalText(const TJournal& journal);
bool ParseJournal(const std::string& text, TJournal& journal);

}  // namespace mervo

// The installation journal: written once an archive's files are staged and
// durable, it names every staged file, its target and its content digest, and
// the records to write. A start that finds it finishes the commit (replay);
// one that finds staging without it throws the staging away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace mervo {

// One key of startup.ini written once the archive's files are in place.
struct TInstallRecord {
  std::string section;
  std::string key;
  std::string value;
};

// Names of the staging directory and the journal in the target directory; the
// launcher never lets an archive entry use them.
inline constexpr const char* kStagingDirName = ".mervo-stage";
inline constexpr const char* kJournalName = ".mervo-install.journal";

// The most files one installation may have; a release holds a few hundred at
// most, an archive with more is refused before anything is unpacked.
inline constexpr std::int64_t kMaxArchiveEntries = 10000;

// The largest journal: one line of at most 640 bytes for each entry, and up
// to 4 MiB for the records. A larger journal is never written, and one found
// at start reads as unreadable.
inline constexpr std::size_t kMaxJournalBytes = kMaxArchiveEntries * 640 + (4 << 20);

// The journal's content: staged files (staged name -> target name), their
// digests and the records. Parsing fails (false) on anything that is not a
// whole journal.
struct TJournal {
  std::vector<std::pair<std::string, std::string>> files;  // staged name, target name
  // The SHA-256 (64 lower-case hex digits) of each staged file, in the order
  // of files; empty for a journal written by a launcher that kept none.
  std::vector<std::string> digests;
  std::vector<TInstallRecord> records;
};
std::string JournalText(const TJournal& journal);
bool ParseJournal(const std::string& text, TJournal& journal);

// SHA-256 over the bytes handed in, as 64 lower-case hex digits: the content
// digest the journal keeps for each staged file.
class TContentDigest {
 public:
  TContentDigest();
  ~TContentDigest();
  TContentDigest(const TContentDigest&) = delete;
  TContentDigest& operator=(const TContentDigest&) = delete;
  void Update(const void* data, std::size_t size);
  std::string HexDigest();

 private:
  void* context_;
};

// Removes the staging directory with everything in it (only plain names of
// our own making are ever there). Missing is fine.
void RemoveStaging(const std::string& targetDir);

// All records of an installation in one atomic replacement of the profile.
// Throws what the profile writer raises.
void WriteInstallRecords(const std::string& profilePath,
                         const std::vector<TInstallRecord>& records);

// Run at start-up before anything else touches targetDir: finishes a commit
// whose journal is there (renames what is still staged, writes the records
// into profilePath, removes the journal) or removes staging left without a
// journal. When a staged file is missing and its target does not hold the
// content the journal recorded for it, the archive's records are not written,
// so the next update check installs the archive again (a journal without
// digests writes them, as before). A journal that names one of protectedNames
// as a target is refused whole, like an unreadable one: nothing is moved, the
// journal and the staging are removed. Returns a line for the log describing
// what was done, empty when there was nothing to do. Never throws.
std::string RecoverInstall(const std::string& targetDir, const std::string& profilePath,
                           const std::set<std::string>& protectedNames = {});

}  // namespace mervo

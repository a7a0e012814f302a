// The launcher's record of what it installed: per file, its size and SHA-256,
// and the stamp (device, inode, size, modification and change times) that
// tells an untouched file without reading it again. Delta updates use it to
// find the installed version of each file of a new release; a file changed
// locally since it was recorded is no base for a patch.
//
// The record lives in kInstalledFilesName in the launcher's directory, one of
// the launcher's own files that no archive entry may replace. Its text format
// is described in docs/delta-delivery.md.
//
// Errors: nothing here throws (but std::bad_alloc); failures come back as
// results with a reason. Threading: plain functions, no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/delta_manifest.h"

namespace mervo {

inline constexpr const char* kInstalledFilesName = "installed-files.lst";
// Bounds of the record: a larger file, or one with more files, is unusable.
inline constexpr std::size_t kInstalledFilesMaxBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kInstalledFilesMaxCount = 100000;

// What a file looked like when it was recorded. known is false when it could
// not be taken (the file then counts as touched and is hashed on its next use).
struct TFileStamp {
  bool known = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;  // nanoseconds since the epoch
  std::int64_t ctimeNs = 0;
  bool operator==(const TFileStamp& other) const {
    return known && other.known && device == other.device && inode == other.inode &&
           size == other.size && mtimeNs == other.mtimeNs && ctimeNs == other.ctimeNs;
  }
};

struct TInstalledFile {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
  TFileStamp stamp;
};

// File name (a plain name in the launcher's directory) -> what was installed.
using TInstalledFiles = std::map<std::string, TInstalledFile>;

// The record's text, and its reader. Parsing fails (false, reason set, files
// left empty) on anything that is not a whole record within the bounds.
std::string InstalledFilesText(const TInstalledFiles& files);
bool ParseInstalledFiles(std::string_view text, TInstalledFiles& files, std::string& reason);

enum class TRecordState {
  kMissing,   // no record: an installation made before the launcher kept one
  kRead,      // files holds the record
  kUnusable,  // there is something, but not a record we can trust (reason set)
};
// Reads the record at path: a regular file (a link is not followed), at most
// kInstalledFilesMaxBytes, opened without waiting (a FIFO in its place is
// refused at once). files is empty unless kRead.
TRecordState ReadInstalledFiles(const std::string& path, TInstalledFiles& files,
                                std::string& reason);

// The stamp of dir + name as it is now: known only for a regular file (a link
// is not followed).
TFileStamp StampOf(const std::string& dir, const std::string& name);

// One file planned by an installation, as the manifest or the staged file
// gives it.
struct TRecordedContent {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
};

// The record after an installation put the planned files in place: previous
// entries of other names are kept; each planned file is recorded with the
// stamp stampOf gives for its name now (taken after it was renamed into
// place, since a rename changes a file's change time). A stamp that is
// unknown or disagrees with the planned size is recorded as unknown, so the
// file is hashed on its next use rather than trusted.
TInstalledFiles RecordAfterInstall(
    const TInstalledFiles& previous, const std::vector<TRecordedContent>& planned,
    const std::function<TFileStamp(const std::string& name)>& stampOf);
// The same as the record's text, with stamps taken in dir.
std::string RenderInstalledFiles(const TInstalledFiles& previous,
                                 const std::vector<TRecordedContent>& planned,
                                 const std::string& dir);

// Called now and then while files are hashed, so a window can handle its
// events. May be empty.
using THeartbeat = std::function<void()>;

// The SHA-256 of dir + name, read now: none when it is not a regular file,
// cannot be read, or changes while it is read.
std::optional<std::string> HashInstalledFile(const std::string& dir, const std::string& name,
                                             const THeartbeat& heartbeat = {});

// The SHA-256 of the recorded file dir + name: the recorded one when the file
// is untouched since (same stamp), else the file is hashed now and counts
// only when its content is still the recorded one; none when it was modified
// or is gone.
std::optional<std::string> RecordedSha256(const std::string& dir, const std::string& name,
                                          const TInstalledFile& recorded,
                                          const THeartbeat& heartbeat = {});

// What FindInstalledBases found.
struct TBaseLookup {
  std::map<std::string, std::string> sha256;  // entry name -> content of the installed file
  std::size_t hashedFiles = 0;                // files read to find their digest
  std::uint64_t hashedBytes = 0;
  std::size_t modifiedFiles = 0;  // recorded files changed locally: no base
};

// For each entry of the manifest, the digest of the installed file of that
// name when it can serve: a recorded file through RecordedSha256; a file the
// record does not know (or every file, when there is no record) is hashed
// once and counts only when it matches the entry or one of its patches'
// bases. record may be null.
TBaseLookup FindInstalledBases(const std::string& dir, const TInstalledFiles* record,
                               const TDeltaManifest& manifest, const THeartbeat& heartbeat = {});

}  // namespace mervo

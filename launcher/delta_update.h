// One record's update in pieces: the release manifest fetched and checked,
// what is installed looked up, and every entry that differs fetched as a
// patch against the installed file or as its bytes by range from the archive,
// each turned into a whole file in a work folder and checked against the
// manifest. The files found there are then installed like a whole archive's.
// Any failure leaves the record to the whole archive.
//
// Errors: nothing throws (but std::bad_alloc); the outcome says what
// happened. Threading: the launcher's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "launcher/delta_plan.h"
#include "launcher/installed_files.h"
#include "server/delta_manifest.h"
#include "server/delta_service.h"

namespace mervo {

// What one record's delta needs.
struct TDeltaRequest {
  std::string fileId;      // empty = the main application
  std::string what;        // the record's name in log lines
  std::string hash;        // the record's published hash
  std::int64_t size = 0;   // the record's published size; 0 or less = unknown
  TManifestRef manifest;   // the announcement; Sha256 empty = none
  std::string installDir;  // where the record's files are installed, ending in "/"
  std::string workDir;     // a folder of our own for the pieces, ending in "/"
  // The record of installed files, or null when there is none (an
  // installation made before it was kept, or one that cannot be trusted).
  const TInstalledFiles* installed = nullptr;
  // Names an entry may never replace (the launcher's own files); such
  // entries are left out, as the installer leaves them out of an archive.
  std::set<std::string> protectedNames;
  std::function<void()> heartbeat;  // while files are hashed; may be empty
  // Bytes of the pieces received so far, of the pieces' total; may be empty.
  std::function<void(std::uint64_t received, std::uint64_t total)> progress;
  std::function<void(const std::string&)> log;  // may be empty
};

// One file of the new release, fetched and checked, at path in the work
// folder.
struct TDeltaFile {
  std::string name;  // in installDir
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<std::uint32_t> mode;  // none = keep the replaced file's
};

enum class TDeltaResult {
  kFetched,  // files holds every entry that differs (possibly none)
  kNoDelta,  // nothing to try: no manifest, an older server, or the whole archive is cheaper
  kFailed,   // a manifest or piece failed its check: remember the record, use the whole archive
};

struct TDeltaOutcome {
  TDeltaResult result = TDeltaResult::kNoDelta;
  std::string reason;  // for kNoDelta and kFailed
  std::vector<TDeltaFile> files;
  // The entries of the manifest with their content: unchanged and fetched
  // ones (what the record of installed files gets after the commit).
  std::vector<TRecordedContent> recorded;
  // For the log line.
  std::size_t unchanged = 0, patched = 0, ranged = 0;
  std::uint64_t patchBytes = 0, rangeBytes = 0, archiveBytes = 0;
  std::size_t hashedFiles = 0, modifiedFiles = 0;
};

// Fetches the pieces of one record into request.workDir (created; whatever
// it held goes first). On anything but kFetched the work folder is removed.
TDeltaOutcome FetchDelta(IDeltaService& service, const TRequestContext& context,
                         const TDeltaRequest& request);

// The diagnostic log line of a fetched delta: entries unchanged, patched
// (bytes), fetched whole (bytes), and what the whole archive would have cost.
std::string DeltaLogLine(const std::string& what, const TDeltaOutcome& outcome);

// Removes a work folder with the files in it (plain names of our own making).
// Missing is fine.
void RemoveDeltaWork(const std::string& workDir);

// Records whose delta failed, by section, version and hash: the next start
// goes straight to the whole archive for that release of the record, and a
// later release tries deltas again. Kept in kDeltaRefusedName in the
// launcher's directory, one of its own files.
inline constexpr const char* kDeltaRefusedName = "delta-refused.lst";
bool DeltaRefused(const std::string& path, const std::string& section, const std::string& version,
                  const std::string& hash);
// Records the failure (replacing an earlier one of the section); false when
// the file cannot be written.
bool RememberDeltaRefused(const std::string& path, const std::string& section,
                          const std::string& version, const std::string& hash);

}  // namespace mervo

// The update check's delivery in pieces, and the installation of what it
// fetched: a record that changed and announces a manifest is tried as a
// delta first; whatever goes wrong there leaves it to the whole archive in
// the same run, and a release whose delta failed its checks is remembered so
// that later starts fetch it whole at once.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "codec/datetime.h"
#include "launcher/delta_update.h"
#include "launcher/form1.h"
#include "launcher/installed_files.h"
#include "platform/durable_file.h"
#include "platform/system.h"
#include "server/patch_files.h"

namespace mervo {
namespace {

// Copies a fetched file into its staged place.
bool CopyWorkFile(const std::string& path, IStagedFile& out, std::string& reason) {
  // Streams the fetched file into the staged output in 64 KiB reads without following a symbolic
  // link at path; a read interrupted by a signal (EINTR) is retried, a read of zero bytes ends the
  // copy with true, and any failure sets reason and returns false.
  TFd in(OpenNoFollow(path, O_RDONLY));
  if (!in.Ok()) {
    reason = "cannot read " + path;
    return false;
  }
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(in.Get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason = "cannot read " + path;
      return false;
    }
    if (n == 0) return true;
    if (!out.Write(std::string_view(buffer.data(), static_cast<std::size_t>(n)), reason)) {
      return false;
    }
  }
}

}  // namespace

// The work folder sits beside the record's download path in patchDir, with ".delta/" appended.
std::string TForm1::DeltaWorkDir(const std::string& fileId) const {
  return DownloadPath(patchDir, fileId) + ".delta/";
}

bool TForm1::TryDelta(const TRecordUpdate& record, const TDownloadTarget& target) {
  const std::string& section = record.section;
  const std::string& what = record.what;
  const std::string& version = record.version;
  const TManifestRef& manifest = record.manifest;
  // Without a delta service, or when the record announces no manifest hash, the record goes to its
  // whole archive.
  if (env_.delta == nullptr || manifest.Sha256.empty()) return false;
  // A record never installed has nothing a piece could start from: its
  // whole archive, without asking for the manifest.
  if (ReadStartup(section, "VERSION").empty() && ReadStartup(section, "HASH").empty()) {
    return false;
  }
  const std::string refusedPath = exeDir + kDeltaRefusedName;
  // The refusal is kept per section, version and hash, so a later release of the same section gets
  // a new delta attempt.
  if (DeltaRefused(refusedPath, section, version, target.hash)) {
    Log("Delta " + what + ": it failed before for this release; the whole archive instead");
    return false;
  }
  TInstalledFiles installed;
  std::string why;
  // A record of installed files that cannot be used is only logged; the delta request then gets a
  // null pointer instead of it.
  const TRecordState state = ReadInstalledFiles(exeDir + kInstalledFilesName, installed, why);
  if (state == TRecordState::kUnusable) Log("Record of installed files not used: " + why);

  TDeltaRequest request;
  request.fileId = target.fileId;
  request.what = what;
  request.hash = target.hash;
  request.size = target.size;
  request.manifest = manifest;
  request.installDir = exeDir;
  request.workDir = DeltaWorkDir(target.fileId);
  request.installed = state == TRecordState::kRead ? &installed : nullptr;
  request.protectedNames = ProtectedNames();
  IFrontEnd* ui = env_.ui;
  request.heartbeat = [ui] { ui->PumpOnce(); };
  request.progress = [this](std::uint64_t received, std::uint64_t total) {
    DownloadProgress(static_cast<std::int64_t>(received), static_cast<std::int64_t>(total));
  };
  request.log = env_.log;

  // The outcome takes one of three routes: fetched (kept for installing), no delta (logged only),
  // or failed (logged and remembered as refused); the last two return false so DownloadRecord
  // falls back to the whole archive.
  TDeltaOutcome outcome = FetchDelta(*env_.delta, Context(), request);
  switch (outcome.result) {
    case TDeltaResult::kFetched:
      Log(DeltaLogLine(what, outcome));
      // Kept by section until InstallDelta consumes it; a later fetch for the same section
      // replaces the earlier one.
      deltas_[section] = std::move(outcome);
      return true;
    case TDeltaResult::kNoDelta:
      Log("Delta " + what + ": " + outcome.reason + "; the whole archive instead");
      return false;
    case TDeltaResult::kFailed:
      Log("Delta " + what + " refused: " + outcome.reason + "; the whole archive instead");
      if (!RememberDeltaRefused(refusedPath, section, version, target.hash)) {
        Log("Cannot write " + refusedPath);
      }
      return false;
  }
  // Any result value outside the three cases is treated like no delta.
  return false;
}

bool TForm1::InstallDelta(const std::string& section, const std::string& fileId,
                          const std::string& fileName, std::vector<TInstallRecord> records) {
  const auto found = deltas_.find(section);
  // Without a fetched delta for the section, nothing is installed and the work folder is left as
  // it is.
  if (found == deltas_.end()) return false;
  const TDeltaOutcome& outcome = found->second;
  TInstallPlan plan = InstallPlanFor(std::move(records));
  // Recorded entries whose name matches no fetched file are added to plan.alsoRecorded, so the
  // plan carries them alongside the files this delta replaces.
  for (const TRecordedContent& entry : outcome.recorded) {
    bool fetched = false;
    for (const TDeltaFile& file : outcome.files) fetched = fetched || file.name == entry.name;
    if (!fetched) plan.alsoRecorded.push_back(entry);
  }
  std::vector<TPlannedFile> files;
  for (const TDeltaFile& fetched : outcome.files) {
    TPlannedFile file;
    file.name = fetched.name;
    file.origin = fetched.name;
    file.size = fetched.size;
    file.hasMode = fetched.mode.has_value();
    // When the fetched file has no mode, hasMode is false and mode is 0.
    file.mode = static_cast<mode_t>(fetched.mode.value_or(0));
    const std::string path = fetched.path;
    // The lambda captures the work-file path by value and copies from it only when the installer
    // calls the source.
    file.source = [path](IStagedFile& out, std::string& reason) {
      return CopyWorkFile(path, out, reason);
    };
    files.push_back(std::move(file));
  }
  std::string reason;
  const bool ok = InstallFiles(plan, std::move(files), reason);
  // The work folder and the stored delta are dropped whether or not the installation succeeded.
  RemoveDeltaWork(DeltaWorkDir(fileId));
  deltas_.erase(found);
  if (!ok) Log("Install failed: " + reason + " (delta of " + fileName + ")");
  return ok;
}

}  // namespace mervo

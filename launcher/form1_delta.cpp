// The update check's delivery in pieces, and the installation of what it
// fetched: a record that changed and announces a manifest is tried as a
// delta first; whatever goes wrong there leaves it to the whole archive in
// the same run, and a release whose delta failed its checks is remembered so
// that later starts fetch it whole at once.
#include "codec/datetime.h"
#include "launcher/delta_update.h"
#include "launcher/form1.h"
#include "launcher/installed_files.h"
#include "platform/system.h"
#include "server/patch_files.h"

namespace mervo {

std::string TForm1::DeltaWorkDir(const std::string& fileId) const {
  return DownloadPath(patchDir, fileId) + ".delta/";
}

bool TForm1::TryDelta(const TRecordUpdate& record, const TDownloadTarget& target) {
  const std::string& section = record.section;
  const std::string& what = record.what;
  const std::string& version = record.version;
  const TManifestRef& manifest = record.manifest;
  if (env_.delta == nullptr || manifest.Sha256.empty()) return false;
  const std::string refusedPath = exeDir + kDeltaRefusedName;
  if (DeltaRefused(refusedPath, section, version, target.hash)) {
    Log("Delta " + what + ": it failed before for this release; the whole archive instead");
    return false;
  }
  TInstalledFiles installed;
  std::string why;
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

  Status("Download " + what + " ...");
  TDeltaOutcome outcome = FetchDelta(*env_.delta, Context(), request);
  switch (outcome.result) {
    case TDeltaResult::kFetched:
      Log(DeltaLogLine(what, outcome));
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
  return false;
}

}  // namespace mervo

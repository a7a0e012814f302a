// The installation step of the launcher's main window, and the start-up
// work that keeps installations whole: finishing an interrupted one and
// removing what a killed run left behind.
#include <sys/stat.h>
#include <unistd.h>

#include "codec/datetime.h"
#include "launcher/form1.h"
#include "platform/profile.h"
#include "platform/system.h"
#include "state/release_serial.h"

namespace mervo {
namespace {

// A temporary of the atomic file writer (".mervo-tmp-XXXXXX"), or of the
// unpacking of older versions (".NAME.part-XXXXXX").
bool IsWriteLeftover(const std::string& name) {
  // A writer temporary is the 11-character prefix ".mervo-tmp-" plus exactly six more characters,
  // 17 in all; any other length fails this test.
  if (name.size() == 17 && name.compare(0, 11, ".mervo-tmp-") == 0) return true;
  // For the ".NAME.part-XXXXXX" form, the last ".part-" must leave exactly six characters after it
  // (6 + 6 = 12 from its start) and must not start at index 0 or 1. Example: ".lib.part-a1b2c3"
  // has size 16 and part at 4, and 16 - 4 = 12, so it matches; "..part-a1b2c3" has part at 1 and
  // does not.
  size_t part = name.rfind(".part-");
  return name.size() > 1 && name[0] == '.' && part != std::string::npos && part > 1 &&
         name.size() - part == 12;
}

// The name is appended to dir directly, so dir must end with "/", as patchDir and exeDir do
// elsewhere here. Directories are never touched, and a failed unlink is ignored, so the entry
// simply stays for the next start.
void RemoveMatching(const std::string& dir, bool (*leftover)(const std::string&)) {
  for (const TDirEntry& entry : ListDirectory(dir)) {
    if (!entry.isDirectory && leftover(entry.name)) unlink((dir + entry.name).c_str());
  }
}

// The patch directory loses both download leftovers and writer temporaries, while exeDir below
// loses only writer temporaries.
bool IsLeftoverInPatch(const std::string& name) {
  return IsDownloadLeftover(name) || IsWriteLeftover(name);
}

// Example: "/opt/app/launcher" gives "launcher"; a path without "/" is returned whole.
std::string BaseName(const std::string& path) {
  size_t cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

// The protected names go along so that a journal naming one of the launcher's own files is refused
// rather than replayed.
std::string TForm1::RecoverInstallation() {
  return RecoverInstall(env_.exeDir, env_.exeDir + "startup.ini", ProtectedNames());
}

void TForm1::RemoveLeftovers() {
  RemoveMatching(patchDir, IsLeftoverInPatch);
  // The pieces of a delta that a killed run fetched but never installed.
  for (const TDirEntry& entry : ListDirectory(patchDir)) {
    const std::string& name = entry.name;
    // Only directories whose name is longer than the 6-character ".delta" suffix count, so an
    // entry named just ".delta" is left alone.
    if (entry.isDirectory && name.size() > 6 && name.compare(name.size() - 6, 6, ".delta") == 0) {
      RemoveDeltaWork(patchDir + name + "/");
    }
  }
  RemoveMatching(exeDir, IsWriteLeftover);
}

std::set<std::string> TForm1::ProtectedNames() const {
  std::set<std::string> names = {
      "root.cer",      "mervo.db",   "mervo.db-wal",      "mervo.db-shm",   "mervo.db-journal",
      "startup.ini",   "proxy.ini",  "diagnostic.log",    "install.log",    "patch",
      kStagingDirName, kJournalName, kInstalledFilesName, kDeltaRefusedName};
  // When no launcher file name is configured, the running executable's own file name is protected
  // instead.
  names.insert(env_.launcherFile.empty() ? BaseName(ExecutablePath()) : env_.launcherFile);
  names.insert(kReleaseSerialFile);  // the highest signed release accepted
  return names;
}

// The heartbeat captures this and pumps the window once per call, which keeps the UI responding
// during a long install. The plan therefore must not be used after the form is gone.
TInstallPlan TForm1::InstallPlanFor(std::vector<TInstallRecord> records) {
  TInstallPlan plan;
  plan.targetDir = exeDir;
  plan.profilePath = startupIniFile;
  plan.records = std::move(records);
  plan.protectedNames = ProtectedNames();
  plan.programName = appExeName;
  plan.heartbeat = [this] { env_.ui->PumpOnce(); };
  plan.clock = env_.clock;
  plan.log = env_.log;
  plan.recordInstalled = true;
  return plan;
}

bool TForm1::InstallOne(const std::string& fileId, const std::string& fileName,
                        std::vector<TInstallRecord> records) {
  // The main application's files use section "MAIN", the same section its records are written
  // under; a module uses its Id for both.
  const std::string section = fileId.empty() ? std::string("MAIN") : fileId;
  // A delta fetched for this section is installed instead of the archive, and the archive path is
  // never looked at.
  if (deltas_.count(section) != 0) {
    return InstallDelta(section, fileId, fileName, std::move(records));
  }
  TInstallPlan plan = InstallPlanFor(std::move(records));
  plan.archivePath = DownloadPath(patchDir, fileId);
  std::string reason;
  if (InstallArchive(plan, reason)) return true;
  // With several archives in one run, the line must say which one failed.
  Log("Install failed: " + reason + " (archive " + fileName + ")");
  return false;
}

void TForm1::WMStartupInstall() {
  Pause(1000);
  // Without an application record nothing is installed and WM_STARTUP_LAUNCH is not posted.
  if (!appRec) return;

  if (appRec->Downloaded) {
    // One step for the main archive plus one per module: with 3 modules the bar spans 4 steps.
    SetProgressRange(static_cast<int>(appRec->Modules.size()) + 1);
    Status("Install " + appRec->FileName + " ...");
    if (!InstallOne("", appRec->FileName,
                    {{"MAIN", "VERSION", ProfileLineValue(appRec->Version)},
                     {"MAIN", "DATE", FormatDateTime("dd/mm/yyyy", appRec->Date)},
                     {"MAIN", "SIZE", std::to_string(appRec->Size)},
                     {"MAIN", "HASH", ProfileLineValue(appRec->Hash)}})) {
      // A failure ends the whole sequence: later modules are not installed and the launch message
      // is never posted.
      env_.ui->SetStatus("Fail to install " + appRec->FileName + "!");
      return;
    }
    // The downloaded archive is deleted only after a successful install, using the same empty id
    // that InstallOne used to find it.
    unlink(DownloadPath(patchDir, "").c_str());
    StepProgress();
    env_.ui->PumpOnce();
  }

  for (auto& module : appRec->Modules) {
    if (module->Downloaded) {
      Status("Install " + module->FileName + " ...");
      const std::string& id = module->Id;
      if (!InstallOne(id, module->FileName,
                      {{id, "NAME", ProfileLineValue(module->Name)},
                       {id, "VERSION", ProfileLineValue(module->Version)},
                       {id, "DATE", FormatDateTime("dd/mm/yyyy", module->Date)},
                       {id, "SIZE", std::to_string(module->Size)},
                       {id, "HASH", ProfileLineValue(module->Hash)}})) {
        env_.ui->SetStatus("Fail to install " + module->FileName + "!");
        return;
      }
      unlink(DownloadPath(patchDir, id).c_str());
    }
    // The bar advances for every module, downloaded or not, so it reaches the end of the range set
    // above.
    StepProgress();
    env_.ui->PumpOnce();
  }
  PostMessage(WM_STARTUP_LAUNCH);
}

}  // namespace mervo

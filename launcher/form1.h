// The launcher's main window logic: the start-up sequence, the four step
// handlers and the message loop that delivers posted steps one at a time. It
// talks to a person only through IFrontEnd and to the update server only
// through IUpdateService, so tests drive it without a toolkit or a network.
// Everything runs on one thread.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "launcher/delta_update.h"
#include "launcher/diaglog.h"
#include "launcher/frontend.h"
#include "launcher/installer.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "server/delta_service.h"
#include "server/patch_files.h"
#include "server/records.h"
#include "server/release_statement.h"
#include "server/update_service.h"
#include "state/proxy_settings.h"

namespace mervo {

// Messages the main window posts to itself.
enum TWindowMessage : unsigned {
  WM_CLOSE = 0x0010,
  WM_STARTUP_CHECK = 0x0800,
  WM_STARTUP_INSTALL = 0x0801,
  WM_STARTUP_LAUNCH = 0x0802,
  WM_STARTUP_REGISTER = 0x0803,
};

// Everything that touches the world, handed in by main() or by a test. The
// pointers must outlive the TForm1.
struct TLauncherEnvironment {
  std::string exeDir;      // the program's directory, ending in "/"
  std::string baseUrl;     // "https://HOST:10443"
  std::string timeServer;  // SNTP host
  std::string timePort = "123";
  std::string tokenSuffix;     // six characters shared with the billing program
  std::string rootCertDigest;  // the 20 raw SHA-1 bytes root.cer must have
  IClock* clock = nullptr;
  IFrontEnd* ui = nullptr;
  IRegistryStore* registry = nullptr;
  IUpdateService* service = nullptr;
  // Delivery in pieces; null = whole archives only (as an older launcher).
  IDeltaService* delta = nullptr;
  // Receives the lines of the diagnostic log (exeDir + "diagnostic.log"),
  // which main() owns and also hands to the service. Empty = dropped.
  TLogHook log;
  // The launcher's own file name in exeDir (an archive never replaces it);
  // UseDefaults takes it from the running program.
  std::string launcherFile;
  // The billing application holds this lock while it runs.
  std::string appMutexName = "MERVO*STARTUP*APP";
  // Loads the TLS library (true when loaded); its version line.
  std::function<bool()> loadTls;
  std::function<std::string()> tlsVersionText;
  // Starts the billing program with the token as its only argument.
  std::function<bool(const std::string& program, const std::string& token)> spawn;
  // The public keys a release statement must be signed with; empty = the
  // compiled-in ones (MERVO_RELEASE_KEYS).
  std::vector<TReleaseKey> releaseKeys;
  // Whether an unsigned reply is refused from the first start; unset = as
  // the build says (MERVO_REQUIRE_SIGNED_RELEASE).
  std::optional<bool> requireSignedRelease;
};

// Fills the parts of an environment that main() and most tests share: the
// TLS library, the program start, the compiled-in server, time server, token
// suffix and root digest. Fields already set are kept.
void UseDefaults(TLauncherEnvironment& env);

class TForm1 {
 public:
  explicit TForm1(TLauncherEnvironment env);
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Shows the window, runs the start-up sequence, then delivers posted
  // messages until the window closes or no further event can come.
  void Run();

  // --- the pieces Run() is made of, open to tests
  // Runs the start-up sequence; an error it raises is shown in an error box
  // and closes the window.
  void FormShow();
  // Delivers one posted message; false when none is waiting. An error a step
  // raises ends that step and is shown in an error box.
  bool DeliverOne();
  bool Closed() const { return closed_; }
  const std::deque<unsigned>& PostedMessages() const { return posted_; }
  void PostMessage(unsigned message) { posted_.push_back(message); }
  // Sets the paths, URLs, credentials and names the steps use.
  void SetFields();

  // The clock check: true = go on.
  bool ClockCheck();
  // 40 upper-case hex digits from the local time to the minute and the suffix.
  std::string LaunchToken();
  // SHA-1 of root.cer in exeDir; empty when it cannot be read.
  std::string RootCertDigest();

  // --- the window's fields
  TProxySettings proxy;  // from proxy.ini; empty host = a direct connection
  std::string proxyIniFile;
  std::string registerUrl, configUrl, downloadUrl, manifestUrl, patchUrl;
  std::string mitraId;
  std::string mitraName, mitraAddr, tid, mid, invNo;
  std::string appId;
  std::string launcherVersion;
  std::string serverUser, serverPassword;
  std::string startupIniFile;
  std::string exeDir;
  std::string patchDir;
  std::string appExeName;
  std::string dbFile;
  std::unique_ptr<TAppRec> appRec;
  TRegistrationInput registration;  // what the registration dialog returned

 private:
  // The start-up sequence, in the order its steps run: the diagnostic log
  // begins, the clock, TLS library and root certificate are checked, the
  // patch folder is prepared, installing must be allowed (the billing
  // program is not running, the TLS library is of the right series), an
  // interrupted installation is recovered, the settings are read, and an
  // installation that is not enrolled yet enrols. A step that ends the
  // sequence returns false.
  void StartupSequence();
  void BeginDiagnosticLog();
  bool CheckClockTlsAndCertificate();
  void PreparePatchDir();
  bool CheckInstallAllowed();
  void ReadSettings();
  void Enrol();
  void Dispatch(unsigned message);
  void Close();
  void FormClose();
  // Waits ms milliseconds while the window handles its events every 50 ms.
  void Pause(std::uint32_t ms);
  void Status(const std::string& text);
  void ErrorBox(const std::string& text);
  void WarningBox(const std::string& text);
  TRequestContext Context() const;
  std::string ReadStartup(const std::string& section, const std::string& key) const;
  void WriteStartup(const std::string& section, const std::string& key, const std::string& value);

  // What an update check came to so far: an archive was downloaded, or a
  // download failed. It decides the next step, also when the check ends in
  // an error.
  struct TUpdateCheck {
    bool downloaded = false;
    bool failed = false;
  };
  void WMStartupCheck();
  void RunUpdateCheck(TUpdateCheck& check);
  void FinishUpdateCheck(const TUpdateCheck& check);
  // Update check, once the configuration is read: checks its signed release
  // statement (form1_release.cpp). False when the reply is refused: the
  // reason is logged, the person is warned once, appRec is dropped and
  // nothing is downloaded.
  bool AcceptSignedRelease();
  // One record that changed: its section in startup.ini, its name in the
  // status line, its version and the manifest it announces.
  struct TRecordUpdate {
    std::string section;
    std::string what;
    std::string version;
    TManifestRef manifest;
  };
  // Fetches one record: in pieces into a work folder when its delta can be
  // had (form1_delta.cpp), else its whole archive into its path in patchDir;
  // the name the server gave the archive goes to fileName. False when the
  // download failed.
  bool DownloadRecord(const TRecordUpdate& record, const TDownloadTarget& target,
                      std::string& fileName);
  // The delta of one record (delta_update.h): true when its files are
  // fetched and checked, to be installed by InstallDelta. False leaves the
  // record to the whole archive; a delta that failed its checks is
  // remembered (kDeltaRefusedName) so later starts skip it for that release.
  bool TryDelta(const TRecordUpdate& record, const TDownloadTarget& target);
  std::string DeltaWorkDir(const std::string& fileId) const;
  // Installs the fetched delta of section like an archive; false (the
  // reason in the diagnostic log) on failure. The work folder goes either way.
  bool InstallDelta(const std::string& section, const std::string& fileId,
                    const std::string& fileName, std::vector<TInstallRecord> records);
  void WMStartupInstall();
  // Installs one downloaded archive all or nothing, then writes its records
  // into startup.ini; false (the reason, with fileName, in the diagnostic log)
  // on failure.
  bool InstallOne(const std::string& fileId, const std::string& fileName,
                  std::vector<TInstallRecord> records);
  // The installation of records into exeDir, as every producer shares it
  // (the record of installed files kept too).
  TInstallPlan InstallPlanFor(std::vector<TInstallRecord> records);
  // The names in exeDir no archive may replace.
  std::set<std::string> ProtectedNames() const;
  // Start-up: finishes or undoes an interrupted installation; the line for
  // the log, empty when there was nothing to do.
  std::string RecoverInstallation();
  // Start-up: removes the temporaries an earlier, killed run left behind.
  void RemoveLeftovers();
  // Update check: removes the partial downloads in patch/ that no record of
  // appRec would resume, each with a log line.
  void RemoveAbandonedDownloads();
  // Hands the front end the bytes of the running download.
  void DownloadProgress(std::int64_t received, std::int64_t total);
  void WMStartupLaunch();
  void WMStartupRegister();

  void Log(const std::string& line) const;

  TLauncherEnvironment env_;
  // The clock check's correction: seconds the local clock is behind the time
  // server, 0 when it did not answer or the clock was set.
  double clockOffsetSeconds_ = 0;
  // The deltas fetched by this update check, by section, until installed.
  std::map<std::string, TDeltaOutcome> deltas_;
  std::deque<unsigned> posted_;
  bool closed_ = false;
  int progressMax_ = 0;
  int progress_ = 0;
  void SetProgressRange(int max);
  void StepProgress();
};

}  // namespace mervo

// The start-up sequence, the step handlers and the message loop of the
// launcher's main window.
#include "launcher/form1.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "codec/codec.h"
#include "codec/datetime.h"
#include "mervo/config.h"
#include "net/sntp_send.h"
#include "net/tls_openssl.h"
#include "platform/durable_file.h"
#include "platform/named_lock.h"
#include "platform/profile.h"
#include "platform/system.h"
#include "server/archive_download.h"
#include "state/identity.h"
#include "state/terminal_config.h"

namespace mervo {
namespace {

constexpr const char* kServerUser = "vandor";
constexpr const char* kServerPassword = "40719263";
constexpr const char* kCrLf = "\r\n";

std::string UpperCase(std::string text) {
  for (char& ch : text) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return text;
}

}  // namespace

void UseDefaults(TLauncherEnvironment& env) {
  if (env.baseUrl.empty()) env.baseUrl = std::string("https://") + config::kUpdateHost + ":10443";
  if (env.timeServer.empty()) env.timeServer = config::kTimeServer;
  if (env.tokenSuffix.empty()) env.tokenSuffix = config::kTokenSuffix;
  if (env.rootCertDigest.empty()) {
    std::string hex = config::kRootCertSha1Hex;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      env.rootCertDigest.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
  }
  if (!env.loadTls) env.loadTls = [] { return OpenSslLoaded() || LoadOpenSsl(); };
  if (!env.tlsVersionText) env.tlsVersionText = [] { return OpenSslVersionText(); };
  if (!env.spawn) env.spawn = SpawnProgram;
  if (env.launcherFile.empty()) {
    std::string self = ExecutablePath();
    env.launcherFile = self.substr(self.rfind('/') + 1);
  }
  if (env.clock == nullptr) env.clock = &SystemClock();
}

TForm1::TForm1(TLauncherEnvironment env) : env_(std::move(env)) {}

TForm1::~TForm1() = default;

void TForm1::Log(const std::string& line) const {
  if (env_.log) env_.log(line);
}

void TForm1::Run() {
  env_.ui->SetCaption("Mervo Startup V");
  env_.ui->ShowMainWindow();
  FormShow();
  while (!closed_) {
    if (env_.ui->CloseRequested()) {
      Close();
      break;
    }
    if (DeliverOne()) continue;
    // Nothing posted: the window stays open until the person closes it.
    if (!env_.ui->WaitForEvents()) break;
  }
  if (!closed_) Close();
}

void TForm1::FormShow() {
  try {
    StartupSequence();
  } catch (const std::exception& error) {
    ErrorBox(error.what());
    Close();
  }
}

bool TForm1::DeliverOne() {
  if (posted_.empty() || closed_) return false;
  unsigned message = posted_.front();
  posted_.pop_front();
  Dispatch(message);
  return true;
}

void TForm1::Dispatch(unsigned message) {
  if (message == WM_CLOSE) {
    Close();
    return;
  }
  try {
    switch (message) {
      case WM_STARTUP_CHECK:
        WMStartupCheck();
        break;
      case WM_STARTUP_INSTALL:
        WMStartupInstall();
        break;
      case WM_STARTUP_LAUNCH:
        WMStartupLaunch();
        break;
      case WM_STARTUP_REGISTER:
        WMStartupRegister();
        break;
      default:
        break;
    }
  } catch (const std::exception& error) {
    // An error a step does not handle ends that step; the person sees it.
    ErrorBox(error.what());
  }
}

void TForm1::Close() {
  if (closed_) return;
  closed_ = true;
  FormClose();
  env_.ui->CloseMainWindow();
}

void TForm1::FormClose() {
  appRec.reset();
}

void TForm1::Pause(std::uint32_t ms) {
  // A fixed pause must not freeze the window: sleep in slices and pump.
  constexpr std::uint32_t kSliceMs = 50;
  while (ms > 0) {
    const std::uint32_t slice = ms < kSliceMs ? ms : kSliceMs;
    env_.clock->SleepMs(slice);
    ms -= slice;
    env_.ui->PumpOnce();
  }
}

void TForm1::Status(const std::string& text) {
  env_.ui->SetStatus(text);
  env_.ui->PumpOnce();
}

void TForm1::ErrorBox(const std::string& text) {
  env_.ui->MessageBox(TMsgKind::Error, text, TMsgButtons::Ok);
}

void TForm1::WarningBox(const std::string& text) {
  env_.ui->MessageBox(TMsgKind::Warning, text, TMsgButtons::Ok);
}

void TForm1::SetProgressRange(int max) {
  progressMax_ = max;
  progress_ = 0;
  env_.ui->SetProgressRange(0, max);
  env_.ui->SetProgress(0);
}

void TForm1::StepProgress() {
  ++progress_;
  env_.ui->SetProgress(progress_);
}

void TForm1::DownloadProgress(std::int64_t received, std::int64_t total) {
  // total is the service's already (the reply's length, else the record's size).
  env_.ui->SetDownloadProgress(received, total);
}

std::string TForm1::RootCertDigest() {
  std::string content;
  if (!ReadWholeFile(env_.exeDir + "root.cer", content)) return {};
  return Sha1Digest(content);
}

TRequestContext TForm1::Context() const {
  TRequestContext context;
  context.registerUrl = registerUrl;
  context.configUrl = configUrl;
  context.downloadUrl = downloadUrl;
  context.manifestUrl = manifestUrl;
  context.patchUrl = patchUrl;
  context.launcherVersion = launcherVersion;
  context.serverUser = serverUser;
  context.serverPassword = serverPassword;
  context.proxyHost = proxy.proxyHost;
  context.proxyPort = proxy.proxyPort;
  context.proxyUser = proxy.proxyUser;
  context.proxyPassword = proxy.proxyPassword;
  context.caFile = exeDir + "root.cer";
  context.appId = appId;
  context.mitraId = mitraId;
  // The window handles its events while a request waits on the network; a
  // close request is only noted there and acted on when the step has ended.
  IFrontEnd* ui = env_.ui;
  context.heartbeat = [ui] { ui->PumpOnce(); };
  return context;
}

std::string TForm1::ReadStartup(const std::string& section, const std::string& key) const {
  return ReadProfileString(startupIniFile, section, key);
}

void TForm1::WriteStartup(const std::string& section, const std::string& key,
                          const std::string& value) {
  WriteProfileString(startupIniFile, section, key, value);
}

void TForm1::SetFields() {
  const std::string version = config::kVersion;
  dbFile = env_.exeDir + "mervo.db";
  exeDir = env_.exeDir;
  registerUrl = env_.baseUrl + "/Servlet/RegisterApp";
  configUrl = env_.baseUrl + "/Servlet/FileConfig";
  downloadUrl = env_.baseUrl + "/Servlet/FileDownload";
  manifestUrl = env_.baseUrl + "/Servlet/FileManifest";
  patchUrl = env_.baseUrl + "/Servlet/FilePatch";
  launcherVersion = version;
  serverUser = kServerUser;
  serverPassword = kServerPassword;
  startupIniFile = exeDir + "startup.ini";
  proxyIniFile = exeDir + "proxy.ini";
  patchDir = exeDir + "patch/";
  appExeName = "Mervo.exe";
}

void TForm1::StartupSequence() {
  BeginDiagnosticLog();
  if (!CheckClockTlsAndCertificate()) {
    Close();
    return;
  }
  SetFields();
  PreparePatchDir();
  if (!CheckInstallAllowed()) {
    PostMessage(WM_CLOSE);
    return;
  }
  // Where installing is allowed (the billing program is not running, the
  // clock and the certificate were checked) and before anything reads the
  // installed versions: an installation a kill interrupted is finished (its
  // journal was written) or undone.
  const std::string recovered = RecoverInstallation();
  if (!recovered.empty()) Log(recovered);
  ReadSettings();
  if (!mitraId.empty() && !appId.empty()) {
    PostMessage(WM_STARTUP_CHECK);
    return;
  }
  Enrol();
}

void TForm1::BeginDiagnosticLog() {
  unlink((env_.exeDir + "install.log").c_str());
  unlink((env_.exeDir + "diagnostic.log").c_str());
  LogDirectoryListing(env_.exeDir, env_.log);
}

bool TForm1::CheckClockTlsAndCertificate() {
  Status("Konek ke timeserver ...");
  if (!ClockCheck()) return false;
  if (!env_.loadTls()) {
    ErrorBox("Cant load SSL DLL!");
    return false;
  }
  env_.ui->SetCaption(std::string("Mervo Startup V") + config::kVersion);
  std::string digest = RootCertDigest();
  if (digest.empty() || digest != env_.rootCertDigest) {
    ErrorBox("Root certificate is tampered!");
    return false;
  }
  return true;
}

void TForm1::PreparePatchDir() {
  if (!DirectoryExists(patchDir) && mkdir(patchDir.c_str(), 0755) != 0) {
    throw std::runtime_error("Unable to create directory " + patchDir);
  }
  RemoveLeftovers();
}

bool TForm1::CheckInstallAllowed() {
  {
    TNamedMutex probe(env_.appMutexName);
    if (probe.AlreadyExists()) {
      WarningBox("Please close the Mervo application first!");
      return false;
    }
  }  // the probe is released at once, so the lock does not linger
  const std::string tlsVersion = env_.tlsVersionText();
  if (!TlsVersionFits(tlsVersion)) {
    ErrorBox("[" + UpperCase(tlsVersion) + "]" + kCrLf + "SSL Lib " + RequiredTlsName() +
             " is missing, startup will be terminated!");
    return false;
  }
  return true;
}

void TForm1::ReadSettings() {
  proxy = {};
  if (ReadProxySettings(proxyIniFile, proxy) == -2) ErrorBox("Invalid proxy configuration!");
  appRec.reset();
  appId = LoadApplicationId(*env_.registry);
  ReadTerminalConfig(dbFile, appId, mitraId);
}

void TForm1::Enrol() {
  const std::string version = config::kVersion;
  if (!env_.ui->RunTermsDialog()) {
    Close();
    return;
  }
  if (!env_.ui->RunRegistrationDialog("Mervo Registration V" + version, appId, registration)) {
    Close();
    return;
  }
  if (CanCreateDatabase(dbFile)) {
    PostMessage(WM_STARTUP_REGISTER);
    return;
  }
  WarningBox(
      "Aplikasi tidak dapat di-initialisasi, pastikan aplikasi di-copy di lokal disk dan "
      "memiliki free space yang cukup!");
  Close();
}

bool TForm1::ClockCheck() {
  bool result = true;
  TSNTPSend sntp(*env_.clock);
  sntp.SyncTime = false;
  sntp.TargetHost = env_.timeServer;
  sntp.TargetPort = env_.timePort;
  if (!sntp.QueryTime()) return true;
  double offset = sntp.NTPOffset;
  if (offset <= 43200 && offset >= -43200) {
    clockOffsetSeconds_ = offset;  // the time server's time is the one trusted
    return true;
  }

  result = false;
  TMsgResult answer = env_.ui->MessageBox(
      TMsgKind::Warning,
      "Tanggal-Jam komputer anda tidak menunjuk pada tanggal-jam yang benar.\r\n"
      "Synchronize ke tanggal-jam internet sekarang ?\r\n"
      "[Pastikan user windows anda adalah level administrator].",
      TMsgButtons::YesNo);
  if (answer != TMsgResult::Yes) return false;

  sntp.SyncTime = true;
  sntp.MaxSyncDiff = 0;
  // A clock the system refused to set is still wrong: report it as a failure.
  if (sntp.QueryTime() && sntp.ClockSet()) {
    env_.ui->MessageBox(
        TMsgKind::Information,
        "Tanggal-Jam baru : " + FormatDateTime("dd/MM/YYYY hh:nn:ss", env_.clock->NowLocal()),
        TMsgButtons::Ok);
    result = true;
  } else {
    ErrorBox(
        "Gagal melakukan synchronisasi tanggal-jam!\r\n"
        "Lakukan perubahan tanggal-jam komputer anda secara manual!");
  }
  return result;
}

std::string TForm1::LaunchToken() {
  std::string text = FormatDateTime("yyyymmddhhnn", env_.clock->NowLocal()) + env_.tokenSuffix;
  return UpperCase(HexText(Sha1Digest(text)));
}

void TForm1::WMStartupCheck() {
  Status("Checking Server ...");
  TUpdateCheck check;
  try {
    RunUpdateCheck(check);
  } catch (...) {
    // An error still leads to the next step; it then reaches the message
    // handling.
    FinishUpdateCheck(check);
    throw;
  }
  FinishUpdateCheck(check);
}

void TForm1::FinishUpdateCheck(const TUpdateCheck& check) {
  if (check.failed) {
    PostMessage(WM_CLOSE);
  } else if (check.downloaded) {
    PostMessage(WM_STARTUP_INSTALL);
  } else {
    Status("Tidak ada patch baru!");
    PostMessage(WM_STARTUP_LAUNCH);
  }
}

bool TForm1::DownloadRecord(const TRecordUpdate& record, const TDownloadTarget& target,
                            std::string& fileName) {
  Status("Download " + record.what + " ...");
  // A record that announces a manifest comes in pieces when it can; the
  // whole archive otherwise, in this same run.
  if (TryDelta(record, target)) {
    fileName = target.fileId.empty() ? std::string("main") : target.fileId;
    return true;
  }
  TDownloadOutcome outcome = env_.service->GetFile(
      Context(), target,
      [this](std::int64_t received, std::int64_t total) { DownloadProgress(received, total); });
  fileName = std::move(outcome.fileName);
  return outcome.ok;
}

void TForm1::RunUpdateCheck(TUpdateCheck& check) {
  appRec.reset();
  appRec = env_.service->ParseConfig(Context());
  if (!appRec) {
    Status("Koneksi ke server gagal...");
    Pause(2000);
    return;
  }
  if (!AcceptSignedRelease()) return;

  RemoveAbandonedDownloads();
  Status("Analyzing patch ...");
  SetProgressRange(static_cast<int>(appRec->Modules.size()) + 1);

  // startup.ini holds the server's values in their one-line form: compare
  // in that form, or a value stored differently would download every time.
  auto installed = [this](const std::string& section, const std::string& hash,
                          const std::string& version) {
    return ReadStartup(section, "HASH") == ProfileStoredForm(hash) &&
           ReadStartup(section, "VERSION") == ProfileStoredForm(version);
  };
  StepProgress();
  // A configuration without a main version and hash names no main archive:
  // there is nothing to fetch for it, and nothing to record.
  const bool mainListed = !appRec->Version.empty() || !appRec->Hash.empty();
  if (!mainListed) Log("The configuration lists no main application");
  if (mainListed && !installed("MAIN", appRec->Hash, appRec->Version)) {
    if (!DownloadRecord({"MAIN", "Main Application", appRec->Version, appRec->Manifest},
                        {"", appRec->Hash, appRec->Size, DownloadPath(patchDir, "")},
                        appRec->FileName)) {
      check.failed = true;
      // The server may fail before it named the file: name the record then.
      ErrorBox("Tidak dapat mengunduh file [" +
               (appRec->FileName.empty() ? std::string("main") : appRec->FileName) + "]!");
      return;
    }
    appRec->Downloaded = true;
    check.downloaded = true;
  }

  std::set<std::string> seenIds;  // in upper case, as startup.ini matches sections
  for (auto& module : appRec->Modules) {
    StepProgress();
    // An id that cannot name a section of startup.ini could never be
    // recorded: it would download again on every start, or stop the launch.
    if (!IsProfileSectionName(module->Id) || UpperCase(module->Id) == "MAIN") {
      Log("Module id [" + ProfileLineValue(module->Id) +
          "] cannot be recorded in startup.ini: skipped");
      continue;
    }
    // Two records of one id would share a download and a section.
    if (!seenIds.insert(UpperCase(module->Id)).second) {
      Log("Module id [" + module->Id + "] is listed more than once: the record of " +
          ProfileLineValue(module->Name) + " is skipped");
      continue;
    }
    if (installed(module->Id, module->Hash, module->Version)) continue;
    if (!DownloadRecord(
            {module->Id, module->Name, module->Version, module->Manifest},
            {module->Id, module->Hash, module->Size, DownloadPath(patchDir, module->Id)},
            module->FileName)) {
      check.failed = true;
      ErrorBox("Tidak dapat mengunduh patch file [" +
               (module->FileName.empty() ? module->Id : module->FileName) + "]!");
      return;
    }
    module->Downloaded = true;
    check.downloaded = true;
  }
}

void TForm1::RemoveAbandonedDownloads() {
  // Only the records this check would download can resume a partial; the
  // others' partials (a record no longer listed, an earlier version, one now
  // installed) would stay in patch/ for good.
  std::vector<TDownloadTarget> targets;
  auto wanted = [this, &targets](const std::string& section, const std::string& fileId,
                                 const std::string& hash, const std::string& version,
                                 std::int64_t size) {
    if (ReadStartup(section, "HASH") != ProfileStoredForm(hash) ||
        ReadStartup(section, "VERSION") != ProfileStoredForm(version)) {
      targets.push_back({fileId, hash, size, DownloadPath(patchDir, fileId)});
    }
  };
  wanted("MAIN", "", appRec->Hash, appRec->Version, appRec->Size);
  for (const auto& module : appRec->Modules) {
    if (IsProfileSectionName(module->Id) && UpperCase(module->Id) != "MAIN") {
      wanted(module->Id, module->Id, module->Hash, module->Version, module->Size);
    }
  }
  RemoveAbandonedPartials(patchDir, targets, env_.log);
}

void TForm1::WMStartupLaunch() {
  env_.ui->PumpOnce();
  Pause(2000);
  PostMessage(WM_CLOSE);
  std::string program = exeDir + appExeName;
  if (!FileExists(program)) {
    ErrorBox("Can not launch application!");
    return;
  }
  env_.spawn(program, LaunchToken());
}

void TForm1::WMStartupRegister() {
  Status("Mohon tunggu, registrasi dalam proses ...");
  TRegistrationReply reply;
  reply.mitraName = mitraName;
  reply.mitraAddr = mitraAddr;
  reply.tid = tid;
  reply.mid = mid;
  reply.invNo = invNo;
  int result = env_.service->Register(Context(), registration.mitraId, registration.userId, reply);
  mitraName = reply.mitraName;
  mitraAddr = reply.mitraAddr;
  tid = reply.tid;
  mid = reply.mid;
  invNo = reply.invNo;
  Status("Selesai!");

  if (result != 0) {
    if (result > 200 && !reply.serverMessage.empty()) {
      ErrorBox(reply.serverMessage);
    } else {
      ErrorBox("Tidak dapat terdaftar untuk sementara ini [" + std::to_string(result) + "] !");
    }
    PostMessage(WM_CLOSE);
    return;
  }

  // A database that could not be moved aside would make the new enrolment
  // write nothing while the old one still reads back as valid.
  if (!DeleteDatabase(dbFile, *env_.clock)) {
    throw std::runtime_error("Cannot replace the database " + dbFile);
  }
  TTerminalConfigValues values;
  values.mitraId = registration.mitraId;
  values.regId = appId;
  values.regDate = reply.regDate;
  values.mitraName = mitraName;
  values.mitraAddr = mitraAddr;
  values.tid = tid;
  values.mid = mid;
  values.invNo = invNo;
  WriteTerminalConfig(dbFile, *env_.clock, values);
  ReadTerminalConfig(dbFile, appId, mitraId);
  if (mitraId.empty() || appId.empty()) {
    Close();
    return;
  }
  env_.ui->MessageBox(TMsgKind::Information,
                      "Registrasi berhasil pada tanggal " + reply.regDate + " !" + kCrLf +
                          "Untuk " + mitraName + kCrLf + "TID : " + tid + " [" + invNo + "]",
                      TMsgButtons::Ok);
  PostMessage(WM_STARTUP_CHECK);
}

}  // namespace mervo

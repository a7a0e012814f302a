// The launcher's start-up sequence and steps with a scripted front end, a fake
// clock, a scripted update service and a scripted time server: every refusal
// with its message and ending, the update rule, installation, launch,
// registration and the clock check.
#include "launcher/form1.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "codec/codec.h"
#include "launcher/diaglog.h"
#include "launcher/installed_files.h"
#include "launcher/installer.h"
#include "launcher/sha256.h"
#include "mervo/config.h"
#include "platform/named_lock.h"
#include "platform/profile.h"
#include "platform/system.h"
#include "server/archive_download.h"
#include "server/release_statement.h"
#include "state/identity.h"
#include "state/release_serial.h"
#include "state/terminal_config.h"
#include "tests/support/fakeclock/fake_clock.h"
#include "tests/support/scriptedui/scripted_frontend.h"
#include "tests/support/sntppeer/sntp_peer.h"
#include "tests/unit/launcher/delta_fixture.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, which the tests rely on when they expect no
// startup.ini to exist.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& data) {
  // The temporary stream closes at the end of the statement, so the whole file is on disk on
  // return.
  std::ofstream(path, std::ios::binary) << data;
}

// A zip archive in memory: entries name -> content, stored with Unix mode.
std::string MakeZip(const fs::path& path,
                    const std::vector<std::pair<std::string, std::string>>& entries,
                    unsigned mode = 0100644) {
  int error = 0;
  // ZIP_TRUNCATE replaces an archive left at the same path by an earlier call.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, data] : entries) {
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    zip_int64_t index = zip_file_add(archive, name.c_str(), source, 0);
    // The mode goes into the upper 16 bits of the external attributes with the Unix host recorded;
    // 0100644 is a regular file with mode 644.
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(mode) << 16);
  }
  zip_close(archive);
  // With no entries the archive is written by hand as a bare end-of-central-directory record: the
  // 4-byte signature and 18 zero bytes.
  if (entries.empty()) WriteFile(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  return ReadFile(path);
}

// The update server as the steps see it: a configuration built per call and
// archives by file ID, each either delivered under a name or refused.
class FakeUpdateService : public IUpdateService, public IDeltaService {
 public:
  // Delivery in pieces, per record (file ID): the manifest, the patches by
  // digest and the archive ranges are served from.
  struct Pieces {
    std::string manifest;
    std::map<std::string, std::string> patches;
    std::string archive;
    bool tamperRanges = false;
  };
  // Keyed by file ID; the main application's ID is the empty string.
  std::map<std::string, Pieces> pieces;
  // Each entry is the kind, a blank and the file ID, so requests for the main archive end in a
  // blank, as "manifest " in DeltaRoundTest.
  std::vector<std::string> pieceRequests;  // "manifest ID", "patch ID", "range ID"

  TPieceStatus GetManifest(const TRequestContext&, const std::string& fileId,
                           const TManifestRef& ref, std::string& bytes) override {
    pieceRequests.push_back("manifest " + fileId);
    const auto found = pieces.find(fileId);
    if (found == pieces.end()) return TPieceStatus::kAbsent;
    // Only the digest is checked here; the size in the reference is not compared.
    if (Sha256Hex(found->second.manifest) != ref.Sha256) return TPieceStatus::kFailed;
    bytes = found->second.manifest;
    return TPieceStatus::kOk;
  }
  TPieceStatus GetPatch(const TRequestContext&, const std::string& fileId,
                        const std::string& sha256, std::uint64_t,
                        const TPieceWriter& write) override {
    pieceRequests.push_back("patch " + fileId);
    // operator[] inserts an empty entry for an unknown ID, so such a patch answers kAbsent.
    const auto& patches = pieces[fileId].patches;
    const auto found = patches.find(sha256);
    if (found == patches.end()) return TPieceStatus::kAbsent;
    return write(found->second) ? TPieceStatus::kOk : TPieceStatus::kFailed;
  }
  TPieceStatus GetRange(const TRequestContext&, const std::string& fileId, std::uint64_t first,
                        std::uint64_t last, std::uint64_t, const TPieceWriter& write) override {
    pieceRequests.push_back("range " + fileId);
    const Pieces& p = pieces[fileId];
    // last is inclusive, so the span holds last - first + 1 bytes; when tampering, the low bit of
    // the first byte is flipped.
    std::string data = p.archive.substr(first, last - first + 1);
    if (p.tamperRanges) data[0] ^= 1;
    return write(data) ? TPieceStatus::kOk : TPieceStatus::kFailed;
  }

  struct File {
    // false makes GetFile return an empty outcome, the failed download the tests script.
    bool ok = true;
    std::string name;
    std::string content;
  };

  // When empty, ParseConfig returns null, which the update check treats as an unreachable server.
  std::function<std::unique_ptr<TAppRec>()> config;
  std::map<std::string, File> files;
  std::vector<std::string> requested;
  int registerResult = 0;
  TRegistrationReply registerReply;
  std::vector<std::string> registered;  // "MITRA/USER/APPID"
  // Called inside ParseConfig, so a test can act while a request is in flight, as the close-button
  // test does.
  std::function<void()> duringRequest;
  // Set by a test: GetFile reports the bytes in two steps and waits on the
  // network once (the heartbeat), recording how many pumps that caused.
  TScriptedFrontEnd* ui = nullptr;
  int heartbeatPumps = 0;

  int Register(const TRequestContext& context, const std::string& mitraId,
               const std::string& userId, TRegistrationReply& reply) override {
    registered.push_back(mitraId + "/" + userId + "/" + context.appId);
    reply.serverMessage.clear();
    // 0 and 200 both copy the reply's fields, yet only 0 counts as success in
    // RegistrationResultsAndTheirMessages; the server message is copied for every result.
    if (registerResult == 0 || registerResult == 200) {
      reply.regDate = registerReply.regDate;
      reply.mitraName = registerReply.mitraName;
      reply.mitraAddr = registerReply.mitraAddr;
      reply.tid = registerReply.tid;
      reply.mid = registerReply.mid;
      reply.invNo = registerReply.invNo;
    }
    reply.serverMessage = registerReply.serverMessage;
    return registerResult;
  }

  std::unique_ptr<TAppRec> ParseConfig(const TRequestContext&) override {
    if (duringRequest) duringRequest();
    return config ? config() : nullptr;
  }

  TDownloadOutcome GetFile(const TRequestContext& context, const TDownloadTarget& target,
                           const TDownloadProgress& progress) override {
    // Recorded before any check, so a refused download is listed too and tests can see where the
    // check stopped.
    requested.push_back(target.fileId);
    auto found = files.find(target.fileId);
    if (found == files.end() || !found->second.ok) return {};
    if (ui != nullptr) {
      // Pumps are counted across the heartbeat alone, so heartbeatPumps measures only what waiting
      // on the network caused.
      int before = ui->PumpCount();
      if (context.heartbeat) context.heartbeat();
      heartbeatPumps += ui->PumpCount() - before;
      const auto size = static_cast<std::int64_t>(found->second.content.size());
      // No length from the server: the service reports the record's size.
      const std::int64_t total = target.size > 0 ? target.size : -1;
      if (progress) {
        // Two reports per download, half then all: the main archive's twelve bytes give 6/99 then
        // 12/99, and module A's nine bytes give 4/1234 then 9/1234, since 9 / 2 truncates to 4.
        progress(size / 2, total);
        progress(size, total);
      }
    }
    // The content is written whether or not ui is set; the name returned is the one the server
    // gives the file.
    WriteFile(target.path, found->second.content);
    return {true, found->second.name};
  }
};

// A fixed pause of ms in all, slept in slices of at most 50 ms with the window
// pumped after each, so it stays alive.
void ExpectLivePause(const std::vector<std::uint32_t>& sleeps, int pumps, std::uint32_t ms) {
  std::uint32_t total = 0;
  for (std::uint32_t slice : sleeps) {
    EXPECT_LE(slice, 50u);
    total += slice;
  }
  EXPECT_EQ(total, ms);
  EXPECT_GE(pumps, static_cast<int>(ms / 50));
}

std::unique_ptr<TModuleRec> Module(const std::string& id, const std::string& version,
                                   const std::string& hash) {
  auto module = std::make_unique<TModuleRec>();
  module->Id = id;
  module->Name = id + " module";
  module->Version = version;
  module->Hash = hash;
  // Size 1234 is the total the download test expects in a module's progress.
  module->Date = 46361;  // 05/12/2026
  module->Size = 1234;
  return module;
}

// Each test gets a fresh application folder, a real root certificate, a fake clock at a fixed
// instant shown seven hours ahead, a time server agreeing with it, and a spawn that only records
// what would start.
class LauncherTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Table tests call TearDown and SetUp between rows: start every row afresh.
    ui_ = TScriptedFrontEnd();
    service_ = FakeUpdateService();
    clock_ = FakeClock();
    env_ = TLauncherEnvironment();
    spawned_.clear();
    // The process ID and test name keep concurrent runs and different tests apart; a folder left
    // by a killed run is removed first.
    root_ = fs::temp_directory_path() /
            ("mervo-form1-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "app");
    exeDir_ = (root_ / "app").string() + "/";
    rootCert_ = ReadFile(fs::path(config::kSourceDir) / "dist/pki/root.cer");
    // The certificate is copied and its SHA-1 set as the expected digest, so the certificate check
    // passes until a test alters or removes the copy.
    WriteFile(root_ / "app" / "root.cer", rootCert_);
    registry_ = std::make_unique<TIniRegistryStore>((root_ / "registry.ini").string());

    clock_.SetNowUtc({2026, 12, 5, 14, 0, 32, 107});
    clock_.SetLocalOffsetMinutes(420);
    // The time server answers with the local clock's own time, so the clock check sees no offset
    // unless a test sets one.
    TSntpScript script;
    script.ServerTime = clock_.NowUtc();
    sntp_.SetScript(script);

    env_.exeDir = exeDir_;
    // As main() does: the log is the caller's, the window gets its hook.
    diagLog_ = std::make_unique<TDiagLog>(exeDir_ + "diagnostic.log", clock_);
    env_.log = diagLog_->Hook();
    env_.baseUrl = "https://127.0.0.1:10443";
    env_.timeServer = "127.0.0.1";
    env_.timePort = sntp_.PortText();
    env_.tokenSuffix = "MVR*16";
    env_.rootCertDigest = Sha1Digest(rootCert_);
    env_.clock = &clock_;
    env_.ui = &ui_;
    env_.registry = registry_.get();
    env_.service = &service_;
    env_.appMutexName = "MERVO*TEST*APP*" + std::to_string(getpid());
    env_.launcherFile = "mervo-startup";
    // The locks live in the user's runtime directory: keep them in the test's.
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    // Overwritten for the whole process so named locks land under the test's own run folder, which
    // is owner-only.
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    env_.loadTls = [] { return true; };
    env_.tlsVersionText = [] { return std::string("OpenSSL 3.0.19 27 Jan 2026"); };
    // Records the program and token instead of starting anything, and notes how long the clock has
    // slept by then, so the launch test can check that the pause came first.
    env_.spawn = [this](const std::string& program, const std::string& token) {
      spawned_.push_back(program + " " + token);
      spawnedAtMs_ = clock_.TotalSleptMs();
      return true;
    };
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<TForm1> MakeForm() { return std::make_unique<TForm1>(env_); }

  // Enrols this installation as the given partner under the stored identity.
  void Enrol(const std::string& mitraId, const std::string& regId = "") {
    TTerminalConfigValues values;
    values.mitraId = mitraId;
    values.regId = regId.empty() ? LoadApplicationId(*registry_) : regId;
    values.regDate = "05/12/2026";
    values.mitraName = "Toko";
    values.mitraAddr = "Jalan";
    values.tid = "T1";
    values.mid = "M1";
    values.invNo = "I1";
    WriteTerminalConfig(exeDir_ + "mervo.db", clock_, values);
  }

  // Message boxes only, told apart from statuses and progress by their kind prefix.
  std::vector<std::string> Boxes() const {
    std::vector<std::string> boxes;
    for (const std::string& line : ui_.Transcript()) {
      if (line.rfind("error: ", 0) == 0 || line.rfind("warning: ", 0) == 0 ||
          line.rfind("information: ", 0) == 0) {
        boxes.push_back(line);
      }
    }
    return boxes;
  }

  std::string Startup(const std::string& key) const {
    return ReadProfileString(exeDir_ + "startup.ini", "MAIN", key);
  }

  fs::path root_;
  std::string exeDir_;
  std::string rootCert_;
  FakeClock clock_;
  TScriptedFrontEnd ui_;
  std::unique_ptr<TIniRegistryStore> registry_;
  FakeUpdateService service_;
  TSntpPeer sntp_;
  std::unique_ptr<TDiagLog> diagLog_;
  TLauncherEnvironment env_;
  std::vector<std::string> spawned_;
  std::uint64_t spawnedAtMs_ = 0;
};

// ---------------------------------------------------------------------------
// Start-up sequence

TEST_F(LauncherTest, StartupRefusalsShowTheirMessageAndEndAsTheyShould) {
  struct Case {
    const char* name;
    std::function<void(LauncherTest&)> setup;
    std::vector<std::string> boxes;
    bool closedAtOnce;
    std::deque<unsigned> posted;
  };
  const std::vector<Case> cases = {
      {"root.cer missing",
       [](LauncherTest& t) { fs::remove(t.root_ / "app" / "root.cer"); },
       {"error: Root certificate is tampered!"},
       true,
       {}},
      {"root.cer altered",
       [](LauncherTest& t) { WriteFile(t.root_ / "app" / "root.cer", t.rootCert_ + "\n"); },
       {"error: Root certificate is tampered!"},
       true,
       {}},
      {"TLS library missing",
       [](LauncherTest& t) { t.env_.loadTls = [] { return false; }; },
       {"error: Cant load SSL DLL!"},
       true,
       {}},
      {"older TLS library",
       [](LauncherTest& t) {
         // An older major version; the box shows the version text in upper case.
         t.env_.tlsVersionText = [] { return std::string("OpenSSL 1.1.1w  11 Sep 2023"); };
       },
       {"error: [OPENSSL 1.1.1W  11 SEP 2023]|SSL Lib V3 is missing, startup will be terminated!"},
       false,
       {WM_CLOSE}},
      {"enrolled", [](LauncherTest& t) { t.Enrol("MITRA1"); }, {}, false, {WM_STARTUP_CHECK}},
      {"enrolled under another identity, terms declined",
       [](LauncherTest& t) {
         // The stored database names another identity, so the terms are asked again; declining
         // closes at once.
         t.Enrol("MITRA1", "00000000-0000-0000-0000-000000000000");
         t.ui_.AnswerTerms(false);
       },
       {},
       true,
       {}},
      {"no TLS version text, registration cancelled",
       [](LauncherTest& t) {
         t.env_.tlsVersionText = [] { return std::string(); };
         t.ui_.AnswerTerms(true);
         t.ui_.CancelRegistration();
       },
       {},
       true,
       {}},
      {"wrong proxy check value, registration confirmed",
       [](LauncherTest& t) {
         // A CHECKSUM that cannot match: the box is shown, yet registration still goes ahead.
         WriteFile(
             t.root_ / "app" / "proxy.ini",
             "[PROXY]\r\nHOST=10.0.0.1\r\nPORT=3128\r\nUSER=u\r\nPASSWORD=p\r\nCHECKSUM=00\r\n");
         t.ui_.AnswerTerms(true);
         t.ui_.AnswerRegistration("MITRA7", "USER7");
       },
       {"error: Invalid proxy configuration!"},
       false,
       {WM_STARTUP_REGISTER}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown then SetUp give each row a fresh folder and fresh fakes.
    TearDown();
    SetUp();
    c.setup(*this);
    auto form = MakeForm();
    form->FormShow();
    EXPECT_EQ(Boxes(), c.boxes);
    EXPECT_EQ(form->Closed(), c.closedAtOnce);
    EXPECT_EQ(form->PostedMessages(), c.posted);
    EXPECT_TRUE(ui_.ScriptErrors().empty());
    // Every scripted answer was consumed, so a row that scripts the terms or the registration
    // proves that question was actually put.
    EXPECT_EQ(ui_.UnusedAnswers(), 0u);
    EXPECT_FALSE(fs::exists(root_ / "app" / "startup.ini"));
  }
}

TEST_F(LauncherTest, BillingApplicationRunningPostsCloseAndLeavesNoLockBehind) {
  {
    TNamedMutex billing(env_.appMutexName);
    ASSERT_TRUE(billing.Held());
    auto form = MakeForm();
    form->FormShow();
    EXPECT_EQ(Boxes(),
              (std::vector<std::string>{"warning: Please close the Mervo application first!"}));
    EXPECT_FALSE(form->Closed());
    EXPECT_EQ(form->PostedMessages(), std::deque<unsigned>{WM_CLOSE});
  }
  // Not running: the probe must not keep the lock.
  Enrol("MITRA1");
  auto form = MakeForm();
  form->FormShow();
  // Taken while the form still exists: AlreadyExists false shows that FormShow's probe released
  // the mutex.
  TNamedMutex after(env_.appMutexName);
  EXPECT_FALSE(after.AlreadyExists());
}

// An interrupted installation is finished only where installing is allowed:
// not under a running billing program, nor when the certificate check fails;
// once allowed, before the update check.
TEST_F(LauncherTest, AnInterruptedInstallationIsFinishedOnlyWhereInstallingIsAllowed) {
  const fs::path app = root_ / "app";
  // What an installation stopped midway leaves: a staged file, the old program in place, and a
  // journal mapping staged "0" onto Mervo.exe with MAIN VERSION 2.0 still to record.
  auto interrupted = [&] {
    fs::create_directories(app / kStagingDirName);
    WriteFile(app / kStagingDirName / "0", "new program");
    WriteFile(app / "Mervo.exe", "old program");
    TJournal journal;
    journal.files = {{"0", "Mervo.exe"}};
    journal.records = {{"MAIN", "VERSION", "2.0"}};
    WriteFile(app / kJournalName, JournalText(journal));
  };
  Enrol("MITRA1");
  interrupted();
  {
    TNamedMutex billing(env_.appMutexName);
    ASSERT_TRUE(billing.Held());
    // With the mutex held the billing program counts as running, and the journal must be left
    // alone.
    MakeForm()->FormShow();
  }
  EXPECT_EQ(ReadFile(app / "Mervo.exe"), "old program");
  EXPECT_TRUE(fs::exists(app / kJournalName));

  const std::string cert = ReadFile(app / "root.cer");
  // A trailing newline fails the certificate check, which also must leave the journal alone.
  WriteFile(app / "root.cer", cert + "\n");
  MakeForm()->FormShow();
  EXPECT_EQ(ReadFile(app / "Mervo.exe"), "old program");
  EXPECT_TRUE(fs::exists(app / kJournalName));

  WriteFile(app / "root.cer", cert);
  auto form = MakeForm();
  form->FormShow();
  // Once installing is allowed the journal is finished before the update check is posted: the
  // staged file replaces the old one, the journal goes and the version is recorded.
  EXPECT_EQ(form->PostedMessages(), std::deque<unsigned>{WM_STARTUP_CHECK});
  EXPECT_EQ(ReadFile(app / "Mervo.exe"), "new program");
  EXPECT_FALSE(fs::exists(app / kJournalName));
  EXPECT_EQ(ReadProfileString((app / "startup.ini").string(), "MAIN", "VERSION"), "2.0");
}

TEST_F(LauncherTest, FirstUseShowsCaptionsAndHandsTheTypedValuesToRegistration) {
  WriteFile(root_ / "app" / "install.log", "old");
  WriteFile(root_ / "app" / "diagnostic.log", "old run\r\n");
  ui_.AnswerTerms(true);
  ui_.AnswerRegistration("MITRA7", "USER7");
  auto form = MakeForm();
  form->FormShow();
  EXPECT_EQ(ui_.Caption(), "Mervo Startup V1.6.6");
  std::string appId = LoadApplicationId(*registry_);
  // The application ID is created on first use; 36 characters is the length of a textual UUID.
  EXPECT_EQ(appId.size(), 36u);
  std::vector<std::string> transcript = ui_.Transcript();
  EXPECT_NE(std::find(transcript.begin(), transcript.end(),
                      "registration: Mervo Registration V1.6.6 / " + appId + " -> MITRA7 / USER7"),
            transcript.end());
  EXPECT_EQ(form->PostedMessages(), std::deque<unsigned>{WM_STARTUP_REGISTER});
  EXPECT_FALSE(fs::exists(root_ / "app" / "install.log"));
  std::string log = ReadFile(root_ / "app" / "diagnostic.log");
  EXPECT_EQ(log.find("old run"), std::string::npos);
  // Start-up logs a listing of the application folder, which includes root.cer.
  EXPECT_NE(log.find("root.cer\t\t"), std::string::npos) << log;
  EXPECT_TRUE(fs::is_directory(root_ / "app" / "patch"));
}

TEST_F(LauncherTest, StartRemovesWhatAKilledRunLeftBehind) {
  fs::create_directories(root_ / "app" / "patch");
  const std::string module = "patch/module-" + HexText(Sha1Digest("A")) + ".zip";
  // Names that only resemble removed ones stay: patch/2026120521003.bin has one digit fewer than
  // the removed .bin, and x.part-abcdef lacks the leading dot of .Mervo.exe.part-a1B2c3.
  for (const std::string& name :
       {std::string("patch/20261205210032.bin"), std::string(".Mervo.exe.part-a1B2c3"),
        std::string("keep.bin"), std::string("patch/main.zip"), module,
        std::string("patch/main.zip.part"), std::string("patch/main.zip.part.id"), module + ".part",
        std::string("patch/.mervo-tmp-Ab12Cd"), std::string(".mervo-tmp-xY9zzz"),
        std::string(".mervo-stage/0"), std::string("patch/2026120521003.bin"),
        std::string(".profile"), std::string("x.part-abcdef")}) {
    fs::create_directories((root_ / "app" / name).parent_path());
    WriteFile(root_ / "app" / name, "x");
  }
  Enrol("MITRA1");
  auto form = MakeForm();
  form->FormShow();
  std::vector<std::string> left;
  // Recursive, so a folder emptied but left behind would show too; .mervo-stage is expected gone
  // along with its file.
  for (const auto& item : fs::recursive_directory_iterator(root_ / "app")) {
    left.push_back(fs::relative(item.path(), root_ / "app").string());
  }
  std::sort(left.begin(), left.end());
  // Partial downloads kept for resuming stay.
  EXPECT_EQ(left, (std::vector<std::string>{".profile", "diagnostic.log", "keep.bin", "mervo.db",
                                            "patch", "patch/2026120521003.bin",
                                            "patch/main.zip.part", "patch/main.zip.part.id",
                                            module + ".part", "root.cer", "x.part-abcdef"}));
}

// ---------------------------------------------------------------------------
// Update check

class UpdateCheckTest : public LauncherTest {
 public:
  // The server's configuration: MAIN 2.0 with hash H-MAIN and size 99, plus one record per entry
  // of modules_, built at request time so tests can change modules_ first.
  void SetUp() override {
    LauncherTest::SetUp();
    service_.config = [this] {
      auto record = std::make_unique<TAppRec>();
      record->Version = "2.0";
      record->Hash = "H-MAIN";
      record->Date = 46361;
      record->Size = 99;
      for (const auto& [id, version, hash] : modules_)
        record->Modules.push_back(Module(id, version, hash));
      return record;
    };
    // File ID "" is the main archive; its twelve-byte content gives the 6/99 and 12/99 progress in
    // the download test.
    service_.files[""] = {true, "main.zip", "main archive"};
    for (const char* id : {"A", "B", "C"}) {
      service_.files[id] = {true, std::string(id) + ".zip", std::string("archive ") + id};
    }
  }

  // Skips FormShow and its certificate, TLS and clock checks: sets the fields, makes patch/ and
  // delivers one WM_STARTUP_CHECK, leaving its follow-up message queued for the test to read.
  std::unique_ptr<TForm1> CheckedForm() {
    auto form = MakeForm();
    form->SetFields();
    fs::create_directories(root_ / "app" / "patch");
    form->PostMessage(WM_STARTUP_CHECK);
    EXPECT_TRUE(form->DeliverOne());
    return form;
  }

  void Record(const std::string& section, const std::string& version, const std::string& hash) {
    WriteProfileString(exeDir_ + "startup.ini", section, "VERSION", version);
    WriteProfileString(exeDir_ + "startup.ini", section, "HASH", hash);
  }

  std::vector<std::tuple<std::string, std::string, std::string>> modules_ = {
      {"A", "1.0", "HA"}, {"B", "1.0", "HB"}, {"C", "1.0", "HC"}};
};

TEST_F(UpdateCheckTest, DownloadsWhateverDiffersFromStartupIni) {
  struct Case {
    const char* name;
    std::function<void(UpdateCheckTest&)> record;
    std::vector<std::string> requested;
    unsigned next;
  };
  const std::vector<Case> cases = {
      {"no startup.ini", [](UpdateCheckTest&) {}, {"", "A", "B", "C"}, WM_STARTUP_INSTALL},
      {"all equal",
       [](UpdateCheckTest& t) {
         t.Record("MAIN", "2.0", "H-MAIN");
         t.Record("A", "1.0", "HA");
         t.Record("B", "1.0", "HB");
         t.Record("C", "1.0", "HC");
       },
       {},
       WM_STARTUP_LAUNCH},
      {"module version differs, another's hash differs, server older",
       [](UpdateCheckTest& t) {
         // Recorded 3.0 against the server's 2.0: the main archive is still fetched, so any
         // difference counts, not only a newer version.
         t.Record("MAIN", "3.0", "H-MAIN");  // the server offers an older version
         t.Record("A", "1.0", "HA");
         t.Record("B", "1.1", "HB");
         t.Record("C", "1.0", "hc");  // letter case counts
       },
       {"", "B", "C"},
       WM_STARTUP_INSTALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.record(*this);
    auto form = CheckedForm();
    EXPECT_EQ(service_.requested, c.requested);
    EXPECT_EQ(form->PostedMessages(), std::deque<unsigned>{c.next});
    EXPECT_TRUE(Boxes().empty());
    std::vector<std::string> statuses = ui_.Statuses();
    EXPECT_EQ(statuses.front(), "Checking Server ...");
    if (c.next == WM_STARTUP_LAUNCH) {
      EXPECT_EQ(statuses.back(), "Tidak ada patch baru!");
    }
    ASSERT_NE(form->appRec, nullptr);
    for (const auto& module : form->appRec->Modules) {
      // A module is marked downloaded, under the name the service gave, exactly when it was
      // requested.
      bool wanted =
          std::find(c.requested.begin(), c.requested.end(), module->Id) != c.requested.end();
      EXPECT_EQ(module->Downloaded, wanted) << module->Id;
      EXPECT_EQ(module->FileName, wanted ? module->Id + ".zip" : "") << module->Id;
    }
  }
}

// A configuration without a main version and hash lists no main archive:
// only the modules that differ are fetched, and MAIN stays as recorded.
TEST_F(UpdateCheckTest, AConfigurationWithoutAMainRecordFetchesNoMainArchive) {
  Record("MAIN", "1.0", "H-OLD");
  Record("A", "1.0", "HA");
  service_.config = [this] {
    auto record = std::make_unique<TAppRec>();
    for (const auto& [id, version, hash] : modules_)
      record->Modules.push_back(Module(id, version, hash));
    return record;
  };
  auto form = CheckedForm();
  EXPECT_EQ(service_.requested, (std::vector<std::string>{"B", "C"}));
  // No main version or hash in the configuration: nothing is fetched for MAIN and its recorded
  // VERSION stays 1.0.
  EXPECT_FALSE(form->appRec->Downloaded);
  EXPECT_EQ(form->PostedMessages(), std::deque<unsigned>{WM_STARTUP_INSTALL});
  EXPECT_EQ(ReadProfileString(exeDir_ + "startup.ini", "MAIN", "VERSION"), "1.0");
}

TEST_F(UpdateCheckTest, StatusesAndProgressOfAFullDownload) {
  modules_ = {{"A", "1.0", "HA"}};
  auto form = CheckedForm();
  // The range's top is the module count plus one: 0..2 here with one module, and 0..1 with none in
  // the next test.
  std::vector<std::string> expected = {"status: Checking Server ...",
                                       "status: Analyzing patch ...",
                                       "range: 0..2",
                                       "progress: 0",
                                       "progress: 1",
                                       "status: Download Main Application ...",
                                       "progress: 2",
                                       "status: Download A module ..."};
  EXPECT_EQ(ui_.Transcript(), expected);
}

TEST_F(UpdateCheckTest, NoModulesExaminesOnlyTheMainApplication) {
  modules_.clear();
  Record("MAIN", "2.0", "H-MAIN");
  auto form = CheckedForm();
  std::vector<std::string> transcript = ui_.Transcript();
  EXPECT_NE(std::find(transcript.begin(), transcript.end(), "range: 0..1"), transcript.end());
  EXPECT_NE(std::find(transcript.begin(), transcript.end(), "progress: 1"), transcript.end());
  EXPECT_EQ(form->PostedMessages(), std::deque<unsigned>{WM_STARTUP_LAUNCH});
}

TEST_F(UpdateCheckTest, AFailedDownloadStopsTheCheckAndCloses) {
  Record("MAIN", "2.0", "H-MAIN");
  service_.files["B"] = {false, "", ""};
  auto form = CheckedForm();
  // A is fetched and kept, B fails, and C is never examined: the first failure ends the check.
  EXPECT_EQ(service_.requested, (std::vector<std::string>{"A", "B"}));  // C is not examined
  // The server failed before it named the file: the box names the module.
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"error: Tidak dapat mengunduh patch file [B]!"}));
  EXPECT_EQ(form->PostedMessages(), std::deque<unsigned>{WM_CLOSE});
  EXPECT_TRUE(fs::exists(DownloadPath(exeDir_ + "patch/", "A")));

  TearDown();
  SetUp();
  service_.files[""] = {false, "", ""};
  form = CheckedForm();
  // A failed main archive is named "main" in the box.
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"error: Tidak dapat mengunduh file [main]!"}));
  EXPECT_EQ(form->PostedMessages(), std::deque<unsigned>{WM_CLOSE});
}

TEST_F(UpdateCheckTest, DownloadsKeepTheWindowAliveAndReportTheirBytes) {
  modules_ = {{"A", "1.0", "HA"}};
  service_.ui = &ui_;
  auto form = CheckedForm();
  EXPECT_EQ(service_.requested, (std::vector<std::string>{"", "A"}));
  EXPECT_EQ(service_.heartbeatPumps, 2);  // each network wait pumped the window
  // No length from the server: the record's size stands for the total.
  EXPECT_EQ(ui_.DownloadProgress(),
            (std::vector<std::string>{"6/99", "12/99", "4/1234", "9/1234"}));
  // The steps and texts around the downloads are as they were.
  EXPECT_EQ(ui_.Transcript(),
            (std::vector<std::string>{"status: Checking Server ...", "status: Analyzing patch ...",
                                      "range: 0..2", "progress: 0", "progress: 1",
                                      "status: Download Main Application ...", "progress: 2",
                                      "status: Download A module ..."}));
}

// Once the configuration is read, partial downloads that no record of it
// would resume are removed; the one of a record still to be downloaded stays.
TEST_F(UpdateCheckTest, PartialsNoRecordWouldResumeAreRemoved) {
  const std::string patch = exeDir_ + "patch/";
  fs::create_directories(patch);
  // Starts a partial download for a record through TArchiveDownload and writes a few bytes,
  // leaving a partial and its ID file as an interrupted download would.
  auto keep = [&](const std::string& id, const std::string& hash, std::int64_t size) {
    std::string name;
    TArchiveDownload partial({id, hash, size, DownloadPath(patch, id)}, name, nullptr, nullptr);
    ASSERT_TRUE(partial.Write("partial"));
  };
  Record("MAIN", "2.0", "H-MAIN");
  Record("B", "1.0", "HB");
  keep("", "H-MAIN", 99);  // main is installed already
  keep("A", "HA", 1234);   // A is to be downloaded: resumed
  keep("B", "HB", 1234);   // B is installed already
  // C's partial belongs to a hash the configuration no longer offers.
  keep("C", "HC-OLD", 1234);
  keep("GONE", "HG", 1234);  // no longer listed
  const std::string a = fs::path(DownloadPath(patch, "A")).filename().string();
  // A folder named like a partial and an ID file without its partial.
  fs::create_directories(patch + "stray.zip.part/x");
  WriteFile(patch + "lone.zip.part.id", "fileid=\n");
  WriteFile(patch + "other.bin", "kept");

  auto form = CheckedForm();
  // Only A and C differ from startup.ini; MAIN and B are recorded as served.
  EXPECT_EQ(service_.requested, (std::vector<std::string>{"A", "C"}));
  std::set<std::string> left;
  for (const auto& item : fs::directory_iterator(patch)) left.insert(item.path().filename());
  // The fake service writes finished archives without touching partials.
  EXPECT_EQ(left,
            (std::set<std::string>{a, a + ".part", a + ".part.id",
                                   fs::path(DownloadPath(patch, "C")).filename(), "other.bin"}));
  const std::string log = ReadFile(exeDir_ + "diagnostic.log");
  for (const std::string& gone :
       {std::string("main.zip.part"),
        fs::path(DownloadPath(patch, "GONE")).filename().string() + ".part.id",
        std::string("stray.zip.part"), std::string("lone.zip.part.id")}) {
    EXPECT_NE(log.find("Removed the abandoned partial download \"" + patch + gone + "\""),
              std::string::npos)
        << gone;
  }
}

TEST_F(UpdateCheckTest, UnreachableServerLaunchesAfterTwoSeconds) {
  // ParseConfig now returns null, as for a server that cannot be reached.
  service_.config = nullptr;
  auto form = CheckedForm();
  EXPECT_EQ(ui_.Statuses(),
            (std::vector<std::string>{"Checking Server ...", "Koneksi ke server gagal...",
                                      "Tidak ada patch baru!"}));
  // Two seconds paused with the window pumped, then the launch of what is installed.
  ExpectLivePause(clock_.Sleeps(), ui_.PumpCount(), 2000);
  EXPECT_EQ(form->PostedMessages(), std::deque<unsigned>{WM_STARTUP_LAUNCH});
}

TEST_F(UpdateCheckTest, AnErrorInTheConfigurationEndsTheStepWithItsText) {
  service_.config = []() -> std::unique_ptr<TAppRec> {
    // The exception's message becomes the error box, and the step still moves on to the launch.
    throw EConvertError("'1.000' is not a valid integer value");
  };
  auto form = CheckedForm();
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"error: '1.000' is not a valid integer value"}));
  EXPECT_EQ(form->PostedMessages(), std::deque<unsigned>{WM_STARTUP_LAUNCH});
}

TEST_F(UpdateCheckTest, CloseButtonDuringAStepIsDeferredUntilTheStepEnds) {
  // The person presses the close button while the configuration is fetched.
  service_.duringRequest = [this] { ui_.RequestClose(); };
  Enrol("MITRA1");
  auto form = MakeForm();
  form->Run();
  // The check ran to its end with the record alive, then the window closed
  // before the installation step could start.
  EXPECT_EQ(service_.requested, (std::vector<std::string>{"", "A", "B", "C"}));
  EXPECT_TRUE(form->Closed());
  // Closing freed the record, and the posted install message was never delivered.
  EXPECT_EQ(form->appRec, nullptr);
  EXPECT_EQ(form->PostedMessages(), std::deque<unsigned>{WM_STARTUP_INSTALL});
  EXPECT_TRUE(ui_.MainWindowClosed());
  EXPECT_TRUE(spawned_.empty());
}

// ---------------------------------------------------------------------------
// Installation

class InstallTest : public UpdateCheckTest {
 public:
  // Builds the record from the configuration as the check would, marks the listed IDs downloaded
  // under ID.zip (main.zip for the main archive), writes each marked archive to its download path,
  // then delivers one WM_STARTUP_INSTALL.
  std::unique_ptr<TForm1> InstallFrom(std::map<std::string, std::string> archives,
                                      const std::vector<std::string>& marked) {
    auto form = MakeForm();
    form->SetFields();
    fs::create_directories(root_ / "app" / "patch");
    form->appRec = service_.config();
    auto mark = [&](const std::string& id, bool& downloaded, std::string& fileName) {
      if (std::find(marked.begin(), marked.end(), id) == marked.end()) return;
      downloaded = true;
      fileName = (id.empty() ? "main" : id) + ".zip";
      // archives is a copy, so operator[] on a marked ID without an archive writes an empty file
      // and leaves the caller's map alone.
      WriteFile(DownloadPath(exeDir_ + "patch/", id), archives[id]);
    };
    mark("", form->appRec->Downloaded, form->appRec->FileName);
    for (auto& module : form->appRec->Modules)
      mark(module->Id, module->Downloaded, module->FileName);
    form->PostMessage(WM_STARTUP_INSTALL);
    EXPECT_TRUE(form->DeliverOne());
    return form;
  }
  std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    // Every call rebuilds root_/build.zip and returns its bytes, so results of earlier calls stay
    // valid.
    return MakeZip(root_ / "build.zip", entries);
  }
};

TEST_F(InstallTest, UnpacksFlatRecordsInOrderDeletesArchivesThenLaunches) {
  WriteFile(root_ / "app" / "Mervo.exe", "old");
  // Folders inside the archive are dropped: bin/Mervo.exe and doc/readme.txt land directly in the
  // application folder.
  auto form = InstallFrom({{"", Zip({{"bin/Mervo.exe", "new"}, {"doc/readme.txt", "r"}})},
                           {"B", Zip({{"report/b.txt", "b"}})}},
                          {"", "B"});
  EXPECT_EQ(ReadFile(root_ / "app" / "Mervo.exe"), "new");
  EXPECT_EQ(ReadFile(root_ / "app" / "readme.txt"), "r");
  EXPECT_EQ(ReadFile(root_ / "app" / "b.txt"), "b");
  // MAIN is recorded first, then B, modules with a NAME as well; A and C, not marked, get no
  // section.
  EXPECT_EQ(ReadFile(root_ / "app" / "startup.ini"),
            "[MAIN]\r\nVERSION=2.0\r\nDATE=05/12/2026\r\nSIZE=99\r\nHASH=H-MAIN\r\n"
            "[B]\r\nNAME=B module\r\nVERSION=1.0\r\nDATE=05/12/2026\r\nSIZE=1234\r\nHASH=HB\r\n");
  EXPECT_TRUE(fs::is_empty(root_ / "app" / "patch"));
  EXPECT_EQ(form->PostedMessages(), std::deque<unsigned>{WM_STARTUP_LAUNCH});
  // A one-second live pause follows the installation before the launch.
  ExpectLivePause(clock_.Sleeps(), ui_.PumpCount(), 1000);
  std::vector<std::string> statuses = ui_.Statuses();
  EXPECT_EQ(statuses, (std::vector<std::string>{"Install main.zip ...", "Install B.zip ..."}));
  std::vector<std::string> transcript = ui_.Transcript();
  // The range is set once, for the main archive: 0..4 with three modules.
  EXPECT_EQ(std::count(transcript.begin(), transcript.end(), "range: 0..4"), 1);
}

// Check, install, check again, as two starts would.
class UpdateRoundTest : public InstallTest {
 public:
  // Runs the check and, when it posted the installation, delivers that too and expects the launch
  // to follow.
  void CheckAndInstall() {
    auto form = CheckedForm();
    if (form->PostedMessages() == std::deque<unsigned>{WM_STARTUP_INSTALL}) {
      form->DeliverOne();
      EXPECT_EQ(form->PostedMessages(), std::deque<unsigned>{WM_STARTUP_LAUNCH});
    }
  }
};

TEST_F(UpdateRoundTest, AMainAndAModuleArchiveOfTheSameNameBothInstall) {
  modules_ = {{"A", "1.0", "HA"}};
  // Both archives come back under one name; both must still install, and the second round asks for
  // nothing.
  service_.files[""] = {true, "same.zip", Zip({{"Mervo.exe", "main program"}})};
  service_.files["A"] = {true, "same.zip", Zip({{"report.txt", "module file"}})};
  CheckAndInstall();
  EXPECT_EQ(ReadFile(root_ / "app" / "Mervo.exe"), "main program");
  EXPECT_EQ(ReadFile(root_ / "app" / "report.txt"), "module file");
  EXPECT_EQ(Startup("HASH"), "H-MAIN");
  EXPECT_EQ(ReadProfileString(exeDir_ + "startup.ini", "A", "HASH"), "HA");
  service_.requested.clear();
  CheckAndInstall();
  EXPECT_TRUE(service_.requested.empty());
}

TEST_F(UpdateRoundTest, ValuesAProfileCannotHoldNeitherStopTheLaunchNorDownloadAgain) {
  // A pretty-printed document: values with line breaks and blanks around.
  service_.config = [] {
    auto record = std::make_unique<TAppRec>();
    record->Version = "\n   2.0\n  ";
    // Inner CR and LF each become a blank: " H\r\n  MAIN " trims to H, CR, LF, two blanks, MAIN,
    // and is stored as H, four blanks, MAIN.
    record->Hash = " H\r\n  MAIN ";
    record->Date = 46361;
    record->Size = 99;
    // IDs a startup.ini section cannot hold, or that clash with MAIN in any letter case, are
    // logged and skipped; only the main archive and A are fetched.
    const std::vector<std::string> ids = {
        "MAIN", "mAiN", "", " G", "A]B", "C\nD", std::string("E\0F", 3)};
    for (const std::string& id : ids) record->Modules.push_back(Module(id, "1.0", "HX"));
    // Blanks, a line break and quotes around A's values; the second round fetches nothing, so what
    // was stored compares equal to these served values.
    record->Modules.push_back(Module("A", " 1.0\r\n", "\"HA\""));
    record->Modules.back()->Name = "Modul\nA";
    return record;
  };
  service_.files[""] = {true, "main.zip", Zip({{"Mervo.exe", "main program"}})};
  service_.files["A"] = {true, "a.zip", Zip({{"a.txt", "a"}})};
  CheckAndInstall();
  EXPECT_EQ(service_.requested, (std::vector<std::string>{"", "A"}));
  EXPECT_EQ(Startup("VERSION"), "2.0");
  EXPECT_EQ(Startup("HASH"), "H    MAIN");
  EXPECT_EQ(ReadProfileString(exeDir_ + "startup.ini", "A", "NAME"), "Modul A");
  std::string log = ReadFile(root_ / "app" / "diagnostic.log");
  EXPECT_NE(log.find("Module id [A]B] cannot be recorded"), std::string::npos) << log;
  EXPECT_NE(log.find("Module id [mAiN]"), std::string::npos) << log;
  service_.requested.clear();
  CheckAndInstall();
  EXPECT_TRUE(service_.requested.empty());
}

// A module id listed twice (in any letter case, as startup.ini matches
// sections) is fetched and recorded once; the later record is logged and
// skipped.
TEST_F(UpdateRoundTest, AModuleIdListedTwiceIsInstalledOnce) {
  // A, a and A again: the first record wins, with its version, and the later ones are logged as
  // duplicates.
  service_.config = [] {
    auto record = std::make_unique<TAppRec>();
    record->Version = "2.0";
    record->Hash = "H-MAIN";
    record->Modules.push_back(Module("A", "1.0", "HA"));
    record->Modules.push_back(Module("a", "9.0", "H-OTHER"));
    record->Modules.push_back(Module("A", "8.0", "H-THIRD"));
    return record;
  };
  service_.files[""] = {true, "main.zip", Zip({{"Mervo.exe", "main program"}})};
  service_.files["A"] = {true, "a.zip", Zip({{"a.txt", "a"}})};
  service_.files["a"] = {true, "other.zip", Zip({{"a.txt", "other"}})};
  CheckAndInstall();
  EXPECT_EQ(service_.requested, (std::vector<std::string>{"", "A"}));
  EXPECT_EQ(ReadFile(root_ / "app" / "a.txt"), "a");
  EXPECT_EQ(ReadProfileString(exeDir_ + "startup.ini", "A", "VERSION"), "1.0");
  std::string log = ReadFile(root_ / "app" / "diagnostic.log");
  EXPECT_NE(log.find("Module id [a] is listed more than once"), std::string::npos) << log;
  service_.requested.clear();
  CheckAndInstall();
  EXPECT_TRUE(service_.requested.empty());
}

TEST_F(InstallTest, FailuresStopWithTheStatusAndKeepEarlierRecords) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> archives;
    std::vector<std::string> marked;
    std::string status;
    std::string startupIni;
    std::vector<std::string> left;
  };
  std::string good = Zip({{"a.txt", "a"}});
  std::string empty = Zip({});
  // An empty main archive fails before anything is recorded and stays in patch/; in the second row
  // A installs and is recorded, its archive removed, then B fails and its archive alone stays.
  const std::vector<Case> cases = {
      {"empty main archive", {{"", empty}}, {""}, "Fail to install main.zip!", "", {"main.zip"}},
      {"second of two modules damaged",
       {{"A", good}, {"B", "not a zip"}},
       {"A", "B"},
       "Fail to install B.zip!",
       "[A]\r\nNAME=A module\r\nVERSION=1.0\r\nDATE=05/12/2026\r\nSIZE=1234\r\nHASH=HA\r\n",
       {"module-AE4F281DF5A5D0FF3CAD6371F76D5C29B6D953EC.zip"}},  // the path of B's archive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto form = InstallFrom(c.archives, c.marked);
    EXPECT_EQ(ui_.Statuses().back(), c.status);
    // A failed installation posts nothing: neither the launch nor a close.
    EXPECT_TRUE(form->PostedMessages().empty());
    EXPECT_EQ(ReadFile(root_ / "app" / "startup.ini"), c.startupIni);
    std::vector<std::string> left;
    for (const auto& item : fs::directory_iterator(root_ / "app" / "patch")) {
      left.push_back(item.path().filename().string());
    }
    EXPECT_EQ(left, c.left);
    // The log names the archive that failed, as the status does.
    const std::string log = ReadFile(root_ / "app" / "diagnostic.log");
    // "Fail to install " is 16 characters and the status ends in "!", so "Fail to install
    // main.zip!" leaves main.zip.
    const std::string archive = c.status.substr(16, c.status.size() - 17);
    EXPECT_NE(log.find("Install failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("(archive " + archive + ")"), std::string::npos) << log;
  }
}

// The accepted release serial is the launcher's own: an archive never lowers it.
TEST_F(InstallTest, AnArchiveNeverReplacesTheAcceptedReleaseSerial) {
  // The accepted serial is already 9; an archive entry of that name carrying 1 must not overwrite
  // it, while the archive's other files still install.
  WriteFile(root_ / "app" / "release.serial", "9\n");
  auto form = InstallFrom({{"", Zip({{"release.serial", "1\n"}, {"a.txt", "a"}})}}, {""});
  EXPECT_EQ(ReadFile(root_ / "app" / "release.serial"), "9\n");
  EXPECT_EQ(ReadFile(root_ / "app" / "a.txt"), "a");
  EXPECT_EQ(form->PostedMessages(), std::deque<unsigned>{WM_STARTUP_LAUNCH});
}

TEST_F(InstallTest, OnlyAMarkedModuleLeavesMainUntouched) {
  Record("MAIN", "1.9", "OLD");
  // Only module C is marked; the main record is neither reinstalled nor rewritten.
  auto form = InstallFrom({{"C", Zip({{"c.txt", "c"}})}}, {"C"});
  // The range is set only when the main archive is installed.
  for (const std::string& line : ui_.Transcript()) EXPECT_NE(line.rfind("range:", 0), 0u) << line;
  EXPECT_EQ(Startup("VERSION"), "1.9");
  EXPECT_EQ(Startup("HASH"), "OLD");
  EXPECT_EQ(ReadProfileString(exeDir_ + "startup.ini", "C", "HASH"), "HC");
  EXPECT_EQ(form->PostedMessages(), std::deque<unsigned>{WM_STARTUP_LAUNCH});
}

// ---------------------------------------------------------------------------
// Launch

TEST_F(LauncherTest, LaunchStartsTheProgramWithTheTokenAfterTwoSeconds) {
  WriteFile(root_ / "app" / "Mervo.exe", "#!/bin/sh\n");
  auto form = MakeForm();
  form->SetFields();
  form->PostMessage(WM_STARTUP_LAUNCH);
  ASSERT_TRUE(form->DeliverOne());
  std::string token = form->LaunchToken();
  EXPECT_EQ(spawned_, std::vector<std::string>{exeDir_ + "Mervo.exe " + token});
  // The program starts only after the whole two-second pause.
  EXPECT_EQ(spawnedAtMs_, 2000u);
  ExpectLivePause(clock_.Sleeps(), ui_.PumpCount(), 2000);
  EXPECT_EQ(form->PostedMessages(), std::deque<unsigned>{WM_CLOSE});
  EXPECT_TRUE(Boxes().empty());

  // The token: 40 upper-case hex digits of SHA-1 over local "yyyymmddhhnn" + suffix.
  ASSERT_EQ(token.size(), 40u);
  EXPECT_EQ(token.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(token, HexText(Sha1Digest("202612052100MVR*16")));  // 14:00:34 UTC at UTC+7
  clock_.AdvanceMs(20 * 1000);                                  // 21:00:54: still the same minute
  EXPECT_EQ(form->LaunchToken(), token);
  // Sixty seconds more reaches 21:01:54, the next minute, so the token changes.
  clock_.AdvanceMs(60 * 1000);
  EXPECT_NE(form->LaunchToken(), token);
}

TEST_F(LauncherTest, LaunchWithoutTheProgramShowsTheErrorAndStillCloses) {
  auto form = MakeForm();
  form->SetFields();
  form->PostMessage(WM_STARTUP_LAUNCH);
  ASSERT_TRUE(form->DeliverOne());
  // Without the program file the launch shows a box, spawn is never called, and WM_CLOSE is still
  // posted; delivering it closes the form.
  EXPECT_EQ(Boxes(), std::vector<std::string>{"error: Can not launch application!"});
  EXPECT_TRUE(spawned_.empty());
  EXPECT_EQ(form->PostedMessages(), std::deque<unsigned>{WM_CLOSE});
  ASSERT_TRUE(form->DeliverOne());
  EXPECT_TRUE(form->Closed());
}

TEST_F(LauncherTest, TheStartedProgramReceivesOnlyTheToken) {
  std::string args = (root_ / "args.txt").string();
  // Written aside and renamed, so the file appears whole: the redirection
  // alone creates it empty before printf writes, and a reader could see that.
  WriteFile(root_ / "app" / "Mervo.exe", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + args +
                                             ".tmp' && mv '" + args + ".tmp' '" + args + "'\n");
  fs::permissions(root_ / "app" / "Mervo.exe", fs::perms::owner_all);
  // The real spawn replaces the stub, so the script actually runs.
  env_.spawn = SpawnProgram;
  auto form = MakeForm();
  form->SetFields();
  form->PostMessage(WM_STARTUP_LAUNCH);
  ASSERT_TRUE(form->DeliverOne());
  // Waits up to 200 × 10 ms, two seconds in all, for the child to write its file.
  for (int i = 0; i < 200 && !fs::exists(args); ++i) usleep(10000);
  // The script prints the argument count and then each argument, each followed by |: "1|" and the
  // token show the token is the only argument.
  EXPECT_EQ(ReadFile(args), "1|" + form->LaunchToken() + "|");
}

// ---------------------------------------------------------------------------
// Registration

TEST_F(LauncherTest, RegistrationResultsAndTheirMessages) {
  struct Case {
    int result;
    std::string serverMessage;
    std::string box;
    unsigned next;
  };
  // Only 0 succeeds, with a box built from the reply's fields, and goes on to the update check;
  // 200 fails although Register copied the reply. For 250 with a server message, the message
  // replaces the coded text.
  const std::vector<Case> cases = {
      {0, "",
       "information: Registrasi berhasil pada tanggal 05/12/2026 10:00 !|Untuk Toko Maju|TID : "
       "T0001 [INV9]",
       WM_STARTUP_CHECK},
      {200, "", "error: Tidak dapat terdaftar untuk sementara ini [200] !", WM_CLOSE},
      {250, "Mitra tidak dikenal\r\n", "error: Mitra tidak dikenal|", WM_CLOSE},
      {250, "", "error: Tidak dapat terdaftar untuk sementara ini [250] !", WM_CLOSE},
      {-1, "", "error: Tidak dapat terdaftar untuk sementara ini [-1] !", WM_CLOSE},
      {500, "", "error: Tidak dapat terdaftar untuk sementara ini [500] !", WM_CLOSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    TearDown();
    SetUp();
    service_.registerResult = c.result;
    service_.registerReply = {
        "05/12/2026 10:00", "Toko Maju", "Jl. Merdeka 1", "T0001", "M0001", "INV9",
        c.serverMessage};
    auto form = MakeForm();
    form->SetFields();
    form->appId = LoadApplicationId(*registry_);
    form->registration = {"MITRA7", "USER7"};
    form->PostMessage(WM_STARTUP_REGISTER);
    ASSERT_TRUE(form->DeliverOne());
    EXPECT_EQ(service_.registered, std::vector<std::string>{"MITRA7/USER7/" + form->appId});
    EXPECT_EQ(Boxes(), std::vector<std::string>{c.box});
    EXPECT_EQ(form->PostedMessages(), std::deque<unsigned>{c.next});
    EXPECT_EQ(ui_.Statuses(),
              (std::vector<std::string>{"Mohon tunggu, registrasi dalam proses ...", "Selesai!"}));
    // Only a successful registration writes the partner ID, to the database and to the form.
    std::string stored;
    ReadTerminalConfig(exeDir_ + "mervo.db", form->appId, stored);
    EXPECT_EQ(stored, c.result == 0 ? "MITRA7" : "");
    EXPECT_EQ(form->mitraId, c.result == 0 ? "MITRA7" : "");
  }
}

TEST_F(LauncherTest, ReEnrolmentKeepsTheOldDatabaseAside) {
  // The earlier enrolment as OLD1 must survive as exactly one backup holding the old partner ID.
  Enrol("OLD1");
  service_.registerReply = {"06/12/2026", "Toko", "Jalan", "T2", "M2", "I2", ""};
  auto form = MakeForm();
  form->SetFields();
  form->appId = LoadApplicationId(*registry_);
  form->registration = {"NEW2", ""};
  form->PostMessage(WM_STARTUP_REGISTER);
  ASSERT_TRUE(form->DeliverOne());
  EXPECT_EQ(form->mitraId, "NEW2");
  int backups = 0;
  for (const auto& item : fs::directory_iterator(root_ / "app")) {
    std::string name = item.path().filename().string();
    // The backup's name starts with mervo- and ends in .db.bak; what lies between is not checked.
    if (name.rfind("mervo-", 0) == 0 && name.size() > 7 &&
        name.substr(name.size() - 7) == ".db.bak") {
      ++backups;
      std::string old;
      ReadTerminalConfig(item.path().string(), form->appId, old);
      EXPECT_EQ(old, "OLD1");
    }
  }
  EXPECT_EQ(backups, 1);
}

// ---------------------------------------------------------------------------
// Clock check

TEST_F(LauncherTest, ClockCheckPaths) {
  struct Case {
    const char* name;
    double serverOffsetHours;
    std::vector<TMsgResult> answers;
    bool clockCanBeSet;
    bool result;
    std::vector<std::string> boxes;
  };
  const std::string question =
      "warning: Tanggal-Jam komputer anda tidak menunjuk pada tanggal-jam yang benar.|"
      "Synchronize ke tanggal-jam internet sekarang ?|"
      "[Pastikan user windows anda adalah level administrator].";
  const std::string failure =
      "error: Gagal melakukan synchronisasi tanggal-jam!|"
      "Lakukan perubahan tanggal-jam komputer anda secara manual!";
  // Up to 12 hours either way passes silently; one second more asks. Yes sets the clock and shows
  // the new local time: 14:00:32 UTC less 13 hours is 01:00:32 UTC, 08:00:32 at UTC+7. If the
  // clock refuses, the failure box follows and the check fails.
  const std::vector<Case> cases = {
      {"11 hours off", 11, {}, true, true, {}},
      {"exactly 12 hours ahead", 12, {}, true, true, {}},
      {"exactly 12 hours behind", -12, {}, true, true, {}},
      {"12 hours and a second ahead, No",
       12 + 1.0 / 3600,
       {TMsgResult::No},
       true,
       false,
       {question + " [no]"}},
      {"12 hours and a second behind, No",
       -12 - 1.0 / 3600,
       {TMsgResult::No},
       true,
       false,
       {question + " [no]"}},
      {"13 hours ahead, No", 13, {TMsgResult::No}, true, false, {question + " [no]"}},
      {"13 hours behind, Yes",
       -13,
       {TMsgResult::Yes},
       true,
       true,
       {question + " [yes]", "information: Tanggal-Jam baru : 05/12/2026 08:00:32"}},
      {"13 hours off, Yes, clock refused",
       13,
       {TMsgResult::Yes},
       false,
       false,
       {question + " [yes]", failure}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    TSntpScript script;
    script.ServerTime = clock_.NowUtc();
    // Hours become seconds: 12 + 1/3600 hours is 43201 seconds.
    script.OffsetSeconds = c.serverOffsetHours * 3600;
    sntp_.SetScript(script);
    for (TMsgResult answer : c.answers) ui_.AnswerMessage(answer);
    clock_.SetSetUtcResult(c.clockCanBeSet);
    auto form = MakeForm();
    EXPECT_EQ(form->ClockCheck(), c.result);
    EXPECT_EQ(Boxes(), c.boxes);
    EXPECT_TRUE(ui_.ScriptErrors().empty());
  }
}

TEST_F(LauncherTest, ClockCheckPassesWhenTheTimeServerCannotBeReached) {
  // Port 9 on loopback has no listener, so the exchange fails and the check passes without a box.
  env_.timePort = "9";  // discard: nothing listens on loopback
  auto form = MakeForm();
  EXPECT_TRUE(form->ClockCheck());
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(LauncherTest, ClockCheckFailsWhenTheSecondExchangeFails) {
  TSntpScript script;
  script.ServerTime = clock_.NowUtc();
  script.OffsetSeconds = 13 * 3600;
  sntp_.SetScript(script);
  // While the question is on screen the server goes quiet.
  class QuietingFrontEnd : public TScriptedFrontEnd {
   public:
    explicit QuietingFrontEnd(TSntpPeer& peer) : peer_(peer) {}
    // Silences the time server while the question is on screen, so the exchange after Yes gets no
    // answer.
    TMsgResult MessageBox(TMsgKind kind, const std::string& text, TMsgButtons buttons) override {
      TSntpScript quiet;
      quiet.Silent = true;
      peer_.SetScript(quiet);
      return TScriptedFrontEnd::MessageBox(kind, text, buttons);
    }

   private:
    TSntpPeer& peer_;
  } ui(sntp_);
  ui.AnswerMessage(TMsgResult::Yes);
  env_.ui = &ui;
  auto form = MakeForm();
  EXPECT_FALSE(form->ClockCheck());
  // The clock is never set when the second exchange fails.
  EXPECT_EQ(clock_.SetUtcCalls().size(), 0u);
  std::vector<std::string> transcript = ui.Transcript();
  EXPECT_EQ(transcript.back(),
            "error: Gagal melakukan synchronisasi tanggal-jam!|"
            "Lakukan perubahan tanggal-jam komputer anda secara manual!");
}

// ---------------------------------------------------------------------------
// Signed releases

// An Ed25519 key pair of the test's own, signing statements as the release
// tool does: the statement's text, the signature line, Base64 for the reply.
class TestReleaseKey {
 public:
  // A key pair is generated per object; the raw public key is copied into Public, the form
  // releaseKeys takes.
  TestReleaseKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    std::size_t length = Public.size();
    EVP_PKEY_get_raw_public_key(key_, Public.data(), &length);
  }
  ~TestReleaseKey() { EVP_PKEY_free(key_); }
  TestReleaseKey(const TestReleaseKey&) = delete;
  TestReleaseKey& operator=(const TestReleaseKey&) = delete;

  std::string Signed(const TReleaseStatement& statement) const {
    const std::string text = FormatReleaseStatement(statement);
    std::array<unsigned char, 64> signature{};
    std::size_t length = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, so the digest argument is null and the one-shot
    // EVP_DigestSign signs the whole text.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, signature.data(), &length,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MD_CTX_free(ctx);
    // Text, signer's public key and signature are wrapped into the signed form, then Base64 as the
    // configuration reply carries it.
    return Base64Encode(FormatSignedRelease(text, Public, signature));
  }

  TReleaseKey Public{};

 private:
  EVP_PKEY* key_;
};

// 64 copies of one hex digit, the shape of a SHA-256 digest in hex.
std::string Hex64(char digit) {
  return std::string(64, digit);
}

class SignedReleaseTest : public UpdateCheckTest {
 public:
  void SetUp() override {
    UpdateCheckTest::SetUp();
    modules_ = {{"A", "1.0", "sha256:" + Hex64('a')}, {"B", "1.0", "sha256:" + Hex64('b')}};
    // current_ and backup_ are the form's compiled-in keys; foreign_ is not, so its signatures
    // must fail.
    env_.releaseKeys = {current_.Public, backup_.Public};
    env_.requireSignedRelease = false;
    // Table rows run SetUp again: every row starts from the valid reply.
    signedText_.clear();
    mainHash_ = "sha256:" + Hex64('0');
    mainManifest_.clear();
    statement_.Product = "mervo-startup";
    statement_.Serial = 5;
    // Issued an hour before the fixed clock and expiring 30 days after, so the statement holds
    // unless a row changes the times.
    statement_.Issued = UnixSecondsOfUtc(clock_.NowUtc()) - 3600;
    statement_.Expires = statement_.Issued + 30 * 86400;
    // The signed records repeat what the configuration serves, whose hashes add a sha256: prefix
    // to the signed digests; any change on either side must refuse the reply.
    statement_.Main = {"", "2.0", "05/12/2026", 99, Hex64('0'), ""};
    statement_.Modules = {{"A", "1.0", "05/12/2026", 1234, Hex64('a'), ""},
                          {"B", "1.0", "05/12/2026", 1234, Hex64('b'), ""}};
    // The reply as the server sends it: records, then the statement text.
    service_.config = [this] {
      auto record = std::make_unique<TAppRec>();
      record->Version = "2.0";
      record->Hash = mainHash_;
      record->Date = 46361;
      record->Size = 99;
      record->Manifest.Sha256 = mainManifest_;
      for (const auto& [id, version, hash] : modules_)
        record->Modules.push_back(Module(id, version, hash));
      // Only a non-empty text counts as sent, so an empty signedText_ models an unsigned reply.
      record->SignedReleaseSent = !signedText_.empty();
      record->SignedRelease = signedText_;
      return record;
    };
  }

  std::string SerialFile() const { return exeDir_ + kReleaseSerialFile; }
  std::string Log() const { return ReadFile(exeDir_ + "diagnostic.log"); }

  // A refused reply: the reason in the log, one warning, nothing fetched,
  // the installed set starts.
  void ExpectRefused(const TForm1& form, const std::string& reason) {
    // A refused reply logs the reason, shows one warning, fetches nothing, drops the record and
    // still launches what is installed.
    EXPECT_NE(Log().find("Update refused: " + reason), std::string::npos) << Log();
    EXPECT_EQ(
        Boxes(),
        (std::vector<std::string>{"warning: Pembaruan ditolak: tanda tangan rilis tidak sah!"}));
    EXPECT_TRUE(service_.requested.empty());
    EXPECT_EQ(form.appRec, nullptr);
    EXPECT_EQ(form.PostedMessages(), std::deque<unsigned>{WM_STARTUP_LAUNCH});
  }

  TestReleaseKey current_, backup_, foreign_;
  TReleaseStatement statement_;
  std::string signedText_;
  std::string mainHash_ = "sha256:" + Hex64('0');
  std::string mainManifest_;
};

TEST_F(SignedReleaseTest, AVerifiedStatementDownloadsAndStoresItsSerialOnce) {
  signedText_ = current_.Signed(statement_);
  auto form = CheckedForm();
  EXPECT_EQ(service_.requested, (std::vector<std::string>{"", "A", "B"}));
  EXPECT_TRUE(Boxes().empty());
  EXPECT_EQ(ReadFile(SerialFile()), "5\n");
  EXPECT_NE(Log().find("Signed release serial 5 accepted (current key, expires "),
            std::string::npos);

  // The same statement again passes; a higher one raises the stored serial.
  for (const std::uint64_t serial : {5u, 9u}) {
    service_.requested.clear();
    statement_.Serial = serial;
    signedText_ = current_.Signed(statement_);
    form = CheckedForm();
    EXPECT_EQ(service_.requested.size(), 3u) << serial;
    EXPECT_EQ(ReadFile(SerialFile()), std::to_string(serial) + "\n");
  }
}

TEST_F(SignedReleaseTest, TheBackupKeyVerifiesAfterRotation) {
  signedText_ = backup_.Signed(statement_);
  auto form = CheckedForm();
  EXPECT_EQ(service_.requested.size(), 3u);
  EXPECT_NE(Log().find("Signed release serial 5 accepted (backup key"), std::string::npos);
}

TEST_F(SignedReleaseTest, EveryBrokenRuleRefusesTheWholeReply) {
  struct Case {
    const char* name;
    std::function<void(SignedReleaseTest&)> arrange;
    std::string reason;
    std::string serialAfter;  // release.serial afterwards; "" = none
  };
  const std::vector<Case> cases = {
      {"foreign key", [](SignedReleaseTest& t) { t.signedText_ = t.foreign_.Signed(t.statement_); },
       "signature does not verify with a compiled-in key: signer key", ""},
      {"a compiled-in key named, another signed",
       [](SignedReleaseTest& t) {
         std::string file = Base64Decode(t.foreign_.Signed(t.statement_));
         // The signer key follows "ed25519 "; its 64 hex digits are replaced by the current key
         // while the signature stays the foreign key's.
         const std::size_t at = file.find("ed25519 ") + 8;
         file.replace(at, 64, ReleaseKeyHex(t.current_.Public));
         t.signedText_ = Base64Encode(file);
       },
       "signature does not verify with a compiled-in key: bad signature by the current key", ""},
      {"changed record",
       [](SignedReleaseTest& t) {
         t.signedText_ = t.current_.Signed(t.statement_);
         // B changes after signing, so the served record no longer matches the signed one.
         std::get<1>(t.modules_[1]) = "1.1";
       },
       "record module \"B\" differs: version \"1.1\" signed \"1.0\"", ""},
      {"an opaque hash never passes for a signed digest",
       [](SignedReleaseTest& t) {
         t.signedText_ = t.current_.Signed(t.statement_);
         // A signed digest is compared only with a sha256: hash, so an opaque one is refused.
         t.mainHash_ = "H-MAIN";
       },
       "record MAIN differs: hash \"H-MAIN\"", ""},
      {"a manifest other than the signed one",
       [](SignedReleaseTest& t) {
         t.signedText_ = t.current_.Signed(t.statement_);
         t.mainManifest_ = Hex64('e');
       },
       "record MAIN differs: manifest", ""},
      {"lower serial",
       [](SignedReleaseTest& t) {
         WriteFile(t.SerialFile(), "7\n");
         t.signedText_ = t.current_.Signed(t.statement_);
       },
       "serial 5 lower than accepted 7", "7\n"},
      {"expired, with both times",
       [](SignedReleaseTest& t) {
         t.statement_.Issued -= 60 * 86400;
         // Expired 60 seconds before the clock's 14:00:32, hence 13:59:32 in the reason.
         t.statement_.Expires = UnixSecondsOfUtc(t.clock_.NowUtc()) - 60;
         t.signedText_ = t.current_.Signed(t.statement_);
       },
       "statement expired at 2026-12-05T13:59:32Z (clock 2026-12-05T14:00:32Z)", ""},
      {"unsigned after a statement was accepted",
       [](SignedReleaseTest& t) { WriteFile(t.SerialFile(), "3\n"); },
       "the configuration carries no signed release, and this installation accepted signed "
       "serial 3",
       "3\n"},
      {"unsigned where the build requires signatures",
       [](SignedReleaseTest& t) { t.env_.requireSignedRelease = true; },
       "the configuration carries no signed release, and this build requires one", ""},
      {"an unreadable serial file",
       [](SignedReleaseTest& t) {
         WriteFile(t.SerialFile(), "seven\n");
         t.signedText_ = t.current_.Signed(t.statement_);
       },
       "the accepted release serial cannot be read (", "seven\n"},
      {"text that is no Base64", [](SignedReleaseTest& t) { t.signedText_ = "not*base64"; },
       "signed release element is not Base64", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange(*this);
    auto form = CheckedForm();
    ExpectRefused(*form, c.reason);
    if (c.serialAfter.empty()) {
      // Every refusal leaves release.serial as it was: absent, or with its earlier content.
      EXPECT_FALSE(fs::exists(SerialFile()));
    } else {
      EXPECT_EQ(ReadFile(SerialFile()), c.serialAfter);
    }
  }
}

TEST_F(SignedReleaseTest, AnUnsignedReplyWorksUntilAStatementIsAccepted) {
  auto form = CheckedForm();
  EXPECT_EQ(service_.requested.size(), 3u);
  EXPECT_TRUE(Boxes().empty());
  EXPECT_FALSE(fs::exists(SerialFile()));
}

// The expiry is judged by the time the clock check established: a local
// clock 11 hours ahead of the time server does not expire a statement the
// server's time still holds, and without the clock check it does.
TEST_F(SignedReleaseTest, ExpiryFollowsTheTimeTheClockCheckEstablished) {
  // Issued 20 hours and expired one hour before the local clock. The time server runs 11 hours
  // behind, so by its time the statement expires 10 hours from now and still holds.
  statement_.Issued = UnixSecondsOfUtc(clock_.NowUtc()) - 20 * 3600;
  statement_.Expires = UnixSecondsOfUtc(clock_.NowUtc()) - 3600;
  signedText_ = current_.Signed(statement_);
  TSntpScript script;
  script.ServerTime = clock_.NowUtc();
  script.OffsetSeconds = -11 * 3600;
  sntp_.SetScript(script);
  auto form = MakeForm();
  // 11 hours is within the 12 tolerated, so the check passes without a question and the form
  // judges expiry by the server's time.
  ASSERT_TRUE(form->ClockCheck());
  form->SetFields();
  fs::create_directories(root_ / "app" / "patch");
  form->PostMessage(WM_STARTUP_CHECK);
  ASSERT_TRUE(form->DeliverOne());
  EXPECT_EQ(service_.requested.size(), 3u);
  EXPECT_TRUE(Boxes().empty());

  service_.requested.clear();
  // A fresh form has not run the clock check and judges by the local clock, by which the statement
  // expired an hour ago, at 13:00:32.
  form = CheckedForm();
  ExpectRefused(*form, "statement expired at 2026-12-05T13:00:32Z (clock 2026-12-05T14:00:32Z)");
}

// Updates in pieces

// Release 1.0 installed whole, then release 2.0 announced with a manifest: a
// rebuilt program (a patch), a changed text (a range), an unchanged library.
class DeltaRoundTest : public UpdateRoundTest {
 public:
  // Release 1.0 is installed whole before env_.delta is set, so the first installation cannot use
  // pieces and leaves the installed-files record later deltas need.
  void SetUp() override {
    UpdateRoundTest::SetUp();
    modules_.clear();
    const std::string program = test::ProgramLike(200000, 41);
    v1_ = {{"billing", program, ZIP_CM_DEFLATE},
           {"readme.txt", "release 1.0\n", ZIP_CM_DEFLATE},
           {"lib.so", test::ProgramLike(100000, 42), ZIP_CM_DEFLATE}};
    v2_ = v1_;
    v2_[0].content = test::Rebuilt(program, 43);
    v2_[1].content = "release 2.0\n";
    zip1_ = test::MakeZip((root_ / "v1.zip").string(), v1_);
    zip2_ = test::MakeZip((root_ / "v2.zip").string(), v2_);
    const std::string patch = test::MakePatch(program, v2_[0].content);
    Pieces& p = service_.pieces[""];
    p.archive = zip2_;
    p.patches[Sha256Hex(patch)] = patch;
    p.manifest = test::ManifestText(zip2_, v2_,
                                    {"patch billing " + Sha256Hex(program) + " " +
                                     std::to_string(patch.size()) + " " + Sha256Hex(patch)});
    Release("1.0", zip1_, false);
    CheckAndInstall();
    env_.delta = &service_;
    service_.requested.clear();
  }
  using Pieces = FakeUpdateService::Pieces;
  // The configuration offers zip as release version, with its manifest when
  // announced.
  void Release(const std::string& version, const std::string& zip, bool announced) {
    service_.files[""] = {true, "main-" + version + ".zip", zip};
    const std::string manifest = service_.pieces[""].manifest;
    service_.config = [version, zip, announced, manifest] {
      auto record = std::make_unique<TAppRec>();
      record->Version = version;
      record->Hash = "sha256:" + Sha256Hex(zip);
      record->Date = 46361;
      record->Size = static_cast<std::int32_t>(zip.size());
      if (announced) record->Manifest = {Sha256Hex(manifest), manifest.size()};
      return record;
    };
  }
  // Checks each file's bytes on disk and its entry in the installed-files record: digest, size and
  // current stamp.
  void ExpectInstalled(const std::vector<test::ZipEntry>& release) {
    TInstalledFiles record;
    std::string reason;
    ASSERT_EQ(ReadInstalledFiles(exeDir_ + kInstalledFilesName, record, reason),
              TRecordState::kRead)
        << reason;
    for (const test::ZipEntry& e : release) {
      EXPECT_TRUE(ReadFile(root_ / "app" / e.name) == e.content) << e.name;
      ASSERT_EQ(record.count(e.name), 1u) << e.name;
      EXPECT_EQ(record[e.name].sha256, Sha256Hex(e.content)) << e.name;
      EXPECT_EQ(record[e.name].size, e.content.size()) << e.name;
      // Stamps are taken once the files are in place: untouched files are
      // known without reading them.
      EXPECT_TRUE(record[e.name].stamp == StampOf(exeDir_, e.name)) << e.name;
    }
  }
  std::string DiagLog() const { return ReadFile(root_ / "app" / "diagnostic.log"); }

  std::vector<test::ZipEntry> v1_, v2_;
  std::string zip1_, zip2_;
};

TEST_F(DeltaRoundTest, ARecordWithAManifestMovesOnlyWhatChanged) {
  ExpectInstalled(v1_);  // the whole archive kept the record too
  Release("2.0", zip2_, true);
  // A fresh front end, so the statuses counted below are this round's alone.
  ui_ = TScriptedFrontEnd();
  CheckAndInstall();
  ExpectInstalled(v2_);
  EXPECT_TRUE(service_.requested.empty());  // no whole archive
  // One manifest, one patch for billing and one range for readme.txt; lib.so is kept as installed.
  EXPECT_EQ(service_.pieceRequests, (std::vector<std::string>{"manifest ", "patch ", "range "}));
  EXPECT_EQ(Startup("VERSION"), "2.0");
  EXPECT_EQ(Startup("HASH"), "sha256:" + Sha256Hex(zip2_));
  EXPECT_NE(DiagLog().find("Delta Main Application: 1 unchanged, 1 patched ("), std::string::npos);
  EXPECT_EQ((fs::status(root_ / "app" / "billing").permissions() & fs::perms::owner_exec),
            fs::perms::owner_exec);
  // The same status texts as a whole download, and nothing left in patch/.
  const std::vector<std::string> statuses = ui_.Statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Download Main Application ..."), 1)
      << ::testing::PrintToString(statuses);
  EXPECT_TRUE(fs::is_empty(root_ / "app" / "patch"));
  // Nothing new: nothing asked.
  service_.pieceRequests.clear();
  // The record now holds 2.0, so the next round finds nothing new and asks for no pieces.
  CheckAndInstall();
  EXPECT_TRUE(service_.pieceRequests.empty());
}

TEST_F(DeltaRoundTest, WithoutAManifestOrDeltaServiceTheWholeArchiveComes) {
  // Not announced, so the whole archive comes although env_.delta is set.
  Release("2.0", zip2_, false);
  CheckAndInstall();
  ExpectInstalled(v2_);
  EXPECT_EQ(service_.requested, (std::vector<std::string>{""}));
  EXPECT_TRUE(service_.pieceRequests.empty());
  EXPECT_EQ(DiagLog().find("Delta "), std::string::npos);
}

TEST_F(DeltaRoundTest, AFailedPieceFallsBackOnceAndIsRememberedForThatRelease) {
  Release("2.0", zip2_, true);
  // The tampered range and the whole archive both fail this round, so 1.0 stays installed.
  service_.pieces[""].tamperRanges = true;
  service_.files[""].ok = false;  // and the whole archive fails this time too
  CheckAndInstall();
  ExpectInstalled(v1_);
  EXPECT_EQ(service_.requested, (std::vector<std::string>{""}));  // once
  EXPECT_NE(DiagLog().find("Delta Main Application refused: range "), std::string::npos);
  // The next start goes straight to the whole archive of that release.
  service_.files[""].ok = true;
  service_.requested.clear();
  service_.pieceRequests.clear();
  CheckAndInstall();
  ExpectInstalled(v2_);
  // The failed release is remembered: this start skips its manifest and goes straight to the whole
  // archive.
  EXPECT_TRUE(service_.pieceRequests.empty());
  EXPECT_EQ(service_.requested, (std::vector<std::string>{""}));
  // Its next release tries pieces again.
  service_.pieces[""].tamperRanges = false;
  // zip2_ + "" is the same bytes; the wrapper below appends -2.1 to the hash so the record counts
  // as another release.
  Release("2.1", zip2_ + "", true);
  service_.config = [inner = service_.config] {
    auto record = inner();
    record->Hash += "-2.1";
    return record;
  };
  service_.pieceRequests.clear();
  CheckAndInstall();
  ASSERT_FALSE(service_.pieceRequests.empty());
  // The new release starts with its manifest again.
  EXPECT_EQ(service_.pieceRequests.front(), "manifest ");
}

}  // namespace
}  // namespace mervo

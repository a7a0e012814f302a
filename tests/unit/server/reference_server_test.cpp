// TUpdateServer against the real reference update server on 127.0.0.1 with a
// copy of the demo release: registration, the configuration record and both
// downloads, as the launcher runs them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "mervo/config.h"
#include "net/tls_openssl.h"
#include "server/update_server.h"
#include "tests/support/fakeclock/fake_clock.h"
#include "tests/support/tempdir/temp_dir.h"

// Starts the reference update server as a child process on a port it picks itself, serving a
// per-test copy of the demo release, and drives TUpdateServer against it over TLS. ServerProcess
// joins the child's stdout and stderr into one pipe and scans that text for the listening line to
// learn the port. SetUp builds the request URLs from that port before each test runs. Message
// boxes are captured in boxes_ instead of being shown, and tests compare replies and downloads
// with the copied release files.
extern char** environ;

namespace mervo {
namespace {

using TempDir = test::TTempDir;
using Names = std::set<std::string>;

const std::string kSource = config::kSourceDir;
// The path comes from a build-time macro, and SetUp skips every test when nothing exists there.
const std::string kServerBin = MERVO_UPDATE_SERVER_BIN;

// The program as a child process with its stdout and stderr in a pipe.
class ServerProcess {
 public:
  // argv points into the buffers of args, a by-value parameter that outlives posix_spawn. If pipe2
  // fails, pid_ and out_ both stay -1. If the spawn fails, only pid_ is -1 and the read end is
  // still kept.
  explicit ServerProcess(std::vector<std::string> args) {
    args.insert(args.begin(), kServerBin);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the spawned program, while the dup2 actions give the
    // child flag-free copies on descriptors 1 and 2.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Once the parent's write end is closed, the pipe reaches end of file when the child exits, so
    // ReadSome returns false instead of waiting out the deadline.
    close(fds[1]);
    out_ = fds[0];
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // waitpid reaps the child and blocks until it has exited.
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // The port of the "listening on https://127.0.0.1:PORT" line, or 0 when the
  // program ended or said nothing of the kind within timeoutMs.
  int WaitListening(int timeoutMs = 20000) {
    const std::regex listening("listening on https://127\\.0\\.0\\.1:([0-9]+)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      std::smatch match;
      // The whole accumulated output is searched each round, so a line split across two reads
      // still matches once its end arrives. For example, "...127.0.0.1:43127" yields 43127.
      if (std::regex_search(output_, match, listening)) return std::stoi(match[1].str());
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      // The remaining time is recomputed on each loop so the total wait stays within timeoutMs. A
      // timeout, end of file or read error ends the wait with 0.
      if (left <= 0 || !ReadSome(static_cast<int>(left))) return 0;
    }
  }
  const std::string& Output() const { return output_; }

 private:
  bool ReadSome(int timeoutMs) {
    pollfd pfd{out_, POLLIN, 0};
    // Anything other than exactly one ready descriptor (a timeout or a poll error) counts as no
    // data.
    if (poll(&pfd, 1, timeoutMs) != 1) return false;
    char buffer[4096];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

class ReferenceServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st {};
    if (stat(kServerBin.c_str(), &st) != 0) {
      GTEST_SKIP() << "the reference update server is not built (" << kServerBin << ")";
    }
    ASSERT_TRUE(LoadOpenSsl());
    release_ = std::make_unique<TempDir>();
    // Each test gets its own copy of the release, which ReleaseFile later reads back to compare
    // sizes and bytes.
    std::filesystem::copy(kSource + "/dist/demo-release", release_->path() / "release",
                          std::filesystem::copy_options::recursive);
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{
        "--root", (release_->path() / "release").string(), "--port", "0", "--sntp-port", "0"});
    const int port = server_->WaitListening();
    // The server's captured output is printed if it never reported a port.
    ASSERT_NE(port, 0) << server_->Output();
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    context_.registerUrl = base + "/Servlet/RegisterApp";
    context_.configUrl = base + "/Servlet/FileConfig";
    context_.downloadUrl = base + "/Servlet/FileDownload";
    context_.launcherVersion = "1.6.6";
    context_.serverUser = "vandor";
    context_.serverPassword = "40719263";
    context_.caFile = kSource + "/dist/pki/root.cer";
    context_.appId = "{6F9619FF-8B86-4011-B42D-00C04FC964FF}";
    context_.mitraId = "DEMO01";
    client_.Timeout = 20000;
  }

  std::string ReleaseFile(const std::string& name) const {
    // The path is relative to the temp directory, whose "release" subdirectory holds the copied
    // tree.
    return release_->Read("release/" + name);
  }

  std::unique_ptr<TempDir> release_;
  std::unique_ptr<ServerProcess> server_;
  TRequestContext context_;
  FakeClock clock_;
  std::vector<std::string> boxes_;
  // Members are built in declaration order, so clock_ and boxes_ exist before client_ uses them.
  // The lambda appends each box's text to boxes_ so tests can assert on messages.
  TUpdateServer client_{clock_, [this](const std::string& t) { boxes_.push_back(t); }, nullptr};
};

TEST_F(ReferenceServerTest, RegisterEnrolsAKnownPartner) {
  TRegistrationReply reply;
  // A return of 0 means the server accepted the registration and reply holds its fields.
  EXPECT_EQ(client_.Register(context_, "DEMO01", "kasir 1", reply), 0) << server_->Output();
  EXPECT_EQ(reply.tid, "10000001");
  EXPECT_EQ(reply.mid, "000000000000001");
  EXPECT_TRUE(std::regex_match(reply.regDate, std::regex("[0-3][0-9]/[01][0-9]/20[0-9][0-9]")))
      << reply.regDate;
  EXPECT_EQ(reply.mitraName, "Toko Demo Sejahtera");
  EXPECT_EQ(reply.mitraAddr, "Jl. Contoh No. 1, Jakarta");
  EXPECT_EQ(reply.invNo, "INV-0001");
  EXPECT_EQ(reply.serverMessage, "");

  // An unknown partner is declined with the server's message.
  TRegistrationReply declined;
  // A declined partner returns 250, the reply carries the server's text, and tid stays empty.
  EXPECT_EQ(client_.Register(context_, "NOPE01", "kasir 1", declined), 250);
  EXPECT_EQ(declined.serverMessage, "Mitra ID \"NOPE01\" tidak terdaftar.\r\n");
  EXPECT_EQ(declined.tid, "");

  // Wrong credentials are the server's status.
  TRequestContext wrong = context_;
  wrong.serverPassword = "x";
  TRegistrationReply refused;
  // The server's refusal of bad credentials comes back as the return value.
  EXPECT_EQ(client_.Register(wrong, "DEMO01", "kasir 1", refused), 401);
}

TEST_F(ReferenceServerTest, ParseConfigGivesTheReleaseWithItsModule) {
  const auto rec = client_.ParseConfig(context_);
  ASSERT_NE(rec, nullptr) << server_->Output();
  TSystemTime released;
  released.year = 2025;
  released.month = 12;
  released.day = 1;
  EXPECT_EQ(rec->Version, "1.0.0");
  // Only year, month and day are set on released, so both dates must encode with the time fields
  // left at their defaults.
  EXPECT_EQ(rec->Date, EncodeDateTime(released));
  // The expected size is taken from the copied archive rather than a fixed number.
  EXPECT_EQ(rec->Size, static_cast<int>(ReleaseFile("mervo-main-1.0.0.zip").size()));
  EXPECT_TRUE(std::regex_match(rec->Hash, std::regex("sha256:[0-9a-f]{64}"))) << rec->Hash;
  ASSERT_EQ(rec->Modules.size(), 1u);
  const TModuleRec& report = *rec->Modules[0];
  EXPECT_EQ(report.Id, "REPORT");
  EXPECT_EQ(report.Name, "Laporan Harian");
  EXPECT_EQ(report.Version, "1.0.0");
  EXPECT_EQ(report.Date, EncodeDateTime(released));
  EXPECT_EQ(report.Size, static_cast<int>(ReleaseFile("report-1.0.0.zip").size()));
  // The module must carry its own hash, not the main archive's.
  EXPECT_NE(report.Hash, rec->Hash);
  // A successful parse raises no message box.
  EXPECT_TRUE(boxes_.empty());

  // A partner the server does not know: no configuration, and its message in a box.
  TRequestContext unknown = context_;
  unknown.mitraId = "NOPE01";
  EXPECT_EQ(client_.ParseConfig(unknown), nullptr);
  EXPECT_EQ(boxes_, std::vector<std::string>{"Mitra ID \"NOPE01\" tidak terdaftar.\r\n"});
}

TEST_F(ReferenceServerTest, GetFileStoresBothArchivesAndReportsTheirNames) {
  TempDir patch;
  // An empty first field requests the main archive and "REPORT" requests the module. The last
  // field is the target path inside the temp directory.
  const TDownloadOutcome main =
      client_.GetFile(context_, {"", "", 0, patch.Dir() + "main.zip"}, {});
  EXPECT_TRUE(main.ok) << server_->Output();
  const TDownloadOutcome report =
      client_.GetFile(context_, {"REPORT", "", 0, patch.Dir() + "r.zip"}, {});
  EXPECT_TRUE(report.ok);
  const TDownloadOutcome unknown =
      client_.GetFile(context_, {"NOPE", "", 0, patch.Dir() + "n.zip"}, {});
  // An unknown module id fails and reports no file name.
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(main.fileName, "mervo-main-1.0.0.zip");
  EXPECT_EQ(report.fileName, "report-1.0.0.zip");
  EXPECT_EQ(unknown.fileName, "");
  EXPECT_EQ(patch.Read("main.zip"), ReleaseFile("mervo-main-1.0.0.zip"));
  EXPECT_EQ(patch.Read("r.zip"), ReleaseFile("report-1.0.0.zip"));
  // No temporary ".bin" file is left behind.
  EXPECT_EQ(patch.Entries(), (Names{"main.zip", "r.zip"}));
}

}  // namespace
}  // namespace mervo

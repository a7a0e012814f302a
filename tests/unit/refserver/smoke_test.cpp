// The real mervo-update-server on loopback: HTTPS with curl as the client
// (credentials, the three servlets, TLS 1.0 with HTTP/1.0 as the launcher
// speaks), the SNTP responder, the drills, the request log and a clean stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "mervo/config.h"
#include "tests/support/tempdir/temp_dir.h"
#include "tests/unit/refserver/zip_fixture.h"
#include "tools/update-server/release.h"
#include "tools/update-server/sntp.h"

extern char** environ;

namespace mervo::refserver {
namespace {

using TempDir = mervo::test::TTempDir;

const std::string kSource = config::kSourceDir;
const std::string kRootCert = kSource + "/dist/pki/root.cer";

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// The server as a child process whose stdout and stderr come through a pipe.
class ServerProcess {
 public:
  // With sigintIgnored the program starts with SIGINT ignored, as a shell
  // starts a background job.
  explicit ServerProcess(std::vector<std::string> args, bool sigintIgnored = false) {
    args.insert(args.begin(), MERVO_UPDATE_SERVER_BIN);
    if (sigintIgnored)
      args.insert(args.begin(), {"/bin/sh", "-c", "trap '' INT; exec \"$@\"", "sh"});
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> argv = Argv(args);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Reads output until a line matches pattern; its first group, or "" after
  // the time-out or the end of output.
  std::string WaitFor(const std::regex& pattern, int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      std::smatch match;
      std::istringstream lines(output_);
      for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, match, pattern))
          return match.size() > 1 ? match[1].str() : line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return "";
    }
  }

  // Sends signal (0: none, it ends by itself), then reads everything it
  // printed until it ended; its exit status in *status.
  std::string Stop(int* status, int signal = SIGTERM) {
    if (signal != 0) kill(pid_, signal);
    while (ReadSome(20000)) {
    }
    waitpid(pid_, status, 0);
    pid_ = -1;
    return output_;
  }

  const std::string& Output() const { return output_; }
  bool Started() const { return pid_ > 0; }

 private:
  bool ReadSome(int timeoutMs) {
    pollfd pfd{out_, POLLIN, 0};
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

struct CurlResult {
  int exitCode = -1;
  std::string status;   // "%{http_code}"
  std::string headers;  // status line and header lines as received
  std::string body;
  std::string errors;  // curl's own messages
};

// One curl request over HTTPS to 127.0.0.1 with the demo root as trust anchor.
CurlResult Curl(const TempDir& dir, int port, const std::string& path,
                std::vector<std::string> extra) {
  const std::string headerFile = (dir.path() / "curl-headers").string();
  const std::string bodyFile = (dir.path() / "curl-body").string();
  const std::string errorFile = (dir.path() / "curl-errors").string();
  std::filesystem::remove(headerFile);
  std::filesystem::remove(bodyFile);
  std::vector<std::string> args = {"curl",     "-sS",     "--max-time", "20",
                                   "--cacert", kRootCert, "-D",         headerFile,
                                   "-o",       bodyFile,  "-w",         "%{http_code}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("https://127.0.0.1:" + std::to_string(port) + path);
  int fds[2];
  CurlResult result;
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> argv = Argv(args);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    ADD_FAILURE() << "cannot start curl: " << std::strerror(rc);
    return result;
  }
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
    result.status.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.headers = ReadFile(headerFile);
  result.body = ReadFile(bodyFile);
  result.errors = ReadFile(errorFile);
  return result;
}

const std::vector<std::string> kCredentials = {"-u", "vandor:40719263"};

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A UDP port on 127.0.0.1 that was free a moment ago.
int FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  close(fd);
  return ntohs(addr.sin_port);
}

class SmokeTest : public ::testing::Test {
 protected:
  SmokeTest() {
    const std::filesystem::path demo = kSource + "/dist/demo-release";
    for (const char* name :
         {"release.ini", "partners.ini", "mervo-main-1.0.0.zip", "report-1.0.0.zip"}) {
      std::filesystem::copy_file(demo / name, release_.path() / name);
    }
  }

  // Starts the server on a free port and returns that port (0 on failure).
  int Start(ServerProcess& server) {
    const std::string port =
        server.WaitFor(std::regex("^listening on https://127\\.0\\.0\\.1:(\\d+)$"));
    EXPECT_NE(port, "") << "no listening line; output:\n" << server.Output();
    return port.empty() ? 0 : std::stoi(port);
  }

  std::vector<std::string> BaseArgs() const {
    return {"--root", release_.path().string(), "--port", "0", "--listen", "127.0.0.1"};
  }

  TempDir release_;
  TempDir scratch_;
};

TEST_F(SmokeTest, ServesTheDemoReleaseToAnAuthenticatedClient) {
  // An SNTP port that is taken: the server says so and serves HTTPS anyway.
  const int taken = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &length);
  ServerProcess server(With(BaseArgs(), {"--sntp-port", std::to_string(ntohs(addr.sin_port))}));
  ASSERT_TRUE(server.Started());
  const int port = Start(server);
  close(taken);
  ASSERT_NE(port, 0);
  EXPECT_NE(server.Output().find("SNTP cannot listen on udp 127.0.0.1 port"), std::string::npos)
      << server.Output();

  const std::string form = "regID=%7B1F0E%7D&mitraID=DEMO01&version=1.6.6";
  // Without credentials, or with wrong ones: 401 and a challenge.
  for (const auto& auth : std::vector<std::vector<std::string>>{{}, {"-u", "vandor:4071926"}}) {
    const CurlResult r = Curl(scratch_, port, "/Servlet/FileConfig", With(auth, {"-d", form}));
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(r.status, "401");
    EXPECT_NE(r.headers.find("WWW-Authenticate: Basic realm=\"Mervo Update\""), std::string::npos)
        << r.headers;
  }

  CurlResult r =
      Curl(scratch_, port, "/Servlet/RegisterApp",
           With(kCredentials, {"-d", "regID=%7B1F0E%7D&mitraID=DEMO01&userID=U1&version=1.6.6"}));
  EXPECT_EQ(r.status, "200");
  EXPECT_TRUE(std::regex_match(
      r.body, std::regex("mitraID=DEMO01&TID=10000001&MID=000000000000001&regDate="
                         "\\d\\d/\\d\\d/\\d{4}&mitraName=Toko Demo Sejahtera&mitraAddr=Jl\\. "
                         "Contoh No\\. 1, Jakarta&invNo=INV-0001\r\n")))
      << r.body;

  r = Curl(scratch_, port, "/Servlet/RegisterApp",
           With(kCredentials, {"-d", "regID=X&mitraID=NOPE&userID=&version=1.6.6"}));
  EXPECT_EQ(r.status, "250");
  EXPECT_EQ(r.body, "Mitra ID \"NOPE\" tidak terdaftar.\r\n");

  const std::string mainZip = ReadFile(release_.path() / "mervo-main-1.0.0.zip");
  const std::string reportZip = ReadFile(release_.path() / "report-1.0.0.zip");
  r = Curl(scratch_, port, "/Servlet/FileConfig", With(kCredentials, {"-d", form}));
  EXPECT_EQ(r.status, "200");
  EXPECT_NE(r.headers.find("Content-Type: text/xml\r\n"), std::string::npos) << r.headers;
  EXPECT_NE(r.body.find("<appmain>\n    <version>1.0.0</version>\n    <date>01/12/2025</date>\n"
                        "    <size>" +
                        std::to_string(mainZip.size()) + "</size>\n    <hash>sha256:" +
                        Sha256Hex(mainZip) + "</hash>\n    <manifest><sha256>"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("<id>REPORT</id>\n    <name>Laporan Harian</name>\n    <version>1.0.0"
                        "</version>\n    <date>01/12/2025</date>\n    <size>" +
                        std::to_string(reportZip.size()) +
                        "</size>\n    <hash>sha256:" + Sha256Hex(reportZip) + "</hash>"),
            std::string::npos)
      << r.body;

  r = Curl(scratch_, port, "/Servlet/FileDownload",
           With(kCredentials, {"-d", form + "&fileid=REPORT"}));
  EXPECT_EQ(r.status, "200");
  EXPECT_NE(r.headers.find("Filename: report-1.0.0.zip\r\n"), std::string::npos) << r.headers;
  EXPECT_NE(r.headers.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  EXPECT_EQ(r.body, reportZip);

  // As the launcher asks: HTTP/1.0 over TLS 1.0 with the "HIGH" ciphers.
  r = Curl(scratch_, port, "/Servlet/FileDownload",
           With(kCredentials, {"--http1.0", "--tlsv1.0", "--tls-max", "1.0", "--ciphers",
                               "HIGH:@SECLEVEL=0", "-d", form}));
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.status, "200");
  EXPECT_NE(r.headers.find("Filename: mervo-main-1.0.0.zip\r\n"), std::string::npos) << r.headers;
  EXPECT_EQ(r.body, mainZip);

  int status = 0;
  const std::string log = server.Stop(&status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  EXPECT_NE(log.find("stopped on SIGTERM"), std::string::npos) << log;
  // Each line with the body bytes sent.
  const std::string lines[] = {
      " POST /Servlet/FileConfig regID={1F0E} mitraID=DEMO01 version=1.6.6 -> 401 sent=25 (no "
      "valid credentials)\n",
      " POST /Servlet/RegisterApp regID={1F0E} mitraID=DEMO01 userID=U1 version=1.6.6 -> 200 "
      "sent=149 (TID=10000001)\n",
      " POST /Servlet/RegisterApp regID=X mitraID=NOPE userID= version=1.6.6 -> 250 sent=34 "
      "(unknown Mitra ID)\n",
      " POST /Servlet/FileDownload regID={1F0E} mitraID=DEMO01 version=1.6.6 fileid=REPORT -> 200 "
      "sent=" +
          std::to_string(reportZip.size()) + " (file=report-1.0.0.zip)\n",
      " POST /Servlet/FileDownload regID={1F0E} mitraID=DEMO01 version=1.6.6 -> 200 sent=" +
          std::to_string(mainZip.size()) + " (file=mervo-main-1.0.0.zip)\n",
  };
  for (const std::string& line : lines) EXPECT_NE(log.find(line), std::string::npos) << line << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                                "127\\.0\\.0\\.1:\\d+ POST /Servlet/FileConfig")))
      << log;
}

TEST_F(SmokeTest, DrillsAndShiftedTime) {
  const int sntpPort = FreeUdpPort();
  ServerProcess server(
      With(BaseArgs(), {"--sntp-port", std::to_string(sntpPort), "--sntp-offset", "36000",
                        "--fail-register", "250", "--drop-download-after", "100"}),
      /*sigintIgnored=*/true);
  ASSERT_TRUE(server.Started());
  const int port = Start(server);
  ASSERT_NE(port, 0);

  const std::string form = "regID=G&mitraID=DEMO01&userID=U&version=1.6.6";
  CurlResult r = Curl(scratch_, port, "/Servlet/RegisterApp", With(kCredentials, {"-d", form}));
  EXPECT_EQ(r.status, "250");
  EXPECT_EQ(r.body, "Layanan tidak tersedia untuk sementara (uji kegagalan).\r\n");

  // The whole length is announced, 100 bytes come, then the connection ends.
  r = Curl(scratch_, port, "/Servlet/FileDownload", With(kCredentials, {"-d", form}));
  EXPECT_EQ(r.exitCode, 18) << "a partial transfer was expected: " << r.errors;
  EXPECT_EQ(r.body.size(), 100u);
  EXPECT_EQ(r.body, ReadFile(release_.path() / "mervo-main-1.0.0.zip").substr(0, 100));

  // SNTP answers ten hours ahead of this machine's clock.
  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(sntpPort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::uint8_t request[48] = {0x1B};
  ASSERT_EQ(sendto(udp, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            48);
  pollfd pfd{udp, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 5000), 1) << "no SNTP reply\n" << server.Output();
  std::uint8_t reply[64];
  ASSERT_EQ(recv(udp, reply, sizeof reply, 0), 48);
  close(udp);
  EXPECT_EQ(reply[0], 0x1C);
  EXPECT_EQ(reply[1], 2);
  const std::uint32_t seconds = (std::uint32_t{reply[40]} << 24) |
                                (std::uint32_t{reply[41]} << 16) | (std::uint32_t{reply[42]} << 8) |
                                reply[43];
  const std::int64_t expected =
      static_cast<std::int64_t>(std::time(nullptr)) + 36000 + kNtpUnixDelta;
  EXPECT_LE(std::llabs(static_cast<std::int64_t>(seconds) - (expected & 0xFFFFFFFF)), 5);

  int status = 0;
  const std::string log = server.Stop(&status, SIGINT);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  EXPECT_NE(log.find("stopped on SIGINT"), std::string::npos) << log;
  EXPECT_NE(log.find("sntp on udp://127.0.0.1:" + std::to_string(sntpPort)), std::string::npos)
      << log;
  EXPECT_NE(log.find(" SNTP -> reply\n"), std::string::npos) << log;
  EXPECT_NE(log.find("(drill)"), std::string::npos) << log;
  EXPECT_NE(log.find(" -> 200 sent=100 (file=mervo-main-1.0.0.zip, dropped after 100 bytes)\n"),
            std::string::npos)
      << log;
}

// A 300000-byte module BIG in the test's release; its bytes.
std::string AddBigModule(const TempDir& release) {
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 977);
  release.Write("big.zip", bytes);
  std::ofstream(release.path() / "release.ini", std::ios::app)
      << "\n[BIG]\nname = Big\nfile = big.zip\nversion = 1\n";
  return bytes;
}

TEST_F(SmokeTest, ADownloadCutHalfwayIsFinishedWithARange) {
  const std::string big = AddBigModule(release_);
  ServerProcess server(With(BaseArgs(), {"--sntp-port", "0", "--drop-download-after", "50%"}));
  ASSERT_TRUE(server.Started());
  const int port = Start(server);
  ASSERT_NE(port, 0);
  const std::vector<std::string> form = {"-d", "regID=G&mitraID=DEMO01&version=1.6.6&fileid=BIG"};

  // The first half comes, then the connection ends.
  CurlResult r = Curl(scratch_, port, "/Servlet/FileDownload", With(kCredentials, form));
  EXPECT_EQ(r.exitCode, 18) << "a partial transfer was expected: " << r.errors;
  EXPECT_EQ(r.status, "200");
  EXPECT_EQ(r.body, big.substr(0, 150000));

  // As the launcher resumes: HTTP/1.0 over TLS 1.0, the rest from byte 150000.
  r = Curl(scratch_, port, "/Servlet/FileDownload",
           With(kCredentials, With({"--http1.0", "--tlsv1.0", "--tls-max", "1.0", "--ciphers",
                                    "HIGH:@SECLEVEL=0", "-H", "Range: bytes=150000-"},
                                   form)));
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.status, "206");
  EXPECT_NE(r.headers.find("Content-Range: bytes 150000-299999/300000\r\n"), std::string::npos)
      << r.headers;
  EXPECT_NE(r.headers.find("Content-Length: 150000\r\n"), std::string::npos) << r.headers;
  EXPECT_NE(r.headers.find("Filename: big.zip\r\n"), std::string::npos) << r.headers;
  EXPECT_NE(r.headers.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  EXPECT_EQ(r.body, big.substr(150000));

  // A part that ends before the cut; a start beyond the end.
  r = Curl(scratch_, port, "/Servlet/FileDownload",
           With(kCredentials, With({"-H", "Range: bytes=1000-1099"}, form)));
  EXPECT_EQ(r.status, "206");
  EXPECT_EQ(r.body, big.substr(1000, 100));
  r = Curl(scratch_, port, "/Servlet/FileDownload",
           With(kCredentials, With({"-H", "Range: bytes=300000-"}, form)));
  EXPECT_EQ(r.status, "416");
  EXPECT_NE(r.headers.find("Content-Range: bytes */300000\r\n"), std::string::npos) << r.headers;

  // Any other servlet ignores a Range: the whole configuration.
  r = Curl(scratch_, port, "/Servlet/FileConfig",
           With(kCredentials, {"-H", "Range: bytes=10-20", "-d", "regID=G&mitraID=DEMO01"}));
  EXPECT_EQ(r.status, "200");
  EXPECT_EQ(r.body.rfind("<?xml", 0), 0u) << r.body;

  int status = 0;
  const std::string log = server.Stop(&status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  const std::string prefix =
      " POST /Servlet/FileDownload regID=G mitraID=DEMO01 version=1.6.6 fileid=BIG";
  for (const std::string& line : {
           prefix + " -> 200 sent=150000 (file=big.zip, dropped after 150000 bytes)\n",
           prefix + " range=bytes=150000- -> 206 sent=150000 (file=big.zip, bytes "
                    "150000-299999/300000)\n",
           prefix +
               " range=bytes=1000-1099 -> 206 sent=100 (file=big.zip, bytes 1000-1099/300000)\n",
           prefix +
               " range=bytes=300000- -> 416 sent=23 (file=big.zip, range beyond 300000 bytes)\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
}

TEST_F(SmokeTest, APacedDownloadTakesSeconds) {
  const std::string big = AddBigModule(release_);
  // 300000 bytes at 100000 bytes per second: the last piece leaves close to
  // three seconds after the first.
  ServerProcess server(With(BaseArgs(), {"--sntp-port", "0", "--pace-download", "100000"}));
  ASSERT_TRUE(server.Started());
  const int port = Start(server);
  ASSERT_NE(port, 0);
  const auto start = std::chrono::steady_clock::now();
  const CurlResult r =
      Curl(scratch_, port, "/Servlet/FileDownload",
           With(kCredentials, {"-d", "regID=G&mitraID=DEMO01&version=1.6.6&fileid=BIG"}));
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.body, big);
  EXPECT_GE(seconds, 2.5);
  EXPECT_LT(seconds, 120);
  int status = 0;
  const std::string log = server.Stop(&status);
  EXPECT_NE(log.find("fileid=BIG -> 200 sent=300000 (file=big.zip)\n"), std::string::npos) << log;
}

// A module HUGE of size bytes that the kernel's socket buffers cannot hold
// whole, so that a reader who stops reading holds up the server's sends.
std::string AddHugeModule(const TempDir& release, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 4099);
  release.Write("huge.zip", bytes);
  std::ofstream(release.path() / "release.ini", std::ios::app)
      << "\n[HUGE]\nname = Huge\nfile = huge.zip\nversion = 1\n";
  return bytes;
}

// A download client that reads when the test says so: it sends the request
// as the launcher does (HTTP/1.0 over TLS) and takes the reply's header; the
// body comes in only through Read. Its receive buffer is kept small.
class PacedReader {
 public:
  PacedReader(int port, const std::string& form) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, kRootCert.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int buffer = 64 * 1024;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return;
    const std::string request =
        "POST /Servlet/FileDownload HTTP/1.0\r\nAuthorization: Basic dmFuZG9yOjQwNzE5MjYz\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(form.size()) + "\r\n\r\n" + form;
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return;
    while (head_.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (SSL_read(ssl_, &c, 1) != 1) return;
      head_ += c;
    }
  }
  ~PacedReader() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
  }
  PacedReader(const PacedReader&) = delete;
  PacedReader& operator=(const PacedReader&) = delete;

  const std::string& Head() const { return head_; }
  const std::string& Body() const { return body_; }

  // Reads until count more body bytes came or the connection ended: false
  // at its end.
  bool Read(std::size_t count) {
    char buffer[16384];
    for (std::size_t left = count; left > 0;) {
      const int n = SSL_read(ssl_, buffer, static_cast<int>(std::min(left, sizeof buffer)));
      if (n <= 0) return false;
      body_.append(buffer, static_cast<std::size_t>(n));
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }
  void ReadToEnd() {
    while (Read(1 << 20)) {
    }
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string head_;
  std::string body_;
};

const std::string kHugeForm = "regID=G&mitraID=DEMO01&version=1.6.6&fileid=HUGE";

TEST_F(SmokeTest, AReaderThatPausesGetsTheWholeArchiveAndOneThatStopsIsDropped) {
  const std::string huge = AddHugeModule(release_, 12 << 20);
  ServerProcess server(With(BaseArgs(), {"--sntp-port", "0", "--low-speed-time", "8"}));
  ASSERT_TRUE(server.Started());
  const int port = Start(server);
  ASSERT_NE(port, 0);

  // A live reader that stalls for 6 s with the server's sends blocked (a
  // retransmission on a bad line, a busy disk), longer than a fixed limit of
  // five seconds per send would let it: the whole archive.
  {
    PacedReader live(port, kHugeForm);
    ASSERT_EQ(live.Head().rfind("HTTP/1.1 200 ", 0), 0u) << live.Head();
    ASSERT_TRUE(live.Read(100000));
    std::this_thread::sleep_for(std::chrono::seconds(6));
    live.ReadToEnd();
    EXPECT_EQ(live.Body().size(), huge.size());
    EXPECT_TRUE(live.Body() == huge);
  }
  EXPECT_NE(server.WaitFor(std::regex("fileid=HUGE -> 200 sent=12582912 \\(file=huge.zip\\)$")), "")
      << server.Output();

  // A reader that takes nothing after the first bytes: dropped once a whole
  // window passed with less than 1024 bytes taken, and the log says so.
  PacedReader dead(port, kHugeForm);
  ASSERT_TRUE(dead.Read(1000));
  const std::string dropped = server.WaitFor(
      std::regex("fileid=HUGE -> 200 sent=\\d+ \\(file=huge.zip, dropped after \\d+ bytes: the "
                 "reader took less than 1024 bytes in 8 s\\)$"),
      60000);
  EXPECT_NE(dropped, "") << server.Output();
  dead.ReadToEnd();
  EXPECT_LT(dead.Body().size(), huge.size());
}

TEST_F(SmokeTest, StopsAtOnceWhileADownloadWaitsForItsReader) {
  AddHugeModule(release_, 12 << 20);
  ServerProcess server(With(BaseArgs(), {"--sntp-port", "0"}));
  ASSERT_TRUE(server.Started());
  const int port = Start(server);
  ASSERT_NE(port, 0);
  PacedReader stalled(port, kHugeForm);
  ASSERT_TRUE(stalled.Read(1000));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the server's send blocks
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  const std::string log = server.Stop(&status);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex("fileid=HUGE -> 200 sent=\\d+ \\(file=huge.zip, (dropped after \\d+ bytes: )?"
                      "server stopping\\)\n")))
      << log;
}

TEST_F(SmokeTest, SlowDownloadsLeaveConfigurationRequestsTheirThreads) {
  const std::string huge = AddHugeModule(release_, 12 << 20);
  // Two threads for handshakes and requests, three download slots.
  ServerProcess server(
      With(BaseArgs(), {"--sntp-port", "0", "--threads", "2", "--downloads", "3"}));
  ASSERT_TRUE(server.Started());
  const int port = Start(server);
  ASSERT_NE(port, 0);
  // Three live, slow readers (16 KB every 50 ms: 12 MiB take 40 s) hold
  // their downloads; configuration and registration are still answered
  // (curl gives up after 20 s).
  std::vector<std::unique_ptr<PacedReader>> readers;
  std::atomic<bool> hurry{false};
  std::vector<std::thread> pacers;
  // Joined on every way out, a failed assertion included.
  struct JoinAll {
    std::atomic<bool>& hurry;
    std::vector<std::thread>& threads;
    ~JoinAll() {
      hurry = true;
      for (std::thread& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } joinAll{hurry, pacers};
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<PacedReader>(port, kHugeForm));
    ASSERT_EQ(readers.back()->Head().rfind("HTTP/1.1 200 ", 0), 0u) << readers.back()->Head();
    pacers.emplace_back([&hurry, r = readers.back().get()] {
      while (!hurry && r->Read(16384)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
  }
  for (const char* path : {"/Servlet/FileConfig", "/Servlet/RegisterApp"}) {
    const CurlResult r =
        Curl(scratch_, port, path, With(kCredentials, {"-d", "regID=G&mitraID=DEMO01"}));
    EXPECT_EQ(r.exitCode, 0) << path << ": " << r.errors;
    EXPECT_EQ(r.status, "200") << path;
  }
  // A fourth download finds every slot taken: refused at once, not kept waiting.
  {
    PacedReader refused(port, kHugeForm);
    EXPECT_EQ(refused.Head().rfind("HTTP/1.1 503 ", 0), 0u) << refused.Head();
    EXPECT_NE(refused.Head().find("Retry-After: 60\r\n"), std::string::npos) << refused.Head();
  }
  // The slow readers hurry up and get every byte; then a slot is free again.
  hurry = true;
  for (std::thread& t : pacers) t.join();
  for (auto& reader : readers) {
    reader->ReadToEnd();
    EXPECT_EQ(reader->Body().size(), huge.size());
  }
  readers.clear();
  // Their slots are free once the three log lines are out.
  const auto count = [&] {
    std::size_t n = 0;
    for (std::size_t at = 0;
         (at = server.Output().find("sent=12582912 (file=huge.zip)\n", at)) != std::string::npos;
         ++at) {
      ++n;
    }
    return n;
  };
  for (int i = 0; i < 100 && count() < 3; ++i) server.WaitFor(std::regex("^(?!)"), 200);
  ASSERT_EQ(count(), 3u) << server.Output();
  PacedReader again(port, kHugeForm);
  EXPECT_EQ(again.Head().rfind("HTTP/1.1 200 ", 0), 0u) << again.Head();
  again.ReadToEnd();
  EXPECT_EQ(again.Body().size(), huge.size());
  int status = 0;
  const std::string log = server.Stop(&status);
  EXPECT_NE(log.find("fileid=HUGE -> 503 sent=45 (file=huge.zip, every download slot taken)\n"),
            std::string::npos)
      << log;
}

TEST_F(SmokeTest, RefusesABrokenReleaseAtStart) {
  std::ofstream(release_.path() / "release.ini") << "[MAIN]\nfile=missing.zip\nversion=1\n";
  ServerProcess server(With(BaseArgs(), {"--sntp-port", "0"}));
  ASSERT_TRUE(server.Started());
  int status = 0;
  const std::string log = server.Stop(&status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << log;
  EXPECT_NE(log.find("missing.zip: No such file or directory"), std::string::npos) << log;
  EXPECT_EQ(log.find("listening on"), std::string::npos) << log;
}

TEST_F(SmokeTest, RefusesAnHttpsPortThatIsTaken) {
  // A second server on a taken port must fail, not share the port and take
  // half of the first one's clients.
  ServerProcess first(With(BaseArgs(), {"--sntp-port", "0"}));
  ASSERT_TRUE(first.Started());
  const int port = Start(first);
  ASSERT_NE(port, 0);
  ServerProcess second({"--root", release_.path().string(), "--port", std::to_string(port),
                        "--listen", "127.0.0.1", "--sntp-port", "0"});
  ASSERT_TRUE(second.Started());
  const std::string outcome = second.WaitFor(std::regex("(listening on|cannot listen on)"));
  ASSERT_EQ(outcome, "cannot listen on") << second.Output();
  int status = 0;
  const std::string log = second.Stop(&status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << log;
  EXPECT_NE(log.find("cannot listen on 127.0.0.1 port " + std::to_string(port)), std::string::npos)
      << log;
}

// Publishes main version VERSION: release.ini replaced by a rename, the
// archive written first, as a publisher does while the server runs.
void PublishMain(const TempDir& release, const std::string& version, const std::string& program) {
  const std::string file = "main-" + version + ".zip";
  MakeZip(release, file, {{"Mervo.exe", program, 0100755}});
  release.Write("release.ini.new", "[MAIN]\nfile = " + file + "\nversion = " + version + "\n");
  std::filesystem::rename(release.path() / "release.ini.new", release.path() / "release.ini");
}

TEST_F(SmokeTest, ANewReleaseWhileRunningIsServedInPieces) {
  const std::string v1 = Noise(300000, 21);
  const std::string v2 = Rebuilt(v1, 22);
  PublishMain(release_, "1.0.0", v1);
  ServerProcess server(With(BaseArgs(), {"--sntp-port", "0"}));
  ASSERT_TRUE(server.Started());
  const int port = Start(server);
  ASSERT_NE(port, 0);
  // Nothing to patch yet: the manifest is ready before the server listens.
  EXPECT_NE(server.Output().find("delta: main 1.0.0: manifest ready (1 entry, 0 patches, "),
            std::string::npos)
      << server.Output();

  PublishMain(release_, "2.0.0", v2);
  // Made by the worker within moments; the limit only bounds a hang.
  ASSERT_NE(server.WaitFor(
                std::regex("delta: main 2\\.0\\.0: manifest ready \\(1 entry, 1 patch, "), 120000),
            "")
      << server.Output();
  const std::string archive = ReadFile(release_.path() / "main-2.0.0.zip");
  const std::vector<std::string> form = {"-d", "regID=G&mitraID=DEMO01&version=1.6.6"};
  CurlResult r = Curl(scratch_, port, "/Servlet/FileConfig", With(kCredentials, form));
  EXPECT_EQ(r.status, "200");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.body, m,
      std::regex("<hash>sha256:" + Sha256Hex(archive) +
                 "</hash>\n    <manifest><sha256>([0-9a-f]{64})</sha256><size>(\\d+)</size>"
                 "</manifest>\n  </appmain>")))
      << r.body;
  const std::string manifestSha = m[1].str();
  const std::string manifestSize = m[2].str();

  r = Curl(scratch_, port, "/Servlet/FileManifest", With(kCredentials, form));
  EXPECT_EQ(r.status, "200");
  EXPECT_EQ(Sha256Hex(r.body), manifestSha);
  EXPECT_EQ(std::to_string(r.body.size()), manifestSize);
  ASSERT_TRUE(std::regex_search(
      r.body, m,
      std::regex("\nentry Mervo\\.exe 300300 [0-9a-f]{64} (\\d+) (\\d+) (\\d+) 8 755\n"
                 "patch Mervo\\.exe " +
                 Sha256Hex(v1) + " (\\d+) ([0-9a-f]{64})\n$")))
      << r.body;
  const std::uint64_t dataOffset = std::stoull(m[2].str());
  const std::uint64_t csize = std::stoull(m[3].str());
  const std::string patchSize = m[4].str();
  const std::string patchSha = m[5].str();

  r = Curl(scratch_, port, "/Servlet/FilePatch",
           With(kCredentials, {"-d", "regID=G&mitraID=DEMO01&version=1.6.6&patch=" + patchSha}));
  EXPECT_EQ(r.status, "200");
  EXPECT_EQ(std::to_string(r.body.size()), patchSize);
  EXPECT_EQ(Sha256Hex(r.body), patchSha);
  r = Curl(scratch_, port, "/Servlet/FilePatch",
           With(kCredentials,
                {"-d", "regID=G&mitraID=DEMO01&version=1.6.6&patch=" + std::string(64, 'a')}));
  EXPECT_EQ(r.status, "404");

  // An entry's bytes from the middle of the archive, as the launcher fetches
  // them, with the launcher's HTTP/1.0 and TLS 1.0.
  const std::string range =
      "bytes=" + std::to_string(dataOffset) + "-" + std::to_string(dataOffset + csize - 1);
  r = Curl(scratch_, port, "/Servlet/FileDownload",
           With(kCredentials, With({"--http1.0", "--tlsv1.0", "--tls-max", "1.0", "--ciphers",
                                    "HIGH:@SECLEVEL=0", "-H", "Range: " + range},
                                   form)));
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.status, "206");
  EXPECT_NE(r.headers.find("Content-Range: bytes " + std::to_string(dataOffset) + "-" +
                           std::to_string(dataOffset + csize - 1) + "/" +
                           std::to_string(archive.size()) + "\r\n"),
            std::string::npos)
      << r.headers;
  EXPECT_EQ(r.body, archive.substr(dataOffset, csize));

  int status = 0;
  const std::string log = server.Stop(&status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  EXPECT_NE(log.find(" POST /Servlet/FilePatch regID=G mitraID=DEMO01 version=1.6.6 patch=" +
                     patchSha.substr(0, 60) + "... -> 200 sent=" + patchSize),
            std::string::npos)
      << log;
}

TEST_F(SmokeTest, WithoutKeptVersionsItAnswersAsAnOlderServer) {
  ServerProcess server(With(BaseArgs(), {"--sntp-port", "0", "--keep-versions", "0"}));
  ASSERT_TRUE(server.Started());
  const int port = Start(server);
  ASSERT_NE(port, 0);
  const std::vector<std::string> form = {"-d", "regID=G&mitraID=DEMO01&version=1.6.6"};
  CurlResult r = Curl(scratch_, port, "/Servlet/FileConfig", With(kCredentials, form));
  EXPECT_EQ(r.status, "200");
  EXPECT_EQ(r.body.find("<manifest>"), std::string::npos) << r.body;
  for (const char* path : {"/Servlet/FileManifest", "/Servlet/FilePatch"}) {
    r = Curl(scratch_, port, path, With(kCredentials, form));
    EXPECT_EQ(r.status, "404") << path;
    EXPECT_EQ(r.body, "Not found\r\n") << path;
  }
  EXPECT_FALSE(std::filesystem::exists(release_.path() / "history"));
}

}  // namespace
}  // namespace mervo::refserver

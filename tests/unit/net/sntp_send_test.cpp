// TSNTPSend against the scripted SNTP responder (rejected replies, offsets,
// the correction limit, the request bytes) with a fake clock, and once against
// a real NTP server: chronyd started on 127.0.0.1 with clock control disabled.
#include "net/sntp_send.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/datetime.h"
#include "mervo/config.h"
#include "tests/support/fakeclock/fake_clock.h"
#include "tests/support/sntppeer/sntp_peer.h"

namespace mervo {
namespace {

// The fake clock's start: 2026-12-05 14:00:32.107 UTC.
const TSystemTime kLocalNow = {2026, 12, 5, 14, 0, 32, 107};

TSystemTime Shifted(const TSystemTime& t, double seconds) {
  return DecodeDateTime(EncodeDateTime(t) + seconds / 86400);
}

class SntpSendTest : public ::testing::Test {
 protected:
  SntpSendTest() : sntp(clock) {
    clock.SetNowUtc(kLocalNow);
    sntp.TargetHost = "127.0.0.1";
    sntp.TargetPort = peer.PortText();
  }

  FakeClock clock;
  TSntpPeer peer;
  TSNTPSend sntp;
};

TEST_F(SntpSendTest, DefaultsAndRequestBytes) {
  TSNTPSend fresh(clock);
  EXPECT_EQ(fresh.TargetHost, "127.0.0.1");
  EXPECT_EQ(fresh.TargetPort, "123");
  EXPECT_EQ(fresh.IPInterface, "0.0.0.0");
  EXPECT_EQ(fresh.Timeout, 5000);
  EXPECT_FALSE(fresh.SyncTime);
  EXPECT_EQ(fresh.MaxSyncDiff, 3600);
  EXPECT_EQ(fresh.NTPTime, 0);

  ASSERT_TRUE(sntp.QueryTime());
  const std::string req = peer.LastRequest();
  ASSERT_EQ(req.size(), 48u);
  EXPECT_EQ(static_cast<unsigned char>(req[0]), 0x1B);
  auto word = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(req[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(req[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(req[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(req[at + 3]));
  };
  // Originate = the local clock: 2026-12-05 14:00:32.107 is 4005468032 s
  // after 1900, plus 0.107 s (within the 0.1 ms the conversion keeps).
  EXPECT_EQ(word(24), 4005468032u);
  EXPECT_NEAR(word(28) / 4294967295.0, 0.107, 0.0002);
  for (std::size_t i = 1; i < 48; ++i) {
    if (i < 24 || i >= 32) {
      EXPECT_EQ(req[i], 0) << "byte " << i;
    }
  }
}

TEST_F(SntpSendTest, RejectedRepliesLeaveResults) {
  struct Case {
    const char* name;
    TSntpScript script;
    int sockError;
  };
  auto script = [](auto change) {
    TSntpScript s;
    s.ServerTime = Shifted(kLocalNow, 7200);
    change(s);
    return s;
  };
  const Case cases[] = {
      {"47-byte reply", script([](TSntpScript& s) { s.Length = 47; }), 0},
      {"mode 5 (broadcast)", script([](TSntpScript& s) { s.Mode = 5; }), 0},
      {"stratum 0 (kiss of death)", script([](TSntpScript& s) { s.Stratum = 0; }), 0},
      {"stratum 16", script([](TSntpScript& s) { s.Stratum = 16; }), 0},
      {"leap 3 (unsynchronised)", script([](TSntpScript& s) { s.Leap = 3; }), 0},
      {"zero receive seconds", script([](TSntpScript& s) { s.ZeroReceiveSeconds = true; }), 0},
      {"zero transmit seconds", script([](TSntpScript& s) { s.ZeroTransmitSeconds = true; }), 0},
      {"no answer", script([](TSntpScript& s) { s.Silent = true; }), 10060},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.SetScript(c.script);
    sntp.Timeout = 300;
    sntp.SyncTime = true;
    sntp.MaxSyncDiff = 0;
    sntp.NTPTime = 123.5;
    sntp.NTPOffset = -1;
    sntp.NTPDelay = -2;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(sntp.QueryTime());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(sntp.Sock().LastErrorCode(), c.sockError);
    EXPECT_EQ(sntp.NTPTime, 123.5);
    EXPECT_EQ(sntp.NTPOffset, -1);
    EXPECT_EQ(sntp.NTPDelay, -2);
    EXPECT_FALSE(sntp.ClockSet());
    EXPECT_TRUE(clock.SetUtcCalls().empty());
  }
  // The rejected fields were still decoded and kept.
  peer.SetScript(script([](TSntpScript& s) { s.Mode = 5; }));
  EXPECT_FALSE(sntp.QueryTime());
  EXPECT_EQ(sntp.Packet().Mode, 5);
  EXPECT_EQ(sntp.LastPacket().size(), 48u);
}

TEST_F(SntpSendTest, OffsetFollowsTheLocalClock) {
  struct Case {
    const char* name;
    double serverAhead;  // seconds the server's clock is ahead of the local one
  };
  const Case cases[] = {
      {"local clock 10 hours behind", 36000},
      {"local clock 10 hours ahead", -36000},
      {"in step", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSntpScript s;
    s.ServerTime = Shifted(kLocalNow, c.serverAhead);
    peer.SetScript(s);
    ASSERT_TRUE(sntp.QueryTime());
    // The fake clock stands still, so the whole exchange takes no time.
    EXPECT_NEAR(sntp.NTPOffset, c.serverAhead, 0.001);
    EXPECT_NEAR(sntp.NTPDelay, 0, 0.001);
    EXPECT_NEAR((sntp.NTPTime - EncodeDateTime(*s.ServerTime)) * 86400, 0, 0.001);
    EXPECT_EQ(sntp.Packet().Stratum, 2);
    EXPECT_EQ(sntp.Packet().Mode, 4);
    EXPECT_FALSE(sntp.ClockSet());
  }
}

TEST_F(SntpSendTest, DelayCountsTheRoundTripMinusServerTime) {
  TSntpScript s;
  s.ServerTime = Shifted(kLocalNow, 100);
  s.ProcessingSeconds = 0.25;
  peer.SetScript(s);
  ASSERT_TRUE(sntp.QueryTime());
  // t4 - t1 = 0 on the fake clock, t3 - t2 = 0.25.
  EXPECT_NEAR(sntp.NTPDelay, -0.25, 0.001);
  EXPECT_NEAR(sntp.NTPOffset, 100.125, 0.001);
}

TEST_F(SntpSendTest, SyncTimeHonoursMaxSyncDiff) {
  struct Case {
    const char* name;
    double serverAhead;
    double maxSyncDiff;
    bool platformAccepts;
    bool set;
  };
  const Case cases[] = {
      {"two hours over the default limit", 7200, 3600, true, false},
      {"two hours without limit", 7200, 0, true, true},
      {"half an hour within the limit", -1800, 3600, true, true},
      {"platform refuses the change", 7200, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock local;
    local.SetNowUtc(kLocalNow);
    local.SetSetUtcResult(c.platformAccepts);
    TSNTPSend client(local);
    client.TargetHost = "127.0.0.1";
    client.TargetPort = peer.PortText();
    client.SyncTime = true;
    client.MaxSyncDiff = c.maxSyncDiff;
    TSntpScript s;
    s.ServerTime = Shifted(kLocalNow, c.serverAhead);
    peer.SetScript(s);
    // The exchange itself succeeds whether or not the clock was set.
    ASSERT_TRUE(client.QueryTime());
    EXPECT_EQ(client.ClockSet(), c.set);
    const bool tried = c.set || !c.platformAccepts;
    ASSERT_EQ(local.SetUtcCalls().size(), tried ? 1u : 0u);
    if (tried) {
      EXPECT_EQ(local.SetUtcCalls()[0], *s.ServerTime);
    }
    EXPECT_EQ(local.NowUtc(), c.set ? *s.ServerTime : kLocalNow);
  }
}

TEST(SntpSend, UnknownServiceFailsAtOnce) {
  FakeClock clock;
  TSNTPSend sntp(clock);
  sntp.TargetPort = "no-such-service";  // looked up locally only
  sntp.Timeout = 300;
  EXPECT_FALSE(sntp.QueryTime());
  EXPECT_NE(sntp.Sock().LastErrorCode(), 0);
  EXPECT_EQ(sntp.NTPTime, 0);
}

// --- A real NTP server ---------------------------------------------------------------

// chronyd in the foreground on 127.0.0.1 with clock control disabled (-x),
// its files in a temporary directory. Stopped and removed by the destructor.
class LocalChrony {
 public:
  LocalChrony() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mervo-chrony-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    port_ = FreeUdpPort();
    const std::string conf = dir_ + "/chrony.conf";
    std::ofstream(conf) << "port " << port_ << "\n"
                        << "bindaddress 127.0.0.1\n"
                        << "local stratum 8\n"
                        << "allow 127.0.0.1\n"
                        << "cmdport 0\n"
                        << "bindcmdaddress /\n"  // no command socket outside dir_
                        << "pidfile " << dir_ << "/chronyd.pid\n"
                        << "driftfile " << dir_ << "/chrony.drift\n";
    // scripts/setup unpacks chronyd into the source tree's cache (it is never
    // installed as a service); a machine may also have it installed.
    const std::string cached =
        std::string(config::kSourceDir) + "/.cache/peers/chrony/usr/sbin/chronyd";
    std::string binary;
    for (const std::string& candidate :
         {cached, std::string("/usr/sbin/chronyd"), std::string("/usr/bin/chronyd")}) {
      if (binary.empty() && ::access(candidate.c_str(), X_OK) == 0) binary = candidate;
    }
    if (binary.empty()) {
      why_ = "chronyd is not installed";
      return;
    }
    std::vector<std::string> args = {binary, "-x", "-d", "-f", conf};
    if (::geteuid() == 0) {
      // Stay root so that the files in dir_ stay writable.
      args.push_back("-u");
      args.push_back("root");
    }
    const std::string log = dir_ + "/chronyd.log";
    // Everything the child needs is made before the fork: between fork and
    // exec it may call only what cannot wait on a lock that another thread
    // of this process held at the fork (no allocation).
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    if (pid_ < 0) why_ = "fork failed";
  }

  ~LocalChrony() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 40 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      why_ = "chronyd exited: " + Log();
      return false;
    }
    return true;
  }
  const std::string& Why() const { return why_; }
  std::string PortText() const { return std::to_string(port_); }
  std::string Log() const {
    std::ifstream in(dir_ + "/chronyd.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  static int FreeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string why_ = "chronyd was not started";
};

TEST(SntpSendChrony, RealServerOnLoopback) {
  LocalChrony chrony;
  if (!chrony.Running()) GTEST_SKIP() << "local NTP server unavailable: " << chrony.Why();

  // Read-only use of the real clock: SyncTime stays off.
  TSNTPSend sntp(SystemClock());
  sntp.TargetHost = "127.0.0.1";
  sntp.TargetPort = chrony.PortText();
  sntp.Timeout = 500;
  bool answered = false;
  for (int attempt = 0; attempt < 20 && !answered && chrony.Running(); ++attempt) {
    answered = sntp.QueryTime();
  }
  if (!answered && !chrony.Running()) GTEST_SKIP() << chrony.Why();
  ASSERT_TRUE(answered) << "no valid reply; last error " << sntp.Sock().LastErrorCode()
                        << ", chronyd log:\n"
                        << chrony.Log();
  EXPECT_EQ(sntp.Packet().Mode, 4);
  EXPECT_EQ(sntp.Packet().Stratum, 8);
  EXPECT_LT(sntp.Packet().LeapIndicator, 3);
  // Server and client read the same machine clock.
  EXPECT_LT(std::fabs(sntp.NTPOffset), 0.5);
  EXPECT_GE(sntp.NTPDelay, -0.01);
  EXPECT_LT(sntp.NTPDelay, 0.5);
  const double now = EncodeDateTime(SystemClock().NowUtc());
  EXPECT_LT(std::fabs(now - sntp.NTPTime) * 86400, 2.0);
  EXPECT_FALSE(sntp.ClockSet());
}

}  // namespace
}  // namespace mervo

namespace mervo {
namespace {

int UdpSocketOnLoopback(sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return fd;
}

// Sends request from fd to the peer and returns its reply.
std::string AskPeer(int fd, const TSntpPeer& peer, const std::string& request) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(peer.Port());
  ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  char buffer[512];
  const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// A valid-looking reply from another port reaches the client first; only the
// server's own reply counts.
TEST(SntpSend, RepliesFromElsewhereAreIgnored) {
  FakeClock clock;
  clock.SetNowUtc(kLocalNow);
  TSntpPeer liar;
  TSntpScript lie;
  lie.ServerTime = Shifted(kLocalNow, -86400);
  liar.SetScript(lie);
  TSntpPeer truth;
  TSntpScript real;
  real.ServerTime = Shifted(kLocalNow, 3600);
  truth.SetScript(real);

  sockaddr_in serverAddress{};
  sockaddr_in strangerAddress{};
  const int server = UdpSocketOnLoopback(serverAddress);
  const int stranger = UdpSocketOnLoopback(strangerAddress);
  std::thread relay([&] {
    char buffer[512];
    sockaddr_in client{};
    socklen_t length = sizeof(client);
    const ssize_t n = ::recvfrom(server, buffer, sizeof(buffer), 0,
                                 reinterpret_cast<sockaddr*>(&client), &length);
    if (n <= 0) return;
    const std::string request(buffer, static_cast<std::size_t>(n));
    const std::string forged = AskPeer(stranger, liar, request);
    ::sendto(stranger, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&client),
             length);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string answer = AskPeer(server, truth, request);
    ::sendto(server, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&client), length);
  });
  TSNTPSend sntp(clock);
  sntp.TargetHost = "127.0.0.1";
  sntp.TargetPort = std::to_string(ntohs(serverAddress.sin_port));
  sntp.Timeout = 3000;
  const bool ok = sntp.QueryTime();
  relay.join();
  ::close(server);
  ::close(stranger);
  ASSERT_TRUE(ok);
  // The server's clock, an hour ahead, not the stranger's day behind.
  EXPECT_NEAR(sntp.NTPOffset, 3600, 1);
}

}  // namespace
}  // namespace mervo

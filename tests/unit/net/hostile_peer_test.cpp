// Hostile servers and proxies against THTTPSend: every row is a peer that
// tries to hang the client or make it hold unbounded data. Each must end
// within its bound (a 1 s client time-out; the wall-clock limits are
// generous) with its expected codes, and a good reply next to it must pass.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/http_send.h"
#include "net/tls_openssl.h"
#include "tests/support/netpeers/netpeers.h"

namespace mervo {
namespace {

using Step = TPeerStep;
using Clock = std::chrono::steady_clock;

const std::string kOk = "HTTP/1.0 200 OK\r\n";

std::string Xs(std::size_t n) {
  return std::string(n, 'x');
}

// The head, then count pieces of size bytes, ms apart: about 5 KiB a second,
// over two seconds (two whole windows of a 1 s time-out).
TPeerScript Paced(const std::string& head, int count, std::size_t size, int ms) {
  TPeerScript script = {TPeerStep::Send(head)};
  for (int i = 0; i < count; ++i) {
    script.push_back(TPeerStep::Send(std::string(size, 'x')));
    script.push_back(TPeerStep::Pause(ms));
  }
  return script;
}

std::string Lines(const std::string& line, int count) {
  std::string all;
  for (int i = 0; i < count; ++i) all += line;
  return all;
}

enum class TPeerKind { Tcp, Tls, TcpOnTlsPort, ProxyTcp };

struct THostileCase {
  const char* what;
  TPeerKind kind;
  TPeerScript script;    // after the request has been read (the proxy's: after CONNECT)
  std::int64_t maxBody;  // THTTPSend::MaxBodySize
  bool ok;               // PerformRequest's answer
  int sockError;         // the socket's LastErrorCode afterwards
  int replyError;        // THTTPSend::ReplyError
  int boundMs;           // generous limit on the wall time
};

class HostilePeerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(LoadOpenSsl()); }

  static std::unique_ptr<THTTPSend> Client() {
    auto http = std::make_unique<THTTPSend>();
    http->Timeout = 1000;
    http->Sock().HTTPTunnelTimeout = 1000;
    TCustomSSL& tls = http->Sock().TlsLayer();
    tls.SSLType = LT_TLSv1;
    tls.CertCAFile = DemoPkiFile("root.cer");
    tls.VerifyCert = true;
    http->Document.Data = "a=1";
    http->MimeType = "application/x-www-form-urlencoded";
    return http;
  }

  static void Run(const THostileCase& c) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<TLoopbackServer> peer;
    std::string url;
    auto http = Client();
    http->MaxBodySize = c.maxBody;
    TPeerScript script = c.script;
    switch (c.kind) {
      case TPeerKind::Tcp:
        script.insert(script.begin(), Step::ReadUntil("a=1"));
        peer = std::make_unique<TScriptedTcpPeer>(std::vector<TPeerScript>{script});
        url = "http://127.0.0.1:" + peer->PortText() + "/x";
        break;
      case TPeerKind::Tls:
        script.insert(script.begin(), Step::ReadUntil("a=1"));
        peer = std::make_unique<TTlsPeer>(TTlsPeerOptions{}, std::vector<TPeerScript>{script});
        url = "https://127.0.0.1:" + peer->PortText() + "/x";
        break;
      case TPeerKind::TcpOnTlsPort:
        // A plain TCP peer where the client speaks TLS; the script starts
        // at the connection.
        peer = std::make_unique<TScriptedTcpPeer>(std::vector<TPeerScript>{script});
        url = "https://127.0.0.1:" + peer->PortText() + "/x";
        break;
      case TPeerKind::ProxyTcp:
        // A scripted proxy: its script answers the CONNECT request.
        script.insert(script.begin(), Step::ReadUntil("\r\n\r\n"));
        peer = std::make_unique<TScriptedTcpPeer>(std::vector<TPeerScript>{script});
        http->ProxyHost = "127.0.0.1";
        http->ProxyPort = peer->PortText();
        url = "https://127.0.0.1:9/x";
        break;
    }
    const auto started = Clock::now();
    const bool ok = http->PerformRequest("POST", url);
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(http->Sock().LastErrorCode(), c.sockError);
    EXPECT_EQ(http->ReplyError, c.replyError);
    EXPECT_LT(spent.count(), c.boundMs);
    // Nothing beyond the bound was kept.
    if (c.maxBody >= 0) {
      EXPECT_LE(static_cast<std::int64_t>(http->Document.Size()), c.maxBody + 65536);
    }
  }
};

TEST_F(HostilePeerTest, EveryWaitHasADeadline) {
  const std::string record = kOk + "Content-Length: 5\r\n\r\nhello";
  const THostileCase cases[] = {
      // The TLS handshake meets a silent peer: TCP accepted, no TLS byte ever.
      {"silent peer on the TLS port",
       TPeerKind::TcpOnTlsPort,
       {Step::Hold()},
       -1,
       false,
       10060,
       10060,
       8000},
      // A plain HTTP server reads the client hello and waits for a request.
      {"plain HTTP server on the TLS port",
       TPeerKind::TcpOnTlsPort,
       {Step::ReadCount(1), Step::Hold()},
       -1,
       false,
       10060,
       10060,
       8000},
      // A reply record in two halves 20 s apart; each wait is 1 s.
      {"TLS record in two halves",
       TPeerKind::Tls,
       {Step::Split(record, 20000)},
       -1,
       false,
       10060,
       10060,
       8000},
      {"TLS record in two halves, promptly",
       TPeerKind::Tls,
       {Step::Split(record, 100)},
       -1,
       true,
       0,
       0,
       8000},
      // One byte every 0.9 s never trips a 1 s wait, but the low-speed rule.
      {"body one byte at a time",
       TPeerKind::Tcp,
       {Step::Send(kOk + "Content-Length: 100\r\n\r\n"), Step::Trickle(Xs(100), 900)},
       -1,
       false,
       10060,
       10060,
       8000},
      {"header one byte at a time",
       TPeerKind::Tls,
       {Step::Trickle(kOk + "X-Slow: yes", 900)},
       -1,
       false,
       10060,
       10060,
       8000},
      {"slow but real transfer passes", TPeerKind::Tcp,
       Paced(kOk + "Content-Length: 12288\r\n\r\n", 6, 2048, 400), -1, true, 0, 0, 8000},
      {"stall inside a body",
       TPeerKind::Tls,
       {Step::Send(kOk + "Content-Length: 9\r\n\r\nabc"), Step::Hold()},
       -1,
       false,
       10060,
       10060,
       8000},
  };
  for (const THostileCase& c : cases) Run(c);
}

TEST_F(HostilePeerTest, EveryReplyHasABound) {
  constexpr std::int64_t kCap = 1 << 20;
  const THostileCase cases[] = {
      {"endless body without a length",
       TPeerKind::Tls,
       {Step::Send(kOk + "\r\n"), Step::Repeat(Xs(16384))},
       kCap,
       false,
       0,
       10055,
       20000},
      {"endless chunks",
       TPeerKind::Tcp,
       {Step::Send(kOk + "Transfer-Encoding: chunked\r\n\r\n"),
        Step::Repeat("400\r\n" + Xs(1024) + "\r\n")},
       kCap,
       false,
       0,
       10055,
       20000},
      {"one 7fffffff chunk",
       TPeerKind::Tcp,
       {Step::Send(kOk + "Transfer-Encoding: chunked\r\n\r\n7fffffff\r\n"),
        Step::Repeat(Xs(16384))},
       kCap,
       false,
       0,
       10055,
       20000},
      {"announced length beyond the cap",
       TPeerKind::Tcp,
       {Step::Send(kOk + "Content-Length: 104857600\r\n\r\n"), Step::Repeat(Xs(16384))},
       kCap,
       false,
       0,
       10055,
       20000},
      {"a reply within the cap",
       TPeerKind::Tcp,
       {Step::Send(kOk + "Content-Length: 1048576\r\n\r\n" + Xs(1 << 20))},
       kCap,
       true,
       0,
       0,
       20000},
      {"proxy: endless CONNECT line",
       TPeerKind::ProxyTcp,
       {Step::Send("HTTP/1.0 200 "), Step::Repeat(Xs(16384))},
       -1,
       false,
       10055,
       10055,
       20000},
      {"proxy: header lines forever",
       TPeerKind::ProxyTcp,
       {Step::Send("HTTP/1.0 200 OK\r\n"), Step::Repeat("X-Pad: " + Xs(1000) + "\r\n")},
       -1,
       false,
       10055,
       10055,
       20000},
      {"proxy: a header line now and then",
       TPeerKind::ProxyTcp,
       {Step::Send("HTTP/1.0 200 OK\r\n"), Step::Trickle(Lines("X-Late: 1\r\n", 100), 30)},
       -1,
       false,
       10060,
       10060,
       8000},
  };
  for (const THostileCase& c : cases) Run(c);
}

TEST_F(HostilePeerTest, OnlyAnOrderlyEndCompletesABody) {
  const THostileCase cases[] = {
      {"chunk size that is not hexadecimal",
       TPeerKind::Tcp,
       {Step::Send(kOk + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\nzz\r\n\r\n")},
       -1,
       false,
       0,
       10022,
       8000},
      {"reset inside a body read until close",
       TPeerKind::Tcp,
       {Step::Send(kOk + "\r\npart"), Step::Pause(100), Step::Reset()},
       -1,
       false,
       10054,
       10052,
       8000},
      {"FIN ends a plain body read until close",
       TPeerKind::Tcp,
       {Step::Send(kOk + "\r\nall"), Step::Close()},
       -1,
       true,
       0,
       0,
       8000},
      {"close alert ends a TLS body read until close",
       TPeerKind::Tls,
       {Step::Send(kOk + "\r\nall"), Step::Close()},
       -1,
       true,
       0,
       0,
       8000},
      {"TCP FIN without the close alert cuts a TLS body",
       TPeerKind::Tls,
       {Step::Send(kOk + "\r\npart"), Step::Pause(100), Step::Fin()},
       -1,
       false,
       10054,
       10052,
       8000},
      {"reset inside a TLS body read until close",
       TPeerKind::Tls,
       {Step::Send(kOk + "\r\npart"), Step::Pause(100), Step::Reset()},
       -1,
       false,
       10054,
       10052,
       8000},
  };
  for (const THostileCase& c : cases) Run(c);
}

// The heartbeat beats while a wait lasts: a silent handshake of 1 s gives
// about twenty beats; a handful is the least any loaded machine gives.
TEST_F(HostilePeerTest, HeartbeatDuringASilentHandshake) {
  TScriptedTcpPeer peer({{Step::Hold()}});
  auto http = Client();
  int beats = 0;
  http->Sock().OnStatus = [&](TBlockSocket&, THookSocketReason reason, const std::string&) {
    if (reason == HR_Wait) ++beats;
  };
  EXPECT_FALSE(http->PerformRequest("POST", "https://127.0.0.1:" + peer.PortText() + "/x"));
  EXPECT_EQ(http->Sock().LastErrorCode(), 10060);
  EXPECT_GE(beats, 5);
}

}  // namespace
}  // namespace mervo

namespace mervo {
namespace {

// A listener that never accepts, its queue full: further connects get no
// answer at all, and only ConnectionTimeout ends them.
TEST(HostileConnect, ConnectIsBoundedByConnectionTimeout) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  // Fill the accept queue: once full, the listener drops new handshakes.
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  TTCPBlockSocket sock;
  sock.ConnectionTimeout = 500;
  int beats = 0;
  sock.OnStatus = [&](TBlockSocket&, THookSocketReason reason, const std::string&) {
    if (reason == HR_Wait) ++beats;
  };
  const auto started = Clock::now();
  sock.ConnectTo("127.0.0.1", std::to_string(ntohs(address.sin_port)));
  const auto spent = Clock::now() - started;
  EXPECT_EQ(sock.LastErrorCode(), 10060);
  EXPECT_LT(spent, std::chrono::seconds(5));
  EXPECT_GE(beats, 3);
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

}  // namespace
}  // namespace mervo

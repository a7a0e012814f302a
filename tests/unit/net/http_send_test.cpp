// THTTPSend against scripted peers on 127.0.0.1: the exact bytes of the
// launcher's POST (direct TLS and through the CONNECT tunnel), plain HTTP
// through a proxy, canned replies over a real socket, the failure table with
// its log lines, connection reuse, 100-continue, large uploads, and the bound
// on reply lines.
#include "net/http_send.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "net/tls_openssl.h"
#include "tests/support/netpeers/netpeers.h"

namespace mervo {
namespace {

using Lines = std::vector<std::string>;
using Step = TPeerStep;

const char* const kUserAgent = "Mozilla/4.0 (compatible; Mervo Startup)";
const char* const kForm = "regID=ID%201&mitraID=M-7&version=1.6.6";

struct LogSink {
  Lines lines;
  TLogHook Hook() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

// A client set up the way the launcher sets up its server requests, with a
// short time-out so that failing cases end quickly.
std::unique_ptr<THTTPSend> LauncherClient(LogSink& log) {
  EXPECT_TRUE(LoadOpenSsl());
  auto http = std::make_unique<THTTPSend>();
  http->OnLog = log.Hook();
  http->Timeout = 5000;
  http->UserName = "vandor";
  http->Password = "40719263";
  TCustomSSL& tls = http->Sock().TlsLayer();
  tls.OnLog = log.Hook();
  tls.SSLType = LT_TLSv1;
  tls.CertCAFile = DemoPkiFile("root.cer");
  tls.VerifyCert = true;
  tls.Ciphers = "HIGH";
  http->Document.Data = kForm;
  http->MimeType = "application/x-www-form-urlencoded";
  return http;
}

std::string LauncherRequest(const std::string& port) {
  return "POST /Servlet/FileConfig HTTP/1.0\r\n"
         "Host: 127.0.0.1:" +
         port +
         "\r\n"
         "Authorization: Basic " +
         Base64Encode("vandor:40719263") +
         "\r\n"
         "Keep-Alive: 300\r\n"
         "Connection: keep-alive\r\n"
         "User-Agent: " +
         kUserAgent +
         "\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(std::string(kForm).size()) + "\r\n\r\n" + kForm;
}

const std::string kXmlReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 9\r\n\r\n<config/>";

TPeerScript AnswerPost(const std::string& reply) {
  return {Step::ReadUntil("version=1.6.6"), Step::Send(reply), Step::Close()};
}

void ExpectXmlReply(THTTPSend& http) {
  EXPECT_EQ(http.ResultCode, 200);
  EXPECT_EQ(http.ResultString, "OK");
  EXPECT_EQ(http.MimeType, "text/xml");
  EXPECT_EQ(http.Document.Data, "<config/>");
  EXPECT_EQ(http.Document.Position, 0u);
  EXPECT_EQ(http.Headers,
            (Lines{"HTTP/1.1 200 OK", "Content-Type: text/xml", "Content-Length: 9", ""}));
  // HTTP/1.0 closes after every request.
  EXPECT_EQ(http.ConnectedHost, "");
  EXPECT_EQ(http.Sock().Handle(), -1);
}

TEST(HttpSend, LauncherPostOverTlsIsExact) {
  TTlsPeer server({}, {AnswerPost(kXmlReply)});
  LogSink log;
  auto http = LauncherClient(log);
  const std::string url = "https://127.0.0.1:" + server.PortText() + "/Servlet/FileConfig";
  ASSERT_TRUE(http->PerformRequest("POST", url));
  ASSERT_TRUE(server.WaitFinished(1));
  EXPECT_EQ(server.Received(0), LauncherRequest(server.PortText()));
  ExpectXmlReply(*http);
  EXPECT_EQ(http->UploadSize, static_cast<int>(LauncherRequest(server.PortText()).size()));
  EXPECT_EQ(http->DownloadSize, 9);
  EXPECT_NE(http->SSLPeerCertSubject.find("CN=localhost"), std::string::npos)
      << http->SSLPeerCertSubject;
  EXPECT_FALSE(http->SSLCipherAlgo.empty());
  EXPECT_EQ(log.lines,
            (Lines{"* SSL is required ", "SSL CONNECT : 1", "SSL CONNECT [verifiy cert] : 0"}));
  EXPECT_TRUE(server.Handshake(0).ok);
}

TEST(HttpSend, LauncherPostThroughConnectTunnel) {
  TTlsPeer server({}, {AnswerPost(kXmlReply)});
  TConnectProxy proxy;
  LogSink log;
  auto http = LauncherClient(log);
  http->ProxyHost = "127.0.0.1";
  http->ProxyPort = proxy.PortText();
  http->ProxyUser = "puser";
  http->ProxyPass = "ppass";
  const std::string url = "https://127.0.0.1:" + server.PortText() + "/Servlet/FileConfig";
  ASSERT_TRUE(http->PerformRequest("POST", url));
  ASSERT_TRUE(server.WaitFinished(1));
  // The proxy credentials travel only in the CONNECT request ...
  EXPECT_EQ(proxy.Request(0), "CONNECT 127.0.0.1:" + server.PortText() +
                                  " HTTP/1.0\r\n"
                                  "Proxy-Authorization: Basic " +
                                  Base64Encode("puser:ppass") + "\r\n\r\n");
  // ... and the request inside the tunnel is the same as without a proxy.
  EXPECT_EQ(server.Received(0), LauncherRequest(server.PortText()));
  ExpectXmlReply(*http);
  EXPECT_EQ(log.lines,
            (Lines{"* SSL is required ", "SSL CONNECT : 1", "SSL CONNECT [verifiy cert] : 0"}));
}

TEST(HttpSend, PlainHttpThroughProxyUsesAbsoluteUri) {
  // The "proxy" is a scripted server; the origin host is never contacted.
  TScriptedTcpPeer proxy({{Step::ReadUntil("\r\n\r\n"),
                           Step::Send("HTTP/1.0 200 OK\r\n\r\nvia proxy"), Step::Close()}});
  LogSink log;
  THTTPSend http;
  http.OnLog = log.Hook();
  http.ProxyHost = "127.0.0.1";
  http.ProxyPort = proxy.PortText();
  http.ProxyUser = "pu";
  http.ProxyPass = "pp";
  ASSERT_TRUE(http.PerformRequest("get", "http://origin.invalid:8081/a/b?c=d"));
  ASSERT_TRUE(proxy.WaitFinished(1));
  EXPECT_EQ(proxy.Received(0),
            "GET http://origin.invalid:8081/a/b?c=d HTTP/1.0\r\n"
            "Host: origin.invalid:8081\r\n"
            "Proxy-Authorization: Basic " +
                Base64Encode("pu:pp") +
                "\r\n"
                "Keep-Alive: 300\r\n"
                "Proxy-Connection: keep-alive\r\n"
                "User-Agent: " +
                kUserAgent + "\r\n\r\n");
  EXPECT_EQ(http.Document.Data, "via proxy");
  EXPECT_EQ(http.TargetHost, "127.0.0.1");
  EXPECT_EQ(log.lines, (Lines{"* SSL is not required "}));
}

// --- Canned replies over a real socket ------------------------------------------

struct SocketCase {
  const char* name;
  TPeerScript reply;  // played after the request header has arrived
  const char* method;
  int timeout;
  bool ok;
  std::int32_t code;
  std::string document;
  Lines headers;
  std::string mime;
  int sockError;
};

TEST(HttpSend, CannedRepliesOverSocket) {
  const std::vector<SocketCase> cases = {
      {"length, in pieces",
       {Step::Send("HTTP/1.0 200 OK\r\nContent-Le"), Step::Pause(20),
        Step::Send("ngth: 10\r\n\r\n01234"), Step::Pause(20), Step::Send("56789tail")},
       "GET",
       5000,
       true,
       200,
       "0123456789",
       Lines{"HTTP/1.0 200 OK", "Content-Length: 10", ""},
       "text/html",
       0},
      {"chunked with extensions and bare LF line ends",
       {Step::Send("HTTP/1.1 200 OK\nTransfer-Encoding: chunked\nContent-Type: a/b\n\n"
                   "5;x=y\nhello\n6 ; z\n world\n0\n\n"),
        Step::Hold()},
       "GET",
       5000,
       true,
       200,
       "hello world",
       Lines{"HTTP/1.1 200 OK", "Transfer-Encoding: chunked", "Content-Type: a/b", ""},
       "a/b",
       0},
      {"length header without a space: read until close",
       {Step::Send("HTTP/1.0 200 OK\r\nContent-Length:5\r\n\r\nhello world"), Step::Close()},
       "GET",
       5000,
       true,
       200,
       "hello world",
       Lines{"HTTP/1.0 200 OK", "Content-Length:5", ""},
       "text/html",
       0},
      {"100 then the real status",
       {Step::Send("HTTP/1.1 100 Continue\r\n\r\n"), Step::Pause(20),
        Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), Step::Hold()},
       "GET",
       5000,
       true,
       200,
       "ok",
       Lines{"HTTP/1.1 100 Continue", "HTTP/1.1 200 OK", "Content-Length: 2", ""},
       "text/html",
       0},
      {"folded header",
       {Step::Send("HTTP/1.0 200 OK\r\nX-Folded: one\r\n\ttwo\r\n  three\r\n\r\n"), Step::Close()},
       "GET",
       5000,
       true,
       200,
       "",
       Lines{"HTTP/1.0 200 OK", "X-Folded: one two three", ""},
       "text/html",
       0},
      {"HEAD with a length has no body",
       {Step::Send("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody"), Step::Hold()},
       "HEAD",
       5000,
       true,
       200,
       "",
       Lines{"HTTP/1.0 200 OK", "Content-Length: 4", ""},
       "text/html",
       0},
      {"304 with a length has no body",
       {Step::Send("HTTP/1.0 304 Not Modified\r\nContent-Length: 4\r\n\r\n"), Step::Hold()},
       "GET",
       5000,
       true,
       304,
       "",
       Lines{"HTTP/1.0 304 Not Modified", "Content-Length: 4", ""},
       "text/html",
       0},
      {"server closes before the status line",
       {Step::Close()},
       "GET",
       5000,
       false,
       0,
       "\r\n",
       Lines{},
       "text/html",
       10054},
      {"silence before the status line",
       {Step::Hold()},
       "GET",
       200,
       false,
       0,
       "\r\n",
       Lines{},
       "text/html",
       10060},
      {"stall in the middle of a body keeps the status and what arrived",
       {Step::Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhel"), Step::Hold()},
       "GET",
       300,
       false,
       200,
       "hel",
       Lines{"HTTP/1.0 200 OK", "Content-Length: 10", ""},
       "text/html",
       10060},
      {"reset in the middle of a chunked body",
       {Step::Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n9\r\nabc"),
        Step::Pause(50), Step::Reset()},
       "GET",
       5000,
       false,
       200,
       "abcabc",
       Lines{"HTTP/1.1 200 OK", "Transfer-Encoding: chunked", ""},
       "text/html",
       10054},
      {"stall while reading until close",
       {Step::Send("HTTP/1.0 500 Oops\r\n\r\npartial"), Step::Hold()},
       "GET",
       300,
       false,
       500,
       "partial",
       Lines{"HTTP/1.0 500 Oops", ""},
       "text/html",
       10060},
      {"reply without a status line",
       {Step::Send("<html>no headers</html>\r\nbye"), Step::Close()},
       "GET",
       5000,
       true,
       0,
       "<html>no headers</html>\r\nbye",
       Lines{},
       "text/html",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TPeerScript script = {Step::ReadUntil("\r\n\r\n")};
    script.insert(script.end(), c.reply.begin(), c.reply.end());
    TScriptedTcpPeer server({script});
    THTTPSend http;
    http.Timeout = c.timeout;
    http.Headers = {"X-Stale: from the caller"};
    const auto started = std::chrono::steady_clock::now();
    const bool ok = http.PerformRequest(c.method, "http://127.0.0.1:" + server.PortText() + "/r");
    const auto spent = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(http.ResultCode, c.code);
    EXPECT_EQ(http.Document.Data, c.document);
    EXPECT_EQ(http.Headers, c.headers);
    EXPECT_EQ(http.MimeType, c.mime);
    EXPECT_EQ(http.Sock().LastErrorCode(), c.sockError);
    // A failed or HTTP/1.0 request leaves no connection behind.
    EXPECT_EQ(http.ConnectedHost, "");
    EXPECT_EQ(http.Sock().Handle(), -1);
    EXPECT_LT(spent, std::chrono::milliseconds(c.timeout + 3000));
  }
}

// --- Failures before a reply -----------------------------------------------------

TEST(HttpSend, ConnectionFailuresAreLoggedWith500) {
  std::string closedPort;
  {
    TScriptedTcpPeer gone(std::vector<TPeerScript>{TPeerScript{}});
    closedPort = gone.PortText();
  }
  TTlsPeerOptions untrusted;
  untrusted.certFile = TestPkiFile("untrusted-server.cer");
  untrusted.keyFile = TestPkiFile("untrusted-server.key");
  TTlsPeer untrustedServer(untrusted, {{Step::Hold()}});
  TTlsPeer goodServer({}, {{Step::Hold()}});
  TConnectProxy refusingProxy("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n");

  struct Case {
    const char* name;
    std::string url;
    std::string proxyPort;  // empty = direct
    Lines logStart;         // the log must begin with these lines
    std::string lastLinePrefix;
  };
  const Case cases[] = {
      {"refused",
       "https://127.0.0.1:" + closedPort + "/x",
       "",
       {"* SSL is required "},
       "* Connect sock error : 10061"},
      {"plain refused",
       "http://127.0.0.1:" + closedPort + "/x",
       "",
       {"* SSL is not required "},
       "* Connect sock error : 10061"},
      {"proxy refuses the tunnel",
       "https://127.0.0.1:" + goodServer.PortText() + "/x",
       refusingProxy.PortText(),
       {"* SSL is required "},
       "* Connect sock error : 10091"},
      {"certificate not from root.cer",
       "https://127.0.0.1:" + untrustedServer.PortText() + "/x",
       "",
       {"* SSL is required "},
       "* SSL connect error : 10091 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogSink log;
    auto http = LauncherClient(log);
    if (!c.proxyPort.empty()) {
      http->ProxyHost = "127.0.0.1";
      http->ProxyPort = c.proxyPort;
    }
    http->Headers = {"X-Caller: kept"};
    EXPECT_FALSE(http->PerformRequest("POST", c.url));
    EXPECT_EQ(http->ResultCode, 500);
    EXPECT_EQ(http->ConnectedHost, "");
    EXPECT_EQ(http->ConnectedPort, "");
    // The request body and the request lines stay as they were.
    EXPECT_EQ(http->Document.Data, kForm);
    EXPECT_EQ(http->Headers.front().substr(0, 5), "POST ");
    EXPECT_EQ(http->Headers[http->Headers.size() - 2], "X-Caller: kept");
    ASSERT_GE(log.lines.size(), c.logStart.size() + 1);
    EXPECT_EQ(Lines(log.lines.begin(), log.lines.begin() + c.logStart.size()), c.logStart);
    EXPECT_EQ(log.lines.back().substr(0, c.lastLinePrefix.size()), c.lastLinePrefix)
        << log.lines.back();
  }
}

// --- Connection reuse, cookies, 100-continue, uploads ------------------------------

TEST(HttpSend, KeepAliveReusesConnectionUntilServerCloses) {
  TScriptedTcpPeer server(
      {{Step::ReadUntil("/one"), Step::ReadUntil("\r\n\r\n"),
        Step::Send(
            "HTTP/1.1 200 OK\r\nSet-Cookie: sid=abc; Path=/\r\nContent-Length: 3\r\n\r\none"),
        Step::ReadUntil("/two"), Step::ReadUntil("Cookie: sid=abc\r\n"),
        Step::Send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\ntwo"),
        Step::Hold()},
       {Step::ReadUntil("\r\n\r\n"),
        Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthree"), Step::Hold()}});
  THTTPSend http;
  http.Protocol = "1.1";
  const std::string base = "http://127.0.0.1:" + server.PortText();

  ASSERT_TRUE(http.PerformRequest("GET", base + "/one"));
  EXPECT_EQ(http.Document.Data, "one");
  EXPECT_EQ(http.Cookies, (Lines{"sid=abc"}));
  EXPECT_EQ(http.ConnectedHost, "127.0.0.1");
  EXPECT_EQ(http.ConnectedPort, server.PortText());

  ASSERT_TRUE(http.PerformRequest("GET", base + "/two"));
  EXPECT_EQ(http.Document.Data, "two");
  EXPECT_EQ(server.Connections(), 1u);
  // "Connection: close" ends the connection after the reply.
  EXPECT_EQ(http.ConnectedHost, "");
  EXPECT_EQ(http.Sock().Handle(), -1);

  ASSERT_TRUE(http.PerformRequest("GET", base + "/three"));
  EXPECT_EQ(http.Document.Data, "three");
  EXPECT_EQ(server.Connections(), 2u);
}

// The reply reader's line limit belongs to the reply: a sink that throws
// leaves the socket's own settings as they were.
TEST(HttpSend, AReplyEndedByAnExceptionLeavesTheSocketsSettingsAlone) {
  struct TThrowingSink : IBodySink {
    bool Start(const THttpResponseReader&) override { throw std::runtime_error("disk gone"); }
    bool Write(std::string_view) override { return true; }
  } sink;
  TScriptedTcpPeer server(
      {{Step::ReadUntil("\r\n\r\n"), Step::Send("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc"),
        Step::Hold()}});
  THTTPSend http;
  http.BodySink = &sink;
  EXPECT_THROW(http.PerformRequest("GET", "http://127.0.0.1:" + server.PortText() + "/"),
               std::runtime_error);
  EXPECT_EQ(http.Sock().MaxLineLength, 0);
}

TEST(HttpSend, StrayDataOnIdleConnectionForcesNewConnection) {
  // The server sends a byte too many after the first reply: that connection
  // cannot carry the next request.
  TScriptedTcpPeer server(
      {{Step::ReadUntil("\r\n\r\n"), Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1X"),
        Step::Hold()},
       {Step::ReadUntil("\r\n\r\n"), Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2"),
        Step::Hold()}});
  THTTPSend http;
  http.Protocol = "1.1";
  const std::string url = "http://127.0.0.1:" + server.PortText() + "/";
  ASSERT_TRUE(http.PerformRequest("GET", url));
  EXPECT_EQ(http.Document.Data, "1");
  ASSERT_TRUE(http.PerformRequest("GET", url));
  EXPECT_EQ(http.Document.Data, "2");
  EXPECT_EQ(server.Connections(), 2u);
}

TEST(HttpSend, FailedRequestDoesNotSpoilTheNextOne) {
  TScriptedTcpPeer server(
      {{Step::ReadUntil("\r\n\r\n"), Step::Hold()},
       {Step::ReadUntil("\r\n\r\n"), Step::Send("HTTP/1.0 200 OK\r\n\r\nfine"), Step::Close()}});
  LogSink log;
  THTTPSend http;
  http.OnLog = log.Hook();
  http.Timeout = 200;
  const std::string url = "http://127.0.0.1:" + server.PortText() + "/";
  EXPECT_FALSE(http.PerformRequest("GET", url));
  EXPECT_EQ(http.Sock().LastErrorCode(), 10060);
  ASSERT_TRUE(http.PerformRequest("GET", url));
  EXPECT_EQ(http.Document.Data, "fine");
  EXPECT_EQ(log.lines, (Lines{"* SSL is not required ", "* SSL is not required "}));
}

TEST(HttpSend, ExpectContinue) {
  struct Case {
    const char* name;
    std::string interim;
    bool bodySent;
    std::int32_t code;
    std::string document;
    Lines headers;
  };
  const Case cases[] = {
      {"go-ahead, then the answer", "HTTP/1.1 100 Continue\r\n\r\n", true, 200, "done",
       Lines{"HTTP/1.1 200 OK", "Content-Length: 4", ""}},
      {"refused at once: the body stays home",
       "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 2\r\n\r\nno", false, 417, "no",
       Lines{"HTTP/1.1 417 Expectation Failed", "Content-Length: 2", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TPeerScript script = {Step::ReadUntil("\r\n\r\n"), Step::Send(c.interim)};
    if (c.bodySent) {
      script.push_back(Step::ReadUntil("payload"));
      script.push_back(Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"));
    }
    script.push_back(Step::Hold());
    TScriptedTcpPeer server({script});
    THTTPSend http;
    http.Protocol = "1.1";
    http.Status100 = true;
    http.Timeout = 2000;
    http.Document.Data = "payload";
    ASSERT_TRUE(http.PerformRequest("PUT", "http://127.0.0.1:" + server.PortText() + "/u"));
    EXPECT_EQ(http.ResultCode, c.code);
    EXPECT_EQ(http.Document.Data, c.document);
    EXPECT_EQ(http.Headers, c.headers);
    EXPECT_EQ(http.UploadSize, c.bodySent ? 7 : 0);
    http.Sock().CloseConnection();
    ASSERT_TRUE(server.WaitFinished(1));
    const std::string received = server.Received(0);
    EXPECT_NE(received.find("Expect: 100-continue\r\n\r\n"), std::string::npos);
    EXPECT_EQ(received.find("payload") != std::string::npos, c.bodySent);
  }
}

TEST(HttpSend, LargeBodyGoesAfterTheHeaders) {
  std::string body(200000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  body.replace(body.size() - 4, 4, "#END");
  const std::string head =
      "POST /big HTTP/1.0\r\nHost: 127.0.0.1:%s\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\n"
      "User-Agent: Mozilla/4.0 (compatible; Mervo Startup)\r\nContent-Type: text/html\r\n"
      "Content-Length: 200000\r\n\r\n";
  TScriptedTcpPeer server(
      {{Step::ReadUntil("#END"), Step::Send("HTTP/1.0 201 Created\r\n\r\n"), Step::Close()}});
  THTTPSend http;
  http.Document.Data = body;
  ASSERT_TRUE(http.PerformRequest("POST", "http://127.0.0.1:" + server.PortText() + "/big"));
  EXPECT_EQ(http.ResultCode, 201);
  EXPECT_EQ(http.UploadSize, 200000);
  ASSERT_TRUE(server.WaitFinished(1));
  char expectedHead[512];
  std::snprintf(expectedHead, sizeof expectedHead, head.c_str(), server.PortText().c_str());
  EXPECT_EQ(server.Received(0), std::string(expectedHead) + body);
}

// --- Bounded replies -----------------------------------------------------------------

long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(HttpSend, EndlessHeaderLineFailsAtTheBound) {
  // 64 MiB offered on one header line; the client must give up after 64 KiB
  // without holding the rest.
  const std::string piece(4 << 20, 'a');
  TPeerScript script = {Step::ReadUntil("\r\n\r\n"), Step::Send("HTTP/1.0 200 OK\r\nX-Endless: ")};
  for (int i = 0; i < 16; ++i) script.push_back(Step::Send(piece));
  script.push_back(Step::Close());
  TScriptedTcpPeer server({script});
  LogSink log;
  THTTPSend http;
  http.OnLog = log.Hook();
  const long before = PeakRssKb();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(http.PerformRequest("GET", "http://127.0.0.1:" + server.PortText() + "/"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(http.ResultCode, 200);
  EXPECT_EQ(http.Sock().LastErrorCode(), 10055);
  EXPECT_EQ(http.Headers, (Lines{"HTTP/1.0 200 OK"}));
  EXPECT_EQ(http.Document.Data, "");
  EXPECT_EQ(log.lines.back(), "* Reply line or header block too long");
  EXPECT_LT(PeakRssKb() - before, 16 * 1024)
      << "peak RSS grew by " << PeakRssKb() - before << " KiB";
  server.Stop();
}

// --- Measurement (not part of the normal run) ---------------------------------------

// A 64 MiB body over TLS on loopback, fetched by this client and by curl from
// the same scripted TLS server, three rounds each. Run on a Release build
// without sanitizers:
//   test_net --gtest_also_run_disabled_tests --gtest_filter='*MeasureLargeTlsBody*'
TEST(HttpSend, DISABLED_MeasureLargeTlsBodyBesideCurl) {
  constexpr std::size_t kSize = 64u << 20;
  std::string body(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) body[i] = static_cast<char>((i * 131) >> 7);
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
      std::to_string(kSize) + "\r\nConnection: close\r\n\r\n" + body;
  TTlsPeer server({}, {{Step::ReadUntil("\r\n\r\n"), Step::Send(reply), Step::Close()}});
  const std::string url = "https://127.0.0.1:" + server.PortText() + "/big";
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };

  std::vector<double> ours, curlTotal, curlWall;
  for (int round = 0; round < 3; ++round) {
    {
      LogSink log;
      auto http = LauncherClient(log);
      http->Document.Clear();
      const auto started = Clock::now();
      ASSERT_TRUE(http->PerformRequest("GET", url));
      ours.push_back(seconds(Clock::now() - started));
      ASSERT_EQ(http->Document.Size(), kSize);
      ASSERT_TRUE(http->Document.Data == body);
    }
    {
      const std::string command = "curl -s -o /dev/null --cacert '" + DemoPkiFile("root.cer") +
                                  "' -w '%{time_total} %{size_download} %{http_code}' '" + url +
                                  "'";
      const auto started = Clock::now();
      FILE* pipe = ::popen(command.c_str(), "r");
      ASSERT_NE(pipe, nullptr);
      double total = 0;
      double size = 0;
      int code = 0;
      const int fields = std::fscanf(pipe, "%lf %lf %d", &total, &size, &code);
      const int status = ::pclose(pipe);
      curlWall.push_back(seconds(Clock::now() - started));
      ASSERT_EQ(status, 0) << "curl failed";
      ASSERT_EQ(fields, 3);
      ASSERT_EQ(code, 200);
      ASSERT_EQ(size, static_cast<double>(kSize));
      curlTotal.push_back(total);
    }
  }
  auto best = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
  std::printf(
      "64 MiB over TLS, best of 3: THTTPSend %.3f s, curl %.3f s (curl incl. process start "
      "%.3f s), ratio %.2f\n",
      best(ours), best(curlTotal), best(curlWall), best(ours) / best(curlTotal));
  for (int i = 0; i < 3; ++i) {
    std::printf("  round %d: THTTPSend %.3f s, curl %.3f s (wall %.3f s)\n", i + 1, ours[i],
                curlTotal[i], curlWall[i]);
  }
}

}  // namespace
}  // namespace mervo

// The TLS plug-ins: the plug-in without TLS, and the OpenSSL client against
// the scripted TLS server (verification, log lines, protocol versions, cipher
// lists, server name, reads and writes, tunnel).
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>

#include "net/tcp_socket.h"
#include "net/tls_openssl.h"
#include "tests/support/netpeers/netpeers.h"
#include "tests/unit/net/net_test_helpers.h"

namespace mervo {
namespace {

// The plug-in class is swapped only around the socket's construction: sock gets the TSSLNone
// layer, while the previous class is back in place before anything else runs.
TEST(TlsPlugin, WithoutTlsEveryHandshakeFails) {
  const TTlsClass saved = CurrentTlsClass();
  SetCurrentTlsClass(&TSSLNone::Create);
  // The peer only accepts and holds the connection, so the TCP connect succeeds and any failure
  // comes from StartTls alone.
  TScriptedTcpPeer peer({{TPeerStep::Hold()}});
  TTCPBlockSocket sock;
  SetCurrentTlsClass(saved);

  TCustomSSL& tls = sock.TlsLayer();
  EXPECT_EQ(tls.LibraryName(), "ssl_none");
  EXPECT_EQ(tls.LibraryVersion(), "Without SSL support");
  EXPECT_EQ(tls.VerifyResult(), 1);  // never "verified"
  sock.ConnectTo("127.0.0.1", peer.PortText());
  ASSERT_EQ(sock.LastErrorCode(), 0);
  sock.StartTls();
  EXPECT_EQ(sock.LastErrorCode(), 10091);
  // The socket reports the TLS layer's own message, not GetErrorDesc's text for 10091.
  EXPECT_EQ(sock.LastErrorText(), "SSL/TLS support is not compiled!");
  EXPECT_EQ(tls.TlsErrorCode(), -1);
  EXPECT_FALSE(tls.Established());
}

// TCustomSSL on its own fails every operation with neutral results. The handshake fails, reads and
// writes return -1, pending data and bits are 0, and VerifyResult is 1, so it never counts as
// verified.
TEST(TlsPlugin, BaseClassFailsEveryOperation) {
  TTCPBlockSocket sock;
  TCustomSSL base(sock);
  char buffer[4];
  const struct {
    const char* name;
    int result;
    int expected;
  } rows[] = {
      {"ClientHandshake", base.ClientHandshake() ? 1 : 0, 0},
      {"TlsRead", base.TlsRead(buffer, 4), -1},
      {"TlsWrite", base.TlsWrite("x", 1), -1},
      {"TlsPending", base.TlsPending(), 0},
      {"CipherBits", base.CipherBits(), 0},
      {"VerifyResult", base.VerifyResult(), 1},
  };
  for (const auto& row : rows) EXPECT_EQ(row.result, row.expected) << row.name;
  EXPECT_EQ(base.TlsErrorCode(), -1);
  EXPECT_EQ(base.TlsErrorText(), "SSL/TLS support is not compiled!");
  EXPECT_EQ(base.PeerSubject(), "");
  EXPECT_EQ(base.LibraryName(), "");
}

class OpenSslTest : public testing::Test {
 protected:
  // ASSERT in SetUp stops the test at once if the OpenSSL binding cannot be loaded.
  void SetUp() override { ASSERT_TRUE(LoadOpenSsl()); }

  // The launcher's settings: TLS 1.0 and up, "HIGH", verification against
  // the demo root.
  static void LauncherSettings(TTCPBlockSocket& sock, std::vector<std::string>& log) {
    TCustomSSL& tls = sock.TlsLayer();
    tls.SSLType = LT_TLSv1;
    tls.Ciphers = "HIGH";
    tls.VerifyCert = true;
    tls.CertCAFile = DemoPkiFile("root.cer");
    // The lambda captures the caller's vector by reference, so that vector must stay alive as long
    // as the socket may log; each test keeps both in the same scope.
    tls.OnLog = [&log](const std::string& line) { log.push_back(line); };
  }
};

TEST(TlsVersionCheck, TheLinkedSeriesMustBeNamed) {
  // The tree builds against OpenSSL 3: the check wants "OPENSSL 3." in any case.
  ASSERT_EQ(RequiredTlsName(), "V3");
  EXPECT_TRUE(TlsVersionFits(OpenSslVersionText()));
  EXPECT_TRUE(TlsVersionFits("OpenSSL 3.0.19 27 Jan 2026"));
  EXPECT_TRUE(TlsVersionFits("openssl 3.2.1"));
  EXPECT_TRUE(TlsVersionFits(""));  // no version line: nothing to judge
  EXPECT_FALSE(TlsVersionFits("OpenSSL 1.1.1w  11 Sep 2023"));
  // "OPENSSL 30." does not contain "OPENSSL 3.", so a series that only starts with the digit 3 is
  // refused; the LibreSSL text fails because it lacks "OPENSSL" altogether.
  EXPECT_FALSE(TlsVersionFits("OpenSSL 30.0.1"));
  EXPECT_FALSE(TlsVersionFits("LibreSSL 3.8.2"));
}

TEST_F(OpenSslTest, BindingAndVersionText) {
  EXPECT_TRUE(OpenSslLoaded());
  std::string upper = OpenSslVersionText();
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_NE(upper.find("OPENSSL 3."), std::string::npos) << upper;
  TTCPBlockSocket sock;
  EXPECT_EQ(sock.TlsLayer().LibraryName(), "ssl_openssl");
  // A fresh layer starts with the cipher list "DEFAULT"; LauncherSettings replaces it with "HIGH".
  EXPECT_EQ(sock.TlsLayer().Ciphers, "DEFAULT");
  EXPECT_EQ(sock.TlsLayer().LibraryVersion(), OpenSslVersionText());
  // Unloading and loading again within one test shows the binding can be restored; it ends loaded
  // for later tests.
  UnloadOpenSsl();
  EXPECT_FALSE(OpenSslLoaded());
  EXPECT_TRUE(LoadOpenSsl());
  EXPECT_TRUE(OpenSslLoaded());
}

TEST_F(OpenSslTest, VerifiedHandshakeThenExchange) {
  TTlsPeer server(
      {}, {{TPeerStep::ReadUntil("ping\r\n"), TPeerStep::Send("pong\r\n"), TPeerStep::Close()}});
  std::vector<std::string> log;
  TTCPBlockSocket sock;
  LauncherSettings(sock, log);
  sock.ConnectTo("127.0.0.1", server.PortText());
  ASSERT_EQ(sock.LastErrorCode(), 0);
  sock.StartTls();
  ASSERT_EQ(sock.LastErrorCode(), 0) << sock.LastErrorText();
  // With verification on, two lines are logged: the connect result 1, then the verify result 0.
  // They are compared byte for byte, including the spelling "verifiy".
  EXPECT_EQ(log, (std::vector<std::string>{"SSL CONNECT : 1", "SSL CONNECT [verifiy cert] : 0"}));

  TCustomSSL& tls = sock.TlsLayer();
  EXPECT_TRUE(tls.Established());
  EXPECT_EQ(tls.VerifyResult(), 0);
  EXPECT_EQ(tls.PeerSubject(), "/O=Mervo Demo (NOT FOR PRODUCTION)/CN=localhost");
  EXPECT_EQ(tls.PeerIssuer(), "/O=Mervo Demo (NOT FOR PRODUCTION)/CN=Mervo Demo Root CA");
  EXPECT_EQ(tls.PeerName(), "localhost");
  EXPECT_EQ(tls.PeerFingerprint().size(), 16u);
  const std::string text = tls.CertificateText();
  EXPECT_NE(text.find("Subject:"), std::string::npos) << text;
  EXPECT_NE(text.find("Mervo Demo Root CA"), std::string::npos);
  // Every line ends in CR LF.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(text.begin(), text.end(), '\r'));
  EXPECT_NE(text.find("\r\n"), std::string::npos);
  // A current server gets the newest version, whatever LT_TLSv1 says.
  EXPECT_EQ(tls.ProtocolVersion(), "TLSv1.3");
  // Handshake(0) is what the scripted server recorded for its first connection, so the client's
  // cipher name must agree with the server's side.
  EXPECT_EQ(tls.CipherName(), server.Handshake(0).cipher);
  EXPECT_GE(tls.CipherBits(), 128);
  // An address is not a server name.
  EXPECT_FALSE(server.Handshake(0).serverNameSent);

  sock.SendText("ping\r\n");
  EXPECT_EQ(sock.LastErrorCode(), 0);
  EXPECT_EQ(sock.RecvLine(2000), "pong");
  // The server's close alert, then its end of the stream: 10054 at once.
  const auto start = SteadyClock::now();
  // The 5000 ms limit would only be reached if the end of the stream were missed; the 1000 ms
  // bound below shows the error comes from the close itself.
  EXPECT_EQ(sock.RecvLine(5000), "");
  EXPECT_EQ(sock.LastErrorCode(), 10054);
  EXPECT_LT(MsSince(start), 1000);
  sock.CloseConnection();
  // CloseConnection also clears the TLS state: the peer's data is emptied and VerifyResult returns
  // to 1, the unverified value.
  EXPECT_FALSE(tls.Established());
  EXPECT_EQ(tls.PeerSubject(), "");
  EXPECT_EQ(tls.VerifyResult(), 1);
}

// With VerifyCert off and no CA file, only the connect line is logged; the verify line appears
// only when verification was asked for.
TEST_F(OpenSslTest, WithoutVerificationOnlyOneLogLine) {
  TTlsPeer server({}, {{TPeerStep::Hold()}});
  std::vector<std::string> log;
  TTCPBlockSocket sock;
  LauncherSettings(sock, log);
  sock.TlsLayer().VerifyCert = false;
  sock.TlsLayer().CertCAFile.clear();
  sock.ConnectTo("127.0.0.1", server.PortText());
  sock.StartTls();
  EXPECT_EQ(sock.LastErrorCode(), 0);
  EXPECT_EQ(log, std::vector<std::string>{"SSL CONNECT : 1"});
}

TEST_F(OpenSslTest, ServerNameIsSentForNamesOnly) {
  TTlsPeer server({}, {{TPeerStep::Hold()}});
  std::vector<std::string> log;
  // One server takes both connections in turn, and its handshake records follow connection order:
  // index 0 is the name, index 1 the address.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    TTCPBlockSocket sock;
    LauncherSettings(sock, log);
    sock.ConnectTo(host, server.PortText());
    sock.StartTls();
    EXPECT_EQ(sock.LastErrorCode(), 0) << host;
  }
  // WaitFinished(2) waits for both sessions, so both handshake records exist before they are read.
  ASSERT_TRUE(server.WaitFinished(2));
  EXPECT_TRUE(server.Handshake(0).serverNameSent);
  EXPECT_EQ(server.Handshake(0).serverName, "localhost");
  EXPECT_FALSE(server.Handshake(1).serverNameSent);
}

TEST_F(OpenSslTest, HandshakeFailures) {
  TTlsPeerOptions untrusted;
  untrusted.certFile = TestPkiFile("untrusted-server.cer");
  untrusted.keyFile = TestPkiFile("untrusted-server.key");
  TTlsPeer untrustedServer(untrusted, {{TPeerStep::Hold()}});

  TTlsPeerOptions weak;  // only suites without encryption, TLS 1.2 at most
  weak.maxVersion = TLS1_2_VERSION;
  weak.cipherList = "eNULL";
  // Security level 0 lets the server offer suites without encryption, which higher levels refuse.
  weak.securityLevel = 0;
  TTlsPeer weakServer(weak, {{TPeerStep::Hold()}});
  TTlsPeer goodServer({}, {{TPeerStep::Hold()}});

  // The file sits in a directory named after the process id, which this test never creates, so the
  // file is surely missing.
  const std::string missingCa =
      testing::TempDir() + "/no-such-dir-" + std::to_string(::getpid()) + "/root.cer";
  const struct {
    const char* name;
    TTlsPeer* server;
    std::string caFile;
    TSSLType type;
    bool handshakeRan;     // "SSL CONNECT : " was logged (with a value below 1)
    const char* textPart;  // part of the socket's error text
  } rows[] = {
      {"certificate from an untrusted CA", &untrustedServer, DemoPkiFile("root.cer"), LT_TLSv1,
       true, "certificate verify failed"},
      {"CA file missing: fails before the handshake", &goodServer, missingCa, LT_TLSv1, false,
       "No such file"},
      {"only weak suites against HIGH", &weakServer, DemoPkiFile("root.cer"), LT_TLSv1, true,
       "handshake failure"},
      {"unsupported protocol choice", &goodServer, DemoPkiFile("root.cer"), LT_TLSv1_1, false,
       "Network subsystem is unusable"},
      {"SSL 2 is not offered by the library", &goodServer, DemoPkiFile("root.cer"), LT_SSLv2, false,
       "Network subsystem is unusable"},
      {"SSL 3 only", &goodServer, DemoPkiFile("root.cer"), LT_SSLv3, true,
       "no protocols available"},
  };
  // Each row gets a fresh socket and log; SCOPED_TRACE adds the row's name to any failure inside
  // the loop.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> log;
    TTCPBlockSocket sock;
    LauncherSettings(sock, log);
    sock.TlsLayer().CertCAFile = row.caFile;
    sock.TlsLayer().SSLType = row.type;
    sock.ConnectTo("127.0.0.1", row.server->PortText());
    ASSERT_EQ(sock.LastErrorCode(), 0);
    sock.StartTls();
    // Every row fails with the same code 10091, so only the error text tells the causes apart, and
    // textPart is matched as a substring.
    EXPECT_EQ(sock.LastErrorCode(), 10091);
    EXPECT_NE(sock.LastErrorText().find(row.textPart), std::string::npos) << sock.LastErrorText();
    EXPECT_FALSE(sock.TlsLayer().Established());
    if (row.handshakeRan) {
      ASSERT_EQ(log.size(), 1u);
      // rfind at position 0 checks the prefix. substr(14) skips the 14 characters of "SSL CONNECT
      // : " and parses the handshake result, which must be below 1 for a failed handshake.
      ASSERT_EQ(log[0].rfind("SSL CONNECT : ", 0), 0u);
      EXPECT_LT(std::stoi(log[0].substr(14)), 1);
    } else {
      // Rows that stop before the handshake, a missing CA file or a protocol choice the layer
      // refuses, log nothing.
      EXPECT_TRUE(log.empty());
    }
  }
  // The unsupported choice collected no OpenSSL error.
  TTCPBlockSocket sock;
  sock.TlsLayer().SSLType = LT_TLSv1_1;
  sock.ConnectTo("127.0.0.1", goodServer.PortText());
  sock.StartTls();
  // TlsErrorCode stays 0, so refusing LT_TLSv1_1 is the plug-in's own decision, not an error
  // reported by OpenSSL.
  EXPECT_EQ(sock.TlsLayer().TlsErrorCode(), 0);
}

// The same TLS 1.0-only server is tried twice: once with the launcher's LT_TLSv1, which accepts
// it, and once with LT_all, which refuses it.
TEST_F(OpenSslTest, TlsOneZeroOnlyServerStillConnects) {
  TTlsPeerOptions old;
  old.minVersion = TLS1_VERSION;
  old.maxVersion = TLS1_VERSION;
  old.securityLevel = 0;  // OpenSSL 3 offers TLS 1.0 only at level 0
  TTlsPeer server(old,
                  {{TPeerStep::ReadUntil("\n"), TPeerStep::Send("ok\r\n"), TPeerStep::Close()}});

  std::vector<std::string> log;
  TTCPBlockSocket sock;
  LauncherSettings(sock, log);
  sock.ConnectTo("127.0.0.1", server.PortText());
  sock.StartTls();
  ASSERT_EQ(sock.LastErrorCode(), 0) << sock.LastErrorText();
  EXPECT_EQ(sock.TlsLayer().ProtocolVersion(), "TLSv1");
  EXPECT_EQ(server.Handshake(0).version, "TLSv1");
  // Verification works the same over TLS 1.0: both log lines appear with the same values as over
  // TLS 1.3.
  EXPECT_EQ(log, (std::vector<std::string>{"SSL CONNECT : 1", "SSL CONNECT [verifiy cert] : 0"}));
  sock.SendText("hi\n");
  EXPECT_EQ(sock.RecvLine(2000), "ok");

  // The library's defaults (LT_all) refuse that server.
  std::vector<std::string> ignored;
  TTCPBlockSocket strict;
  LauncherSettings(strict, ignored);
  // LT_all, the library's default, refuses this server, so only the explicit LT_TLSv1 choice
  // reaches TLS 1.0 servers.
  strict.TlsLayer().SSLType = LT_all;
  strict.ConnectTo("127.0.0.1", server.PortText());
  strict.StartTls();
  EXPECT_EQ(strict.LastErrorCode(), 10091);
}

TEST_F(OpenSslTest, SilentServerAfterHandshakeTimesOut) {
  // A TLS 1.3 server sends session tickets after the handshake; reading them
  // must not turn into a wait without limit.
  TTlsPeer server({}, {{TPeerStep::Hold()}});
  std::vector<std::string> log;
  TTCPBlockSocket sock;
  LauncherSettings(sock, log);
  sock.ConnectTo("127.0.0.1", server.PortText());
  sock.StartTls();
  ASSERT_EQ(sock.LastErrorCode(), 0);
  const auto start = SteadyClock::now();
  // The 200 ms read limit must hold even while session tickets arrive. 10060 is the timeout code,
  // and the 2000 ms bound catches a read that keeps waiting.
  EXPECT_EQ(sock.RecvLine(200), "");
  EXPECT_EQ(sock.LastErrorCode(), 10060);
  EXPECT_LT(MsSince(start), 2000);
}

// On POSIX, writing to a reset connection can raise SIGPIPE and end the process; reaching the
// checks shows the write fails with an error instead.
TEST_F(OpenSslTest, WritingToAResetPeerFailsWithoutSignal) {
  TTlsPeer server({}, {{TPeerStep::Reset()}});
  std::vector<std::string> log;
  TTCPBlockSocket sock;
  LauncherSettings(sock, log);
  sock.ConnectTo("127.0.0.1", server.PortText());
  sock.StartTls();
  ASSERT_EQ(sock.LastErrorCode(), 0);
  ASSERT_TRUE(server.WaitFinished(1));
  const std::string block(65536, 'x');
  // Writes stop at the first error, after at most 50 blocks of 64 KiB: the first blocks may still
  // fit in kernel buffers before the reset shows up.
  for (int i = 0; i < 50 && sock.LastErrorCode() == 0; ++i) sock.SendText(block);
  // The failure comes through the TLS layer, so the socket reports 10091 and TlsErrorCode is
  // non-zero.
  EXPECT_EQ(sock.LastErrorCode(), 10091);
  EXPECT_NE(sock.TlsLayer().TlsErrorCode(), 0);
}

TEST_F(OpenSslTest, TlsThroughTheTunnel) {
  TTlsPeer server(
      {}, {{TPeerStep::ReadUntil("GET\r\n"), TPeerStep::Send("200 fine\r\n"), TPeerStep::Close()}});
  TConnectProxy proxy;
  std::vector<std::string> log;
  TTCPBlockSocket sock;
  LauncherSettings(sock, log);
  sock.HTTPTunnelIP = "127.0.0.1";
  sock.HTTPTunnelPort = proxy.PortText();
  sock.HTTPTunnelUser = "user";
  sock.HTTPTunnelPass = "pass";
  // "localhost" goes both into the CONNECT request and into the TLS server name, which the server
  // checks below.
  sock.ConnectTo("localhost", server.PortText());
  ASSERT_EQ(sock.LastErrorCode(), 0);
  ASSERT_TRUE(sock.TunnelActive());
  sock.StartTls();
  ASSERT_EQ(sock.LastErrorCode(), 0) << sock.LastErrorText();
  EXPECT_EQ(log, (std::vector<std::string>{"SSL CONNECT : 1", "SSL CONNECT [verifiy cert] : 0"}));
  sock.SendText("GET\r\n");
  EXPECT_EQ(sock.RecvLine(2000), "200 fine");
  sock.CloseConnection();

  // The request names the target host and port as given to ConnectTo, plus a Basic authorization
  // line built from HTTPTunnelUser and HTTPTunnelPass.
  EXPECT_EQ(proxy.Request(0), "CONNECT localhost:" + server.PortText() +
                                  " HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
  // The proxy only ever saw the request and ciphertext.
  EXPECT_EQ(proxy.Received(0).find("GET\r\n"), std::string::npos);
  EXPECT_EQ(server.Handshake(0).serverName, "localhost");
  ASSERT_TRUE(server.WaitFinished(1));
  EXPECT_EQ(server.Received(0), "GET\r\n");
}

// A proxy may send more than its reply in one piece: whatever follows the
// reply belongs to the stream TLS reads. It must reach the handshake, never a
// reader as if the server had sent it encrypted.
TEST_F(OpenSslTest, BytesAfterTheProxyReplyGoToTls) {
  const struct {
    const char* name;
    std::string after;  // sent by the proxy right after its reply, same send
    bool handshakes;
  } rows[] = {
      // A warning alert (user_canceled) before the server's hello: TLS skips it.
      {"a record TLS skips", std::string("\x15\x03\x01\x00\x02\x01\x5a", 7), true},
      {"bytes that are no TLS record", "junk\r\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TTlsPeer server({}, {{TPeerStep::ReadUntil("GET\r\n"), TPeerStep::Send("200 fine\r\n"),
                          TPeerStep::Close()}});
    // The canned reply and row.after go out in one send, so the extra bytes arrive together with
    // the reply, and the tunnel code must pass them on to TLS.
    TConnectProxy proxy("HTTP/1.0 200 Connection established\r\n\r\n" + row.after);
    std::vector<std::string> log;
    TTCPBlockSocket sock;
    LauncherSettings(sock, log);
    sock.HTTPTunnelIP = "127.0.0.1";
    sock.HTTPTunnelPort = proxy.PortText();
    sock.ConnectTo("localhost", server.PortText());
    ASSERT_EQ(sock.LastErrorCode(), 0);
    ASSERT_TRUE(sock.TunnelActive());
    sock.StartTls();
    // Bytes that are no TLS record reach the handshake and make it fail with 10091; if they were
    // dropped, the handshake would succeed and this row would fail.
    if (!row.handshakes) {
      EXPECT_EQ(sock.LastErrorCode(), 10091);
      EXPECT_FALSE(sock.TlsLayer().Established());
      continue;
    }
    ASSERT_EQ(sock.LastErrorCode(), 0) << sock.LastErrorText();
    sock.SendText("GET\r\n");
    EXPECT_EQ(sock.RecvLine(2000), "200 fine");
    sock.CloseConnection();
  }
}

}  // namespace
}  // namespace mervo

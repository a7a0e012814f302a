// The HTTP CONNECT tunnel against the scripted proxy: the exact request bytes,
// which replies open the tunnel, and relaying once it is open.
#include <gtest/gtest.h>

#include "net/tcp_socket.h"
#include "tests/support/netpeers/netpeers.h"
#include "tests/unit/net/net_test_helpers.h"

namespace mervo {
namespace {

TEST(Tunnel, RelaysToTheTargetOnceOpen) {
  TScriptedTcpPeer target(
      {{TPeerStep::ReadUntil("hello\r\n"), TPeerStep::Send("world\r\n"), TPeerStep::Hold()}});
  TConnectProxy proxy;
  TTCPBlockSocket sock;
  sock.HTTPTunnelIP = "127.0.0.1";
  sock.HTTPTunnelPort = proxy.PortText();
  sock.ConnectTo("127.0.0.1", target.PortText());
  ASSERT_EQ(sock.LastErrorCode(), 0);
  EXPECT_TRUE(sock.TunnelActive());
  EXPECT_EQ(proxy.Request(0), "CONNECT 127.0.0.1:" + target.PortText() + " HTTP/1.0\r\n\r\n");
  // While tunnelling, the far end is reported as the remote address.
  EXPECT_EQ(sock.RemoteAddressText(), "127.0.0.1");
  EXPECT_EQ(sock.RemotePort(), target.Port());

  sock.SendText("hello\r\n");
  EXPECT_EQ(sock.RecvLine(2000), "world");
  sock.CloseConnection();
  EXPECT_FALSE(sock.TunnelActive());
  ASSERT_TRUE(target.WaitFinished(1));
  EXPECT_EQ(target.Received(0), "hello\r\n");
}

TEST(Tunnel, ProxyRepliesAndRequests) {
  const struct {
    const char* name;
    std::string reply;
    std::string user, password, port;
    int code;
    bool active;
    std::string request;
  } rows[] = {
      {"2xx other than 200 opens", "HTTP/1.1 204 No Content\r\n\r\n", "", "", "", 0, true,
       "CONNECT 127.0.0.1:{port} HTTP/1.0\r\n\r\n"},
      {"bare LF line ends", "HTTP/1.0 200 OK\n\n", "", "", "", 0, true,
       "CONNECT 127.0.0.1:{port} HTTP/1.0\r\n\r\n"},
      {"407 refuses; credentials travel in the request",
       "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", "mitra",
       "p@ss:word", "", 10091, false,
       "CONNECT 127.0.0.1:{port} HTTP/1.0\r\nProxy-Authorization: Basic "
       "bWl0cmE6cEBzczp3b3Jk\r\n\r\n"},
      {"no authorization line without a user", "HTTP/1.0 403 Forbidden\r\n\r\n", "", "ignored", "",
       10091, false, "CONNECT 127.0.0.1:{port} HTTP/1.0\r\n\r\n"},
      {"a status line of 11 characters is ignored", "HTTP/1.0 2\r\n\r\n", "", "", "", 10091, false,
       "CONNECT 127.0.0.1:{port} HTTP/1.0\r\n\r\n"},
      {"a later status line overrides", "HTTP/1.0 200 OK\r\nHTTP/1.0 502 Bad Gateway\r\n\r\n", "",
       "", "", 10091, false, "CONNECT 127.0.0.1:{port} HTTP/1.0\r\n\r\n"},
      {"a service name becomes its port number", "HTTP/1.0 407 No\r\n\r\n", "", "", "https", 10091,
       false, "CONNECT 127.0.0.1:443 HTTP/1.0\r\n\r\n"},
      {"a proxy that closes without a reply", "", "", "", "", 10054, false,
       "CONNECT 127.0.0.1:{port} HTTP/1.0\r\n\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows name a port nobody serves; behind an open tunnel the proxy's
    // relay then fails to connect, which the client does not see before it
    // talks.
    TClosedPort nobody;
    const std::string port = row.port.empty() ? nobody.PortText() : row.port;
    std::string request = row.request;
    if (const std::size_t at = request.find("{port}"); at != std::string::npos)
      request.replace(at, 6, port);
    TConnectProxy proxy(row.reply);
    TTCPBlockSocket sock;
    sock.HTTPTunnelIP = "127.0.0.1";
    sock.HTTPTunnelPort = proxy.PortText();
    sock.HTTPTunnelUser = row.user;
    sock.HTTPTunnelPass = row.password;
    sock.HTTPTunnelTimeout = 2000;
    sock.ConnectTo("127.0.0.1", port);
    EXPECT_EQ(sock.LastErrorCode(), row.code);
    EXPECT_EQ(sock.LastErrorText(), GetErrorDesc(row.code));
    EXPECT_EQ(sock.TunnelActive(), row.active);
    ASSERT_TRUE(proxy.WaitFinished(1) || row.active);
    EXPECT_EQ(proxy.Request(0), request);
  }
}

TEST(Tunnel, ProxyThatRefusesTheConnection) {
  TClosedPort closed;
  TTCPBlockSocket sock;
  sock.HTTPTunnelIP = "127.0.0.1";
  sock.HTTPTunnelPort = closed.PortText();
  sock.ConnectTo("127.0.0.1", "10443");
  EXPECT_EQ(sock.LastErrorCode(), 10061);
  EXPECT_FALSE(sock.TunnelActive());
}

// The reply's line limit and whole-reply deadline belong to the tunnel alone:
// a reply that ends in an exception leaves the socket's own settings as they
// were.
TEST(Tunnel, AnExceptionLeavesTheSocketsSettingsAlone) {
  TConnectProxy proxy("");  // closes without a reply
  TTCPBlockSocket sock;
  sock.RaiseExcept = true;
  sock.HTTPTunnelIP = "127.0.0.1";
  sock.HTTPTunnelPort = proxy.PortText();
  sock.HTTPTunnelTimeout = 2000;
  try {
    sock.ConnectTo("127.0.0.1", "10443");
    ADD_FAILURE() << "no exception";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.ErrorCode, 10054);
  }
  EXPECT_EQ(sock.MaxLineLength, 0);
  EXPECT_TRUE(sock.InterPacketTimeout);
}

}  // namespace
}  // namespace mervo

// The HTTP/1.x client the launcher's server requests run on: one request at a
// time over one owned TCP socket, TLS for https URLs, pre-emptive Basic
// credentials, an optional HTTP proxy (absolute URIs for plain HTTP, a CONNECT
// tunnel for https), keep-alive reuse of the connection, and bodies delimited
// by length, by chunks or by the server closing.
//
// Every wait is bounded by Timeout (connect, TLS handshake, each read and
// write), and a reply must keep moving (kHttpLowSpeedBytes per Timeout).
//
// Threading: an object is used from one thread. Errors never raise: a request
// answers false and leaves ResultCode (500 when no connection was made, 0 when
// no status line arrived) and the socket's LastErrorCode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_message.h"
#include "net/tcp_socket.h"
#include "net/tls_plugin.h"
#include "platform/clock.h"

namespace mervo {

// The settings every protocol client shares.
class TNetClient {
 public:
  virtual ~TNetClient() = default;

  std::string TargetHost = "127.0.0.1";
  std::string TargetPort = "0";
  // The local address to bind; "0.0.0.0" = any.
  std::string IPInterface = "0.0.0.0";
  // Milliseconds; each client states what it applies to.
  int Timeout = 5000;
  std::string UserName;
  std::string Password;
};

// A byte buffer with a read position: the request body before a request, the
// response body (position 0) after it.
struct THttpDocument {
  std::string Data;
  std::size_t Position = 0;

  bool Empty() const { return Data.empty(); }
  std::size_t Size() const { return Data.size(); }
  void Clear() {
    Data.clear();
    Position = 0;
  }
};

// Where a reply's body goes instead of Document, as it arrives: nothing of
// the body is held in memory beyond one read (at most 64 KiB).
class IBodySink {
 public:
  virtual ~IBodySink() = default;
  // Called once per reply when its status and header lines are complete,
  // before the first body byte (also for a reply without a body). False
  // refuses the reply: the request stops there and fails.
  virtual bool Start(const THttpResponseReader& head) = 0;
  // The next piece of the body. False stops the request (it fails).
  virtual bool Write(std::string_view data) = 0;
};

// The low-speed rule of every reply: at least this many bytes in each
// Timeout window from the reply's first byte on, or the request fails with
// 10060.
inline constexpr std::int64_t kHttpLowSpeedBytes = 1024;

class THTTPSend : public TNetClient {
 public:
  // The socket is created with the clock that times its waits.
  explicit THTTPSend(IClock& clock = SystemClock());
  ~THTTPSend() override;
  THTTPSend(const THTTPSend&) = delete;
  THTTPSend& operator=(const THTTPSend&) = delete;

  // Before a request: extra request header lines. After it: the status
  // line(s), the unfolded header lines as received, and an empty line.
  std::vector<std::string> Headers;
  // "name=value" lines sent in a Cookie header, filled from Set-Cookie lines.
  std::vector<std::string> Cookies;
  THttpDocument Document;
  // Not owned; when set, a reply's body goes there instead of Document.
  IBodySink* BodySink = nullptr;
  // Largest body kept in Document (bytes); -1 = no limit. A longer body
  // fails the request with 10055 when it goes beyond.
  std::int64_t MaxBodySize = -1;

  std::string ProxyHost;  // empty = no proxy
  std::string ProxyPort = "8080";
  std::string ProxyUser;
  std::string ProxyPass;
  // The end point of the open connection; empty when there is none.
  std::string ConnectedHost;
  std::string ConnectedPort;
  // HTTP version of the request line ("1.0", "1.1"; "0.9" sends the line only).
  std::string Protocol = "1.0";
  bool KeepAlive = true;
  // Send "Expect: 100-continue" and wait for the go-ahead (only with "1.1").
  bool Status100 = false;
  std::string UserAgent = "Mozilla/4.0 (compatible; Mervo Startup)";  // empty = no header
  std::int64_t DownloadSize = 0;  // body bytes announced by length or chunks
  std::int64_t UploadSize = 0;    // bytes sent with the body
  // Write ":port" in the Host header unless the port is "80".
  bool AddPortNumberToHost = true;
  std::int32_t KeepAliveTimeout = 300;  // seconds, sent in "Keep-Alive"
  std::int64_t RangeStart = 0;          // 0/0 = no range
  std::int64_t RangeEnd = 0;
  // Content type of the request body before, of the response after.
  std::string MimeType = "text/html";
  std::int32_t ResultCode = 0;
  std::string ResultString;
  // Why the last reply failed: the socket code that ended it, or one of the
  // reply's own faults (kHttpErrorTooLong, kHttpErrorMalformed, kHttpErrorCut,
  // kHttpErrorStopped); 0 after a complete reply.
  int ReplyError = 0;
  // PeerSubject and CipherName of the TLS layer after each new connection.
  std::string SSLPeerCertSubject;
  std::string SSLCipherAlgo;
  TBodyMode BodyMode = TBodyMode::ByClose;
  // Diagnostic lines ("* SSL is required ", "* Connect sock error : 10061").
  TLogHook OnLog;

  // The socket, owned; its TlsLayer() takes the TLS settings.
  TTCPBlockSocket& Sock() { return *sock_; }

  // Ranges cleared, Document and Headers emptied, MimeType "text/html".
  void ResetForRequest();

  // Sends method (e.g. "POST", written in upper case) to url with Document as
  // the body when it is not empty, and reads the reply into ResultCode,
  // ResultString, Headers, MimeType, Document (position 0) and Cookies. True
  // when the whole reply was read without a socket error, whatever the HTTP
  // status; false with ResultCode 500 when no connection could be made (the
  // request lines then stay in Headers), 0 when no status line arrived
  // (Document then holds a lone CR LF), or the status so far when the headers
  // or the body broke off. A status or header line over 64 KiB, a header
  // block over 1 MiB, a body over MaxBodySize, a chunk size that is not
  // hexadecimal, a reset or a TLS stream cut without its close alert, a body
  // sink's refusal, and a reply slower than the low-speed rule fail the
  // request. A body read until the server closes ends only with an orderly
  // close. A failed request drops the connection.
  bool PerformRequest(std::string_view method, std::string_view url);

  // Reuses the open connection when it leads to TargetHost:TargetPort and the
  // server has neither sent anything nor closed it; otherwise OpenConnection.
  bool EnsureConnection(bool tls);
  // Closes, binds to IPInterface, connects to TargetHost:TargetPort (through
  // the socket's tunnel when set) and runs the TLS handshake when tls is set.
  // Each failure is logged through OnLog with its socket code and answers false.
  bool OpenConnection(bool tls);
  // Sets ResultCode and ResultString from a status line.
  void ParseStatusLine(std::string_view line);

 private:
  void Log(const std::string& line);
  bool SendRequest(bool continueMode, std::string& interimStatus,
                   std::vector<std::string>& interimHeaders);
  // Each reply line: every wait within Timeout, at most kHttpMaxLineLength.
  TRecvLimits ReplyLineLimits() const;
  bool ReadLineBounded(std::string& line, std::int64_t& budget);
  void ReadReply(THttpResponseReader& reader, std::string& received);
  // Hands what the reader collected to its destination; false stops.
  bool Deliver(THttpResponseReader& reader, std::string& received, bool& started);
  void DropConnection();

  std::unique_ptr<TTCPBlockSocket> sock_;
};

}  // namespace mervo

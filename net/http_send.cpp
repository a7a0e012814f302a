// THTTPSend: drives the HTTP message rules of http_message over its socket.
#include "net/http_send.h"

#include <algorithm>
#include <climits>

namespace mervo {
namespace {

// The largest piece read at once: a bound on what a reply holds in memory.
constexpr int kReadPiece = 65536;

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

THTTPSend::THTTPSend(IClock& clock) : sock_(std::make_unique<TTCPBlockSocket>(clock)) {
  // Replies may end lines with a lone CR or LF.
  sock_->ConvertLineEnd = true;
  Timeout = 90000;
  TargetPort = "80";
  ResetForRequest();
}

THTTPSend::~THTTPSend() = default;

void THTTPSend::ResetForRequest() {
  RangeStart = 0;
  RangeEnd = 0;
  Document.Clear();
  Headers.clear();
  MimeType = "text/html";
}

void THTTPSend::ParseStatusLine(std::string_view line) {
  mervo::ParseStatusLine(line, ResultCode, ResultString);
}

void THTTPSend::Log(const std::string& line) {
  if (OnLog) OnLog(line);
}

bool THTTPSend::EnsureConnection(bool tls) {
  Log(tls ? "* SSL is required " : "* SSL is not required ");
  TTCPBlockSocket& s = *sock_;
  if (s.Handle() >= 0 && ConnectedHost == TargetHost && ConnectedPort == TargetPort) {
    // Anything readable on an idle connection is stray data or the server's
    // close: then it cannot carry the next request.
    const bool stray = s.ReadableOrBuffered(0) || s.PendingBytes() > 0;
    s.ResetLastError();
    if (!stray) return true;
  }
  return OpenConnection(tls);
}

bool THTTPSend::OpenConnection(bool tls) {
  TTCPBlockSocket& s = *sock_;
  s.CloseConnection();
  // A new connection: an error left by the last one must not count against it.
  s.ResetLastError();
  s.BindLocal(IPInterface, "0");
  if (s.LastErrorCode() != 0) {
    Log("* Bind sock error : " + std::to_string(s.LastErrorCode()));
    return false;
  }
  s.ConnectionTimeout = Timeout;
  s.NonblockSendTimeout = Timeout;
  s.ConnectTo(TargetHost, TargetPort);
  if (s.LastErrorCode() != 0) {
    Log("* Connect sock error : " + std::to_string(s.LastErrorCode()));
    return false;
  }
  if (tls) {
    s.TlsLayer().Timeout = Timeout;
    s.StartTls();
    if (s.LastErrorCode() != 0) {
      Log("* SSL connect error : " + std::to_string(s.LastErrorCode()) + " " +
          s.TlsLayer().TlsErrorText());
      return false;
    }
  }
  SSLPeerCertSubject = s.TlsLayer().PeerSubject();
  SSLCipherAlgo = s.TlsLayer().CipherName();
  ConnectedHost = TargetHost;
  ConnectedPort = TargetPort;
  return true;
}

void THTTPSend::DropConnection() {
  // No close alert and no draining: the peer may be stalled or hostile.
  sock_->AbortSocket();
  ConnectedHost.clear();
  ConnectedPort.clear();
}

TRecvLimits THTTPSend::ReplyLineLimits() const {
  TRecvLimits limits;
  limits.waitMs = Timeout;
  limits.maxLine = kHttpMaxLineLength;
  return limits;
}

bool THTTPSend::ReadLineBounded(std::string& line, std::int64_t& budget) {
  line = sock_->RecvLine(ReplyLineLimits());
  if (sock_->LastErrorCode() != 0) return false;
  budget -= static_cast<std::int64_t>(line.size()) + 2;
  if (budget < 0) {
    Log("* Reply line or header block too long");
    return false;
  }
  return true;
}

bool THTTPSend::SendRequest(bool continueMode, std::string& interimStatus,
                            std::vector<std::string>& interimHeaders) {
  TTCPBlockSocket& s = *sock_;
  const std::string block = HeaderBlock(Headers, Protocol);
  const std::string& body = Document.Data;
  auto sendBody = [&] {
    // SendBytes takes an int count; bodies of 2 GiB and more go in pieces.
    std::size_t sent = 0;
    while (sent < body.size() && s.LastErrorCode() == 0) {
      const int piece = static_cast<int>(std::min<std::size_t>(body.size() - sent, INT_MAX));
      s.SendBytes(body.data() + sent, piece);
      sent += static_cast<std::size_t>(piece);
    }
    UploadSize = static_cast<std::int64_t>(body.size());
  };

  if (continueMode) {
    s.SendText(block);
    if (s.LastErrorCode() != 0) return false;
    std::int64_t budget = kHttpMaxHeaderBlock;
    std::string line;
    do {
      if (!ReadLineBounded(line, budget)) return false;
    } while (line.empty());
    interimStatus = line;
    do {
      if (!ReadLineBounded(line, budget)) return false;
      interimHeaders.push_back(line);
    } while (!line.empty());
    std::int32_t code = 0;
    std::string text;
    mervo::ParseStatusLine(interimStatus, code, text);
    if (code >= 100 && code <= 199) {
      // The go-ahead: send the body and read the final answer as usual.
      interimStatus.clear();
      interimHeaders.clear();
      sendBody();
    }
  } else if (body.empty()) {
    s.SendText(block);
  } else if (body.size() < 65536) {
    // Small bodies leave in one piece with their headers.
    const std::string all = block + body;
    s.SendText(all);
    UploadSize = static_cast<std::int64_t>(all.size());
  } else {
    s.SendText(block);
    if (s.LastErrorCode() == 0) sendBody();
  }
  return s.LastErrorCode() == 0;
}

bool THTTPSend::Deliver(THttpResponseReader& reader, std::string& received, bool& started) {
  if (BodySink == nullptr) {
    // An announced length beyond the limit fails before the body is read.
    const std::int64_t announced = reader.HeadComplete() && reader.BodyMode() == TBodyMode::ByLength
                                       ? reader.DownloadSize()
                                       : 0;
    if (MaxBodySize >= 0 &&
        (static_cast<std::int64_t>(received.size()) > MaxBodySize || announced > MaxBodySize)) {
      Log("* Reply body too long");
      reader.PutError(kHttpErrorTooLong);
      return false;
    }
    return true;
  }
  if (!reader.HeadComplete()) return true;
  if (!started) {
    started = true;
    if (!BodySink->Start(reader)) {
      reader.PutError(kHttpErrorStopped);
      return false;
    }
  }
  if (received.empty()) return true;
  const bool taken = BodySink->Write(received);
  received.clear();
  if (!taken) reader.PutError(kHttpErrorStopped);
  return taken;
}

void THTTPSend::ReadReply(THttpResponseReader& reader, std::string& received) {
  TTCPBlockSocket& s = *sock_;
  bool started = false;
  while (reader.Need() != THttpNeed::Done) {
    switch (reader.Need()) {
      case THttpNeed::Line: {
        const std::string line = s.RecvLine(ReplyLineLimits());
        if (s.LastErrorCode() != 0) {
          reader.PutError(s.LastErrorCode());
        } else {
          reader.PutLine(line);
        }
        break;
      }
      case THttpNeed::Bytes: {
        // One piece at a time, so that neither a large length nor a huge
        // chunk makes the client hold more than a piece.
        const int count =
            static_cast<int>(std::min<std::int64_t>(reader.NeededBytes(), kReadPiece));
        const std::string data = s.RecvUpTo(count, Timeout);
        if (s.LastErrorCode() != 0) {
          reader.PutError(s.LastErrorCode());
        } else if (!data.empty()) {
          reader.PutBytes(data);
        }
        break;
      }
      case THttpNeed::UntilClose: {
        const std::string data = s.RecvUpTo(kReadPiece, Timeout);
        if (!data.empty()) reader.PutBytes(data);
        if (s.LastErrorCode() == kHttpErrorClosed && s.ClosedByPeer()) {
          // The server closing is the normal end of such a body.
          reader.PutError(kHttpErrorClosed);
          s.ResetLastError();
        } else if (s.LastErrorCode() == kHttpErrorClosed) {
          // A reset, or TCP ended under TLS without the close alert: the
          // body may have been cut anywhere.
          reader.PutError(kHttpErrorCut);
        } else if (s.LastErrorCode() != 0) {
          reader.PutError(s.LastErrorCode());
        }
        break;
      }
      case THttpNeed::Done:
        break;
    }
    if (!Deliver(reader, received, started)) return;
  }
  Deliver(reader, received, started);
}

bool THTTPSend::PerformRequest(std::string_view method, std::string_view url) {
  ResultCode = 500;
  ResultString.clear();
  ReplyError = 0;
  DownloadSize = 0;
  UploadSize = 0;

  const TUrlParts u = SplitUrl(url);
  std::string user = u.User;
  std::string password = u.Password;
  if (user.empty()) {
    user = UserName;
    password = Password;
  }

  // https goes through the socket's CONNECT tunnel when a proxy is set; plain
  // HTTP is sent to the proxy itself with absolute URIs.
  TTCPBlockSocket& s = *sock_;
  const bool https = EqualsNoCase(u.Protocol, "https");
  bool tunnel = false;
  if (https) {
    s.HTTPTunnelIP = ProxyHost;
    s.HTTPTunnelPort = ProxyPort;
    s.HTTPTunnelUser = ProxyUser;
    s.HTTPTunnelPass = ProxyPass;
    tunnel = !ProxyHost.empty();
  } else {
    s.HTTPTunnelIP.clear();
    s.HTTPTunnelPort.clear();
    s.HTTPTunnelUser.clear();
    s.HTTPTunnelPass.clear();
  }
  const bool proxyMode = !ProxyHost.empty() && !tunnel;
  const bool sending = !Document.Empty();
  const bool continueMode = Status100 && sending && Protocol == "1.1";

  THttpRequestHead head;
  head.Method = std::string(method);
  head.Url = u;
  head.User = user;
  head.Password = password;
  head.ProxyMode = proxyMode;
  head.ProxyUser = ProxyUser;
  head.ProxyPass = ProxyPass;
  head.Protocol = Protocol;
  head.KeepAlive = KeepAlive;
  head.KeepAliveTimeout = KeepAliveTimeout;
  head.UserAgent = UserAgent;
  head.RangeStart = RangeStart;
  head.RangeEnd = RangeEnd;
  head.Cookies = Cookies;
  head.Sending = sending;
  head.BodySize = Document.Size();
  head.MimeType = MimeType;
  head.ContinueMode = continueMode;
  head.AddPortNumberToHost = AddPortNumberToHost;
  BuildRequestHeaders(head, Headers);

  if (proxyMode) {
    TargetHost = ProxyHost;
    TargetPort = ProxyPort;
  } else {
    TargetHost = u.Host;
    TargetPort = u.Port;
  }
  if (!EnsureConnection(https)) {
    ReplyError = s.LastErrorCode();
    ConnectedHost.clear();
    ConnectedPort.clear();
    return false;
  }

  std::string interimStatus;
  std::vector<std::string> interimHeaders;
  if (!SendRequest(continueMode, interimStatus, interimHeaders)) {
    ReplyError = s.LastErrorCode();
    DropConnection();
    return false;
  }

  ResetForRequest();
  BodyMode = TBodyMode::ByClose;
  // With a sink the body passes through a piece at a time; otherwise it
  // collects in Document.
  std::string pieces;
  THttpResponseReader reader(BodySink != nullptr ? pieces : Document.Data, proxyMode, Protocol,
                             method == "HEAD");
  if (!interimStatus.empty()) reader.StartWithHead(interimStatus, interimHeaders);
  {
    // The low-speed rule holds for this reply only, however its reading ends.
    struct TLowSpeedScope {
      TTCPBlockSocket& sock;
      ~TLowSpeedScope() { sock.DisarmLowSpeed(); }
    } lowSpeed{s};
    s.ArmLowSpeed(kHttpLowSpeedBytes, Timeout);
    ReadReply(reader, BodySink != nullptr ? pieces : Document.Data);
  }

  ResultCode = reader.ResultCode();
  ResultString = reader.ResultString();
  ReplyError = reader.Error();
  Headers = reader.Headers();
  MimeType = reader.MimeType();
  BodyMode = reader.BodyMode();
  DownloadSize = reader.DownloadSize();
  Document.Position = 0;
  if (reader.Error() == kHttpErrorTooLong) Log("* Reply line or header block too long");

  const bool ok = reader.Succeeded();
  if (!ok) {
    // What is left of a broken reply must not be read as the next one.
    DropConnection();
  } else if (reader.CloseAfter()) {
    s.CloseConnection();
    ConnectedHost.clear();
    ConnectedPort.clear();
  }
  CollectCookies(Headers, Cookies);
  return ok;
}

}  // namespace mervo

// THTTPSend: drives the HTTP message rules of http_message over its socket.
#include "net/http_send.h"

#include <algorithm>
#include <climits>

namespace mervo {
namespace {

constexpr int kReserveLimit = 256 << 20;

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
  s.ConnectTo(TargetHost, TargetPort);
  if (s.LastErrorCode() != 0) {
    Log("* Connect sock error : " + std::to_string(s.LastErrorCode()));
    return false;
  }
  if (tls) {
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

bool THTTPSend::ReadLineBounded(std::string& line, std::int64_t& budget) {
  line = sock_->RecvLine(Timeout);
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
    UploadSize = static_cast<std::int32_t>(std::min<std::size_t>(body.size(), INT32_MAX));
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
    UploadSize = static_cast<std::int32_t>(all.size());
  } else {
    s.SendText(block);
    if (s.LastErrorCode() == 0) sendBody();
  }
  return s.LastErrorCode() == 0;
}

void THTTPSend::ReadReply(THttpResponseReader& reader) {
  TTCPBlockSocket& s = *sock_;
  while (reader.Need() != THttpNeed::Done) {
    switch (reader.Need()) {
      case THttpNeed::Line: {
        const std::string line = s.RecvLine(Timeout);
        if (s.LastErrorCode() != 0) {
          reader.PutError(s.LastErrorCode());
        } else {
          reader.PutLine(line);
        }
        break;
      }
      case THttpNeed::Bytes: {
        const int count = static_cast<int>(std::min<std::int64_t>(reader.NeededBytes(), INT_MAX));
        // Room for an announced length up front (untouched pages cost no
        // memory), but no more than kReserveLimit on the server's word alone.
        const std::size_t want = Document.Data.size() + static_cast<std::size_t>(count);
        if (want > Document.Data.capacity() && count <= kReserveLimit) Document.Data.reserve(want);
        s.RecvToStream(Document.Data, Timeout, count);
        if (s.LastErrorCode() != 0) {
          reader.PutError(s.LastErrorCode());
        } else {
          reader.BytesAppended(count);
        }
        break;
      }
      case THttpNeed::UntilClose: {
        const std::string data = s.RecvAvailable(Timeout);
        if (!data.empty()) reader.PutBytes(data);
        if (s.LastErrorCode() != 0) {
          reader.PutError(s.LastErrorCode());
          // The server closing is the normal end of such a body.
          if (s.LastErrorCode() == kHttpErrorClosed) s.ResetLastError();
        }
        break;
      }
      case THttpNeed::Done:
        break;
    }
  }
}

bool THTTPSend::PerformRequest(std::string_view method, std::string_view url) {
  ResultCode = 500;
  ResultString.clear();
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
    ConnectedHost.clear();
    ConnectedPort.clear();
    return false;
  }

  std::string interimStatus;
  std::vector<std::string> interimHeaders;
  if (!SendRequest(continueMode, interimStatus, interimHeaders)) {
    DropConnection();
    return false;
  }

  ResetForRequest();
  BodyMode = TBodyMode::ByClose;
  THttpResponseReader reader(Document.Data, proxyMode, Protocol, method == "HEAD");
  if (!interimStatus.empty()) reader.StartWithHead(interimStatus, interimHeaders);
  const int savedMaxLine = s.MaxLineLength;
  s.MaxLineLength = kHttpMaxLineLength;
  ReadReply(reader);
  s.MaxLineLength = savedMaxLine;

  ResultCode = reader.ResultCode();
  ResultString = reader.ResultString();
  Headers = reader.Headers();
  MimeType = reader.MimeType();
  BodyMode = reader.BodyMode();
  DownloadSize =
      static_cast<std::int32_t>(std::min<std::int64_t>(reader.DownloadSize(), INT32_MAX));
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

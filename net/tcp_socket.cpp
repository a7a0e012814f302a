// TTCPBlockSocket: the CONNECT tunnel through a proxy (its whole reply bounded
// in time and size) and the routing of reads and writes through the TLS
// plug-in once a handshake has run.
#include "net/tcp_socket.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

#include "net/http_message.h"
#include "net/line_split.h"

namespace mervo {
namespace {

// The port of a service name or number: its decimal text, "0" when unknown.
std::string ServicePort(const std::string& port, int socketType) {
  if (!port.empty() &&
      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // A numeric port keeps its value (leading zeros go).
    const std::size_t first = port.find_first_not_of('0');
    return first == std::string::npos ? "0" : port.substr(first);
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = socketType;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  if (port.empty() || ::getaddrinfo(nullptr, port.c_str(), &hints, &list) != 0 || list == nullptr)
    return "0";
  const int number = ntohs(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_port);
  ::freeaddrinfo(list);
  return std::to_string(number);
}

}  // namespace

TTCPBlockSocket::TTCPBlockSocket(IClock& clock)
    : TBlockSocket(clock), tlsLayer_(CurrentTlsClass()(*this)) {}

TTCPBlockSocket::~TTCPBlockSocket() {
  // No hooks and no exceptions while the owner is going away.
  OnStatus = nullptr;
  RaiseExcept = false;
  if (handle_ >= 0) CloseConnection();
  tlsLayer_.reset();
}

void TTCPBlockSocket::ConnectTo(const std::string& host, const std::string& port) {
  targetHost_ = host;
  tunnelActive_ = false;
  if (!HTTPTunnelIP.empty())
    ConnectViaTunnel(host, port);
  else
    TBlockSocket::ConnectTo(host, port);
  if (LastErrorCode() == 0 && OnAfterConnect) OnAfterConnect(*this);
}

void TTCPBlockSocket::ConnectViaTunnel(const std::string& host, const std::string& port) {
  const std::string portText = ServicePort(port, SOCK_STREAM);
  TBlockSocket::ConnectTo(HTTPTunnelIP, HTTPTunnelPort);
  if (LastErrorCode() != 0) return;
  tunnelActive_ = false;
  const TConnectRequest request =
      BuildConnectRequest(host, portText, HTTPTunnelUser, HTTPTunnelPass);
  SendText(request.requestLine);
  if (LastErrorCode() == 0 && !request.authorizationLine.empty())
    SendText(request.authorizationLine);
  if (LastErrorCode() == 0) SendText(request.blankLine);
  // The whole reply within HTTPTunnelTimeout, each line and the whole block
  // bounded as an HTTP reply's are.
  const TDeadline deadline(clock_, HTTPTunnelTimeout);
  TRecvLimits limits;
  limits.deadline = &deadline;
  limits.maxLine = kHttpMaxLineLength;
  std::int64_t budget = kHttpMaxHeaderBlock;
  while (LastErrorCode() == 0) {
    if (deadline.Expired()) {
      SetError(WSAETIMEDOUT);
      break;
    }
    const std::string line = RecvUntil("\n", limits);
    if (LastErrorCode() != 0) break;
    budget -= static_cast<std::int64_t>(line.size()) + 1;
    if (budget < 0) {
      SetError(WSAENOBUFS);
      break;
    }
    tunnelActive_ = TunnelStateAfterLine(line, tunnelActive_);
    if (IsTunnelReplyEnd(line)) break;
  }
  if (LastErrorCode() == 0 && !tunnelActive_) SetError(WSASYSNOTREADY);
  tunnelHost_ = host;
  tunnelPort_ = portText;
  ReportError();
}

void TTCPBlockSocket::StartTls() {
  ClearError();
  // What arrived after the proxy's reply belongs to the stream TLS reads:
  // it goes there first, and never reaches a reader as if it had been
  // decrypted.
  tlsLayer_->HandOver(std::move(readBuffer_));
  readBuffer_.clear();
  if (!tlsLayer_->ClientHandshake())
    SetError(tlsLayer_->TimedOut() ? WSAETIMEDOUT : WSASYSNOTREADY);
  ReportError();
}

void TTCPBlockSocket::CloseConnection() {
  if (tlsLayer_->Established()) tlsLayer_->CloseTls();
  if (handle_ >= 0 && LastErrorCode() == 0) {
    ::shutdown(handle_, SHUT_WR);
    DrainInput();
  }
  tunnelActive_ = false;
  CloseHandle();
}

void TTCPBlockSocket::AbortSocket() {
  tlsLayer_->ReleaseTls();
  tunnelActive_ = false;
  CloseHandle();
}

int TTCPBlockSocket::SendPiece(const char* data, int length) {
  if (!tlsLayer_->Established()) return TBlockSocket::SendPiece(data, length);
  const int r = tlsLayer_->TlsWrite(data, length);
  if (tlsLayer_->TlsErrorCode() != 0) {
    SetError(tlsLayer_->TimedOut() ? WSAETIMEDOUT : WSASYSNOTREADY);
    return -1;
  }
  if (r <= 0) {
    // The peer ended TLS: nothing more can be sent, and retrying would spin.
    SetError(WSAECONNRESET);
    return -1;
  }
  ClearError();
  return r;
}

int TTCPBlockSocket::RecvRaw(void* buffer, int length) {
  if (!tlsLayer_->Established()) return TBlockSocket::RecvRaw(buffer, length);
  if (CheckStopFlag()) return 0;
  ClearError();
  const int r = tlsLayer_->TlsRead(buffer, length);
  if (tlsLayer_->TlsErrorCode() != 0) {
    SetError(tlsLayer_->TimedOut() ? WSAETIMEDOUT : WSASYSNOTREADY);
  } else if (r <= 0 && tlsLayer_->CloseNotified()) {
    // The server's close alert: the orderly end of the stream.
    SetError(WSAECONNRESET);
    closedByPeer_ = true;
  }
  ReportError();
  if (r > 0) {
    bytesReceived_ += r;
    meter_.Add(r);
    FireStatus(HR_ReadCount, std::to_string(r));
  }
  return r;
}

void TTCPBlockSocket::NoteEndOfStream() {
  TBlockSocket::NoteEndOfStream();
  // Anyone on the path can end TCP; only the close alert shows that the
  // server meant to end the TLS stream there.
  if (tlsLayer_->Established()) closedByPeer_ = false;
}

int TTCPBlockSocket::PendingBytes() {
  if (tlsLayer_->Established() && handle_ >= 0) {
    const int buffered = tlsLayer_->TlsPending();
    if (buffered > 0) return std::min(buffered, 65536);
  }
  return TBlockSocket::PendingBytes();
}

std::string TTCPBlockSocket::GetErrorDescEx() {
  if (LastErrorCode() == WSASYSNOTREADY && tlsLayer_->TlsErrorCode() != 0)
    return tlsLayer_->TlsErrorText();
  return TBlockSocket::GetErrorDescEx();
}

std::string TTCPBlockSocket::RemoteAddressText() {
  return tunnelActive_ ? tunnelHost_ : TBlockSocket::RemoteAddressText();
}

int TTCPBlockSocket::RemotePort() {
  return tunnelActive_ ? std::atoi(tunnelPort_.c_str()) : TBlockSocket::RemotePort();
}

}  // namespace mervo

// Blocking sockets over the BSD socket calls: resolution, creation on demand,
// the bounded connect, send, the receive family built on RecvAvailable with
// its sliced waits, heartbeat and low-speed rule, and the UDP datagram
// socket. The TCP socket's tunnel and TLS routing are in tcp_socket.cpp.
#include "net/blocksock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <thread>

#include "net/line_split.h"

namespace mervo {

namespace {

// PendingBytes clamps the kernel's count to this, so RecvAvailable takes at most 64 KiB per call.
constexpr int kMaxPending = 65536;

// The longest a wait goes without a heartbeat (ms).
constexpr int kBeatSliceMs = 50;

// A wait of waitMs cut to what is left of a deadline (-1 = no limit either).
int WaitWithin(int waitMs, int left) {
  // The smaller limit wins, and -1 means no limit: a wait of 300 with 120 left gives 120, a wait
  // of -1 with 120 left gives 120, and 300 with no deadline (-1) gives 300.
  return left < 0 || (waitMs >= 0 && waitMs < left) ? waitMs : left;
}

}  // namespace

// ---------------------------------------------------------------------------
// TBlockSocket

TBlockSocket::TBlockSocket(IClock& clock) : clock_(clock), meter_(clock) {}

TBlockSocket::~TBlockSocket() {
  if (handle_ >= 0) ::close(handle_);
}

void TBlockSocket::SetFamily(TSocketFamily family) {
  // userFamily_ keeps the caller's choice, so CloseHandle can restore family_ after a socket
  // pinned it.
  userFamily_ = family;
  family_ = family;
}

void TBlockSocket::ResetLastError() {
  lastErrorCode_ = 0;
  lastErrorText_.clear();
}

void TBlockSocket::SetRecvBufferSize(int bytes) {
  ApplyOption(SO_RCVBUF, bytes);
}
void TBlockSocket::SetSendBufferSize(int bytes) {
  ApplyOption(SO_SNDBUF, bytes);
}

void TBlockSocket::ApplyOption(int name, int value) {
  // Before the socket exists, options are queued and CreateSocket applies them in order;
  // afterwards they are set at once and a failure is reported.
  if (handle_ < 0) {
    queuedOptions_.push_back({name, value});
    return;
  }
  const int r = ::setsockopt(handle_, SOL_SOCKET, name, &value, sizeof(value));
  CheckResult(r, errno);
  ReportError();
}

void TBlockSocket::CheckResult(int r, int err) {
  // Only -1 counts as failure; the errno value is stored as the matching Winsock code, and any
  // other result clears the code.
  lastErrorCode_ = 0;
  if (r == -1) lastErrorCode_ = WinsockCodeFromErrno(err);
}

void TBlockSocket::ReportError() {
  // The error text is refreshed on every call, even on success; would-block and in-progress are
  // not reported, while any other code fires HR_Error and throws when RaiseExcept is set.
  lastErrorText_ = GetErrorDescEx();
  const int code = lastErrorCode_;
  if (code == 0 || code == WSAEWOULDBLOCK || code == WSAEINPROGRESS) return;
  FireStatus(HR_Error, std::to_string(code) + "," + lastErrorText_);
  if (RaiseExcept) {
    throw ESocketError(code, "TCP/IP Socket error " + std::to_string(code) + ": " + lastErrorText_,
                       lastErrorText_);
  }
}

void TBlockSocket::FireStatus(THookSocketReason reason, const std::string& value) {
  if (OnStatus) OnStatus(*this, reason, value);
}

bool TBlockSocket::CheckStopFlag() {
  // exchange clears the flag, so one setting aborts exactly one call, with connection-aborted as
  // its error.
  if (!StopFlag.exchange(false)) return false;
  SetError(WSAECONNABORTED);
  ReportError();
  return true;
}

std::string TBlockSocket::GetErrorDescEx() {
  return GetErrorDesc(lastErrorCode_);
}

void TBlockSocket::ResolveAddress(const std::string& host, const std::string& port,
                                  TSocketAddress& address) {
  FireStatus(HR_ResolvingBegin, host + ":" + port);
  ClearError();
  address = TSocketAddress{};

  int family = AF_UNSPEC;
  // With no socket and any family, an IPv4 or IPv6 literal fixes the family, while a name stays
  // AF_UNSPEC so both families are tried below.
  if (handle_ < 0 && family_ == SF_Any) {
    if (IsIP4Literal(host))
      family = AF_INET;
    else if (IsIP6Literal(host))
      family = AF_INET6;
  } else if (handle_ >= 0 && family_ == SF_Any) {
    // An existing socket can only reach addresses of its own family.
    family = ip6_ ? AF_INET6 : AF_INET;
  } else {
    family = family_ == SF_IP6 ? AF_INET6 : AF_INET;
  }

  TNameQuery query;
  query.socketType = SocketType();
  query.protocol = SocketProtocol();
  query.node = host;
  // The wildcard literals become a passive lookup without a node, which yields the any-address of
  // the family.
  if (host == "0.0.0.0" || host == "::0") {
    query.withNode = false;
    query.flags |= AI_PASSIVE;
  } else if (host == "127.0.0.1" || host == "::1") {
    query.withNode = false;  // the loopback address of the family
  }
  // An empty port is looked up as "0".
  query.service = port.empty() ? "0" : port;

  // A name goes to the resolver on a thread of its own, bounded by
  // ConnectionTimeout, the heartbeat beating meanwhile; what needs no
  // resolver is answered here.
  const TDeadline deadline(clock_, ConnectionTimeout > 0 ? ConnectionTimeout : -1);
  auto lookUp = [&](int oneFamily) {
    query.family = oneFamily;
    const TNameLookup& lookup = NameLookup ? NameLookup : TNameLookup(SystemNameLookup);
    const TNameAnswer answer =
        AnsweredLocally(query)
            ? lookup(query)
            : LookUpBounded(lookup, query, deadline, kBeatSliceMs, [this] { Heartbeat(); });
    // address is filled only on success; the getaddrinfo result is turned into a Winsock code that
    // SetError can take.
    if (answer.result == 0) address = answer.address;
    return WinsockCodeFromGai(answer.result, answer.sysErrno);
  };

  int code = 0;
  if (family != AF_UNSPEC) {
    code = lookUp(family);
  } else {
    // PreferIP4 decides which family is tried first when neither the host nor the socket fixes it.
    code = lookUp(PreferIP4 ? AF_INET : AF_INET6);
    // The other family only while time is left: both share one deadline.
    if (code != 0 && !deadline.Expired()) code = lookUp(PreferIP4 ? AF_INET6 : AF_INET);
  }
  SetError(code);
  FireStatus(HR_ResolvingEnd, address.IPText() + ":" + std::to_string(address.Port()));
}

void TBlockSocket::CreateSocket(const TSocketAddress& address) {
  // The stop flag, counters and error are reset even when a socket already exists; reuse then
  // keeps readBuffer_ and bound_ as they were.
  StopFlag = false;
  bytesReceived_ = 0;
  bytesSent_ = 0;
  ClearError();
  if (handle_ >= 0) return;
  readBuffer_.clear();
  bound_ = false;
  ip6_ = address.Family() == AF_INET6;
  const int family = ip6_ ? AF_INET6 : AF_INET;
  // Close-on-exec: the billing program started later must not inherit it.
  handle_ = ::socket(family, SocketType() | SOCK_CLOEXEC, SocketProtocol());
  if (handle_ < 0) {
    CheckResult(-1, errno);
    ReportError();
    return;
  }
  if (SocketType() == SOCK_STREAM) {
    // Requests leave in several sends (a header block, then a body; the
    // proxy request line by line): without this each later piece would wait
    // for the peer's delayed acknowledgement of the first.
    const int on = 1;
    CheckResult(::setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)), errno);
  }
  ReportError();
  FireStatus(HR_SocketCreate, ip6_ ? "IPv6" : "IPv4");
  std::vector<TSocketOption> queued;
  // The swap empties the queue; since handle_ is valid now, ApplyOption sets each option directly
  // instead of queueing it again. When creation fails, the queue is left as it is.
  queued.swap(queuedOptions_);
  for (const TSocketOption& option : queued) ApplyOption(option.name, option.value);
}

void TBlockSocket::ReadAddresses() {
  // An address that cannot be read is left empty rather than half filled.
  localAddress_ = TSocketAddress{};
  remoteAddress_ = TSocketAddress{};
  localAddress_.length = sizeof(localAddress_.storage);
  if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&localAddress_.storage),
                    &localAddress_.length) != 0)
    localAddress_ = TSocketAddress{};
  remoteAddress_.length = sizeof(remoteAddress_.storage);
  if (::getpeername(handle_, reinterpret_cast<sockaddr*>(&remoteAddress_.storage),
                    &remoteAddress_.length) != 0)
    remoteAddress_ = TSocketAddress{};
}

void TBlockSocket::ConnectTo(const std::string& host, const std::string& port) {
  TSocketAddress address;
  // Each step runs only when the previous one left no error; the read buffer and line-end carry
  // are cleared whatever the outcome, so data from an earlier connection never shows up in this
  // one.
  ResolveAddress(host, port, address);
  if (LastErrorCode() == 0) {
    CreateSocket(address);
    if (LastErrorCode() == 0) {
      int err = 0;
      const int r = ConnectBounded(address, err);
      CheckResult(r, err);
      // A timeout comes back as -2, which CheckResult does not count as failure, so the timeout
      // error is set here.
      if (r == -2) SetError(WSAETIMEDOUT);
      if (LastErrorCode() == 0) ReadAddresses();
    }
  }
  readBuffer_.clear();
  pendingCR_ = false;
  pendingLF_ = false;
  ReportError();
  FireStatus(HR_Connect, host + ":" + port);
}

// Returns 0 when connected, -1 with err set, or -2 when ConnectionTimeout ran out.
int TBlockSocket::ConnectBounded(const TSocketAddress& address, int& err) {
  closedByPeer_ = false;
  meter_.Disarm();
  const sockaddr* target = reinterpret_cast<const sockaddr*>(&address.storage);
  if (SocketType() != SOCK_STREAM) {
    const int r = ::connect(handle_, target, address.length);
    err = errno;
    return r;
  }
  // Non-blocking from here on: every wait of this socket is a poll with a
  // limit, so no peer can hold a call inside the OS (or inside TLS).
  const int flags = ::fcntl(handle_, F_GETFL, 0);
  if (flags < 0 || ::fcntl(handle_, F_SETFL, flags | O_NONBLOCK) != 0) {
    err = errno;
    return -1;
  }
  int r = ::connect(handle_, target, address.length);
  if (r == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) {
    err = errno;
    return -1;
  }
  // POLLOUT only says the attempt has finished; its outcome is read from SO_ERROR below. A
  // ConnectionTimeout of zero or less means no limit.
  r = PollSliced(POLLOUT, ConnectionTimeout > 0 ? ConnectionTimeout : -1, err);
  if (r < 0) return -1;
  if (r == 0) return -2;
  int result = 0;
  socklen_t length = sizeof(result);
  if (::getsockopt(handle_, SOL_SOCKET, SO_ERROR, &result, &length) != 0) {
    err = errno;
    return -1;
  }
  if (result != 0) {
    err = result;
    return -1;
  }
  return 0;
}

void TBlockSocket::BindLocal(const std::string& ip, const std::string& port) {
  // Binding any address to port 0 on a socket not yet created is skipped; the socket is then left
  // for ConnectTo to create.
  if (handle_ < 0 && family_ == SF_Any && ip == "0.0.0.0" && port == "0") return;
  TSocketAddress address;
  ResolveAddress(ip, port, address);
  if (LastErrorCode() == 0) {
    CreateSocket(address);
    if (LastErrorCode() == 0) {
      const int r =
          ::bind(handle_, reinterpret_cast<const sockaddr*>(&address.storage), address.length);
      CheckResult(r, errno);
      if (LastErrorCode() == 0) {
        // When port 0 was asked for, this reads back the port the system picked.
        localAddress_.length = sizeof(localAddress_.storage);
        ::getsockname(handle_, reinterpret_cast<sockaddr*>(&localAddress_.storage),
                      &localAddress_.length);
        bound_ = true;
      }
    }
  }
  readBuffer_.clear();
  ReportError();
  FireStatus(HR_Bind, ip + ":" + port);
}

void TBlockSocket::CloseHandle() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
  bound_ = false;
  queuedOptions_.clear();
  // The family goes back to the caller's setting, and queued options are dropped along with the
  // socket.
  family_ = userFamily_;
  FireStatus(HR_SocketClose, "");
}

void TBlockSocket::CloseConnection() {
  CloseHandle();
}

void TBlockSocket::AbortSocket() {
  CloseHandle();
}

int TBlockSocket::SendPiece(const char* data, int length) {
  while (true) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE;
    // the count returned may be less than length.
    const ssize_t r = ::send(handle_, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (r >= 0) {
      ClearError();
      return static_cast<int>(r);
    }
    if (errno == EINTR) continue;
    CheckResult(-1, errno);
    return -1;
  }
}

int TBlockSocket::SendBytes(const void* buffer, int length) {
  if (CheckStopFlag()) return 0;
  ClearError();
  const char* data = static_cast<const char*>(buffer);
  int total = 0;
  // Data goes out in pieces of at most SendMaxChunk bytes (65536 when unset): 150000 bytes leave
  // as 65536, 65536 and 18928.
  const int chunk = SendMaxChunk > 0 ? SendMaxChunk : 65536;
  while (total < length) {
    const int piece = std::min(chunk, length - total);
    const int r = SendPiece(data + total, piece);
    if (r < 0 && LastErrorCode() == WSAEWOULDBLOCK) {
      // The peer is not taking data yet: wait until it does, but not for
      // longer than NonblockSendTimeout.
      if (!WaitWritable(NonblockSendTimeout)) {
        if (LastErrorCode() == 0) SetError(WSAETIMEDOUT);
        break;
      }
      // The same piece is tried again once the socket is writable.
      continue;
    }
    if (r < 0 || LastErrorCode() != 0) break;
    total += r;
    bytesSent_ += r;
    FireStatus(HR_WriteCount, std::to_string(r));
  }
  ReportError();
  // The count of bytes actually sent, which is less than length when an error ended the loop.
  return total;
}

void TBlockSocket::SendText(std::string_view data) {
  SendBytes(data.data(), static_cast<int>(data.size()));
}

int TBlockSocket::RecvRaw(void* buffer, int length) {
  if (CheckStopFlag()) return 0;
  ssize_t r;
  do {
    r = ::recv(handle_, buffer, static_cast<size_t>(length), 0);
  } while (r < 0 && errno == EINTR);
  // A zero-byte read is the peer's orderly close, reported as a reset with closedByPeer_ set.
  if (r == 0) {
    SetError(WSAECONNRESET);  // the peer closed
    closedByPeer_ = true;
  } else {
    CheckResult(r < 0 ? -1 : 0, errno);
  }
  ReportError();
  if (r > 0) {
    bytesReceived_ += r;
    meter_.Add(r);
    FireStatus(HR_ReadCount, std::to_string(r));
  }
  return static_cast<int>(r);
}

int TBlockSocket::PendingBytes() {
  int count = 0;
  // No socket, or a failed query, counts as nothing pending.
  if (handle_ < 0 || ::ioctl(handle_, FIONREAD, &count) != 0) return 0;
  return std::clamp(count, 0, kMaxPending);
}

bool TBlockSocket::WaitReadable(int timeout) {
  return WaitFor(POLLIN, HR_CanRead, timeout);
}

bool TBlockSocket::WaitWritable(int timeout) {
  return WaitFor(POLLOUT, HR_CanWrite, timeout);
}

// True only when poll saw the event and no error was set; the HR_CanRead or HR_CanWrite status
// fires only then.
bool TBlockSocket::WaitFor(short events, THookSocketReason reason, int timeout) {
  ClearError();
  bool ready = false;
  if (handle_ < 0) {
    SetError(WSAENOTSOCK);
  } else {
    int err = 0;
    const int r = PollSliced(events, timeout, err);
    CheckResult(r < 0 ? -1 : 0, err);
    ready = r > 0 && LastErrorCode() == 0;
  }
  ReportError();
  if (ready) FireStatus(reason, "");
  return ready;
}

// Returns >0 when ready, 0 when the time ran out, or -1 with err set; timeout -1 waits without
// end, in 50 ms slices when a status handler is set.
int TBlockSocket::PollSliced(short events, int timeout, int& err) {
  const bool beating = static_cast<bool>(OnStatus);
  // The kernel's own count of a slice that passed empty: a fake clock that
  // stands still cannot stretch a wait.
  int left = timeout;
  TDeadline deadline(clock_, timeout);
  while (true) {
    int slice = left;
    // With a handler the wait is cut into slices: a timeout of 120 polls 50, 50 and then 20 ms,
    // and returns 0 once nothing is left.
    if (beating && (slice < 0 || slice > kBeatSliceMs)) slice = kBeatSliceMs;
    pollfd entry{handle_, events, 0};
    const int r = ::poll(&entry, 1, slice);
    if (r > 0) return r;
    if (r < 0 && errno != EINTR) {
      err = errno;
      return -1;
    }
    if (r == 0) {
      if (beating) Heartbeat();
      if (left >= 0) left -= slice;
    }
    if (timeout >= 0) {
      const int remaining = deadline.RemainingMs();
      // The clock's remaining time also caps the wait, so whichever count is smaller ends it.
      if (remaining < left) left = remaining;
      if (left <= 0) return 0;
    }
  }
}

void TBlockSocket::Heartbeat() {
  if (!OnStatus) return;
  const std::uint64_t now = clock_.TickMs();
  // Beats are at most one per 50 ms; a clock that has gone backwards lets a beat through at once.
  if (lastBeat_ != 0 && now - lastBeat_ < static_cast<std::uint64_t>(kBeatSliceMs) &&
      now >= lastBeat_)
    return;
  // Zero is kept for "never beaten", so a tick of 0 is stored as 1.
  lastBeat_ = now == 0 ? 1 : now;
  FireStatus(HR_Wait, "");
}

void TBlockSocket::NoteEndOfStream() {
  // recv tells them apart: 0 for the peer's FIN, ECONNRESET for a reset.
  char probe;
  ssize_t r;
  do {
    r = ::recv(handle_, &probe, 1, MSG_PEEK);
  } while (r < 0 && errno == EINTR);
  SetError(WSAECONNRESET);
  closedByPeer_ = r == 0;
}

bool TBlockSocket::ReadableOrBuffered(int timeout) {
  // Buffered data counts as readable without touching the socket.
  if (!readBuffer_.empty()) return true;
  return WaitReadable(timeout);
}

// Buffered data is handed back first, with no wait; otherwise whatever the kernel holds is read,
// after waiting up to timeout when it holds nothing.
std::string TBlockSocket::RecvAvailable(int timeout) {
  ClearError();
  closedByPeer_ = false;
  std::string result;
  if (!readBuffer_.empty()) {
    result.swap(readBuffer_);
  } else {
    Heartbeat();
    int n = PendingBytes();
    if (n == 0) {
      if (WaitReadable(timeout)) {
        n = PendingBytes();
        // Readable with nothing to read: the peer has closed or reset.
        if (n == 0) NoteEndOfStream();
      } else if (LastErrorCode() == 0) {
        SetError(WSAETIMEDOUT);
      }
    }
    // Only the count seen as pending is asked for, so the read takes what is there and no more.
    if (n > 0 && LastErrorCode() == 0) {
      result.resize(static_cast<std::size_t>(n));
      const int r = RecvRaw(result.data(), n);
      result.resize(static_cast<std::size_t>(std::max(r, 0)));
      // Nothing to take after all (a would-block read): not an error, the
      // caller's next wait decides.
      if (LastErrorCode() == WSAEWOULDBLOCK) ClearError();
    }
    // Too little has come in a whole window: the transfer is not moving.
    if (LastErrorCode() == 0 && meter_.TooSlow()) {
      // The data is kept for the next read rather than lost, even though this call reports a
      // timeout.
      readBuffer_ = std::move(result);
      result.clear();
      SetError(WSAETIMEDOUT);
    }
  }
  // When the previous RecvUntil stopped inside a line end, the first byte here is removed if
  // DropLineEndCarry keeps fewer bytes than arrived; the carry flags are cleared either way.
  if (ConvertLineEnd && !result.empty()) {
    const std::string_view kept = DropLineEndCarry(result, pendingCR_, pendingLF_);
    if (kept.size() != result.size()) result.erase(0, 1);
    pendingCR_ = false;
    pendingLF_ = false;
  }
  ReportError();
  return result;
}

std::string TBlockSocket::RecvUpTo(int count, int timeout) {
  std::string result = RecvAvailable(timeout);
  // Bytes beyond count go back to the front of readBuffer_: with count 10 and 25 bytes read, 15
  // are saved for the next call.
  if (count >= 0 && result.size() > static_cast<std::size_t>(count)) {
    readBuffer_ = result.substr(static_cast<std::size_t>(count)) + readBuffer_;
    result.resize(static_cast<std::size_t>(count));
  }
  return result;
}

TRecvLimits TBlockSocket::LimitsOf(int timeout, const TDeadline& whole) const {
  TRecvLimits limits;
  limits.waitMs = timeout;
  // With InterPacketTimeout each wait gets the full timeout afresh; without it every wait shares
  // one deadline over the whole call.
  if (!InterPacketTimeout) limits.deadline = &whole;
  // Zero means no limit on line length.
  limits.maxLine = MaxLineLength > 0 ? static_cast<std::size_t>(MaxLineLength) : 0;
  return limits;
}

int TBlockSocket::NextWait(const TRecvLimits& limits) {
  return WaitWithin(limits.waitMs,
                    limits.deadline != nullptr ? limits.deadline->RemainingMs() : -1);
}

bool TBlockSocket::NextWaitWithin(const TRecvLimits& limits, int& wait) {
  // One look at the clock decides both.
  const int left = limits.deadline != nullptr ? limits.deadline->RemainingMs() : -1;
  // Exactly zero left is a timeout, while -1 means there is no deadline.
  if (left == 0) {
    SetError(WSAETIMEDOUT);
    return false;
  }
  wait = WaitWithin(limits.waitMs, left);
  return true;
}

std::string TBlockSocket::RecvUntil(int timeout, std::string_view terminator) {
  // The deadline starts with the call: its first wait may take all of it.
  const TDeadline whole(clock_, timeout);
  return RecvUntil(terminator, LimitsOf(timeout, whole), timeout);
}

// The first wait is the per-wait limit cut to the time left on the caller's deadline.
std::string TBlockSocket::RecvUntil(std::string_view terminator, const TRecvLimits& limits) {
  return RecvUntil(terminator, limits, NextWait(limits));
}

std::string TBlockSocket::RecvUntil(std::string_view terminator, const TRecvLimits& limits,
                                    int firstWait) {
  ClearError();
  // An empty terminator returns at once, without reading.
  if (terminator.empty()) return {};
  // Lenient matching applies only to a CRLF terminator when line-end conversion is on.
  const bool lenient = ConvertLineEnd && terminator == "\r\n";
  std::string work;
  TLineEnd end;
  std::size_t searchFrom = 0;
  int wait = firstWait;
  while (true) {
    work += RecvAvailable(wait);
    if (LastErrorCode() != 0) break;
    end = FindLineEnd(work, terminator, lenient, searchFrom);
    // The limit is on the line itself; what follows its terminator is not
    // part of it.
    const std::size_t lineLength = end.found() ? end.pos : work.size();
    if (limits.maxLine > 0 && lineLength > limits.maxLine) {
      SetError(WSAENOBUFS);
      break;
    }
    if (end.found()) break;
    // A strict search resumes terminator.size()-1 bytes before the end, so a terminator split
    // across reads is still found: with "\r\n" and "abc\r" it resumes at 3.
    searchFrom = lenient
                     ? work.size()
                     : (work.size() >= terminator.size() ? work.size() - terminator.size() + 1 : 0);
    if (!NextWaitWithin(limits, wait)) break;
  }
  std::string result;
  if (LastErrorCode() == 0 && end.found()) {
    // The line leaves out its terminator; what follows it is kept in readBuffer_ for the next
    // call.
    result = work.substr(0, end.pos);
    readBuffer_ = work.substr(end.pos + end.length);
    if (end.pendingCR || end.pendingLF) {
      pendingCR_ = end.pendingCR;
      pendingLF_ = end.pendingLF;
    }
  } else {
    // On failure everything read goes back into the buffer, so a later read still sees it.
    readBuffer_ = std::move(work);
  }
  ReportError();
  return result;
}

std::string TBlockSocket::RecvExact(int count, int timeout) {
  const TDeadline whole(clock_, timeout);
  return RecvExact(count, LimitsOf(timeout, whole), timeout);
}

std::string TBlockSocket::RecvExact(int count, const TRecvLimits& limits) {
  return RecvExact(count, limits, NextWait(limits));
}

std::string TBlockSocket::RecvExact(int count, const TRecvLimits& limits, int firstWait) {
  ClearError();
  if (count < 1) return {};
  const std::size_t wanted = static_cast<std::size_t>(count);
  std::string result;
  int wait = firstWait;
  // Each wait after the first is cut to what is left of the limits' deadline.
  while (result.size() < wanted) {
    std::string got = RecvAvailable(wait);
    if (LastErrorCode() != 0) break;
    const std::size_t need = wanted - result.size();
    if (got.size() > need) {
      // Surplus beyond count stays for the next read: asking 10 and getting 25 keeps 15.
      readBuffer_ = got.substr(need);
      got.resize(need);
    }
    result += got;
    if (result.size() < wanted && !NextWaitWithin(limits, wait)) break;
  }
  if (LastErrorCode() != 0) {
    // Nothing is lost: a later read still sees what arrived.
    readBuffer_ = result + readBuffer_;
    result.clear();
  }
  ReportError();
  return result;
}

void TBlockSocket::RecvToStream(std::string& stream, int timeout, int count) {
  // Data is read in pieces of SendMaxChunk bytes (65536 when unset), each with its own full
  // timeout; on an error the pieces already added stay in the stream.
  const int step = SendMaxChunk > 0 ? SendMaxChunk : 65536;
  ClearError();
  while (count > 0) {
    const int piece = std::min(step, count);
    const std::string data = RecvExact(piece, timeout);
    if (LastErrorCode() != 0) return;
    stream += data;
    count -= piece;
  }
}

void TBlockSocket::RecvToStream(std::ostream& stream, int timeout, int count) {
  const int step = SendMaxChunk > 0 ? SendMaxChunk : 65536;
  ClearError();
  while (count > 0) {
    const int piece = std::min(step, count);
    const std::string data = RecvExact(piece, timeout);
    if (LastErrorCode() != 0) return;
    stream.write(data.data(), static_cast<std::streamsize>(data.size()));
    count -= piece;
  }
}

void TBlockSocket::DrainInput() {
  // The short sleep gives data still in flight a moment to arrive before draining starts.
  clock_.SleepMs(1);
  try {
    // Zero-wait reads continue until both the buffer and the kernel's queue are empty.
    while (!readBuffer_.empty() || PendingBytes() >= 1) {
      RecvAvailable(0);
      if (LastErrorCode() != 0) break;
    }
  } catch (...) {
    // Draining is best effort; an error here ends it.
  }
  ResetLastError();
}

std::string TBlockSocket::LocalAddressText() {
  // The address is read again from the socket, so it reflects a bind or connect done since; when
  // that fails, the last known value is returned.
  if (handle_ >= 0) {
    TSocketAddress now;
    now.length = sizeof(now.storage);
    if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&now.storage), &now.length) == 0)
      localAddress_ = now;
  }
  return localAddress_.IPText();
}

int TBlockSocket::LocalPort() {
  // Called for its refresh of localAddress_ only.
  LocalAddressText();
  return localAddress_.Port();
}

std::string TBlockSocket::RemoteAddressText() {
  return remoteAddress_.IPText();
}

int TBlockSocket::RemotePort() {
  return remoteAddress_.Port();
}

// ---------------------------------------------------------------------------
// TUDPBlockSocket

TUDPBlockSocket::TUDPBlockSocket(IClock& clock) : TBlockSocket(clock) {}

TUDPBlockSocket::~TUDPBlockSocket() = default;

void TUDPBlockSocket::ConnectTo(const std::string& host, const std::string& port) {
  // No connect call is made: the resolved address is stored in remoteAddress_, which SendBytes
  // passes to sendto.
  ResolveAddress(host, port, remoteAddress_);
  if (LastErrorCode() == 0) CreateSocket(remoteAddress_);
  readBuffer_.clear();
  ReportError();
  FireStatus(HR_Connect, host + ":" + port);
}

int TUDPBlockSocket::SendBytes(const void* buffer, int length) {
  if (CheckStopFlag()) return 0;
  ssize_t r;
  do {
    r = ::sendto(handle_, buffer, static_cast<size_t>(length), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&remoteAddress_.storage), remoteAddress_.length);
  } while (r < 0 && errno == EINTR);
  // Returns the bytes sent, or 0 on failure.
  CheckResult(r < 0 ? -1 : 0, errno);
  if (r > 0) {
    bytesSent_ += r;
    FireStatus(HR_WriteCount, std::to_string(r));
  }
  ReportError();
  return static_cast<int>(std::max<ssize_t>(r, 0));
}

int TUDPBlockSocket::RecvRaw(void* buffer, int length) {
  if (CheckStopFlag()) return 0;
  TSocketAddress sender;
  sender.length = sizeof(sender.storage);
  ssize_t r;
  do {
    r = ::recvfrom(handle_, buffer, static_cast<size_t>(length), 0,
                   reinterpret_cast<sockaddr*>(&sender.storage), &sender.length);
  } while (r < 0 && errno == EINTR);
  CheckResult(r < 0 ? -1 : 0, errno);
  // Each datagram's sender replaces remoteAddress_, so the next SendBytes goes to whoever sent
  // last; an empty datagram returns 0 without being taken as a close.
  if (r >= 0) remoteAddress_ = sender;
  ReportError();
  if (r > 0) {
    bytesReceived_ += r;
    FireStatus(HR_ReadCount, std::to_string(r));
  }
  return static_cast<int>(r);
}

}  // namespace mervo

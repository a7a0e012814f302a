// Blocking sockets with a time-out on every wait (a TCP socket is non-blocking
// in the OS and every wait is a poll, so no call can hang in the OS or in TLS),
// a name lookup bounded in time, the low-speed rule, a heartbeat while waiting,
// one error model (a Winsock-numbered code and its text, optionally raised as
// ESocketError), a status hook, and the UDP datagram socket. The TCP socket
// with its proxy tunnel and TLS hand-off is in net/tcp_socket.h. Everything
// runs on the calling thread (a name lookup runs on a thread of its own, see
// net/name_lookup.h).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/name_lookup.h"
#include "net/socket_api.h"
#include "net/transfer_meter.h"
#include "platform/clock.h"

namespace mervo {

enum THookSocketReason {
  HR_ResolvingBegin,  // host ":" port as passed in
  HR_ResolvingEnd,    // resolved address ":" port
  HR_SocketCreate,    // "IPv4" or "IPv6"
  HR_SocketClose,     // empty
  HR_Bind,            // ip ":" port as passed in
  HR_Connect,         // host ":" port as passed in, also after a failure
  HR_CanRead,         // empty
  HR_CanWrite,        // empty
  HR_Listen,          // not used
  HR_Accept,          // not used
  HR_ReadCount,       // byte count of each successful read
  HR_WriteCount,      // byte count of each successful send
  HR_Wait,            // empty; the heartbeat: about every 50 ms while a wait lasts,
                      // and between the reads of a transfer that needs no wait
  HR_Error,           // code "," text, for every reported error but 0, 10035, 10036
};

enum TSocketFamily { SF_Any, SF_IP4, SF_IP6 };

class TBlockSocket;
using THookSocketStatus =
    std::function<void(TBlockSocket& sender, THookSocketReason reason, const std::string& value)>;

// The limits of one receive call, passed with it rather than set on the
// socket, so nothing is left to restore however the call ends. Each wait for
// data lasts at most waitMs (-1 = no limit of its own); with a deadline, no
// wait goes past it and the call fails with 10060 once it has passed (one
// deadline may span several calls); a line (RecvUntil) longer than maxLine
// fails with 10055 (0 = no limit).
struct TRecvLimits {
  int waitMs = -1;
  const TDeadline* deadline = nullptr;
  std::size_t maxLine = 0;
};

// The base socket. Every operation leaves LastErrorCode/LastErrorText (0 and
// empty on success); with RaiseExcept set, a failed operation raises
// ESocketError instead ("TCP/IP Socket error %d: %s"). Receive time-outs are in
// milliseconds; -1 waits without limit. One thread at a time; StopFlag may be
// set from another thread to stop the next send or receive (code 10053).
class TBlockSocket {
 public:
  virtual ~TBlockSocket();
  TBlockSocket(const TBlockSocket&) = delete;
  TBlockSocket& operator=(const TBlockSocket&) = delete;

  // Settings.
  std::atomic<bool> StopFlag{false};
  bool RaiseExcept = false;
  // Longest accepted line for RecvUntil/RecvLine with a time-out (without
  // its terminator); 0 = no limit. A longer line fails the read with 10055.
  // The forms that take TRecvLimits ignore it.
  int MaxLineLength = 0;
  // A CR LF terminator also matches a lone CR, a lone LF and LF CR.
  bool ConvertLineEnd = false;
  // With SF_Any, resolve names to IPv4 before trying IPv6.
  bool PreferIP4 = true;
  // true: a receive time-out applies to each wait for data; false: to the
  // whole call. The forms that take TRecvLimits ignore it.
  bool InterPacketTimeout = true;
  // Largest piece handed to one send; also the step of RecvToStream.
  int SendMaxChunk = 65536;
  // Wait for writability after a would-block send (ms); a TCP socket never
  // blocks in the OS, so this bounds every wait of a send.
  int NonblockSendTimeout = 15000;
  // Longest wait for a TCP connect to complete (ms); 0 = as long as the OS
  // tries. A connect that takes longer fails with 10060. It bounds each name
  // lookup as well (connect and bind): one that takes longer fails with 11002,
  // as a resolver that does not answer does.
  int ConnectionTimeout = 0;
  // The blocking lookup a name goes to (empty = the system's); tests inject
  // a slow or silent one.
  TNameLookup NameLookup;
  THookSocketStatus OnStatus;

  TSocketFamily Family() const { return userFamily_; }
  // The family restored at every close.
  void SetFamily(TSocketFamily family);

  int Handle() const { return handle_; }
  int LastErrorCode() const { return lastErrorCode_; }
  const std::string& LastErrorText() const { return lastErrorText_; }
  // Clears the code and text, e.g. after a reset that ends a body read.
  void ResetLastError();
  std::int64_t BytesReceived() const { return bytesReceived_; }
  // After a read failed with 10054: true when the peer ended the stream in
  // an orderly way (TCP FIN; on TLS only its close alert), false when the
  // connection was reset or TLS ended without its close alert.
  bool ClosedByPeer() const { return closedByPeer_; }
  // The low-speed rule for the next receives: from the first byte on, every
  // windowMs must bring at least minBytes, or the receive fails with 10060.
  // Stays armed until DisarmLowSpeed or the next connect.
  void ArmLowSpeed(std::int64_t minBytes, int windowMs) { meter_.Arm(minBytes, windowMs); }
  void DisarmLowSpeed() { meter_.Disarm(); }
  std::int64_t BytesSent() const { return bytesSent_; }

  // SO_RCVBUF / SO_SNDBUF: applied at once when the socket exists, else queued
  // and applied right after creation. A close discards the queue.
  void SetRecvBufferSize(int bytes);
  void SetSendBufferSize(int bytes);

  // host: name or address text; port: number or service name. A TCP connect
  // waits at most ConnectionTimeout (the heartbeat beating meanwhile); the
  // socket then stays non-blocking in the OS, every wait being a poll.
  virtual void ConnectTo(const std::string& host, const std::string& port);
  // Binds the local end. On a closed socket with SF_Any, ("0.0.0.0", "0") does
  // nothing at all (no socket is created).
  void BindLocal(const std::string& ip, const std::string& port);
  // Orderly close (TLS close alert and half-close for TCP), then frees the
  // handle. A never-created socket only discards the queued options.
  virtual void CloseConnection();
  // Frees the handle at once, without TLS close or half-close.
  virtual void AbortSocket();

  // Sends all length bytes in pieces of SendMaxChunk; returns the count sent.
  virtual int SendBytes(const void* buffer, int length);
  void SendText(std::string_view data);
  // One receive of up to length bytes (0 from the OS = peer closed, 10054).
  virtual int RecvRaw(void* buffer, int length);

  // What is buffered or arrives next (waiting up to timeout): possibly empty.
  std::string RecvAvailable(int timeout);
  // As RecvAvailable, but at most count bytes; the rest stays buffered.
  std::string RecvUpTo(int count, int timeout);
  // Exactly count bytes, or empty on error (what was received then stays
  // buffered for a later read).
  std::string RecvExact(int count, int timeout);
  std::string RecvExact(int count, const TRecvLimits& limits);
  // The text before the terminator; the terminator is removed and what
  // follows stays buffered. On error the result is empty and everything
  // received stays buffered. An empty terminator returns at once.
  std::string RecvUntil(int timeout, std::string_view terminator);
  std::string RecvUntil(std::string_view terminator, const TRecvLimits& limits);
  std::string RecvLine(int timeout) { return RecvUntil(timeout, "\r\n"); }
  std::string RecvLine(const TRecvLimits& limits) { return RecvUntil("\r\n", limits); }
  // Appends exactly count bytes to stream, in steps of SendMaxChunk; the first
  // error stops it.
  void RecvToStream(std::string& stream, int timeout, int count);
  void RecvToStream(std::ostream& stream, int timeout, int count);

  // Bytes readable now without waiting (capped at 65536); 0 on failure.
  virtual int PendingBytes();
  virtual bool WaitReadable(int timeout);
  virtual bool WaitWritable(int timeout);
  // Buffered data, or readable within timeout.
  bool ReadableOrBuffered(int timeout);
  // Reads and drops whatever is pending now, then clears the error.
  void DrainInput();

  // The text of LastErrorCode.
  virtual std::string GetErrorDescEx();

  virtual std::string LocalAddressText();
  virtual std::string RemoteAddressText();
  virtual int LocalPort();
  virtual int RemotePort();

 protected:
  explicit TBlockSocket(IClock& clock);

  virtual int SocketType() const { return SOCK_STREAM; }
  virtual int SocketProtocol() const { return IPPROTO_TCP; }
  // One send of a piece; -1 with the error set on failure.
  virtual int SendPiece(const char* data, int length);

  void ResolveAddress(const std::string& host, const std::string& port, TSocketAddress& address);
  // Creates the OS socket for the address' family unless one exists.
  void CreateSocket(const TSocketAddress& address);
  // Closes the handle and returns to the closed state.
  void CloseHandle();
  void ReadAddresses();

  // Clears the error; for r == -1 takes the code from err.
  void CheckResult(int r, int err);
  void SetError(int code) { lastErrorCode_ = code; }
  void ClearError() { lastErrorCode_ = 0; }
  // Fills LastErrorText; fires HR_Error and raises when asked to.
  void ReportError();
  void FireStatus(THookSocketReason reason, const std::string& value);
  // The stop-flag test of every send and receive: true when it stopped.
  bool CheckStopFlag();
  // poll() for events up to timeout ms (-1 = no limit) in slices, firing the
  // heartbeat (HR_Wait) after each empty slice; EINTR is retried.
  int PollSliced(short events, int timeout, int& err);
  // Fires the heartbeat when it has not beaten for a slice.
  void Heartbeat();
  // Readable with nothing to read: tells a FIN from a reset (10054 either
  // way; ClosedByPeer says which).
  virtual void NoteEndOfStream();

  IClock& clock_;
  int handle_ = -1;
  TSocketAddress localAddress_;
  TSocketAddress remoteAddress_;
  std::string readBuffer_;
  bool pendingCR_ = false;
  bool pendingLF_ = false;
  std::int64_t bytesReceived_ = 0;
  std::int64_t bytesSent_ = 0;
  bool closedByPeer_ = false;
  TLowSpeedMeter meter_;

 private:
  // A non-blocking connect bounded by ConnectionTimeout.
  int ConnectBounded(const TSocketAddress& address, int& err);

  void ApplyOption(int name, int value);
  // The limits of the int-time-out forms, from MaxLineLength and
  // InterPacketTimeout; whole is the deadline a whole-call time-out uses.
  TRecvLimits LimitsOf(int timeout, const TDeadline& whole) const;
  // The wait a receive under limits may make now: waitMs, cut to what is
  // left of the deadline.
  static int NextWait(const TRecvLimits& limits);
  // The same after a wait that did not finish the call: false with 10060
  // once the deadline has passed.
  bool NextWaitWithin(const TRecvLimits& limits, int& wait);
  // The receives, their first wait given (a deadline started for the call
  // itself needs no second look at the clock before it).
  std::string RecvUntil(std::string_view terminator, const TRecvLimits& limits, int firstWait);
  std::string RecvExact(int count, const TRecvLimits& limits, int firstWait);
  // Polls for events up to timeout ms; on success reports reason to OnStatus.
  bool WaitFor(short events, THookSocketReason reason, int timeout);

  int lastErrorCode_ = 0;
  std::string lastErrorText_;
  std::uint64_t lastBeat_ = 0;
  TSocketFamily userFamily_ = SF_Any;
  TSocketFamily family_ = SF_Any;
  bool ip6_ = false;
  bool bound_ = false;
  struct TSocketOption {
    int name;  // SO_RCVBUF, SO_SNDBUF
    int value;
  };
  std::vector<TSocketOption> queuedOptions_;
};

// A UDP socket: ConnectTo only sets the peer; each send is one datagram to it,
// each receive takes one datagram from anyone and makes its sender the peer.
class TUDPBlockSocket : public TBlockSocket {
 public:
  explicit TUDPBlockSocket(IClock& clock = SystemClock());
  ~TUDPBlockSocket() override;

  void ConnectTo(const std::string& host, const std::string& port) override;
  // The whole buffer as one datagram.
  int SendBytes(const void* buffer, int length) override;
  int RecvRaw(void* buffer, int length) override;

 protected:
  int SocketType() const override { return SOCK_DGRAM; }
  int SocketProtocol() const override { return IPPROTO_UDP; }
};

}  // namespace mervo

// The SNTP client of the clock check: one unicast exchange with a time server
// (version 3, client mode, one 48-byte UDP datagram each way), the local
// clock's offset and the round-trip delay, and optionally setting the clock
// to the server's time. All times are UTC day counts.
//
// Threading: an object is used from one thread; QueryTime blocks for at most
// Timeout while looking up the server's name and again while waiting for the
// reply. Nothing raises: a failed exchange
// answers false and leaves the socket's LastErrorCode.
#pragma once

#include <memory>
#include <string>

#include "codec/datetime.h"
#include "net/blocksock.h"
#include "net/http_send.h"
#include "net/sntp_packet.h"
#include "platform/clock.h"

namespace mervo {

class TSNTPSend : public TNetClient {
 public:
  // clock is read for the request and reply times and set by SetUtcClock;
  // it must outlive the object.
  explicit TSNTPSend(IClock& clock = SystemClock());
  ~TSNTPSend() override;
  TSNTPSend(const TSNTPSend&) = delete;
  TSNTPSend& operator=(const TSNTPSend&) = delete;

  // Set the clock to the server's time after a valid reply.
  bool SyncTime = false;
  // The largest correction (seconds) SyncTime applies; 0 = no limit.
  double MaxSyncDiff = 3600;
  // From the last valid reply: the server's time when the reply arrived, the
  // local clock's offset (seconds, positive when the local clock is behind)
  // and the round-trip delay (seconds). A rejected reply leaves them.
  TDateTime NTPTime = 0;
  double NTPOffset = 0;
  double NTPDelay = 0;

  // The socket, owned.
  TUDPBlockSocket& Sock() { return *sock_; }
  // The last datagram received (whatever its length) and its decoded fields
  // (those of the last reply of 48 bytes or more).
  const std::string& LastPacket() const { return lastPacket_; }
  const TNtpPacket& Packet() const { return packet_; }

  // One exchange with TargetHost:TargetPort. Only a datagram from that
  // address and port is a reply; others are dropped while the time-out
  // runs. True when a valid reply arrived and the results were stored; a refused clock change does
  // not make it false (see ClockSet).
  bool QueryTime();
  // Whether the last QueryTime set the clock: false when it did not try
  // (SyncTime off, correction over MaxSyncDiff, no valid reply) or the
  // platform refused the change.
  bool ClockSet() const { return clockSet_; }

  // The clock in UTC as a day count, with milliseconds.
  TDateTime ReadUtcClock();
  // Sets the clock to a UTC day count; false when the platform refuses.
  bool SetUtcClock(TDateTime value);

 private:
  IClock& clock_;
  std::unique_ptr<TUDPBlockSocket> sock_;
  std::string lastPacket_;
  TNtpPacket packet_;
  bool clockSet_ = false;
};

}  // namespace mervo

// TSNTPSend: one SNTP exchange over a UDP socket, using the packet rules of
// sntp_packet.
#include "net/sntp_send.h"

#include <cmath>

#include "net/transfer_meter.h"

namespace mervo {

TSNTPSend::TSNTPSend(IClock& clock)
    : clock_(clock), sock_(std::make_unique<TUDPBlockSocket>(clock)) {
  TargetPort = "123";
}

TSNTPSend::~TSNTPSend() = default;

TDateTime TSNTPSend::ReadUtcClock() {
  return EncodeDateTime(clock_.NowUtc());
}

bool TSNTPSend::SetUtcClock(TDateTime value) {
  return clock_.SetUtc(DecodeDateTime(value));
}

bool TSNTPSend::QueryTime() {
  clockSet_ = false;
  TUDPBlockSocket& s = *sock_;
  // A fresh socket for every exchange; binding the default interface is a no-op.
  s.CloseConnection();
  // A new exchange: the outcome of the last one must not count against it.
  s.ResetLastError();
  s.BindLocal(IPInterface, "0");
  if (s.LastErrorCode() != 0) return false;
  // The server's name is looked up within Timeout as well.
  s.ConnectionTimeout = Timeout;
  s.ConnectTo(TargetHost, TargetPort);
  if (s.LastErrorCode() != 0) return false;

  // The reply must come from where the request went: anyone on the network
  // can send a datagram to our port.
  const std::string serverIp = s.RemoteAddressText();
  const int serverPort = s.RemotePort();
  const TDateTime t1 = ReadUtcClock();
  s.SendText(BuildNtpRequest(t1));
  if (s.LastErrorCode() != 0) return false;
  TDeadline deadline(clock_, Timeout);
  int left = Timeout;
  while (true) {
    lastPacket_ = s.RecvAvailable(left);
    if (s.LastErrorCode() != 0) return false;
    if (s.RemoteAddressText() == serverIp && s.RemotePort() == serverPort) break;
    // Someone else's datagram: not an answer; wait on for the server's.
    lastPacket_.clear();
    left = deadline.RemainingMs();
    if (left == 0) return false;
  }
  const TDateTime t4 = ReadUtcClock();

  if (!DecodeNtpPacket(lastPacket_, packet_)) return false;
  if (!NtpReplyAcceptable(packet_)) return false;

  const TNtpResult r =
      ComputeNtpResult(t1, NtpToDateTime(packet_.Receive), NtpToDateTime(packet_.Transmit), t4);
  NTPTime = r.NTPTime;
  NTPOffset = r.NTPOffset;
  NTPDelay = r.NTPDelay;

  if (SyncTime && (MaxSyncDiff == 0 || std::fabs(NTPTime - t1) * 86400 <= MaxSyncDiff)) {
    clockSet_ = SetUtcClock(NTPTime);
  }
  return true;
}

}  // namespace mervo

// The update server's SNTP responder (RFC 4330 server side): the pure reply
// builder and a UDP listener that answers on its own thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace mervo::refserver {

using SntpPacket = std::array<std::uint8_t, 48>;

// An NTP timestamp: seconds since 1 January 1900 00:00 UTC (era 0, so modulo
// 2^32) and the fraction of a second in units of 2^-32 s.
struct NtpTimestamp {
  std::uint32_t seconds = 0;
  std::uint32_t fraction = 0;
};

// Seconds from 1900 (NTP) to 1970 (Unix).
inline constexpr std::int64_t kNtpUnixDelta = 2208988800;

// A Unix time in nanoseconds as an NTP timestamp.
NtpTimestamp ToNtpTimestamp(std::int64_t unixNanoseconds);

// The server-mode reply to one client datagram, or none when the datagram is
// no client request we answer: shorter than 48 bytes, mode other than 3
// (client), or version outside 1-4. The reply: leap 0, the request's version,
// mode 4, stratum 2, the request's poll, precision 2^-20 s, reference ID
// 127.0.0.1, reference and receive timestamps = received, originate = the
// request's transmit timestamp (RFC 4330 section 5), transmit = transmit.
std::optional<SntpPacket> BuildSntpReply(std::span<const std::uint8_t> request,
                                         NtpTimestamp received, NtpTimestamp transmit);

// Answers SNTP requests on one UDP address until stopped. Start and Stop are
// called from one thread; the clock and the log are called from the
// responder's own thread.
class SntpResponder {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix time in nanoseconds
  using Log = std::function<void(const std::string& client, const std::string& outcome)>;

  SntpResponder() = default;
  SntpResponder(const SntpResponder&) = delete;
  SntpResponder& operator=(const SntpResponder&) = delete;
  ~SntpResponder();

  // Binds host:port (port 0 picks a free one) and starts answering. Returns an
  // empty text, or the reason why the address cannot be used (nothing runs then).
  std::string Start(const std::string& host, int port, Clock clock, Log log);
  // The bound port, 0 when not running.
  int Port() const { return port_; }
  // Stops answering and closes the socket; does nothing when not running.
  void Stop();

 private:
  void Run();

  int socket_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the wait for a datagram
  int port_ = 0;
  Clock clock_;
  Log log_;
  std::thread thread_;
};

}  // namespace mervo::refserver

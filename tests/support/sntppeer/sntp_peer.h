// A scripted SNTP server for tests: a UDP socket on 127.0.0.1 (a free port)
// served by a background thread. Each request gets one reply shaped by the
// current script: its length, the leap, mode and stratum fields, zeroed
// timestamps, silence, and the server's clock (a fixed time or the real clock
// shifted by an offset). The reply is encoded here on its own (standard 2^32
// fraction scale), independently of the client's conversion routines.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/clock.h"

namespace mervo {

struct TSntpScript {
  std::size_t Length = 48;  // bytes sent; shorter replies are cut, longer ones padded with 0
  std::uint8_t Leap = 0;
  std::uint8_t Version = 3;
  std::uint8_t Mode = 4;  // server
  std::uint8_t Stratum = 2;
  bool ZeroReceiveSeconds = false;
  bool ZeroTransmitSeconds = false;
  bool Silent = false;  // read requests, answer none
  // The server's clock: ServerTime when set, else the machine's UTC clock.
  // OffsetSeconds is added to either.
  std::optional<TSystemTime> ServerTime;
  double OffsetSeconds = 0;
  // Seconds between the receive and the transmit timestamp.
  double ProcessingSeconds = 0;
};

// Thread-safe: the script may be changed while the server runs. The
// destructor stops the thread and closes the socket. Construction throws
// std::runtime_error when no socket can be bound.
class TSntpPeer {
 public:
  TSntpPeer();
  ~TSntpPeer();
  TSntpPeer(const TSntpPeer&) = delete;
  TSntpPeer& operator=(const TSntpPeer&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }

  void SetScript(const TSntpScript& script);
  int Requests() const { return requests_.load(); }
  // The bytes of the last request received.
  std::string LastRequest() const;

 private:
  void Serve();

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  TSntpScript script_;
  std::string lastRequest_;
  std::thread thread_;
};

}  // namespace mervo

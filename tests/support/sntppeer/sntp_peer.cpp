// The scripted SNTP server: one UDP socket on 127.0.0.1, one thread.
#include "tests/support/sntppeer/sntp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <stdexcept>

#include "codec/datetime.h"

namespace mervo {
namespace {

// Seconds from 1 January 1900 to 1 January 1970.
constexpr double kUnixToNtp = 2208988800.0;
// Day count of 1 January 1970.
constexpr double kUnixEpochDay = 25569.0;

// Writes w big-endian into the four bytes starting at at; b must already be long enough. For
// example, 0x01020304 becomes bytes 01 02 03 04.
void PutWord(std::string& b, std::size_t at, std::uint32_t w) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(w >> (24 - 8 * i));
}

// Seconds since the NTP epoch -> the two words, with the standard 2^32 scale.
void PutStamp(std::string& b, std::size_t at, double ntpSeconds) {
  // Splits at the floor: 3.75 gives seconds 3 and fraction 0.75 * 2^32 = 3221225472. Going through
  // uint64 first keeps the seconds value to its low 32 bits.
  const double whole = std::floor(ntpSeconds);
  const auto seconds = static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole));
  const auto fraction = static_cast<std::uint32_t>((ntpSeconds - whole) * 4294967296.0);
  PutWord(b, at, seconds);
  PutWord(b, at + 4, fraction);
}

// ServerTime, when set, replaces the real clock. Days since 1970 times 86400, plus the
// 1900-to-1970 gap, plus OffsetSeconds gives NTP seconds; midnight of 1 January 1970 with offset 0
// gives 2208988800.
double NowNtpSeconds(const TSntpScript& s) {
  const TSystemTime t = s.ServerTime ? *s.ServerTime : SystemClock().NowUtc();
  return (EncodeDateTime(t) - kUnixEpochDay) * 86400.0 + kUnixToNtp + s.OffsetSeconds;
}

}  // namespace

TSntpPeer::TSntpPeer() {
  // Port 0 lets the kernel pick a free port, which getsockname then reads back into addr.
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("sntp peer: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("sntp peer: bind failed");
  }
  port_ = ntohs(addr.sin_port);
  // The thread starts last, once fd_ and port_ are set, because Serve reads fd_.
  thread_ = std::thread([this] { Serve(); });
}

TSntpPeer::~TSntpPeer() {
  // Serve checks stop_ after each poll of at most 20 ms, so the join ends shortly after; fd_ is
  // closed only once the thread no longer uses it.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void TSntpPeer::SetScript(const TSntpScript& script) {
  std::lock_guard lock(mutex_);
  script_ = script;
}

std::string TSntpPeer::LastRequest() const {
  std::lock_guard lock(mutex_);
  return lastRequest_;
}

void TSntpPeer::Serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // Timeouts and poll errors go back to the stop_ check.
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[512];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) continue;
    // The script is copied under the lock, so a SetScript from the test thread during a reply
    // cannot change it halfway.
    TSntpScript s;
    {
      std::lock_guard lock(mutex_);
      // The request is recorded and counted before the Silent check, so silent requests still show
      // up in LastRequest.
      lastRequest_.assign(buf, static_cast<std::size_t>(n));
      s = script_;
    }
    const double received = NowNtpSeconds(s);
    ++requests_;
    if (s.Silent) continue;

    std::string reply(48, '\0');
    // Leap goes in the top two bits, version in the next three and mode in the low three; leap 0,
    // version 4, mode 4 gives 0x24.
    reply[0] = static_cast<char>((s.Leap & 3) << 6 | (s.Version & 7) << 3 | (s.Mode & 7));
    reply[1] = static_cast<char>(s.Stratum);
    reply[2] = 6;                        // poll: 64 s
    reply[3] = static_cast<char>(0xEC);  // precision: about 60 ns
    PutWord(reply, 12, 0x4C4F434C);      // reference id "LOCL"
    PutStamp(reply, 16, received - 60);  // last set a minute ago
    // The originate field echoes the request's transmit timestamp.
    if (n >= 48) reply.replace(24, 8, buf + 40, 8);
    PutStamp(reply, 32, received);
    PutStamp(reply, 40, received + s.ProcessingSeconds);
    // These flags zero only the seconds word and leave the computed fraction in place.
    if (s.ZeroReceiveSeconds) PutWord(reply, 32, 0);
    if (s.ZeroTransmitSeconds) PutWord(reply, 40, 0);
    // Length truncates or zero-pads the finished reply, so a Length below 48 cuts off the later
    // fields.
    reply.resize(s.Length, '\0');
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

}  // namespace mervo

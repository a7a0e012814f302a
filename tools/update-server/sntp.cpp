// SNTP replies and the UDP responder of the update server.
#include "tools/update-server/sntp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mervo::refserver {
namespace {

// Writes the value big-endian, most significant byte first. For example, 0x7F000001 becomes 7F 00
// 00 01.
void PutWord(SntpPacket& packet, std::size_t offset, std::uint32_t value) {
  packet[offset] = static_cast<std::uint8_t>(value >> 24);
  packet[offset + 1] = static_cast<std::uint8_t>(value >> 16);
  packet[offset + 2] = static_cast<std::uint8_t>(value >> 8);
  packet[offset + 3] = static_cast<std::uint8_t>(value);
}

// An NTP timestamp is the seconds word followed by the fraction word: eight bytes in all.
void PutTimestamp(SntpPacket& packet, std::size_t offset, NtpTimestamp t) {
  PutWord(packet, offset, t.seconds);
  PutWord(packet, offset + 4, t.fraction);
}

// Numeric host and port only, so no name lookup. IPv6 is written as "[::1]:123". If formatting
// fails, the result is "?".
std::string AddressText(const sockaddr_storage& addr) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, host, sizeof host, port,
                  sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return addr.ss_family == AF_INET6 ? std::string("[").append(host).append("]:").append(port)
                                    : std::string(host) + ":" + port;
}

}  // namespace

NtpTimestamp ToNtpTimestamp(std::int64_t unixNanoseconds) {
  // The remainder is moved to be non-negative, so the seconds round down. For example, -1 ns gives
  // seconds -1 and nanos 999999999.
  std::int64_t seconds = unixNanoseconds / 1000000000;
  std::int64_t nanos = unixNanoseconds % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  NtpTimestamp t;
  // The seconds are shifted by kNtpUnixDelta, and the unsigned casts wrap the result to 32 bits.
  t.seconds = static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds + kNtpUnixDelta));
  // The fraction is nanos times 2^32 divided by 1e9. Since nanos is below 1e9, the shifted value
  // stays below 2^62. For example, 500000000 ns gives 0x80000000.
  t.fraction = static_cast<std::uint32_t>((static_cast<std::uint64_t>(nanos) << 32) / 1000000000);
  return t;
}

std::optional<SntpPacket> BuildSntpReply(std::span<const std::uint8_t> request,
                                         NtpTimestamp received, NtpTimestamp transmit) {
  // The request must be at least the 48-byte header; extra bytes are ignored. Only mode 3 (client)
  // is answered, and only for versions 1 to 4.
  if (request.size() < 48) return std::nullopt;
  const int version = (request[0] >> 3) & 0x07;
  const int mode = request[0] & 0x07;
  if (mode != 3 || version < 1 || version > 4) return std::nullopt;
  SntpPacket reply{};
  // The request's version is echoed back.
  reply[0] = static_cast<std::uint8_t>((0 << 6) | (version << 3) | 4);  // leap 0, mode 4 = server
  reply[1] = 2;                                                         // stratum: secondary server
  reply[2] = request[2];                                                // poll, as asked
  // The value is a signed log2 of seconds: 2^-20 s is about 0.95 µs.
  reply[3] = static_cast<std::uint8_t>(-20);  // precision: about a microsecond
  PutWord(reply, 4, 0);                       // root delay
  // Root dispersion is 16.16 fixed point, so 4096/65536 = 1/16.
  PutWord(reply, 8, 1 << 12);                 // root dispersion: 1/16 s
  PutWord(reply, 12, 0x7F000001);             // reference ID: the local clock's address
  // The reference timestamp and the receive timestamp are both the moment of arrival.
  PutTimestamp(reply, 16, received);
  // The originate timestamp echoes the request's transmit timestamp.
  for (std::size_t i = 0; i < 8; ++i) reply[24 + i] = request[40 + i];
  PutTimestamp(reply, 32, received);
  PutTimestamp(reply, 40, transmit);
  return reply;
}

SntpResponder::~SntpResponder() {
  Stop();
}

// Calling Stop first closes any earlier socket and thread. The result is empty on success,
// otherwise an error text.
std::string SntpResponder::Start(const std::string& host, int port, Clock clock, Log log) {
  Stop();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
  }
  // After the loop this holds the last failure, or "no address" if there were no candidates.
  std::string error = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      error = std::strerror(errno);
      continue;
    }
    // The first address that binds is used, and the rest are skipped.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      error = std::strerror(errno);
      ::close(fd);
      continue;
    }
    socket_ = fd;
    break;
  }
  freeaddrinfo(found);
  if (socket_ < 0) return error;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &length);
  // The port is read back, so a requested port 0 reports the port the kernel chose.
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // The eventfd is Stop's only way to wake the poll in Run.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    error = std::strerror(errno);
    ::close(socket_);
    socket_ = -1;
    port_ = 0;
    return error;
  }
  clock_ = std::move(clock);
  log_ = std::move(log);
  // The thread starts last, once clock_ and log_ are set, because Run uses them.
  thread_ = std::thread([this] { Run(); });
  return {};
}

void SntpResponder::Stop() {
  // The write wakes poll, and join completes before any descriptor is closed, so Run never polls a
  // closed one. A second call finds no thread and only resets the fields.
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (socket_ >= 0) ::close(socket_);
  wakeFd_ = socket_ = -1;
  port_ = 0;
}

void SntpResponder::Run() {
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // The timeout is infinite. A poll error other than EINTR ends the thread.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake descriptor ends the loop, even while datagrams are still waiting.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    // For a datagram longer than 512 bytes, recvfrom returns only the first 512 bytes.
    std::uint8_t buffer[512];
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) continue;
    // The clock is read twice: the receive time first, then the transmit time while the reply is
    // built.
    const NtpTimestamp received = ToNtpTimestamp(clock_());
    const std::optional<SntpPacket> reply = BuildSntpReply(
        std::span(buffer, static_cast<std::size_t>(n)), received, ToNtpTimestamp(clock_()));
    if (!reply) {
      log_(AddressText(from), "ignored (" + std::to_string(n) + " bytes, no client request)");
      continue;
    }
    const ssize_t sent = ::sendto(socket_, reply->data(), reply->size(), 0,
                                  reinterpret_cast<const sockaddr*>(&from), fromLength);
    // errno is read only when sendto did not send the whole reply.
    log_(AddressText(from), sent == static_cast<ssize_t>(reply->size())
                                ? "reply"
                                : std::string("reply not sent: ") + std::strerror(errno));
  }
}

}  // namespace mervo::refserver

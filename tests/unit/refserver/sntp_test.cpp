// SNTP replies: timestamp conversion, which datagrams are answered and how,
// and the UDP responder on loopback with a fake clock.
#include "tools/update-server/sntp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace mervo::refserver {
namespace {

constexpr std::int64_t kSecond = 1000000000;

std::uint32_t WordAt(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

TEST(ToNtpTimestamp, CountsFrom1900InEraZero) {
  const struct {
    std::int64_t unixNanoseconds;
    std::uint32_t seconds;
    std::uint32_t fraction;
  } cases[] = {
      {0, 2208988800u, 0},
      {946684800 * kSecond + kSecond / 2, 3155673600u, 0x80000000u},  // 2000-01-01 00:00:00.5
      {-1, 2208988799u, 0xFFFFFFFBu},                                 // just before 1970
      {-2208988800 * kSecond, 0, 0},                                  // 1900-01-01
      {2085978496 * kSecond + 250000000, 0, 0x40000000u},  // 2036-02-07 06:28:16.25: era 1 wraps
  };
  for (const auto& c : cases) {
    const NtpTimestamp t = ToNtpTimestamp(c.unixNanoseconds);
    EXPECT_EQ(t.seconds, c.seconds) << c.unixNanoseconds;
    EXPECT_EQ(t.fraction, c.fraction) << c.unixNanoseconds;
  }
}

std::vector<std::uint8_t> Request(std::uint8_t first, std::size_t size = 48) {
  std::vector<std::uint8_t> request(size, 0);
  request[0] = first;
  request[2] = 6;                                                                          // poll
  for (std::size_t i = 24; i < 32; ++i) request[i] = static_cast<std::uint8_t>(0xA0 + i);  // T1
  for (std::size_t i = 40; i < 48 && i < size; ++i)
    request[i] = static_cast<std::uint8_t>(0xB0 + i);
  return request;
}

TEST(BuildSntpReply, AnswersAClientRequestInServerMode) {
  const NtpTimestamp received{3900000000u, 0x11111111u};
  const NtpTimestamp transmit{3900000001u, 0x22222222u};
  const std::vector<std::uint8_t> request = Request(0x1B);  // leap 0, version 3, client
  const std::optional<SntpPacket> reply = BuildSntpReply(request, received, transmit);
  ASSERT_TRUE(reply.has_value());
  const std::uint8_t* p = reply->data();
  EXPECT_EQ(p[0], 0x1C);  // leap 0, version 3, mode 4
  EXPECT_EQ(p[1], 2);     // stratum
  EXPECT_EQ(p[2], 6);     // poll echoed
  EXPECT_EQ(static_cast<std::int8_t>(p[3]), -20);
  EXPECT_EQ(WordAt(p + 12), 0x7F000001u);
  EXPECT_EQ(WordAt(p + 16), received.seconds);  // reference
  EXPECT_EQ(WordAt(p + 20), received.fraction);
  for (std::size_t i = 24; i < 32; ++i) EXPECT_EQ(p[i], request[i + 16]) << i;  // originate
  EXPECT_EQ(WordAt(p + 32), received.seconds);
  EXPECT_EQ(WordAt(p + 36), received.fraction);
  EXPECT_EQ(WordAt(p + 40), transmit.seconds);
  EXPECT_EQ(WordAt(p + 44), transmit.fraction);

  // Version 4 is answered in version 4; a longer datagram (extension fields) is fine.
  const std::optional<SntpPacket> v4 = BuildSntpReply(Request(0x23, 68), received, transmit);
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ((*v4)[0], 0x24);
}

TEST(BuildSntpReply, IgnoresWhatIsNoClientRequest) {
  const struct {
    std::uint8_t first;
    std::size_t size;
    const char* what;
  } cases[] = {
      {0x1B, 47, "short"},     {0x1C, 48, "server mode"}, {0x1D, 48, "broadcast mode"},
      {0x18, 48, "mode 0"},    {0x03, 48, "version 0"},   {0x2B, 48, "version 5"},
      {0x3B, 48, "version 7"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(BuildSntpReply(Request(c.first, c.size), {1, 1}, {1, 1}).has_value()) << c.what;
  }
}

class Udp {
 public:
  Udp() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~Udp() { close(fd_); }
  void SendTo(int port, const std::vector<std::uint8_t>& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(bytes.size()));
  }
  // The next datagram, or nothing within timeoutMs.
  std::vector<std::uint8_t> Receive(int timeoutMs) const {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) != 1) return {};
    std::vector<std::uint8_t> bytes(512);
    const ssize_t n = recv(fd_, bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
  }

 private:
  int fd_;
};

TEST(SntpResponder, AnswersOnLoopbackWithItsClock) {
  std::mutex mutex;
  std::vector<std::string> log;
  constexpr std::int64_t now = 1700000000 * kSecond + kSecond / 4;
  SntpResponder responder;
  ASSERT_EQ(responder.Start(
                "127.0.0.1", 0, [] { return now; },
                [&](const std::string& client, const std::string& outcome) {
                  std::lock_guard lock(mutex);
                  log.push_back(client + " " + outcome);
                }),
            "");
  ASSERT_NE(responder.Port(), 0);

  Udp client;
  client.SendTo(responder.Port(), {0x1B, 1, 2});  // too short: no answer
  client.SendTo(responder.Port(), Request(0x1B));
  const std::vector<std::uint8_t> reply = client.Receive(5000);
  ASSERT_EQ(reply.size(), 48u);
  EXPECT_EQ(reply[0], 0x1C);
  EXPECT_EQ(WordAt(&reply[40]), 1700000000u + kNtpUnixDelta);
  EXPECT_EQ(WordAt(&reply[44]), 0x40000000u);
  EXPECT_TRUE(client.Receive(100).empty());  // one answer only

  // A second responder cannot take the same port and says why.
  SntpResponder second;
  EXPECT_NE(second.Start(
                "127.0.0.1", responder.Port(), [] { return 0; },
                [](const std::string&, const std::string&) {}),
            "");
  EXPECT_EQ(second.Port(), 0);

  responder.Stop();
  EXPECT_EQ(responder.Port(), 0);
  std::lock_guard lock(mutex);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("127.0.0.1:"), std::string::npos);
  EXPECT_NE(log[0].find("ignored (3 bytes"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find(" reply"), std::string::npos) << log[1];
}

}  // namespace
}  // namespace mervo::refserver

// SNTP packet coding, timestamp conversion and the reply acceptance rules.
#include "net/sntp_packet.h"

#include <gtest/gtest.h>

#include <string>

#include "codec/datetime.h"

namespace mervo {
namespace {

TEST(SntpTimestamp, FromDateTime) {
  struct Case {
    const char* name;
    TDateTime value;
    TNtpTimestamp want;
  };
  const TDateTime y2000half = EncodeDateTime({2000, 1, 1, 0, 0, 0, 500});
  const Case cases[] = {
      {"day 2.0 is the NTP epoch", 2.0, {0, 0}},
      // Half a second is 0x7FFFFFFF: the scale is 2^32 - 1, not 2^32.
      {"1 January 2000 00:00:00.5", y2000half, {3155673600u, 2147483647u}},
      {"one day after the epoch", 3.0, {86400, 0}},
      // 0.25 s: truncate(0.25 * 4294967295).
      {"quarter second", 2.0 + 0.25 / 86400, {0, 1073741823u}},
      // The seconds wrap modulo 2^32 after 7 February 2036 06:28:16.
      {"after the 2036 wrap", EncodeDateTime({2036, 2, 7, 6, 28, 17, 0}), {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DateTimeToNtp(c.value), c.want);
  }
}

TEST(SntpTimestamp, ToDateTime) {
  struct Case {
    const char* name;
    TNtpTimestamp stamp;
    TSystemTime want;
  };
  const Case cases[] = {
      {"2000-01-01 00:00:00.5", {3155673600u, 2147483647u}, {2000, 1, 1, 0, 0, 0, 500}},
      {"fraction truncated to 0.1 ms", {3155673600u, 0xFFFFFFFFu}, {2000, 1, 1, 0, 0, 1, 0}},
      {"2026-12-05 14:00:32.107",
       DateTimeToNtp(EncodeDateTime({2026, 12, 5, 14, 0, 32, 107})),
       {2026, 12, 5, 14, 0, 32, 107}},
      // Seconds with the top bit clear belong to the era after 2036.
      {"era 1", {1, 0}, {2036, 2, 7, 6, 28, 17, 0}},
      {"last second of era 0", {0xFFFFFFFFu, 0}, {2036, 2, 7, 6, 28, 15, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeDateTime(NtpToDateTime(c.stamp)), c.want);
  }
  // 0xFFFFFFFF / (2^32 - 1) is exactly one second, and 0.1 ms truncation holds.
  const TDateTime base = NtpToDateTime({3155673600u, 0});
  EXPECT_NEAR((NtpToDateTime({3155673600u, 0xFFFFFFFFu}) - base) * 86400, 1.0, 1e-6);
  EXPECT_NEAR((NtpToDateTime({3155673600u, 429496}) - base) * 86400, 0.0000, 1e-6);
  EXPECT_NEAR((NtpToDateTime({3155673600u, 429497}) - base) * 86400, 0.0001, 1e-6);
}

TEST(SntpPacket, RequestIsVersion3ClientWithOriginate) {
  const TDateTime t1 = EncodeDateTime({2000, 1, 1, 0, 0, 0, 500});
  const std::string p = BuildNtpRequest(t1);
  std::string want(48, '\0');
  want[0] = 0x1B;
  const unsigned char originate[8] = {0xBC, 0x17, 0xC2, 0x00, 0x7F, 0xFF, 0xFF, 0xFF};
  for (int i = 0; i < 8; ++i) want[24 + i] = static_cast<char>(originate[i]);
  EXPECT_EQ(p, want);
}

std::string Reply(unsigned char first, unsigned char stratum, std::uint32_t recvSec,
                  std::uint32_t xmitSec) {
  std::string p(48, '\0');
  p[0] = static_cast<char>(first);
  p[1] = static_cast<char>(stratum);
  p[2] = 6;
  p[3] = static_cast<char>(0xEC);
  auto put = [&](std::size_t at, std::uint32_t w) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<char>(w >> (24 - 8 * i));
  };
  put(4, 0x00010203);
  put(12, 0x4C4F434C);  // "LOCL"
  put(32, recvSec);
  put(36, 0x80000000u);
  put(40, xmitSec);
  put(44, 0x40000000u);
  return p;
}

TEST(SntpPacket, DecodeSplitsFieldsAndWords) {
  TNtpPacket p;
  ASSERT_TRUE(DecodeNtpPacket(Reply(0xE4, 2, 3900000000u, 3900000001u) + "extra", p));
  EXPECT_EQ(p.LeapIndicator, 3);
  EXPECT_EQ(p.Version, 4);
  EXPECT_EQ(p.Mode, 4);
  EXPECT_EQ(p.Stratum, 2);
  EXPECT_EQ(p.Poll, 6);
  EXPECT_EQ(p.Precision, 0xEC);
  EXPECT_EQ(p.RootDelay, 0x00010203u);
  EXPECT_EQ(p.ReferenceId, 0x4C4F434Cu);
  EXPECT_EQ(p.Receive, (TNtpTimestamp{3900000000u, 0x80000000u}));
  EXPECT_EQ(p.Transmit, (TNtpTimestamp{3900000001u, 0x40000000u}));

  TNtpPacket untouched;
  untouched.Stratum = 99;
  EXPECT_FALSE(DecodeNtpPacket(Reply(0x24, 2, 1, 1).substr(0, 47), untouched));
  EXPECT_EQ(untouched.Stratum, 99);
}

TEST(SntpPacket, AcceptanceRules) {
  struct Case {
    const char* name;
    unsigned char first;
    unsigned char stratum;
    std::uint32_t recv;
    std::uint32_t xmit;
    bool ok;
  };
  const Case cases[] = {
      {"version 3 server", 0x1C, 2, 3900000000u, 3900000000u, true},
      {"version 4 server, leap 2", 0xA4, 15, 3900000000u, 3900000000u, true},
      {"stratum 1", 0x24, 1, 3900000000u, 3900000000u, true},
      {"broadcast mode 5", 0x25, 2, 3900000000u, 3900000000u, false},
      {"client mode 3", 0x23, 2, 3900000000u, 3900000000u, false},
      {"kiss of death, stratum 0", 0x24, 0, 3900000000u, 3900000000u, false},
      {"stratum 16", 0x24, 16, 3900000000u, 3900000000u, false},
      {"leap 3, unsynchronised", 0xE4, 2, 3900000000u, 3900000000u, false},
      {"zero receive seconds", 0x24, 2, 0, 3900000000u, false},
      {"zero transmit seconds", 0x24, 2, 3900000000u, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TNtpPacket p;
    ASSERT_TRUE(DecodeNtpPacket(Reply(c.first, c.stratum, c.recv, c.xmit), p));
    EXPECT_EQ(NtpReplyAcceptable(p), c.ok);
  }
}

TEST(SntpResult, OffsetAndDelay) {
  const double s = 1.0 / 86400;
  const TDateTime t1 = 46000.5;
  struct Case {
    const char* name;
    TDateTime t2, t3, t4;
    double offset, delay;
  };
  const Case cases[] = {
      // The server is 10 hours ahead; 0.2 s on the wire, 0.1 s in the server.
      {"local 10 h behind", t1 + 36000.1 * s, t1 + 36000.2 * s, t1 + 0.3 * s, 36000.0, 0.2},
      {"local 10 h ahead", t1 - 35999.9 * s, t1 - 35999.8 * s, t1 + 0.3 * s, -36000.0, 0.2},
      {"in step", t1 + 0.05 * s, t1 + 0.05 * s, t1 + 0.1 * s, 0.0, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TNtpResult r = ComputeNtpResult(t1, c.t2, c.t3, c.t4);
    EXPECT_NEAR(r.NTPOffset, c.offset, 1e-4);
    EXPECT_NEAR(r.NTPDelay, c.delay, 1e-4);
    // The server's time when the reply arrived: its send time plus half the trip.
    EXPECT_NEAR((r.NTPTime - c.t3) * 86400, c.delay / 2, 1e-4);
  }
}

}  // namespace
}  // namespace mervo

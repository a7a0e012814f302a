// The SNTP packet of RFC 2030 (version 3, 48 bytes, big-endian words) and the
// arithmetic of one client exchange: timestamp conversion to and from the day
// count, the acceptance rules for a server reply, offset and delay.
//
// Pure functions, no I/O, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/datetime.h"

namespace mervo {

inline constexpr std::size_t kNtpPacketSize = 48;

// Whole seconds since 1 January 1900 00:00 UTC, then the fraction of a second.
struct TNtpTimestamp {
  std::uint32_t Seconds = 0;
  std::uint32_t Fraction = 0;
  bool operator==(const TNtpTimestamp&) const = default;
};

// A decoded packet: the first byte split into its three fields, the three
// single bytes, then the eleven 32-bit words.
struct TNtpPacket {
  std::uint8_t LeapIndicator = 0;  // bits 7-6 of byte 0; 3 = unsynchronised
  std::uint8_t Version = 0;        // bits 5-3
  std::uint8_t Mode = 0;           // bits 2-0; 3 = client, 4 = server
  std::uint8_t Stratum = 0;
  std::uint8_t Poll = 0;
  std::uint8_t Precision = 0;
  std::uint32_t RootDelay = 0;
  std::uint32_t RootDispersion = 0;
  std::uint32_t ReferenceId = 0;
  TNtpTimestamp Reference;
  TNtpTimestamp Originate;
  TNtpTimestamp Receive;
  TNtpTimestamp Transmit;
};

// UTC day count -> timestamp. s = (value - 2) * 86400 (day 2 is 1 January
// 1900); seconds = whole part of s, fraction = the fractional part truncated to
// 0.1 ms and scaled by 4294967295; both reduced modulo 2^32.
TNtpTimestamp DateTimeToNtp(TDateTime value);

// Timestamp -> UTC day count, the fraction truncated to 0.1 ms (scale
// 4294967295). Seconds with the top bit clear are taken from the era that
// starts on 7 February 2036 06:28:16 UTC (RFC 4330 section 3), so replies
// stay right after the 32-bit seconds wrap.
TDateTime NtpToDateTime(TNtpTimestamp stamp);

// The 48-byte client request: version 3, mode 3, originate timestamp t1,
// every other byte zero.
std::string BuildNtpRequest(TDateTime t1);

// Decodes the first 48 bytes. False (out untouched) for fewer than 48 bytes.
bool DecodeNtpPacket(std::string_view bytes, TNtpPacket& out);

// A usable server reply: leap indicator below 3, mode 4 (server), stratum 1
// to 15, non-zero seconds in both the receive and the transmit timestamp.
bool NtpReplyAcceptable(const TNtpPacket& packet);

// The outcome of one exchange. t1 = request sent (local clock), t2 = request
// received (server), t3 = reply sent (server), t4 = reply received (local).
struct TNtpResult {
  TDateTime NTPTime = 0;  // the server's time when the reply arrived
  double NTPOffset = 0;   // seconds; positive when the local clock is behind
  double NTPDelay = 0;    // round trip in seconds
};
TNtpResult ComputeNtpResult(TDateTime t1, TDateTime t2, TDateTime t3, TDateTime t4);

}  // namespace mervo

// SNTP packet coding and the timestamp arithmetic of one client exchange.
#include "net/sntp_packet.h"

#include <cmath>

namespace mervo {
namespace {

constexpr double kSecondsPerDay = 86400.0;
// The fraction word is scaled by 2^32 - 1, not 2^32, in both directions, so
// that half a second is 0x7FFFFFFF and a full fraction word stays below 1 s.
constexpr double kFractionScale = 4294967295.0;
// Day 2 of the day count is 1 January 1900, the NTP epoch.
constexpr double kNtpEpochDay = 2.0;
constexpr double kEraSeconds = 4294967296.0;

std::uint32_t ReadWord(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

void WriteWord(std::string& b, std::size_t at, std::uint32_t w) {
  b[at] = static_cast<char>(w >> 24);
  b[at + 1] = static_cast<char>(w >> 16);
  b[at + 2] = static_cast<char>(w >> 8);
  b[at + 3] = static_cast<char>(w);
}

TNtpTimestamp ReadStamp(std::string_view b, std::size_t at) {
  return {ReadWord(b, at), ReadWord(b, at + 4)};
}

// Reduces a whole number modulo 2^32 (negative numbers wrap as well).
std::uint32_t Modulo32(double whole) {
  if (!std::isfinite(whole) || std::fabs(whole) >= 9.0e18) return 0;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(whole)));
}

}  // namespace

TNtpTimestamp DateTimeToNtp(TDateTime value) {
  const double s = (value - kNtpEpochDay) * kSecondsPerDay;
  const double whole = std::trunc(s);
  // Truncated to 0.1 ms before scaling.
  const double fraction = std::trunc((s - whole) * 10000.0) / 10000.0;
  return {Modulo32(whole), Modulo32(std::trunc(fraction * kFractionScale))};
}

TDateTime NtpToDateTime(TNtpTimestamp stamp) {
  double seconds = static_cast<double>(stamp.Seconds);
  if ((stamp.Seconds & 0x80000000u) == 0) seconds += kEraSeconds;
  const double fraction =
      std::trunc(static_cast<double>(stamp.Fraction) / kFractionScale * 10000.0) / 10000.0;
  return (seconds + fraction) / kSecondsPerDay + kNtpEpochDay;
}

std::string BuildNtpRequest(TDateTime t1) {
  std::string packet(kNtpPacketSize, '\0');
  packet[0] = 0x1B;  // leap 0, version 3, mode 3 (client)
  const TNtpTimestamp originate = DateTimeToNtp(t1);
  WriteWord(packet, 24, originate.Seconds);
  WriteWord(packet, 28, originate.Fraction);
  return packet;
}

bool DecodeNtpPacket(std::string_view bytes, TNtpPacket& out) {
  if (bytes.size() < kNtpPacketSize) return false;
  const auto first = static_cast<unsigned char>(bytes[0]);
  out.LeapIndicator = static_cast<std::uint8_t>(first >> 6);
  out.Version = static_cast<std::uint8_t>((first >> 3) & 7);
  out.Mode = static_cast<std::uint8_t>(first & 7);
  out.Stratum = static_cast<std::uint8_t>(bytes[1]);
  out.Poll = static_cast<std::uint8_t>(bytes[2]);
  out.Precision = static_cast<std::uint8_t>(bytes[3]);
  out.RootDelay = ReadWord(bytes, 4);
  out.RootDispersion = ReadWord(bytes, 8);
  out.ReferenceId = ReadWord(bytes, 12);
  out.Reference = ReadStamp(bytes, 16);
  out.Originate = ReadStamp(bytes, 24);
  out.Receive = ReadStamp(bytes, 32);
  out.Transmit = ReadStamp(bytes, 40);
  return true;
}

bool NtpReplyAcceptable(const TNtpPacket& packet) {
  // Stratum 0 is a kiss-of-death answer, 16 an unsynchronised server.
  return packet.LeapIndicator < 3 && packet.Mode == 4 && packet.Stratum >= 1 &&
         packet.Stratum <= 15 && packet.Receive.Seconds != 0 && packet.Transmit.Seconds != 0;
}

TNtpResult ComputeNtpResult(TDateTime t1, TDateTime t2, TDateTime t3, TDateTime t4) {
  // RFC 2030 section 5, computed in days and converted to seconds at the end.
  const double delay = (t4 - t1) - (t3 - t2);
  TNtpResult r;
  r.NTPTime = t3 + delay / 2;
  r.NTPOffset = ((t2 - t1) + (t3 - t4)) / 2 * kSecondsPerDay;
  r.NTPDelay = delay * kSecondsPerDay;
  return r;
}

}  // namespace mervo

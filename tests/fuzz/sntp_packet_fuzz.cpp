// Feeds arbitrary datagrams to the SNTP reply decoder and acceptance rules:
// nothing may read past the datagram, a short datagram is never decoded, and
// any timestamp converts to a day count without overflow.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/sntp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mervo;
  TNtpPacket packet;
  const bool decoded =
      DecodeNtpPacket(std::string_view(reinterpret_cast<const char*>(data), size), packet);
  if (decoded && size < 48) __builtin_trap();
  if (!decoded) return 0;
  (void)NtpReplyAcceptable(packet);
  for (const TNtpTimestamp& stamp :
       {packet.Reference, packet.Originate, packet.Receive, packet.Transmit}) {
    (void)NtpToDateTime(stamp);
  }
  return 0;
}

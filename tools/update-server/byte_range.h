// The "Range" request header of a download, read for one body of known size.
// Pure functions, safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mervo::refserver {

struct RangeRequest {
  enum class Kind {
    kWhole,          // no Range, or one this server ignores: the whole body with 200
    kPart,           // bytes first..last (inclusive) with 206
    kUnsatisfiable,  // starts beyond the end: 416
  };
  Kind kind = Kind::kWhole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// Reads header (the Range value; empty when absent) for a body of total bytes.
// One range of the "bytes" unit (letter case ignored) is honoured:
// "bytes=N-", "bytes=N-M" (M past the end means the end) and "bytes=-K" (the
// last K bytes). A first byte at or beyond the end, or "-0", is unsatisfiable.
// Anything else (another unit, several ranges, M before N, junk) is ignored,
// as a server may ignore a Range it does not take, and the whole body goes out.
RangeRequest ParseRange(std::string_view header, std::uint64_t total);

// "bytes FIRST-LAST/TOTAL" for a part, "bytes */TOTAL" for a refusal.
std::string ContentRange(const RangeRequest& range, std::uint64_t total);

}  // namespace mervo::refserver

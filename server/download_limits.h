// The size limits of records and downloads, in one place. Sizes and ranges
// are 64-bit everywhere; these limits alone keep them where they are today.
#pragma once

#include <cstdint>
#include <limits>

namespace mervo {

// The largest size a configuration may state for a record: a larger (or
// smaller than its negative) number in "size" is a conversion error, as for
// any other number the document carries.
inline constexpr std::int64_t kMaxStatedSize = std::numeric_limits<std::int32_t>::max();

// The most bytes one download may bring, whatever its record states.
inline constexpr std::int64_t kMaxDownloadBytes = std::int64_t{2} << 30;

// What a download may bring beyond twice its record's size (for a record of
// known size), before the cap above.
inline constexpr std::int64_t kDownloadSlackBytes = std::int64_t{16} << 20;

}  // namespace mervo

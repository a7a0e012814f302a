// Reading the Range header of a download.
#include "tools/update-server/byte_range.h"

#include <limits>
#include <optional>

namespace mervo::refserver {
namespace {

// Only spaces and tabs are stripped; other whitespace stays and makes the number parse fail.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Decimal digits only; a number too large for 64 bits saturates (it lies
// beyond any file either way).
std::optional<std::uint64_t> ParseCount(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Saturates instead of wrapping: once the next digit would overflow, value stays at kMax for
    // all remaining digits, which any total is smaller than.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

// Only a is lowered, so b must already be lowercase, as the "bytes" literal passed to it is.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

RangeRequest ParseRange(std::string_view header, std::uint64_t total) {
  // A default RangeRequest is kWhole, the answer for every header this function does not honour.
  RangeRequest whole;
  header = TrimBlanks(header);
  const std::size_t eq = header.find('=');
  if (eq == std::string_view::npos ||
      !EqualsIgnoringCase(TrimBlanks(header.substr(0, eq)), "bytes")) {
    return whole;
  }
  const std::string_view bounds = TrimBlanks(header.substr(eq + 1));
  // A list of several ranges is ignored as a whole rather than answered with its first range.
  if (bounds.find(',') != std::string_view::npos) return whole;
  const std::size_t dash = bounds.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view firstText = TrimBlanks(bounds.substr(0, dash));
  const std::string_view lastText = TrimBlanks(bounds.substr(dash + 1));
  RangeRequest range;
  range.kind = RangeRequest::Kind::kPart;
  // Worked example: with total 1000, "-300" gives 700..999, and "-5000" is clipped to 0..999.
  if (firstText.empty()) {  // a suffix: the last K bytes
    const std::optional<std::uint64_t> count = ParseCount(lastText);
    if (!count) return whole;
    // "-0" asks for nothing, and an empty body has no last bytes, so both are refused with 416.
    if (*count == 0 || total == 0) return RangeRequest{RangeRequest::Kind::kUnsatisfiable, 0, 0};
    range.first = *count >= total ? 0 : total - *count;
    range.last = total - 1;
    return range;
  }
  const std::optional<std::uint64_t> first = ParseCount(firstText);
  if (!first) return whole;
  std::optional<std::uint64_t> last;
  if (!lastText.empty()) {
    last = ParseCount(lastText);
    // A last byte that is not a number, or that comes before first, makes the whole header
    // ignored.
    if (!last || *last < *first) return whole;
  }
  // Worked example: with total 1000, "1000-" starts at the end and is unsatisfiable, while "999-"
  // yields the last byte.
  if (*first >= total) return RangeRequest{RangeRequest::Kind::kUnsatisfiable, 0, 0};
  range.first = *first;
  // An open or too-large last means the end: with total 1000, "500-2000" becomes 500..999.
  range.last = last && *last < total ? *last : total - 1;
  return range;
}

std::string ContentRange(const RangeRequest& range, std::uint64_t total) {
  if (range.kind == RangeRequest::Kind::kPart) {
    return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
           std::to_string(total);
  }
  // Every kind other than kPart, kWhole included, gets the refusal form.
  return "bytes */" + std::to_string(total);
}

}  // namespace mervo::refserver

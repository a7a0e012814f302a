// Feeds arbitrary bytes to the registration reply rules (lines, pairs) and to
// the download reply rules (file name, Content-Range, sha256 hash), checking
// the properties callers rely on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/request_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mervo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = SplitLines(text);
  // Re-joining with CR LF and splitting again gives the same lines.
  if (SplitLines(LinesText(lines)) != lines) __builtin_trap();
  const TReplyPairs pairs = ParseReplyPairs(lines.empty() ? std::string_view() : lines.front());
  if (pairs.Count() > text.size()) __builtin_trap();
  for (const char* name : {"mitraID", "TID", "MID", "regDate", "mitraName", "mitraAddr", "invNo"}) {
    // A name is present exactly when its value is not empty.
    if (pairs.Has(name) == pairs.Value(name).empty()) __builtin_trap();
  }
  std::string fileName;
  if (FileNameFromHeaders(lines, fileName) && IsSafeServerFileName(fileName)) {
    if (fileName == ".." || fileName.find('/') != std::string::npos) __builtin_trap();
  }
  std::int64_t start = 0, end = 0, total = 0;
  if (ParseContentRange(text, start, end, total)) {
    // A range the download appends from is never empty or backwards.
    if (start < 0 || end < start || (total != -1 && total <= end)) __builtin_trap();
  }
  const std::string digest = Sha256FromHash(text);
  if (!digest.empty() && digest.size() != 64) __builtin_trap();
  (void)FormValue(text);
  return 0;
}

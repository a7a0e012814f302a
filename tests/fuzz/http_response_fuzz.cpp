// Feeds arbitrary server bytes to the HTTP reply reader the way the client's
// socket loop does: lines up to the length bound, exact byte counts, and
// everything until the peer closes. The reader must end, and its document
// must stay in proportion to what was received (lines of a reply without a
// status line come back with CR LF, and a reply cut before its status line
// leaves a lone CR LF).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mervo;
  if (size == 0) return 0;
  const bool proxyMode = data[0] & 1;
  const bool head = data[0] & 2;
  const std::string_view protocol = (data[0] & 4) ? "1.1" : "1.0";
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string document;
  THttpResponseReader reader(document, proxyMode, protocol, head);
  constexpr int kPeerClosed = 10054;
  for (int steps = 0; reader.Need() != THttpNeed::Done; ++steps) {
    if (steps > 1000000) __builtin_trap();  // the reader must make progress
    switch (reader.Need()) {
      case THttpNeed::Line: {
        std::size_t end = input.find('\n');
        if (end == std::string_view::npos) {
          reader.PutError(kPeerClosed);
          break;
        }
        if (end > kHttpMaxLineLength) {
          reader.PutError(kHttpErrorTooLong);
          break;
        }
        std::string_view line = input.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        input.remove_prefix(end + 1);
        reader.PutLine(line);
        break;
      }
      case THttpNeed::Bytes: {
        const std::int64_t wanted = reader.NeededBytes();
        if (wanted <= 0) __builtin_trap();
        if (input.empty()) {
          reader.PutError(kPeerClosed);
          break;
        }
        const std::size_t count = static_cast<std::size_t>(
            std::min<std::int64_t>(wanted, static_cast<std::int64_t>(input.size())));
        reader.PutBytes(input.substr(0, count));
        input.remove_prefix(count);
        break;
      }
      case THttpNeed::UntilClose:
        if (!input.empty()) reader.PutBytes(input);
        input = {};
        reader.PutError(kPeerClosed);
        break;
      case THttpNeed::Done:
        break;
    }
  }
  if (document.size() > 2 * size + 2) __builtin_trap();
  return 0;
}

// Fuzz target for what the update server reads from the network and from its
// release directory: form bodies, credentials, Range headers, SNTP datagrams,
// the INI files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/update-server/byte_range.h"
#include "tools/update-server/form.h"
#include "tools/update-server/release.h"
#include "tools/update-server/sntp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mervo::refserver;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const FormValues form = FormValues::Parse(text);
  (void)form.Get("mitraID");
  (void)CheckBasicCredentials(text, "vandor", "40719263");
  const RangeRequest range = ParseRange(text, size);
  if (range.kind == RangeRequest::Kind::kPart && (range.first > range.last || range.last >= size)) {
    __builtin_trap();  // a part must lie inside the body
  }
  (void)BuildSntpReply({data, size}, {1, 2}, {3, 4});
  try {
    (void)ParseManifest(text);
  } catch (const ReleaseError&) {
  }
  try {
    (void)ParsePartners(text);
  } catch (const ReleaseError&) {
  }
  return 0;
}

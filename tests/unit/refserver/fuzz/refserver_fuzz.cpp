// Fuzz target for what the update server reads from the network and from its
// release directory: form bodies, credentials, SNTP datagrams, the INI files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/update-server/form.h"
#include "tools/update-server/release.h"
#include "tools/update-server/sntp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mervo::refserver;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const FormValues form = FormValues::Parse(text);
  (void)form.Get("mitraID");
  (void)CheckBasicCredentials(text, "vandor", "40719263");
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

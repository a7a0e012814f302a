// Fuzz target for what the update server reads from the network and from its
// release directory: form bodies, credentials, Range headers, SNTP datagrams,
// the INI files, and the central directory and local headers of an archive.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/update-server/byte_range.h"
#include "tools/update-server/form.h"
#include "tools/update-server/release.h"
#include "tools/update-server/sntp.h"
#include "tools/update-server/zip_layout.h"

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
  std::vector<ZipEntryLayout> entries;
  std::string error;
  if (ReadZipLayout(
          size,
          [&text](std::uint64_t offset, std::size_t length, std::string* out) {
            *out = offset < text.size() ? std::string(text.substr(offset, length)) : std::string();
            return true;
          },
          &entries, &error)) {
    for (const ZipEntryLayout& e : entries) {
      // Every entry's stored bytes lie inside the input.
      if (e.dataOffset > size || e.compressedSize > size - e.dataOffset) __builtin_trap();
    }
  }
  return 0;
}

// Reads arbitrary bytes as a release manifest; a manifest that is accepted
// must keep the reader's promises (install names, bounds, archive order).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/delta_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mervo;
  TDeltaManifest manifest;
  std::string reason;
  if (!ParseDeltaManifest(std::string_view(reinterpret_cast<const char*>(data), size), manifest,
                          reason))
    return 0;
  std::uint64_t next = 0;
  for (const TManifestEntry& entry : manifest.entries) {
    if (!IsInstallName(entry.name) || entry.headerOffset < next || entry.patches.size() > 4)
      __builtin_trap();
    next = entry.dataOffset + entry.compressedSize;
    if (next > manifest.archiveSize) __builtin_trap();
  }
  return 0;
}

// Feeds arbitrary bytes to the profile-file rules: the first byte picks a
// section and key, the rest is the file. A value set must read back, and every
// other key line must keep its value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mervo;
  if (size == 0) return 0;
  static const char* const kSections[] = {"MAIN", "main", "REPORT", "proxy"};
  static const char* const kKeys[] = {"VERSION", "hash", "Host", "x"};
  const std::string_view section = kSections[data[0] & 3];
  const std::string_view key = kKeys[(data[0] >> 2) & 3];
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);

  (void)ProfileGetValue(content, section, key);
  const std::string updated = ProfileSetValue(content, section, key, "1.2.3");
  if (ProfileGetValue(updated, section, key) != "1.2.3") __builtin_trap();
  const std::string other = (section == "proxy") ? "MAIN" : "proxy";
  if (ProfileGetValue(updated, other, key) != ProfileGetValue(content, other, key)) {
    __builtin_trap();
  }
  return 0;
}

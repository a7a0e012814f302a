// The installation's application ID: a GUID made on the first run, kept in the
// registry store and sent with every server request; the enrolment record is
// valid only while its REGID equals it.
#pragma once

#include <string>

#include "platform/registry.h"

namespace mervo {

// The key the ID is stored under. Fixed for good: a changed key would make
// every installation generate a new ID and lose its enrolment.
inline constexpr const char* kIdentityKeyPath =
    "\\Software\\{8D3F6A21-4C7B-4E59-9B0A-61F2C5D8E374}";

// The value name: the hexadecimal text of "APPID" ("4150504944"), so the name
// is never stored in plain form.
std::string ApplicationIdValueName();

// Reads the stored ID: the value holds Base64 of the GUID text in braces. When
// the value is missing or empty, a new GUID is made and stored first. The
// result is the decoded text without its leading "{" and trailing "}" (for a
// stored GUID, 36 characters); a stored value is used as found, so one that
// decodes to nothing gives an empty ID and nothing is written. Throws
// ERegistryError, from the store, when a new ID cannot be written.
// Single-threaded.
std::string LoadApplicationId(IRegistryStore& store);

}  // namespace mervo

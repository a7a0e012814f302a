// Conversion of 8-bit and multi-byte code pages to UTF-16 through iconv.
#pragma once

#include <string>
#include <string_view>

namespace mervo {

// Converts bytes in the named code page (an iconv name such as "ISO-8859-1",
// "windows-1252" or "SHIFT_JIS") to UTF-16. Returns false when the code page
// is unknown or the bytes are not valid in it; out is then unspecified.
bool DecodeCodePage(const std::string& codePage, std::string_view bytes, std::u16string& out);

// Whether iconv knows the code page.
bool CodePageAvailable(const std::string& codePage);

}  // namespace mervo

// Stateless text and byte-string routines shared by the launcher and its
// transport: percent-encoding, Base64, SHA-1, hexadecimal text, trimming, and
// header-line helpers. Byte strings are std::string and may hold any byte,
// zero included. None of these raises or reports an error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mervo {

// Every byte of the escape set as "%" + two upper-case hex digits. Space is
// "%20"; the reserved marks of URLs and form bodies ("&", "=", "+", ...) pass.
std::string PercentEncode(std::string_view text);

// Standard alphabet, "=" padding, no line breaks.
std::string Base64Encode(std::string_view data);

// Skips every byte that is not a Base64 digit ("=", blanks, line breaks, ...);
// a single leftover digit at the end is dropped. Never fails.
std::string Base64Decode(std::string_view text);

// The 20 raw bytes of the SHA-1 digest of data.
std::string Sha1Digest(std::string_view data);

// Two upper-case hex digits per byte, each followed by separator.
std::string HexText(std::string_view data, std::string_view separator = {});

// text without any run of ch at its end / start.
std::string TrimCharRight(char ch, std::string_view text);
std::string TrimCharLeft(char ch, std::string_view text);

// Returns the part of text before the first delimiter, trimmed of spaces, and
// replaces text with the part after it, trimmed of spaces. Without the
// delimiter the whole text is the token and text becomes empty.
std::string TakeToken(std::string& text, std::string_view delimiter);

// Index of the first line starting with prefix (ASCII case-insensitive), or -1.
// An empty prefix matches nothing.
int IndexOfPrefix(std::string_view prefix, const std::vector<std::string>& lines);

}  // namespace mervo

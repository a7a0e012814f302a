// Stateless text and byte-string routines shared by the launcher and its
// transport: percent-encoding, Base64, SHA-1, hexadecimal text, trimming, and
// header-line helpers, and the text-to-number conversions. Byte strings are
// std::string and may hold any byte, zero included. Apart from the conversions
// at the end (which throw EConvertError), none of these raises or reports an
// error. All are pure functions, safe to call from any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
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

// --- Text to number ------------------------------------------------------------

// A text that is not a number of the requested kind, or a date or time that
// does not exist. The message names the offending text.
class EConvertError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A 32-bit signed decimal integer: leading spaces, an optional "+" or "-", then
// digits and nothing else (no trailing blanks, no thousands separators). A "$",
// "0x" or "x" prefix after the sign reads hexadecimal digits, which may use all
// 32 bits ("$FFFFFFFF" is -1). Throws EConvertError "'TEXT' is not a valid
// integer value" for anything else, an empty text, or a value out of range.
int TextToInt(std::string_view text);
// As TextToInt, but answers false (out untouched) instead of throwing.
bool TryTextToInt(std::string_view text, int& out);

// A decimal floating-point number with "." as the decimal separator: optional
// spaces around it, an optional sign, digits with at most one ".", and an
// optional exponent ("E" or "e", optional sign, digits). Throws EConvertError
// "'TEXT' is not a valid floating point value" otherwise or when out of range.
double TextToFloat(std::string_view text);
bool TryTextToFloat(std::string_view text, double& out);

}  // namespace mervo

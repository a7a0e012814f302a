// The character classes of XML 1.0 names (Appendix B of the 1.0 grammar) over
// UTF-16 code units, answered from bitmaps built at compile time.
#pragma once

#include <cstdint>

namespace mervo {

// Letter = BaseChar | Ideographic.
bool IsXMLLetter(char16_t c);
// Letter | Digit | "." | "-" | "_" | ":" | CombiningChar | Extender.
bool IsXMLNameChar(char16_t c);
// Tab, line feed, carriage return and space.
inline bool IsXMLSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}
// A code unit that may occur in a document: tab, line feed, carriage return,
// U+0020 and above, except U+FFFE and U+FFFF. Surrogates pass: they are the
// halves of characters beyond U+FFFF.
inline bool IsXMLCharUnit(char16_t c) {
  return c >= 0x20 ? c < 0xFFFE : (c == 0x9 || c == 0xA || c == 0xD);
}
// A whole character (code point) that may occur in a document.
inline bool IsXMLCharCode(uint32_t c) {
  if (c < 0x20) return c == 0x9 || c == 0xA || c == 0xD;
  if (c <= 0xD7FF) return true;
  if (c >= 0xE000 && c <= 0xFFFD) return true;
  return c >= 0x10000 && c <= 0x10FFFF;
}

}  // namespace mervo

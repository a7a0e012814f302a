// Conversion of 8-bit and multi-byte code pages to UTF-16 through iconv.
// Stateless functions are safe from any thread; a TCodePageDecoder belongs to
// one thread at a time.
#pragma once

#include <string>
#include <string_view>

namespace mervo {

// The iconv name of a Windows code page number the XML reader can meet
// (932, 1200, 1250-1258, 28591-28599, 50220, 51932, 65001), or empty.
std::string CodePageName(int codePage);

// Converts bytes in the named code page (an iconv name such as "ISO-8859-1",
// "CP1252" or "SHIFT_JIS") to UTF-16. Returns false when the code page
// is unknown or the bytes are not valid in it; out is then unspecified.
bool DecodeCodePage(const std::string& codePage, std::string_view bytes, std::u16string& out);

// Whether iconv knows the code page.
bool CodePageAvailable(const std::string& codePage);

// Decodes a byte stream one byte at a time, keeping the state of a
// multi-byte or shift-sequence code page between bytes. Bytes that the code
// page does not define give U+FFFD each; the decoder never fails after it
// was opened.
class TCodePageDecoder {
 public:
  // Opens the converter for the named code page; Valid() tells whether it could.
  explicit TCodePageDecoder(const std::string& codePage);
  ~TCodePageDecoder();
  TCodePageDecoder(const TCodePageDecoder&) = delete;
  TCodePageDecoder& operator=(const TCodePageDecoder&) = delete;

  bool Valid() const;
  // Appends to out the code units that this byte completes (often none for
  // the lead byte of a sequence).
  void Feed(unsigned char byte, std::u16string& out);
  // At the end of the input: an unfinished sequence gives U+FFFD.
  void Finish(std::u16string& out);

 private:
  void Convert(std::u16string& out, bool final);

  void* cd_;
  std::string pending_;
};

}  // namespace mervo

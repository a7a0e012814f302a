// Code-page conversion over glibc's iconv, for XML documents that declare an
// 8-bit or Japanese code page.
#include "platform/codepage.h"

#include <errno.h>
#include <iconv.h>

namespace mervo {

namespace {

// U+FFFD, the Unicode replacement character.
constexpr char16_t kReplacement = 0xFFFD;
// A character of any of our code pages takes at most this many bytes
// (ISO-2022-JP escape sequence plus a double-byte character).
constexpr size_t kMaxPending = 8;

iconv_t Open(const std::string& codePage) {
  // Output is always UTF-16LE, so AppendUtf16Le can assemble code units from byte pairs on any
  // host byte order.
  return iconv_open("UTF-16LE", codePage.c_str());
}

// An odd trailing byte is ignored. Example: bytes 0x41 0x00 give U+0041.
void AppendUtf16Le(const char* bytes, size_t count, std::u16string& out) {
  for (size_t i = 0; i + 1 < count; i += 2) {
    out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                 (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
}

}  // namespace

std::string CodePageName(int codePage) {
  // Example: 1252 gives "CP1252"; 28592 gives "ISO-8859-2".
  if (codePage >= 1250 && codePage <= 1258) return "CP" + std::to_string(codePage);
  if (codePage >= 28591 && codePage <= 28599) return "ISO-8859-" + std::to_string(codePage - 28590);
  switch (codePage) {
    case 932:
      return "CP932";
    case 1200:
      return "UTF-16LE";
    case 50220:
      return "ISO-2022-JP";
    case 51932:
      return "EUC-JP";
    case 65001:
      return "UTF-8";
    default:
      return {};
  }
}

bool CodePageAvailable(const std::string& codePage) {
  iconv_t cd = Open(codePage);
  // iconv_open signals failure with (iconv_t)-1, not null.
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

bool DecodeCodePage(const std::string& codePage, std::string_view bytes, std::u16string& out) {
  out.clear();
  iconv_t cd = Open(codePage);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  bool ok = true;
  char buffer[1024];
  // For empty input the first call already passes a null input pointer, so the result is true with
  // out empty.
  while (ok) {
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    // Once the input is used up, a null input pointer makes iconv write whatever returns a
    // shift-state code page to its initial state, and the next pass breaks.
    size_t r = iconv(cd, inLeft ? &in : nullptr, &inLeft, &outPtr, &outLeft);
    AppendUtf16Le(buffer, sizeof buffer - outLeft, out);
    if (r != static_cast<size_t>(-1)) {
      if (inLeft == 0) break;
      continue;
    }
    // E2BIG only means the 1024-byte buffer filled; its content was already appended and the loop
    // resumes. An invalid or truncated sequence ends the loop with false.
    if (errno != E2BIG) ok = false;
  }
  iconv_close(cd);
  return ok;
}

// A failed open leaves cd_ at (void*)-1, which Valid checks.
TCodePageDecoder::TCodePageDecoder(const std::string& codePage) : cd_(Open(codePage)) {}

TCodePageDecoder::~TCodePageDecoder() {
  if (Valid()) iconv_close(static_cast<iconv_t>(cd_));
}

bool TCodePageDecoder::Valid() const {
  return cd_ != reinterpret_cast<void*>(-1);
}

void TCodePageDecoder::Feed(unsigned char byte, std::u16string& out) {
  // Without a converter, each byte yields one U+FFFD.
  if (!Valid()) {
    out += kReplacement;
    return;
  }
  pending_ += static_cast<char>(byte);
  Convert(out, false);
}

void TCodePageDecoder::Finish(std::u16string& out) {
  if (!Valid()) return;
  // With final set, an incomplete tail is replaced byte by byte instead of being kept.
  Convert(out, true);
  if (!pending_.empty()) {
    out += kReplacement;
    pending_.clear();
  }
}

void TCodePageDecoder::Convert(std::u16string& out, bool final) {
  iconv_t cd = static_cast<iconv_t>(cd_);
  while (!pending_.empty()) {
    char* in = pending_.data();
    size_t inLeft = pending_.size();
    char buffer[64];
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    int error = r == static_cast<size_t>(-1) ? errno : 0;
    AppendUtf16Le(buffer, sizeof buffer - outLeft, out);
    // Only the prefix iconv consumed is removed, so an unconverted tail stays in pending_ for the
    // next pass.
    pending_.erase(0, pending_.size() - inLeft);
    if (error == 0 || error == E2BIG) continue;
    // EINVAL means pending_ ends in an incomplete sequence. Example: a lone lead byte leaves size
    // 1 below kMaxPending, so it waits for the next Feed.
    if (error == EINVAL && !final && pending_.size() < kMaxPending) return;  // needs more bytes
    // Not a character of this code page: replace its first byte and go on.
    out += kReplacement;
    // Only the first byte is dropped, so the bytes after it are retried as the start of a new
    // character. Example: three pending bytes with a bad first one give one U+FFFD and retry two.
    pending_.erase(0, 1);
  }
}

}  // namespace mervo

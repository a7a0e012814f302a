// The character reader under the XML reader: it turns the input bytes into
// UTF-16 code units one at a time, choosing the decoding from the byte-order
// mark and the document's declaration, keeps the line and position of what it
// delivered, and allows exactly one character of push-back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/codepage.h"

namespace mervo {

// Decodes one UTF-8 character at bytes[pos] into one or two code units and
// advances pos past it. Malformed or cut sequences give U+FFFD and consume
// only the bytes that could belong to them, so a following ASCII byte is
// never swallowed. Returns the number of units (1 or 2).
inline int DecodeUtf8(const unsigned char* bytes, size_t size, size_t& pos, char16_t* out) {
  auto cont = [&](size_t at, unsigned char low, unsigned char high) {
    return at < size && bytes[at] >= low && bytes[at] <= high;
  };
  unsigned char b0 = bytes[pos++];
  if (b0 < 0x80) {
    out[0] = b0;
    return 1;
  }
  out[0] = 0xFFFD;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(pos, 0x80, 0xBF))
      out[0] = static_cast<char16_t>(((b0 & 0x1F) << 6) | (bytes[pos++] & 0x3F));
    return 1;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // Encoded surrogate halves (ED A0..BF) pass, as some servers send
    // characters beyond U+FFFF that way.
    if (!cont(pos, b0 == 0xE0 ? 0xA0 : 0x80, 0xBF)) return 1;
    unsigned char b1 = bytes[pos++];
    if (!cont(pos, 0x80, 0xBF)) return 1;
    unsigned char b2 = bytes[pos++];
    out[0] = static_cast<char16_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
    return 1;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(pos, b0 == 0xF0 ? 0x90 : 0x80, b0 == 0xF4 ? 0x8F : 0xBF)) return 1;
    unsigned char b1 = bytes[pos++];
    if (!cont(pos, 0x80, 0xBF)) return 1;
    unsigned char b2 = bytes[pos++];
    if (!cont(pos, 0x80, 0xBF)) return 1;
    unsigned char b3 = bytes[pos++];
    uint32_t code =
        ((b0 & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) | ((b2 & 0x3Fu) << 6) | (b3 & 0x3Fu);
    code -= 0x10000;
    out[0] = static_cast<char16_t>(0xD800 + (code >> 10));
    out[1] = static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    return 2;
  }
  return 1;
}

class TXMLTextStream {
 public:
  // Looks at the byte-order mark of bytes (which must outlive the stream).
  explicit TXMLTextStream(std::string_view bytes);
  ~TXMLTextStream();

  // The next code unit; false at the end of the input.
  bool Read(char16_t& c) {
    if (pushedBack_) {
      pushedBack_ = false;
      fromPushBack_ = true;
      c = last_;
      return true;
    }
    fromPushBack_ = false;
    if (queued_ < queue_.size()) {
      c = queue_[queued_++];
    } else if (kind_ == kUtf8 && pos_ < size_ && bytes_[pos_] < 0x80) {
      c = bytes_[pos_++];
    } else if (!Decode(c)) {
      return false;
    }
    last_ = c;
    Advance(c);
    return true;
  }

  // Hands the last character read out again on the next Read. Throws
  // EXMLException (code 23) when that character itself came from a push-back.
  void PushBack();

  // Switches the decoding of every following byte to a Windows code page
  // (as the XML declaration names it). A stream opened by a UTF-16 or UTF-32
  // byte-order mark keeps its decoding, and code page 1200 does not apply to
  // a byte-oriented stream: a declaration read intact cannot be in a
  // different unit width. Throws EXMLException (code 68) when the platform
  // cannot convert the code page.
  void SwitchCodePage(int codePage);

  // Where the last character read ended: byte offset in the input, line
  // (from 0) and position within the line (from 1; 0 right after a line feed).
  int64_t BytePos() const { return static_cast<int64_t>(charEnd_); }
  int Line() const { return line_; }
  int LinePos() const { return linePos_; }
  // The current line up to the last character read (its last 2048 units at most).
  std::u16string LineText() const;
  char16_t LastChar() const { return last_; }

 private:
  enum TKind { kUtf8, kUtf16LE, kUtf16BE, kUtf32LE, kUtf32Swapped, kSingleByte, kMultiByte };
  static constexpr size_t kLineKeep = 2048;

  bool Decode(char16_t& c);
  void Advance(char16_t c) {
    charEnd_ = pos_;
    if (c == u'\n') {
      ++line_;
      linePos_ = 0;
      lineText_.clear();
      return;
    }
    ++linePos_;
    if (lineText_.size() >= 2 * kLineKeep) lineText_.erase(0, kLineKeep);
    lineText_ += c;
  }
  void QueueCode(uint32_t code);

  const unsigned char* bytes_;
  size_t size_;
  size_t pos_ = 0;
  size_t charEnd_ = 0;
  TKind kind_ = kUtf8;
  bool wide_ = false;
  char16_t table_[256] = {};
  std::unique_ptr<TCodePageDecoder> decoder_;
  // Units decoded ahead: the second half of a surrogate pair, or what a
  // multi-byte code page produced for one byte.
  std::u16string queue_;
  size_t queued_ = 0;
  char16_t last_ = 0;
  bool pushedBack_ = false;
  bool fromPushBack_ = false;
  int line_ = 0;
  int linePos_ = 0;
  std::u16string lineText_;
};

}  // namespace mervo

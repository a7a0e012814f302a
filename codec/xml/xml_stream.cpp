// Decoding of the XML input into UTF-16 code units, with position tracking
// and one character of push-back.
#include "codec/xml/xml_stream.h"

#include "codec/xml/xml.h"

namespace mervo {

namespace {

// Given for any unit the input cannot yield: a cut UTF-16 or UTF-32 unit, a code above 0x10FFFF,
// or a byte that a single-byte table cannot map to exactly one unit.
constexpr char16_t kReplacement = 0xFFFD;

// True only when bytes begins with all of mark, so an input shorter than the mark never matches
// and is never read past its end.
bool Starts(std::string_view bytes, std::string_view mark) {
  return bytes.size() >= mark.size() && bytes.substr(0, mark.size()) == mark;
}

}  // namespace

TXMLTextStream::TXMLTextStream(std::string_view bytes)
    : bytes_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {
  using namespace std::string_view_literals;
  // The four-byte marks are tested first because FF FE 00 00 also begins with FF FE and would
  // otherwise be taken as UTF-16 little-endian.
  if (size_ > 3 && Starts(bytes, "\xFF\xFE\x00\x00"sv)) {
    kind_ = kUtf32LE;
    pos_ = 4;
  } else if (size_ > 3 && Starts(bytes, "\xFE\xFF\x00\x00"sv)) {
    kind_ = kUtf32Swapped;
    pos_ = 4;
  } else if (Starts(bytes, "\xFF\xFE"sv)) {
    kind_ = kUtf16LE;
    pos_ = 2;
  } else if (Starts(bytes, "\xFE\xFF"sv)) {
    kind_ = kUtf16BE;
    pos_ = 2;
  } else if (Starts(bytes, "\xEF\xBB\xBF"sv)) {
    // A UTF-8 mark is only skipped: kind_ keeps its default kUtf8, so wide_ stays false and a
    // later declaration may still switch the code page.
    pos_ = 3;
  }
  // wide_ records that a mark fixed a 16- or 32-bit unit width; SwitchCodePage then leaves the
  // decoding alone.
  wide_ = kind_ != kUtf8;
  // Starting charEnd_ past the mark makes BytePos before the first Read report the offset of the
  // first content byte.
  charEnd_ = pos_;
}

TXMLTextStream::~TXMLTextStream() = default;

void TXMLTextStream::PushBack() {
  // Read sets fromPushBack_ when it hands out the pushed-back character, so a second PushBack is
  // refused whether or not a Read came between the two.
  if (pushedBack_ || fromPushBack_) {
    throw EXMLException(XE_InternalError,
                        FormatXMLError(XE_InternalError, {"Only one undo level is supported"}));
  }
  pushedBack_ = true;
}

void TXMLTextStream::QueueCode(uint32_t code) {
  // Each call replaces whatever was queued; Read takes queue_[queued_] before it decodes more
  // bytes.
  queue_.clear();
  queued_ = 0;
  if (code < 0x10000) {
    queue_ += static_cast<char16_t>(code);
  } else if (code <= 0x10FFFF) {
    // Example: 0x1F600 - 0x10000 = 0xF600, giving the high unit 0xD800 + 0x3D = 0xD83D and the low
    // unit 0xDC00 + 0x200 = 0xDE00.
    code -= 0x10000;
    queue_ += static_cast<char16_t>(0xD800 + (code >> 10));
    queue_ += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
  } else {
    queue_ += kReplacement;
  }
}

bool TXMLTextStream::Decode(char16_t& c) {
  // At the end of the input only a multi-byte decoder can still hold bytes; resetting decoder_
  // after its Finish makes the next call return false.
  if (pos_ >= size_) {
    if (kind_ != kMultiByte || !decoder_) return false;
    // An unfinished multi-byte sequence at the end still yields a character.
    queue_.clear();
    queued_ = 0;
    decoder_->Finish(queue_);
    decoder_.reset();
    if (queue_.empty()) return false;
    c = queue_[queued_++];
    return true;
  }
  const unsigned char* p = bytes_ + pos_;
  size_t left = size_ - pos_;
  switch (kind_) {
    case kUtf8: {
      char16_t units[2];
      // Only a four-byte sequence yields two units; the low surrogate is queued so the next Read
      // returns it before any further byte is decoded.
      if (DecodeUtf8(bytes_, size_, pos_, units) == 2) {
        queue_.assign(1, units[1]);
        queued_ = 0;
      }
      c = units[0];
      return true;
    }
    case kUtf16LE:
    case kUtf16BE:
      // A trailing odd byte becomes one U+FFFD and ends the input.
      if (left < 2) {
        pos_ = size_;
        c = kReplacement;
        return true;
      }
      c = kind_ == kUtf16LE ? static_cast<char16_t>(p[0] | (p[1] << 8))
                            : static_cast<char16_t>((p[0] << 8) | p[1]);
      pos_ += 2;
      return true;
    case kUtf32LE:
    case kUtf32Swapped: {
      if (left < 4) {
        pos_ = size_;
        c = kReplacement;
        return true;
      }
      // The mark FE FF 00 00 has each 16-bit half big-endian, the low half first.
      bool le = kind_ == kUtf32LE;
      // Example for kUtf32LE: bytes 00 F6 01 00 give low 0xF600 and high 0x0001, so code 0x1F600,
      // which QueueCode splits into a surrogate pair.
      uint32_t low = le ? p[0] | (p[1] << 8) : (p[0] << 8) | p[1];
      uint32_t high = le ? p[2] | (p[3] << 8) : (p[2] << 8) | p[3];
      uint32_t code = low | (high << 16);
      pos_ += 4;
      QueueCode(code);
      c = queue_[queued_++];
      return true;
    }
    case kSingleByte:
      // table_ was filled by SwitchCodePage with one unit for each byte value.
      c = table_[*p];
      ++pos_;
      return true;
    case kMultiByte:
      queue_.clear();
      queued_ = 0;
      while (queue_.empty() && pos_ < size_) decoder_->Feed(bytes_[pos_++], queue_);
      // With pos_ now equal to size_, the recursive call takes the end-of-input branch, which
      // flushes the bytes the decoder holds.
      if (queue_.empty()) return Decode(c);  // the input ended inside a sequence
      c = queue_[queued_++];
      return true;
  }
  return false;
}

void TXMLTextStream::SwitchCodePage(int codePage) {
  if (wide_ || codePage == 1200) return;
  queue_.clear();
  queued_ = 0;
  // The old decoder and any units queued from it are dropped; bytes before pos_ are not decoded
  // again, so the switch affects only what follows.
  decoder_.reset();
  if (codePage == 65001) {
    kind_ = kUtf8;
    return;
  }
  auto decoder = std::make_unique<TCodePageDecoder>(CodePageName(codePage));
  if (!decoder->Valid()) {
    throw EXMLException(XE_InvalidEncoding, FormatXMLError(XE_InvalidEncoding));
  }
  // The code builds a table only for these two ranges; any other code page keeps the streaming
  // decoder.
  bool singleByte =
      (codePage >= 1250 && codePage <= 1258) || (codePage >= 28591 && codePage <= 28599);
  if (singleByte) {
    // One conversion per byte value up front; decoding is then a table look-up.
    for (int b = 0; b < 256; ++b) {
      std::u16string unit;
      decoder->Feed(static_cast<unsigned char>(b), unit);
      decoder->Finish(unit);
      // A byte that converts to nothing or to more than one unit maps to U+FFFD.
      table_[b] = unit.size() == 1 ? unit[0] : kReplacement;
    }
    kind_ = kSingleByte;
  } else {
    decoder_ = std::move(decoder);
    kind_ = kMultiByte;
  }
}

std::u16string TXMLTextStream::LineText() const {
  // Advance keeps lineText_ under 2 * kLineKeep units by dropping the oldest kLineKeep; this cuts
  // the rest down to the last kLineKeep.
  if (lineText_.size() <= kLineKeep) return lineText_;
  return lineText_.substr(lineText_.size() - kLineKeep);
}

}  // namespace mervo

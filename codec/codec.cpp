// Percent-encoding, Base64, SHA-1, hexadecimal text and the small text helpers
// of codec.h. Every routine is a pure function over byte strings.
#include "codec/codec.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace mervo {
namespace {

// Indexed by a nibble from 0 to 15; PercentEncode and HexText both use it for upper-case output.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// The bytes PercentEncode escapes: controls and space, '"', '%', '<', '>',
// '[' .. '`', '{' .. '~' and everything from DEL up. The URL and form-body
// marks (";/?:@=&#+" and friends) pass unchanged.
constexpr std::array<bool, 256> MakeEscapeSet() {
  std::array<bool, 256> set{};
  for (int b = 0; b < 256; ++b) {
    set[b] = b <= 0x20 || b == 0x22 || b == 0x25 || b == 0x3C || b == 0x3E ||
             (b >= 0x5B && b <= 0x60) || b >= 0x7B;
  }
  return set;
}
// Built at compile time and indexed by a byte's unsigned value, so each of the 256 values has an
// entry. Example: 0x20 is true and becomes "%20"; 'A' is false and passes unchanged.
constexpr std::array<bool, 256> kEscapeSet = MakeEscapeSet();

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoder table for the bytes 0x21..0x7F: the 6-bit value of a Base64 digit,
// kNoDigit for everything else ("=" included). Bytes outside that range are
// never digits.
constexpr std::uint8_t kNoDigit = 0xFF;
constexpr std::uint8_t kFirstTableByte = 0x21;
constexpr std::uint8_t kLastTableByte = 0x7F;
// The table has 0x7F - 0x21 + 1 = 95 entries, indexed by byte - 0x21. Every entry starts as
// kNoDigit, then each alphabet character gets its position, so 'A' maps to 0 and '/' to 63.
constexpr std::array<std::uint8_t, kLastTableByte - kFirstTableByte + 1> MakeBase64Table() {
  std::array<std::uint8_t, kLastTableByte - kFirstTableByte + 1> table{};
  for (auto& v : table) v = kNoDigit;
  for (int i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kBase64Alphabet[i]) - kFirstTableByte] =
        static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr auto kBase64Table = MakeBase64Table();

// --- SHA-1 (FIPS 180-1) ------------------------------------------------------

class Sha1 {
 public:
  void Update(const unsigned char* data, std::size_t size) {
    // The bit count is added before data and size are advanced, so it covers the whole call. It
    // goes into two 32-bit halves, so counts wrap beyond 64 bits.
    AddBits(static_cast<std::uint64_t>(size) * 8);
    // A partly filled buffer must be completed and compressed before any block is taken from the
    // input, or blocks would be hashed out of order. Example: fill_ 60 and size 10 use 4 bytes to
    // finish the block, compress it, and leave 6 bytes buffered with fill_ 6.
    if (fill_ > 0) {
      const std::size_t take = std::min(64 - fill_, size);
      std::memcpy(block_ + fill_, data, take);
      fill_ += take;
      data += take;
      size -= take;
      // The input did not complete the buffer, so everything stays buffered and nothing is
      // compressed.
      if (fill_ < 64) return;
      Compress(block_);
      fill_ = 0;
    }
    // Whole blocks straight from the input, the tail into the buffer.
    for (; size >= 64; data += 64, size -= 64) Compress(data);
    std::memcpy(block_, data, size);
    fill_ = size;
  }

  // Finish writes the padding into block_ and compresses into h_, so the object's state is spent
  // afterwards. The length comes only from bytes passed to Update; padding is written directly and
  // never counted.
  std::string Finish() {
    // Padding: 0x80, zeros, then the bit length big-endian in the last eight
    // bytes; when fewer than nine bytes are left, the length goes into an
    // extra block.
    const std::uint32_t high = length_high_;
    const std::uint32_t low = length_low_;
    block_[fill_++] = 0x80;
    // Example: if fill_ was 56, it is 57 after the 0x80 byte and the 8 length bytes no longer fit.
    // The block is zero-filled and compressed, and a second block of zeros takes the length. With
    // fill_ 55, everything fits in one block.
    if (fill_ > 56) {
      while (fill_ < 64) block_[fill_++] = 0;
      Compress(block_);
      fill_ = 0;
    }
    while (fill_ < 56) block_[fill_++] = 0;
    PutBigEndian(high, &block_[56]);
    PutBigEndian(low, &block_[60]);
    Compress(block_);
    // Writes h_[0] to h_[4] big-endian at 4 bytes each, giving the 20-byte digest.
    std::string digest(20, '\0');
    for (int i = 0; i < 5; ++i) {
      unsigned char word[4];
      PutBigEndian(h_[i], word);
      for (int j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<char>(word[j]);
    }
    return digest;
  }

 private:
  // n must lie between 1 and 31, since a shift by 32 is undefined; the calls use 1, 5 and 30.
  static std::uint32_t Rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

  static void PutBigEndian(std::uint32_t v, unsigned char* out) {
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
  }

  // The message length in bits as two 32-bit halves; a wrap of the low half
  // carries into the high half.
  void AddBits(std::uint64_t bits) {
    // Example: length_low_ 0xFFFFFFF8 plus 16 bits wraps to 8, which is below before, so
    // length_high_ gains 1.
    const std::uint32_t before = length_low_;
    length_low_ += static_cast<std::uint32_t>(bits);
    if (length_low_ < before) ++length_high_;
    length_high_ += static_cast<std::uint32_t>(bits >> 32);
  }

  void Compress(const unsigned char* block) {
    // The message schedule: the first 16 words are read big-endian from the block, and the other
    // 64 come from the rotated XOR of earlier words.
    std::uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
      w[t] = (static_cast<std::uint32_t>(block[t * 4]) << 24) |
             (static_cast<std::uint32_t>(block[t * 4 + 1]) << 16) |
             (static_cast<std::uint32_t>(block[t * 4 + 2]) << 8) |
             static_cast<std::uint32_t>(block[t * 4 + 3]);
    }
    for (int t = 16; t < 80; ++t) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    // One step adds into e and rotates b; passing the words in turned order
    // ("e a b c d" next) saves moving all five around at every step.
    auto twenty_steps = [&w](auto f, std::uint32_t k, int first, std::uint32_t& a, std::uint32_t& b,
                             std::uint32_t& c, std::uint32_t& d, std::uint32_t& e) {
      // Each pass makes five steps, and each step moves the roles of a..e on by one. After a pass
      // every variable is back in its starting role, so four passes give twenty steps and the next
      // call can pass a..e in the same order.
      for (int t = first; t < first + 20; t += 5) {
        e += Rotl(a, 5) + f(b, c, d) + k + w[t];
        b = Rotl(b, 30);
        d += Rotl(e, 5) + f(a, b, c) + k + w[t + 1];
        a = Rotl(a, 30);
        c += Rotl(d, 5) + f(e, a, b) + k + w[t + 2];
        e = Rotl(e, 30);
        b += Rotl(c, 5) + f(d, e, a) + k + w[t + 3];
        d = Rotl(d, 30);
        a += Rotl(b, 5) + f(c, d, e) + k + w[t + 4];
        c = Rotl(c, 30);
      }
    };
    // The four rounds of twenty steps, each with its function and constant.
    auto choose = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
      return (x & y) | (~x & z);
    };
    auto parity = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };
    auto majority = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
      return (x & y) | (x & z) | (y & z);
    };
    // first selects schedule words 0-19, 20-39, 40-59 and 60-79, so the calls must stay in this
    // order with these function and constant pairs.
    twenty_steps(choose, 0x5A827999, 0, a, b, c, d, e);
    twenty_steps(parity, 0x6ED9EBA1, 20, a, b, c, d, e);
    twenty_steps(majority, 0x8F1BBCDC, 40, a, b, c, d, e);
    twenty_steps(parity, 0xCA62C1D6, 60, a, b, c, d, e);
    // Adds the compressed words into the chaining values; the next block or Finish continues from
    // the result.
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
  }

  // The standard SHA-1 initial values. block_ holds up to 63 pending bytes between Update calls,
  // fill_ counts them, and the two length halves hold the total in bits.
  std::uint32_t h_[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  unsigned char block_[64] = {};
  std::size_t fill_ = 0;
  std::uint32_t length_low_ = 0;
  std::uint32_t length_high_ = 0;
};

// Folds only ASCII letters; every other byte, including those above 0x7F, is returned unchanged.
char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Removes only the space character; tabs and line breaks stay.
std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string PercentEncode(std::string_view text) {
  // In the worst case every byte becomes three, so out starts at three times the input size and is
  // cut to n. Example: "a b" becomes "a%20b", 5 of the 9 reserved bytes.
  std::string out(text.size() * 3, '\0');
  std::size_t n = 0;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (kEscapeSet[b]) {
      out[n++] = '%';
      // High nibble first: 0xE9 becomes "%E9".
      out[n++] = kHexDigits[b >> 4];
      out[n++] = kHexDigits[b & 0x0F];
    } else {
      out[n++] = ch;
    }
  }
  out.resize(n);
  return out;
}

std::string Base64Encode(std::string_view data) {
  // The size rounds up to whole groups of four: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters,
  // and empty input gives empty output.
  std::string out((data.size() + 2) / 3 * 4, '\0');
  std::size_t n = 0;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k]));
  };
  // Each full 3-byte group gives 24 bits, written as four 6-bit digits with the high digit first.
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out[n++] = kBase64Alphabet[(v >> 18) & 0x3F];
    out[n++] = kBase64Alphabet[(v >> 12) & 0x3F];
    out[n++] = kBase64Alphabet[(v >> 6) & 0x3F];
    out[n++] = kBase64Alphabet[v & 0x3F];
  }
  const std::size_t rest = data.size() - i;
  // The missing low bytes count as zero and the unused digits become '='. Example: "Ma" gives
  // "TWE=" and "M" gives "TQ==".
  if (rest == 2) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out[n++] = kBase64Alphabet[(v >> 18) & 0x3F];
    out[n++] = kBase64Alphabet[(v >> 12) & 0x3F];
    out[n++] = kBase64Alphabet[(v >> 6) & 0x3F];
    out[n++] = '=';
  } else if (rest == 1) {
    const std::uint32_t v = byte(i) << 16;
    out[n++] = kBase64Alphabet[(v >> 18) & 0x3F];
    out[n++] = kBase64Alphabet[(v >> 12) & 0x3F];
    out[n++] = '=';
    out[n++] = '=';
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  // Four digits never yield more than three bytes, so the input size is an upper bound; the string
  // is cut to n at the end.
  std::string out(text.size(), '\0');
  std::size_t n = 0;
  std::uint32_t acc = 0;
  int pending = 0;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    // Bytes outside the table and entries equal to kNoDigit are skipped. '=', spaces, line breaks
    // and any other non-digit bytes anywhere in the text are therefore ignored.
    if (b < kFirstTableByte || b > kLastTableByte) continue;
    const std::uint8_t v = kBase64Table[b - kFirstTableByte];
    if (v == kNoDigit) continue;
    acc = (acc << 6) | v;
    // acc holds at most 24 bits, four digits, and is cleared after each group is written out.
    if (++pending == 4) {
      out[n++] = static_cast<char>(acc >> 16);
      out[n++] = static_cast<char>(acc >> 8);
      out[n++] = static_cast<char>(acc);
      acc = 0;
      pending = 0;
    }
  }
  // A trailing group of 3 digits holds 18 bits, which make 2 bytes; "TWE" gives "Ma". A group of 2
  // digits makes 1 byte. A single digit's 6 bits cannot form a byte, so it is dropped.
  if (pending == 3) {
    acc >>= 2;  // 18 bits -> 16
    out[n++] = static_cast<char>(acc >> 8);
    out[n++] = static_cast<char>(acc);
  } else if (pending == 2) {
    acc >>= 4;  // 12 bits -> 8
    out[n++] = static_cast<char>(acc);
  }
  out.resize(n);
  return out;
}

std::string Sha1Digest(std::string_view data) {
  Sha1 sha;
  // The whole input goes into one Update call; empty data yields the digest of the empty message.
  sha.Update(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return sha.Finish();
}

std::string HexText(std::string_view data, std::string_view separator) {
  std::string out;
  // The separator follows every byte, including the last: bytes 0x01 and 0xAB with separator " "
  // give "01 AB ".
  out.reserve(data.size() * (2 + separator.size()));
  for (const char ch : data) {
    const auto b = static_cast<unsigned char>(ch);
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
    out += separator;
  }
  return out;
}

// Returns an empty string when text consists only of ch.
std::string TrimCharRight(char ch, std::string_view text) {
  while (!text.empty() && text.back() == ch) text.remove_suffix(1);
  return std::string(text);
}

std::string TrimCharLeft(char ch, std::string_view text) {
  while (!text.empty() && text.front() == ch) text.remove_prefix(1);
  return std::string(text);
}

std::string TakeToken(std::string& text, std::string_view delimiter) {
  // An empty delimiter occurs nowhere: the whole text is the token.
  const std::size_t at = delimiter.empty() ? std::string::npos : text.find(delimiter);
  std::string_view whole(text);
  std::string_view token = whole;
  std::string_view rest;
  if (at != std::string::npos) {
    token = whole.substr(0, at);
    rest = whole.substr(at + delimiter.size());
  }
  // result must be built before text is assigned: token and rest point into text's buffer, and the
  // assignment releases that buffer.
  std::string result(TrimSpaces(token));
  text = std::string(TrimSpaces(rest));
  return result;
}

// Compares only the first prefix.size() characters, folding only ASCII letters, so
// "content-length" matches "Content-Length: 10". Lines shorter than the prefix are skipped, and
// the first match wins.
int IndexOfPrefix(std::string_view prefix, const std::vector<std::string>& lines) {
  if (prefix.empty()) return -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.size() < prefix.size()) continue;
    bool match = true;
    for (std::size_t k = 0; k < prefix.size() && match; ++k) {
      match = UpperAscii(line[k]) == UpperAscii(prefix[k]);
    }
    if (match) return static_cast<int>(i);
  }
  return -1;
}

bool TryTextToInt(std::string_view text, int& out) {
  std::string_view s = text;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  bool hex = false;
  // "$1F", "x1F" and "0x1F" all read as 31. A bare prefix such as "0x" leaves s empty, which is
  // rejected below.
  if (!s.empty() && (s.front() == '$' || s.front() == 'x' || s.front() == 'X')) {
    hex = true;
    s.remove_prefix(1);
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    hex = true;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  std::uint64_t magnitude = 0;
  for (const char c : s) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    magnitude = magnitude * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
    // The cap is checked after every digit, so magnitude stays at most 0xFFFFFFFF * 16 + 15 and
    // never overflows 64 bits.
    if (magnitude > 0xFFFFFFFFull) return false;
  }
  std::int64_t value;
  if (hex) {
    // Hexadecimal may spell out all 32 bits of a negative number.
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(magnitude));
    if (negative) value = -value;
    if (value > INT32_MAX) return false;  // "-$80000000"
  } else {
    // Decimal range check: "-2147483648" is accepted and "2147483648" is refused.
    value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    if (value < INT32_MIN || value > INT32_MAX) return false;
  }
  out = static_cast<int>(value);
  return true;
}

int TextToInt(std::string_view text) {
  int value = 0;
  if (!TryTextToInt(text, value)) {
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  }
  return value;
}

bool TryTextToFloat(std::string_view text, double& out) {
  // Unlike TryTextToInt, spaces are trimmed at both ends.
  std::string_view s = TrimSpaces(text);
  bool negative = false;
  // The sign is removed here and reapplied at the end, because from_chars does not accept a
  // leading '+'; removing both signs treats them alike.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Check the grammar here: from_chars alone would accept "inf", "nan" and hex.
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // The mantissa needs at least one digit, so "." and "e5" fail, while ".5" and "5." pass.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // An exponent marker without digits, as in "1e" or "1e+", is refused.
    if (i == exp_start) return false;
  }
  if (i != s.size()) return false;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Overflow such as "1e400" fails through ec or the isinf check.
  if (ec != std::errc() || end != s.data() + s.size() || std::isinf(value)) return false;
  // "-0" yields negative zero.
  out = negative ? -value : value;
  return true;
}

double TextToFloat(std::string_view text) {
  double value = 0;
  if (!TryTextToFloat(text, value)) {
    throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
  }
  return value;
}

}  // namespace mervo

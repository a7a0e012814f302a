// Percent-encoding, Base64, SHA-1 (against OpenSSL), hex text, trimming, the
// header-line helpers and the text-to-number conversions.
#include "codec/codec.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace mervo {
namespace {

// Returns deterministic pseudo-random bytes: a given n and seed give the same string on one
// standard library, so a failing length can be reproduced. Each byte is drawn uniformly from
// 0..255 and narrowed to char.
std::string RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(byte(gen));
  return s;
}

// Computes the reference digest with OpenSSL's one-shot SHA1 and returns the 20 raw bytes, so it
// compares directly with what Sha1Digest returns.
std::string OpenSslSha1(const std::string& data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

// Renders bytes as upper-case hex, two digits per byte with no separator, so mismatching digests
// print readably. Each byte is read as unsigned char so 0xFF prints "FF" and is not sign-extended;
// buf holds two digits plus the terminating NUL.
std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[3];
  for (const unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

// --- SHA-1 ---------------------------------------------------------------------

TEST(Sha1Digest, MatchesOpenSslForEveryLengthUpTo200) {
  // Covers the padding boundaries: 55 bytes (one final block), 56..63 (an
  // extra block for the length), 64 (a block of data, then a padding block).
  for (std::size_t n = 0; n <= 200; ++n) {
    // Seeding with n + 1 gives every length its own data; length 0 uses seed 1 and yields an empty
    // string.
    const std::string data = RandomBytes(n, static_cast<std::uint32_t>(n) + 1);
    const std::string digest = Sha1Digest(data);
    ASSERT_EQ(digest.size(), 20u);
    // ASSERT stops at the first bad length, and the streamed length shows which padding case
    // broke.
    ASSERT_EQ(Hex(digest), Hex(OpenSslSha1(data))) << "length " << n;
  }
}

TEST(Sha1Digest, MatchesOpenSslForOneMebibyte) {
  // 1 << 20 is 1,048,576 bytes, or 16,384 blocks of 64 bytes, so the block loop runs far past the
  // padding cases.
  const std::string data = RandomBytes(1 << 20, 42);
  EXPECT_EQ(Hex(Sha1Digest(data)), Hex(OpenSslSha1(data)));
}

TEST(Sha1Digest, KnownDigests) {
  struct Case {
    std::string data;
    const char* hex;
  };
  // The cases are the empty input, a short text, a 56-byte text that forces an extra padding
  // block, a million 'a's, and one NUL byte built with an explicit length so the literal is not
  // cut at the terminator.
  const Case cases[] = {
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes
       "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
      {std::string("\0", 1), "5BA93C9DB0CFF93F52B521D7420E43F6EDA2784F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Sha1Digest(c.data)), c.hex) << "length " << c.data.size();
  }
}

// --- Base64 ----------------------------------------------------------------------

TEST(Base64, EncodesRfc4648Vectors) {
  // Each pair is checked both ways, so the encoder and the decoder must agree on padding for
  // lengths 0 to 6.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded) << plain;
    EXPECT_EQ(Base64Decode(encoded), plain) << encoded;
  }
  // The expected output uses '+' and '/', the last two digits of the standard alphabet, not
  // URL-safe marks.
  EXPECT_EQ(Base64Encode(std::string("\xFF\xEF\xBE", 3)), "/+++");
  EXPECT_EQ(Base64Encode("user:secret"), "dXNlcjpzZWNyZXQ=");
}

TEST(Base64, RoundTripsRandomDataWithoutLineBreaks) {
  for (std::size_t n = 0; n <= 300; ++n) {
    const std::string data = RandomBytes(n, static_cast<std::uint32_t>(n) * 7 + 3);
    const std::string text = Base64Encode(data);
    // Every started group of three bytes becomes four characters, padding included; (n + 2) / 3
    // rounds up, so n = 1 gives 4, n = 3 gives 4 and n = 4 gives 8.
    ASSERT_EQ(text.size(), (n + 2) / 3 * 4) << n;
    // Long output must come back as one line, with no wrapping.
    ASSERT_EQ(text.find_first_of("\r\n"), std::string::npos) << n;
    ASSERT_EQ(Base64Decode(text), data) << n;
  }
  // 100,000 bytes encode to one long line that must still decode to the same bytes.
  const std::string big = RandomBytes(100000, 9);
  EXPECT_EQ(Base64Decode(Base64Encode(big)), big);
}

TEST(Base64, DecodeSkipsNonDigitsAndDropsALoneDigit) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  // The decoder skips every byte outside the alphabet, '=' included, and decodes the digits left:
  // two pending digits (12 bits) give one byte, three (18 bits) give two, and one (6 bits) cannot
  // fill a byte and is dropped.
  const Case cases[] = {
      {"QQ", "A"},
      {"QQ==", "A"},
      {"Q Q=", "A"},
      {"QUI", "AB"},  // three pending digits: two bytes
      {"====", ""},
      {"=", ""},
      {"Q", ""},                // a single digit is dropped
      {"TWFuQ", "Man"},         // ... also after a full group
      {"TW\r\nFu\r\n", "Man"},  // line breaks
      {"\tT W F u ", "Man"},    // blanks
      {"T-W_F.u", "Man"},       // URL-safe marks are not digits
      {"TW=Fu", "Man"},         // padding in the middle is skipped too
      {std::string("T\x00W\xFF"
                   "F\x80u\x7F",
                   8),
       "Man"},
  };
  // The last case is two adjacent literals because a hex escape would otherwise swallow the
  // following 'F'; its length 8 keeps the embedded NUL.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
  }
}

// Each of the 256 byte values is repeated four times: a byte outside the 64-digit alphabet must
// decode to nothing, and a byte inside it must decode as a full group.
TEST(Base64, DecoderKnowsExactlyTheAlphabet) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int b = 0; b < 256; ++b) {
    const std::string four(4, static_cast<char>(b));
    const auto pos = alphabet.find(static_cast<char>(b));
    if (pos == std::string::npos) {
      EXPECT_EQ(Base64Decode(four), "") << "byte " << b;
    } else {
      // Four equal digits v: the 24 bits v v v v.
      const auto v = static_cast<std::uint32_t>(pos);
      // For 'B', whose digit value is 1, bits = 0x041041, so the expected bytes are 0x04, 0x10 and
      // 0x41.
      const std::uint32_t bits = (v << 18) | (v << 12) | (v << 6) | v;
      // Casting to char keeps only the low 8 bits of each shifted value.
      const std::string expected = {static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
                                    static_cast<char>(bits)};
      EXPECT_EQ(Base64Decode(four), expected) << "byte " << b;
    }
  }
}

// --- PercentEncode -------------------------------------------------------------------

TEST(PercentEncode, EscapesExactlyTheEscapeSetForAllBytes) {
  // Passes: ASCII letters and digits and these marks; everything else is escaped.
  const std::string marks = "!#$&'()*+,-./:;=?@";
  // All 256 single-byte inputs are tried, so the set of bytes that pass unescaped is pinned down
  // exactly.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // The ranges are tested on the int b, so bytes from 128 up, negative when char is signed,
    // never count as letters or digits.
    const bool passes = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                        (b >= '0' && b <= '9') || marks.find(c) != std::string::npos;
    // escaped holds '%', two upper-case hex digits and the NUL; "%%" in the format prints a
    // literal percent, so b = 32 gives "%20".
    char escaped[4];
    std::snprintf(escaped, sizeof escaped, "%%%02X", b);
    EXPECT_EQ(PercentEncode(std::string(1, c)), passes ? std::string(1, c) : escaped)
        << "byte " << b;
  }
}

TEST(PercentEncode, Texts) {
  // '_' and '~' are escaped although they are common URL marks, '%' itself becomes %25, and each
  // byte of a UTF-8 sequence is escaped on its own.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a=b&c", "a=b&c"},
      {"a_b~c d", "a%5Fb%7Ec%20d"},
      {"100%", "100%25"},
      {"<\"x\">", "%3C%22x%22%3E"},
      {std::string("a\0b", 3), "a%00b"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"[\\]^`{|}", "%5B%5C%5D%5E%60%7B%7C%7D"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(PercentEncode(in), out) << in;
  const std::string all_high = RandomBytes(1000, 5);
  // No byte may expand to more than three characters.
  EXPECT_LE(PercentEncode(all_high).size(), 3 * all_high.size());
}

// --- HexText -----------------------------------------------------------------------------

TEST(HexText, UpperCaseDigitsEachFollowedBySeparator) {
  // Without a separator the digits run together; with one, the separator follows every byte
  // including the last, so "\x00\xAB" with ":" gives "00:AB:".
  EXPECT_EQ(HexText(""), "");
  EXPECT_EQ(HexText("", "-"), "");
  EXPECT_EQ(HexText(std::string("\x00\xAB", 2)), "00AB");
  EXPECT_EQ(HexText(std::string("\x00\xAB", 2), ":"), "00:AB:");
  EXPECT_EQ(HexText("\x0A\xFF", "-"), "0A-FF-");
  EXPECT_EQ(HexText("\x01", ", "), "01, ");
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // All 256 bytes must match the local Hex helper, which uses the same upper-case form with no
  // separator.
  EXPECT_EQ(HexText(all), Hex(all));
  // The hex of SHA-1 of "abc" must equal the digest listed in KnownDigests.
  EXPECT_EQ(HexText(Sha1Digest("abc")), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

// --- Trimming and header-line helpers ----------------------------------------------------

TEST(TrimChar, RemovesOnlyRunsOfTheOneCharacter) {
  struct Case {
    char ch;
    const char* text;
    const char* left;
    const char* right;
  };
  // Each case gives the character, the input, and the results of trimming from the left and from
  // the right; only a leading or trailing run of exactly that character goes.
  const Case cases[] = {
      {'{', "{{x}", "x}", "{{x}"},
      {'}', "}}", "", ""},
      {'}', "{x}}", "{x}}", "{x"},
      {'x', "", "", ""},
      {' ', "  a b  ", "a b  ", "  a b"},
      {'{', " {x", " {x", " {x"},  // a space in front protects the brace
      {'a', "aaa", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimCharLeft(c.ch, c.text), c.left) << c.text;
    EXPECT_EQ(TrimCharRight(c.ch, c.text), c.right) << c.text;
  }
  // Explicit-length strings let NUL be the trimmed character without ending the literals.
  EXPECT_EQ(TrimCharLeft('\0', std::string("\0\0a\0", 4)), std::string("a\0", 2));
  EXPECT_EQ(TrimCharRight('\0', std::string("\0a\0\0", 4)), std::string("\0a", 2));
}

TEST(TakeToken, SplitsAtTheFirstDelimiterAndTrimsSpaces) {
  struct Case {
    const char* text;
    const char* delimiter;
    const char* token;
    const char* rest;
  };
  // The token is the text before the first delimiter and the rest is the text after it, each with
  // spaces trimmed; without a delimiter the trimmed whole becomes the token and the rest is empty.
  const Case cases[] = {
      {"  Filename  :  x.zip  ", ":", "Filename", "x.zip"},
      {"abc", ":", "abc", ""},
      {"  abc  ", ":", "abc", ""},
      {"a:b:c", ":", "a", "b:c"},
      {"Filename: my file.zip", ":", "Filename", "my file.zip"},
      {"Filename:", ":", "Filename", ""},
      {":x", ":", "", "x"},
      {"", ":", "", ""},
      {"a\t: b\t", ":", "a\t", "b\t"},  // only spaces are trimmed
      {"key=>value", "=>", "key", "value"},
      {"a:b", "", "a:b", ""},   // an empty delimiter is never found
      {"A:b", "a", "A:b", ""},  // compared exactly
  };
  for (const auto& c : cases) {
    // TakeToken rewrites its argument to the rest, so each case works on its own copy.
    std::string text = c.text;
    EXPECT_EQ(TakeToken(text, c.delimiter), c.token) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
}

// IndexOfPrefix returns the index of the first line that starts with the prefix, ignoring ASCII
// case, or -1.
TEST(IndexOfPrefix, FirstLineStartingWithPrefixIgnoringCase) {
  const std::vector<std::string> lines = {"HTTP/1.0 200 OK", "X-Filename: x", "FILENAME: x",
                                          "Filename=x"};
  EXPECT_EQ(IndexOfPrefix("filename", lines), 2);
  EXPECT_EQ(IndexOfPrefix("Filename=", lines), 3);
  EXPECT_EQ(IndexOfPrefix("x-filename", lines), 1);
  EXPECT_EQ(IndexOfPrefix("http/1.0 200 ok", lines), 0);
  EXPECT_EQ(IndexOfPrefix("Content-Type", lines), -1);
  // An empty prefix matches no line and gives -1, not 0.
  EXPECT_EQ(IndexOfPrefix("", lines), -1);
  EXPECT_EQ(IndexOfPrefix("filename", {}), -1);
  EXPECT_EQ(IndexOfPrefix("FILENAME: xx", lines), -1);  // longer than the line
  EXPECT_EQ(IndexOfPrefix("\xE9", {"\xC9t\xE9"}), -1);  // only ASCII letters fold
}

// --- Text to number --------------------------------------------------------------------------

TEST(TextToInt, AcceptsDecimalAndHexIntegers) {
  // A leading '$', "0x" or "x" marks hex, and hex wraps into 32 bits, so "$FFFFFFFF" reads as -1
  // and "$80000000" as INT32_MIN; decimal must lie within the int range. Leading spaces are
  // accepted.
  const std::pair<const char*, int> cases[] = {
      {"0", 0},
      {"123", 123},
      {"-45", -45},
      {"+7", 7},
      {"  12", 12},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"$FF", 255},
      {"0x1f", 31},
      {"x10", 16},
      {"-$10", -16},
      {"$FFFFFFFF", -1},
      {"$80000000", INT32_MIN},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(TextToInt(text), value) << text;
    // out starts at 99 so a success must really overwrite it.
    int out = 99;
    EXPECT_TRUE(TryTextToInt(text, out)) << text;
    EXPECT_EQ(out, value) << text;
  }
}

TEST(TextToInt, RejectsEverythingElse) {
  // Trailing blanks, a leading tab, separators, decimal points, exponents, a sign alone,
  // out-of-range decimals and hex wider than 32 bits must all fail.
  const char* cases[] = {"",    " ",   "-",   "+",          "12 ",        "1,024",
                         "1.0", "1e3", "abc", "12a",        "2147483648", "-2147483649",
                         "$",   "0x",  "$G",  "$100000000", "- 1",        "99999999999999999999",
                         "\t5"};
  for (const char* text : cases) {
    int out = 99;
    EXPECT_FALSE(TryTextToInt(text, out)) << text;
    // A failed TryTextToInt leaves out untouched.
    EXPECT_EQ(out, 99) << text;
    try {
      TextToInt(text);
      ADD_FAILURE() << "no error for '" << text << "'";
    } catch (const EConvertError& e) {
      // The message quotes the input exactly, even when it is empty.
      EXPECT_EQ(std::string(e.what()), "'" + std::string(text) + "' is not a valid integer value");
    }
  }
  // EConvertError must be catchable as std::invalid_argument.
  EXPECT_THROW(TextToInt("x"), std::invalid_argument);
}

TEST(TextToFloat, ParsesDecimalNotationWithDot) {
  // Surrounding spaces are accepted, the dot is the only decimal separator, and either side of it
  // may be empty but not both.
  const std::pair<const char*, double> cases[] = {
      {"0", 0.0},
      {"1.5", 1.5},
      {"-2.25", -2.25},
      {"+3", 3.0},
      {" 4.5 ", 4.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1E3", 1000.0},
      {"1.5e-3", 0.0015},
      {"2E+2", 200.0},
      {"46361.8753716088", 46361.8753716088},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(TextToFloat(text), value) << text;
  // "1e999" overflows a double and is rejected, as are the inf, nan and hex forms that strtod
  // would take.
  const char* bad[] = {"",    ".",   "1,5",  "1.2.3", "e5",  "1e",   "1e+",
                       "inf", "nan", "0x10", "1 000", "--1", "1e999"};
  for (const char* text : bad) {
    double out = 7;
    EXPECT_FALSE(TryTextToFloat(text, out)) << text;
    EXPECT_EQ(out, 7) << text;
    EXPECT_THROW(TextToFloat(text), EConvertError) << text;
  }
  try {
    TextToFloat("1,5");
  } catch (const EConvertError& e) {
    // The wording differs from the integer message only in the type named.
    EXPECT_STREQ(e.what(), "'1,5' is not a valid floating point value");
  }
}

}  // namespace
}  // namespace mervo

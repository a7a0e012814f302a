// How the XML reader decodes its input: byte-order marks, its own UTF-8
// decoding, code pages named by the declaration, and the push-back limit of
// the character reader.
#include <gtest/gtest.h>

#include <string>

#include "codec/xml/xml.h"
#include "codec/xml/xml_stream.h"
#include "platform/codepage.h"

namespace mervo {
namespace {

// Builds UTF-16 little-endian input: the mark FF FE, then each unit low byte first, so u'é'
// (0x00E9) becomes E9 00. Units are written as given, so a surrogate pair would come out as two
// separate units.
std::string Utf16Le(std::u16string_view text) {
  std::string out = "\xFF\xFE";
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// Same as Utf16Le but with the mark FE FF and the high byte first, so 0x00E9 becomes 00 E9.
std::string Utf16Be(std::u16string_view text) {
  std::string out = "\xFE\xFF";
  for (char16_t c : text) {
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xFF);
  }
  return out;
}

// Each unit is zero-extended to four bytes on its own, so only characters below U+10000 come out
// as proper UTF-32; every case here stays below that.
std::string Utf32Le(std::u16string_view text) {
  std::string out("\xFF\xFE\x00\x00", 4);
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
    out += std::string(2, '\0');
  }
  return out;
}

// The mark FE FF 00 00, then each unit as two big-endian 16-bit halves, low half first.
std::string Utf32Swapped(std::u16string_view text) {
  std::string out("\xFE\xFF\x00\x00", 4);
  for (char16_t c : text) {
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xFF);
    out += std::string(2, '\0');
  }
  return out;
}

// A failed parse returns a marked string with the parser's reason, so a broken case shows the
// cause in the EXPECT_EQ message rather than an empty text. "<no root>" separates a parse that
// succeeded but found no element.
std::u16string TextOf(const std::string& bytes) {
  IXMLDocumentPtr doc = NewXMLDocument();
  if (!doc->ParseStream(bytes))
    return u"<failed: " + Utf8ToUtf16(doc->ParseError().Reason()) + u">";
  IXMLNodePtr root = doc->RootElement();
  return root ? root->NodeText() : u"<no root>";
}

// Every row must decode to "café". Together the rows cover byte-order-mark detection, UTF-8 with
// and without a declaration, and a code page chosen by the declaration, whose name is matched in
// any letter case.
TEST(XmlEncoding, EveryEncodingGivesTheSameText) {
  const std::u16string expected = u"caf\u00E9";
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"UTF-8", "<a>caf\xC3\xA9</a>"},
      {"UTF-8 with mark", "\xEF\xBB\xBF<a>caf\xC3\xA9</a>"},
      {"UTF-8 declared", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>caf\xC3\xA9</a>"},
      {"UTF-16 LE", Utf16Le(u"<a>caf\u00E9</a>")},
      {"UTF-16 LE declared", Utf16Le(u"<?xml version='1.0' encoding='UTF-16'?><a>caf\u00E9</a>")},
      {"UTF-16 BE", Utf16Be(u"<a>caf\u00E9</a>")},
      {"UTF-32 LE", Utf32Le(u"<a>caf\u00E9</a>")},
      {"UTF-32 swapped mark", Utf32Swapped(u"<a>caf\u00E9</a>")},
      {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>"},
      {"iso-8859-1 in any case", "<?xml version='1.0' encoding='Iso-8859-1'?>\n<a>caf\xE9</a>"},
      {"windows-1252", "<?xml version='1.0' encoding='windows-1252'?><a>caf\xE9</a>"},
  };
  // The row name is streamed into the failure message so a failing row can be told apart from the
  // others.
  for (const Case& c : cases) EXPECT_EQ(TextOf(c.bytes), expected) << c.what;
}

// Each declared code page must decode its own bytes. In the rows whose declaration is not
// recognised, the input keeps its UTF-8 decoding, so C3 A9 still gives "é".
TEST(XmlEncoding, DeclaredCodePagesDecodeTheirOwnCharacters) {
  struct Case {
    const char* what;
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {"windows-1252 euro", "<?xml version='1.0' encoding='windows-1252'?><a>\x80</a>", u"\u20AC"},
      {"windows-1252 undefined byte", "<?xml version='1.0' encoding='windows-1252'?><a>\x81</a>",
       u"\uFFFD"},
      {"iso-8859-2", "<?xml version='1.0' encoding='iso-8859-2'?><a>\xB1</a>", u"\u0105"},
      {"windows-1251", "<?xml version='1.0' encoding='windows-1251'?><a>\xC4\xE0</a>",
       u"\u0414\u0430"},
      {"shift-jis", "<?xml version='1.0' encoding='shift-jis'?><a>\x93\xFA\x96\x7B</a>",
       u"\u65E5\u672C"},
      {"euc-jp", "<?xml version='1.0' encoding='euc-jp'?><a>\xC6\xFC\xCB\xDC</a>", u"\u65E5\u672C"},
      {"iso-2022-jp", "<?xml version='1.0' encoding='iso-2022-jp'?><a>\x1B$BF|K\\\x1B(B!</a>",
       u"\u65E5\u672C!"},
      // Names only count in the exact form "encoding=" plus a quote.
      {"unknown name", "<?xml version='1.0' encoding='ISO-8859-15'?><a>\xC3\xA9</a>", u"\u00E9"},
      {"space around =", "<?xml version='1.0' encoding = 'iso-8859-1'?><a>\xC3\xA9</a>", u"\u00E9"},
      {"no closing quote", "<?xml version='1.0' encoding='iso-8859-1?><a>\xC3\xA9</a>", u"\u00E9"},
      // An 8-bit stream cannot switch to 16-bit units half way.
      {"utf-16 declared in bytes", "<?xml version='1.0' encoding='utf-16'?><a>\xC3\xA9</a>",
       u"\u00E9"},
      // A 16-bit stream keeps its decoding whatever it declares.
      {"UTF-16 declaring latin-1",
       Utf16Le(u"<?xml version='1.0' encoding='iso-8859-1'?><a>\u00E9\u20AC</a>"), u"\u00E9\u20AC"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextOf(c.bytes), c.text) << c.what;
}

// Broken UTF-8 becomes U+FFFD while the following markup is still read. An over-long pair gives
// one U+FFFD per byte, and so does a sequence beyond U+10FFFF (four here). Surrogate halves
// written in three-byte form join into one character.
TEST(XmlEncoding, Utf8DecodingReplacesBrokenSequencesWithoutLosingMarkup) {
  struct Case {
    const char* what;
    std::string bytes;
    std::u16string text;
  } cases[] = {
      // A Latin-1 byte sent without a declaration must not swallow "</a>".
      {"stray latin-1 byte", "<a>caf\xE9</a>", u"caf\uFFFD"},
      {"cut two-byte sequence", "<a>\xC3</a>", u"\uFFFD"},
      {"cut three-byte sequence", "<a>\xE2\x82</a>", u"\uFFFD"},
      {"stray continuation byte", "<a>\x80x</a>", u"\uFFFDx"},
      // An over-long "<" stays text.
      {"over-long sequence", "<a>\xC0\xBC</a>", u"\uFFFD\uFFFD"},
      {"four-byte sequence", "<a>\xF0\x9F\x98\x80</a>", u"\U0001F600"},
      {"surrogates in three-byte form", "<a>\xED\xA0\xBD\xED\xB8\x80</a>", u"\U0001F600"},
      {"beyond U+10FFFF", "<a>\xF4\x90\x80\x80</a>", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextOf(c.bytes), c.text) << c.what;
}

// ParseText takes UTF-16 text that is already decoded, so the declared UTF-8 has no effect.
TEST(XmlEncoding, ParseTextReadsUtf16WhateverTheDeclarationSays) {
  IXMLDocumentPtr doc = NewXMLDocument();
  ASSERT_TRUE(doc->ParseText(u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>caf\u00E9 \u65E5</a>"));
  EXPECT_EQ(doc->RootElement()->NodeText(), u"caf\u00E9 \u65E5");
}

// For ParseText, FilePos is counted as if the input had a two-byte mark and two bytes per unit.
// The error in "<a></b>" sits at column 7, giving 2 + 7 * 2 = 16.
TEST(XmlEncoding, ErrorPositionsCountInputBytes) {
  IXMLDocumentPtr doc = NewXMLDocument();
  ASSERT_FALSE(doc->ParseText(u"<a></b>"));
  EXPECT_EQ(doc->ParseError().ErrorCode(), 67);
  EXPECT_EQ(doc->ParseError().LinePos(), 7);
  EXPECT_EQ(doc->ParseError().FilePos(), 2 + 7 * 2);
  // After a switch to a code page, one byte per character.
  ASSERT_FALSE(doc->ParseStream("<?xml version='1.0' encoding='iso-8859-1'?>\n<a>\xE9</b>"));
  EXPECT_EQ(doc->ParseError().Line(), 2);
  EXPECT_EQ(doc->ParseError().LinePos(), 8);
  EXPECT_EQ(doc->ParseError().FilePos(), 44 + 8);
  EXPECT_EQ(doc->ParseError().SrcText(), "<a>\xC3\xA9</b>");
}

// PushBack undoes the last Read once. A second PushBack throws, but the stream is left as it was,
// so the next Read still returns 'b'. Read returns false at the end of the input.
TEST(XmlEncoding, CharacterReaderAllowsOnePushBack) {
  TXMLTextStream in("ab");
  char16_t c = 0;
  ASSERT_TRUE(in.Read(c));
  EXPECT_EQ(c, u'a');
  in.PushBack();
  ASSERT_TRUE(in.Read(c));
  EXPECT_EQ(c, u'a');
  // A try block is used instead of EXPECT_THROW so that the exception's code and message can both
  // be checked.
  try {
    in.PushBack();
    FAIL() << "a pushed-back character was pushed back again";
  } catch (const EXMLException& e) {
    EXPECT_EQ(e.Code(), 23);
    EXPECT_STREQ(e.what(), "Internal error: Only one undo level is supported");
  }
  ASSERT_TRUE(in.Read(c));
  EXPECT_EQ(c, u'b');
  in.PushBack();
  EXPECT_THROW(in.PushBack(), EXMLException);
  ASSERT_TRUE(in.Read(c));
  EXPECT_EQ(c, u'b');
  EXPECT_FALSE(in.Read(c));
}

// Each listed number must map through CodePageName to a name the decoder can open. A number with
// no declarable page, such as 437, maps to an empty name.
TEST(XmlEncoding, EveryDeclarableCodePageIsAvailable) {
  for (int codePage :
       {932,   1250,  1251,  1252,  1253,  1254,  1255,  1256,  1257,  1258,  28591,
        28592, 28593, 28594, 28595, 28596, 28597, 28598, 28599, 50220, 51932, 65001}) {
    EXPECT_TRUE(CodePageAvailable(CodePageName(codePage))) << codePage;
  }
  EXPECT_EQ(CodePageName(437), "");
  EXPECT_FALSE(TCodePageDecoder("NO-SUCH-CODE-PAGE").Valid());
  std::u16string out;
  EXPECT_TRUE(DecodeCodePage("CP1252", "caf\xE9 \x80", out));
  EXPECT_EQ(out, u"caf\u00E9 \u20AC");
  // A lead byte with no byte after it makes DecodeCodePage fail.
  EXPECT_FALSE(DecodeCodePage("SHIFT_JIS", "\x93", out));
}

// The decoder works byte by byte and appends to out. A lead byte produces nothing until its second
// byte arrives. Finish turns a lead byte that was never completed into U+FFFD.
TEST(XmlEncoding, MultiByteDecoderCompletesSequencesAcrossBytes) {
  TCodePageDecoder decoder("CP932");
  ASSERT_TRUE(decoder.Valid());
  std::u16string out;
  decoder.Feed(0x93, out);
  EXPECT_EQ(out, u"");
  decoder.Feed(0xFA, out);
  EXPECT_EQ(out, u"\u65E5");
  decoder.Feed('a', out);
  decoder.Feed(0x93, out);
  decoder.Finish(out);
  EXPECT_EQ(out, u"\u65E5a\uFFFD");
}

}  // namespace
}  // namespace mervo

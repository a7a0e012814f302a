// The one-pass XML reader: content, elements, attributes, text and
// references, processing instructions, comments, CDATA sections and document
// types, read straight into the document's tree. Nesting is kept on an
// explicit stack, so the reader never recurses, whatever the input.
#include <array>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>

#include "codec/xml/xml_chars.h"
#include "codec/xml/xml_dom.h"
#include "codec/xml/xml_stream.h"

namespace mervo {

namespace {

// A named reference the reader accepts. name is what stands between "&" and ";", and value is the
// single UTF-16 unit that replaces it. ReadReference compares names exactly, so letter case
// matters: Agrave and agrave give different units, and "AMP" is not found.
struct TEntity {
  std::u16string_view name;
  char16_t value;
};

// The five XML entities and the Latin-1 names for U+00A0..U+00FF. Five of
// them differ from the usual HTML names (plusm, supl, circ, ring, ieth);
// documents from our servers have always been read with these.
constexpr std::array<TEntity, 101> kEntities = {{
    {u"quot", 0x22},   {u"amp", 0x26},    {u"apos", 0x27},   {u"lt", 0x3C},     {u"gt", 0x3E},
    {u"nbsp", 0xA0},   {u"iexcl", 0xA1},  {u"cent", 0xA2},   {u"pound", 0xA3},  {u"curren", 0xA4},
    {u"yen", 0xA5},    {u"brvbar", 0xA6}, {u"sect", 0xA7},   {u"uml", 0xA8},    {u"copy", 0xA9},
    {u"ordf", 0xAA},   {u"laquo", 0xAB},  {u"not", 0xAC},    {u"shy", 0xAD},    {u"reg", 0xAE},
    {u"macr", 0xAF},   {u"deg", 0xB0},    {u"plusm", 0xB1},  {u"sup2", 0xB2},   {u"sup3", 0xB3},
    {u"acute", 0xB4},  {u"micro", 0xB5},  {u"para", 0xB6},   {u"middot", 0xB7}, {u"cedil", 0xB8},
    {u"supl", 0xB9},   {u"ordm", 0xBA},   {u"raquo", 0xBB},  {u"frac14", 0xBC}, {u"frac12", 0xBD},
    {u"frac34", 0xBE}, {u"iquest", 0xBF}, {u"Agrave", 0xC0}, {u"Aacute", 0xC1}, {u"circ", 0xC2},
    {u"Atilde", 0xC3}, {u"Auml", 0xC4},   {u"ring", 0xC5},   {u"AElig", 0xC6},  {u"Ccedil", 0xC7},
    {u"Egrave", 0xC8}, {u"Eacute", 0xC9}, {u"Ecirc", 0xCA},  {u"Euml", 0xCB},   {u"Igrave", 0xCC},
    {u"Iacute", 0xCD}, {u"Icirc", 0xCE},  {u"Iuml", 0xCF},   {u"ETH", 0xD0},    {u"Ntilde", 0xD1},
    {u"Ograve", 0xD2}, {u"Oacute", 0xD3}, {u"Ocirc", 0xD4},  {u"Otilde", 0xD5}, {u"Ouml", 0xD6},
    {u"times", 0xD7},  {u"Oslash", 0xD8}, {u"Ugrave", 0xD9}, {u"Uacute", 0xDA}, {u"Ucirc", 0xDB},
    {u"Uuml", 0xDC},   {u"Yacute", 0xDD}, {u"THORN", 0xDE},  {u"szlig", 0xDF},  {u"agrave", 0xE0},
    {u"aacute", 0xE1}, {u"acirc", 0xE2},  {u"atilde", 0xE3}, {u"auml", 0xE4},   {u"aring", 0xE5},
    {u"aelig", 0xE6},  {u"ccedil", 0xE7}, {u"egrave", 0xE8}, {u"eacute", 0xE9}, {u"ecirc", 0xEA},
    {u"euml", 0xEB},   {u"igrave", 0xEC}, {u"iacute", 0xED}, {u"icirc", 0xEE},  {u"iuml", 0xEF},
    {u"ieth", 0xF0},   {u"ntilde", 0xF1}, {u"ograve", 0xF2}, {u"oacute", 0xF3}, {u"ocirc", 0xF4},
    {u"otilde", 0xF5}, {u"ouml", 0xF6},   {u"divide", 0xF7}, {u"oslash", 0xF8}, {u"ugrave", 0xF9},
    {u"uacute", 0xFA}, {u"ucirc", 0xFB},  {u"uuml", 0xFC},   {u"yacute", 0xFD}, {u"thorn", 0xFE},
    {u"yuml", 0xFF},
}};

// Pairs an encoding name from an XML declaration with the code page that ReadProcessingInstruction
// passes to the stream's SwitchCodePage.
struct TEncodingName {
  std::u16string_view name;
  int codePage;
};

// Names an XML declaration may give, compared without regard to letter case.
constexpr std::array<TEncodingName, 23> kEncodings = {{
    {u"shift-jis", 932},     {u"utf-16", 1200},       {u"windows-1250", 1250},
    {u"windows-1251", 1251}, {u"windows-1252", 1252}, {u"windows-1253", 1253},
    {u"windows-1254", 1254}, {u"windows-1255", 1255}, {u"windows-1256", 1256},
    {u"windows-1257", 1257}, {u"windows-1258", 1258}, {u"iso-8859-1", 28591},
    {u"iso-8859-2", 28592},  {u"iso-8859-3", 28593},  {u"iso-8859-4", 28594},
    {u"iso-8859-5", 28595},  {u"iso-8859-6", 28596},  {u"iso-8859-7", 28597},
    {u"iso-8859-8", 28598},  {u"iso-8859-9", 28599},  {u"iso-2022-jp", 50220},
    {u"euc-jp", 51932},      {u"utf-8", 65001},
}};

// Largest value a character reference may accumulate before it is refused.
constexpr uint32_t kMaxCharCode = 0x10FFFF;

// Folds only ASCII A to Z and returns every other unit unchanged, so comparisons built on it
// ignore case for ASCII letters alone.
char16_t AsciiLower(char16_t c) {
  return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c;
}

// Strings of different length fail at once. Otherwise each unit is compared after AsciiLower, so
// "UTF-8" equals "utf-8" but "utf8" does not.
bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The code page an XML declaration's data names, or 0 to keep the decoding.
int DeclaredCodePage(std::u16string_view data) {
  // The key is matched literally, with no white space allowed around "=". A declaration written as
  // encoding = "utf-8" is therefore not recognised, and the result is 0.
  constexpr std::u16string_view kKey = u"encoding=";
  size_t at = data.find(kKey);
  if (at == std::u16string_view::npos) return 0;
  at += kKey.size();
  // The value must open with a quote directly after the key. The same quote character must close
  // it, so a value opened with a double quote is not closed by a single one.
  if (at >= data.size() || (data[at] != u'"' && data[at] != u'\'')) return 0;
  size_t close = data.find(data[at], at + 1);
  if (close == std::u16string_view::npos) return 0;
  // Example: for the data version="1.0" encoding='Windows-1252', at moves past the opening quote
  // and close lands on the second quote. name becomes Windows-1252, which matches windows-1252 and
  // gives 1252.
  std::u16string_view name = data.substr(at + 1, close - at - 1);
  for (const TEncodingName& encoding : kEncodings) {
    if (EqualsIgnoringCase(name, encoding.name)) return encoding.codePage;
  }
  // A name not in kEncodings also gives 0, so the stream keeps its current decoding instead of
  // failing.
  return 0;
}

// Appends a code point as UTF-16: one unit below 0x10000, otherwise a surrogate pair. Example:
// 0x1F600 minus 0x10000 is 0xF600. Then 0xF600 >> 10 is 0x3D, giving 0xD83D, and 0xF600 & 0x3FF is
// 0x200, giving 0xDE00. The caller limits code to 0x10FFFF, which keeps the high unit within
// 0xD800..0xDBFF.
void AppendCode(std::u16string& out, uint32_t code) {
  if (code < 0x10000) {
    out += static_cast<char16_t>(code);
  } else {
    code -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (code >> 10));
    out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
  }
}

// Accepts digits in either letter case and returns -1 for any other unit. ReadReference turns -1
// into XE_BadHexDigit.
int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Reads one document from in_ straight into document_. Open elements are tracked in open_, and
// buffer_ and name_ are scratch strings reused from call to call. Every error leaves through Fail
// as an EXMLException, which TXMLDocument::Parse catches.
class TXMLReader {
 public:
  // owner_ is a weak pointer taken from the document's own Self(), so each node learns its owner
  // without keeping the document alive. keepWhiteSpace_ is read once here, so the setting in force
  // at construction holds for the whole read.
  TXMLReader(TXMLDocument& document, TXMLTextStream& in)
      : document_(document),
        owner_(std::static_pointer_cast<TXMLDocument>(document.Self())),
        in_(in),
        keepWhiteSpace_(document.KeepWhiteSpace()) {
    buffer_.reserve(256);
  }

  // Returns normally only when the input has ended, the document has at least one child and every
  // opened element has been closed. In every other case it throws.
  void ReadDocument();
  // What was last being collected, for the error record.
  const std::u16string& Collected() const { return buffer_; }

 private:
  // Builds the message from the error table and throws. Because it never returns, callers use it
  // as a guard without an else branch.
  [[noreturn]] void Fail(int code, const std::vector<std::string>& args = {}) {
    throw EXMLException(code, FormatXMLError(code, args));
  }
  // The next character, or a failure with code at the end of the input.
  char16_t Next(int code) {
    char16_t c;
    // The end of the input counts as an error carrying the caller's code, so each construct
    // reports its own unclosed error, for example XE_UnclosedComment inside a comment.
    if (!in_.Read(c)) Fail(code);
    return c;
  }
  char16_t NextNonSpace(int code) {
    // Skips XML white space. If the input ends while skipping, it fails with code, exactly as Next
    // does.
    char16_t c = Next(code);
    while (IsXMLSpace(c)) c = Next(code);
    return c;
  }
  // Counts one more node against the document's bound.
  void CountNode() {
    // Elements, attributes, text, comments, CDATA sections, processing instructions and document
    // types all count. End tags never lower the count, so the bound applies to the whole read.
    if (++nodes_ > kXMLMaxNodes) {
      Fail(XE_Custom, {"The document has more than " + std::to_string(kXMLMaxNodes) + " nodes."});
    }
  }
  // Counts the node, sets its owner and appends it to parent, in that order. A node over the bound
  // therefore fails before it is attached. The node comes back typed, so callers can chain
  // RawValue().assign on it.
  template <typename T>
  std::shared_ptr<T> Add(TXMLNode& parent, std::shared_ptr<T> node) {
    CountNode();
    node->SetOwner(owner_);
    parent.AppendChild(node);
    return node;
  }

  void ReadText(TXMLNode& parent);
  void ReadReference(std::u16string& out);
  TXMLNode* ReadElement(TXMLNode& parent, char16_t first);
  void ReadAttribute(TXMLElement& element, char16_t first);
  void ReadEndTag();
  void ReadProcessingInstruction(TXMLNode& parent);
  void ReadMarkupDeclaration(TXMLNode& parent);
  void ReadComment(TXMLNode& parent);
  void ReadCDATA(TXMLNode& parent);
  void ReadDocumentType(TXMLNode& parent);

  TXMLDocument& document_;
  // Handed to every created node through SetOwner.
  std::weak_ptr<TXMLDocument> owner_;
  TXMLTextStream& in_;
  bool keepWhiteSpace_;
  // Elements whose end tag has not been read yet, outermost first.
  std::vector<TXMLNode*> open_;
  // The running total checked by CountNode. Attributes are included.
  int nodes_ = 0;
  // Shared scratch for names, text, attribute values, instruction data and comment bodies. After a
  // failure it still holds the partial content that Parse reports through Collected.
  std::u16string buffer_;
  // Holds entity names only. ReadReference can then append to buffer_ while an attribute value or
  // text is still being built in it, without the name overwriting that content.
  std::u16string name_;
};

void TXMLReader::ReadDocument() {
  // parent always follows the innermost open element, or the document itself when none is open.
  // Each loop pass reads one construct into it.
  TXMLNode* parent = &document_;
  for (;;) {
    char16_t c;
    bool more = in_.Read(c);
    // A first character other than "<" starts text. It is pushed back so that ReadText sees it.
    // Text between top-level constructs is added to the document itself.
    if (more && c != u'<') {
      in_.PushBack();
      ReadText(*parent);
      continue;
    }
    if (more) {
      // White space after "<" is skipped, so "< a>" reads as the element a.
      do {
        more = in_.Read(c);
      } while (more && IsXMLSpace(c));
    }
    // The input can end here between constructs or right after a "<". The read succeeds if the
    // document got any child, which includes a lone comment or processing instruction. Otherwise
    // it fails with XE_MissingRoot.
    if (!more) {
      if (document_.HasChildren()) break;
      Fail(XE_MissingRoot);
    }
    if (c == u'?') {
      ReadProcessingInstruction(*parent);
    } else if (c == u'!') {
      ReadMarkupDeclaration(*parent);
    } else if (c == u'/') {
      ReadEndTag();
      // ReadEndTag has already popped the matching element, so parent steps back one level. An
      // empty stack means the root's end tag was just read.
      parent = open_.empty() ? static_cast<TXMLNode*>(&document_) : open_.back();
      if (open_.empty()) document_.SetRootElementClosed();
    } else if (IsXMLLetter(c) || c == u'_') {
      // ReadElement returns the new element for a start tag. For an empty-element tag such as
      // "<a/>" it returns nullptr, and no nesting level is opened.
      if (TXMLNode* element = ReadElement(*parent, c)) {
        open_.push_back(element);
        parent = element;
      } else if (open_.empty()) {
        document_.SetRootElementClosed();  // an empty-element tag at the top
      }
    } else {
      // Any other first character after "<", such as a digit, fails here.
      Fail(XE_BadStartNameChar);
    }
  }
  if (!open_.empty()) {
    // Lists the still-open elements outermost first. For example, input ending inside
    // "<root><item>" reports "root, item".
    std::string names;
    for (const TXMLNode* element : open_) {
      if (!names.empty()) names += ", ";
      names += Utf16ToUtf8(element->NodeName());
    }
    Fail(XE_UnclosedTags, {names});
  }
}

// Collects units up to the next "<", expanding each "&" reference into the same buffer as it goes.
void TXMLReader::ReadText(TXMLNode& parent) {
  buffer_.clear();
  char16_t c;
  for (;;) {
    if (!in_.Read(c)) {
      // A text cut off by the end of the input stays as an empty node.
      Add(parent, std::make_shared<TXMLText>());
      return;
    }
    if (c == u'<') break;
    if (c == u'&') {
      ReadReference(buffer_);
    } else {
      buffer_ += c;
    }
  }
  // Puts the "<" back so that ReadDocument reads it as the start of the next markup.
  in_.PushBack();
  if (buffer_.empty()) return;
  NormaliseLineEnds(buffer_);
  std::u16string_view value = buffer_;
  // Without keepWhiteSpace_, the text is trimmed by TrimXMLWhiteSpace. If nothing remains, no node
  // is added at all.
  if (!keepWhiteSpace_) {
    value = TrimXMLWhiteSpace(value);
    if (value.empty()) return;
  }
  Add(parent, std::make_shared<TXMLText>())->RawValue().assign(value);
}

// Called just after "&". It appends the expansion to out and consumes the closing ";". There are
// three forms: &#digits; in decimal, &#xdigits; in hex, and &name; from kEntities.
void TXMLReader::ReadReference(std::u16string& out) {
  char16_t c;
  // A reference cut off by the end of the input stands for a space.
  if (!in_.Read(c)) {
    out += u' ';
    return;
  }
  if (IsXMLSpace(c)) Fail(XE_UnexpectedWhitespace);
  if (c == u'#') {
    if (!in_.Read(c)) {
      out += u' ';
      return;
    }
    if (IsXMLSpace(c)) Fail(XE_UnexpectedWhitespace);
    // Only a lowercase x marks hex. "&#X41;" fails with XE_BadCharInEntRef, because X is neither x
    // nor a digit.
    bool hex = c == u'x';
    if (!hex && !(c >= u'0' && c <= u'9')) Fail(XE_BadCharInEntRef);
    // In decimal, c is already the first digit. In hex, c was the x, so the value starts at 0.
    // Example: "&#x41;" gives 0*16+4 = 4, then 4*16+1 = 65, which appends "A".
    uint32_t value = hex ? 0 : static_cast<uint32_t>(c - u'0');
    for (;;) {
      if (!in_.Read(c)) {
        out += u' ';
        return;
      }
      if (c == u';') break;
      if (IsXMLSpace(c)) Fail(XE_UnexpectedWhitespace);
      int digit = hex ? HexValue(c) : (c >= u'0' && c <= u'9' ? c - u'0' : -1);
      if (digit < 0) Fail(hex ? XE_BadHexDigit : XE_BadDecimalDigit);
      value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
      // Refused as soon as it leaves the code space, so it cannot overflow.
      if (value > kMaxCharCode) Fail(XE_BadUnicode);
    }
    // Passing the range check is not enough: the value must also satisfy IsXMLCharCode before it
    // is written.
    if (!IsXMLCharCode(value)) Fail(XE_BadUnicode);
    AppendCode(out, value);
    return;
  }
  // A named reference must start with a letter, "_" or ":".
  if (!(IsXMLLetter(c) || c == u'_' || c == u':')) Fail(XE_BadStartNameChar);
  name_.assign(1, c);
  for (;;) {
    if (!in_.Read(c)) {
      out += u' ';
      return;
    }
    if (c == u';') break;
    if (IsXMLSpace(c)) Fail(XE_UnexpectedWhitespace);
    // Any other unit that is not a name character before ";" is reported as a missing semicolon.
    // For example, "&amp<" fails this way.
    if (!IsXMLNameChar(c)) Fail(XE_MissingSemicolon);
    name_ += c;
  }
  // A linear search over kEntities with exact case. An unknown name fails with the name quoted in
  // the message.
  for (const TEntity& entity : kEntities) {
    if (entity.name == name_) {
      out += entity.value;
      return;
    }
  }
  Fail(XE_UndefinedEntityName, {Utf16ToUtf8(name_)});
}

// Called with the first name character already read. The depth check runs before anything is
// added, and it counts only elements already open, because the new element is pushed by
// ReadDocument after this returns.
TXMLNode* TXMLReader::ReadElement(TXMLNode& parent, char16_t first) {
  if (open_.size() >= static_cast<size_t>(kXMLMaxDepth)) {
    Fail(XE_Custom,
         {"Elements are nested deeper than " + std::to_string(kXMLMaxDepth) + " levels."});
  }
  buffer_.assign(1, first);
  char16_t c;
  for (;;) {
    c = Next(XE_UnclosedStartTag);
    // The name ends at white space, "/" or ">". That character stays in c and starts the attribute
    // loop below.
    if (IsXMLSpace(c) || c == u'/' || c == u'>') break;
    if (!IsXMLNameChar(c)) Fail(XE_BadNameChar);
    buffer_ += c;
  }
  // The element is attached before its attributes are read. Its name is interned through the
  // document.
  auto element = Add(parent, std::make_shared<TXMLElement>(document_.Intern(buffer_)));
  for (;;) {
    // Each pass starts with c holding the character after the name, or the character after the
    // last attribute's closing quote.
    if (IsXMLSpace(c)) c = NextNonSpace(XE_UnclosedStartTag);
    if (c == u'>') return element.get();
    if (c == u'/') {
      c = Next(XE_UnclosedStartTag);
      // For "<a/>" it returns nullptr so that ReadDocument opens no level. "<a/ >" fails on the
      // space.
      if (c == u'>') return nullptr;
      Fail(IsXMLSpace(c) ? XE_UnexpectedWhitespace : XE_ExpectingTagEnd);
    }
    if (!(IsXMLLetter(c) || c == u'_')) Fail(XE_BadStartNameChar);
    ReadAttribute(*element, c);
    c = Next(XE_UnclosedStartTag);
  }
}

// Reads a name, optional white space, "=", optional white space and a quoted value. The attribute
// is appended only once its value is complete.
void TXMLReader::ReadAttribute(TXMLElement& element, char16_t first) {
  buffer_.assign(1, first);
  char16_t c;
  for (;;) {
    c = Next(XE_UnclosedStartTag);
    if (IsXMLSpace(c) || c == u'=') break;
    if (!IsXMLNameChar(c)) Fail(XE_BadNameChar);
    buffer_ += c;
  }
  // Attributes count against the same node bound as children.
  CountNode();
  auto attribute = std::make_shared<TXMLAttr>(document_.Intern(buffer_));
  attribute->SetOwner(owner_);
  if (IsXMLSpace(c)) c = NextNonSpace(XE_UnclosedStartTag);
  if (c != u'=') Fail(XE_MissingEquals);
  char16_t quote = NextNonSpace(XE_UnclosedStartTag);
  if (quote != u'"' && quote != u'\'') Fail(XE_MissingQuote);
  buffer_.clear();
  for (;;) {
    c = Next(XE_UnclosedStartTag);
    if (c == quote) break;
    // "<" inside a value fails, but ">" is accepted. References are expanded as in text, but the
    // value is neither trimmed nor line-normalised.
    if (c == u'<') Fail(XE_BadCharInString);
    if (c == u'&') {
      ReadReference(buffer_);
    } else {
      buffer_ += c;
    }
  }
  attribute->RawValue().assign(buffer_);
  element.AppendAttribute(attribute);
}

// Called after "</". Example: "</a >" reads the name "a ", which does not match "a" and fails with
// XE_EndTagMismatch.
void TXMLReader::ReadEndTag() {
  // Everything up to ">" is the name, white space included.
  buffer_.clear();
  for (char16_t c = Next(XE_UnclosedEndTag); c != u'>'; c = Next(XE_UnclosedEndTag)) buffer_ += c;
  // With no element open, the mismatch is reported against "#document".
  if (open_.empty() || open_.back()->NodeName() != buffer_) {
    std::string current = open_.empty() ? "#document" : Utf16ToUtf8(open_.back()->NodeName());
    Fail(XE_EndTagMismatch, {Utf16ToUtf8(buffer_), current});
  }
  open_.pop_back();
}

// Called after "<?". The target name ends at the first white space. The data runs from the next
// non-space unit up to "?>".
void TXMLReader::ReadProcessingInstruction(TXMLNode& parent) {
  char16_t c = Next(XE_UnclosedPI);
  if (!(IsXMLLetter(c) || c == u'_' || c == u':')) Fail(XE_BadStartNameChar);
  buffer_.assign(1, c);
  for (;;) {
    c = Next(XE_UnclosedPI);
    if (IsXMLSpace(c)) break;
    if (!IsXMLNameChar(c)) Fail(XE_BadNameChar);
    buffer_ += c;
  }
  // A target of "xml" in any letter case marks the declaration. It is accepted only as a direct
  // child of the document.
  bool declaration = EqualsIgnoringCase(buffer_, u"xml");
  if (declaration && &parent != &document_) Fail(XE_BadXmlDecl);
  auto instruction =
      Add(parent, std::make_shared<TXMLProcessingInstruction>(document_.Intern(buffer_)));
  buffer_.clear();
  c = NextNonSpace(XE_UnclosedPI);
  for (;;) {
    if (c == u'?') {
      c = Next(XE_UnclosedPI);
      if (c == u'>') break;
      buffer_ += u'?';
      continue;  // c is examined as data next
    }
    if (!IsXMLCharUnit(c)) Fail(XE_BadNameChar);
    buffer_ += c;
    c = Next(XE_UnclosedPI);
  }
  instruction->RawValue().assign(buffer_);
  if (declaration) {
    // The switch happens only after the whole declaration has been read, so the declaration itself
    // is decoded the old way and only what follows uses the declared code page. A missing or
    // unknown encoding leaves decoding unchanged.
    if (int codePage = DeclaredCodePage(buffer_)) in_.SwitchCodePage(codePage);
  }
}

void TXMLReader::ReadMarkupDeclaration(TXMLNode& parent) {
  // Called after "<!". A "-" leads to a comment, "[" to CDATA and "D" to the document type.
  char16_t c = Next(XE_UnclosedDecl);
  if (c == u'-') {
    c = Next(XE_UnclosedComment);
    // The message quotes the unit found after "<!-".
    if (c != u'-') throw EXMLError("Invalid node <!-" + Utf16ToUtf8(std::u16string(1, c)));
    ReadComment(parent);
    return;
  }
  // Only comments, CDATA sections and the document type are understood; any
  // other declaration is refused rather than skipped blindly.
  std::u16string_view rest;
  int unclosed = XE_UnclosedDecl;
  // The rest of the keyword must follow exactly and in the same case, so "<!doctype" fails with
  // XE_BadDeclName.
  if (c == u'[') {
    rest = u"CDATA[";
    unclosed = XE_UnclosedCDATA;
  } else if (c == u'D') {
    rest = u"OCTYPE";
  } else {
    Fail(XE_BadDeclName);
  }
  for (char16_t expected : rest) {
    // Each keyword unit is read with the construct's own unclosed code, so input ending
    // mid-keyword reports XE_UnclosedCDATA or XE_UnclosedDecl.
    if (Next(unclosed) != expected) Fail(XE_BadDeclName);
  }
  if (c == u'[') {
    ReadCDATA(parent);
  } else {
    ReadDocumentType(parent);
  }
}

// Called after "<!--". The body ends at the first "--", and a single "-" is kept. Example:
// "<!--a-b-->" gives "a-b", while "<!--a--b-->" gives "a".
void TXMLReader::ReadComment(TXMLNode& parent) {
  buffer_.clear();
  char16_t c = Next(XE_UnclosedComment);
  for (;;) {
    if (c == u'-') {
      c = Next(XE_UnclosedComment);
      if (c == u'-') break;
      buffer_ += u'-';
      continue;  // c is examined next
    }
    buffer_ += c;
    c = Next(XE_UnclosedComment);
  }
  // Whatever stands between "--" and ">" is dropped.
  while (Next(XE_UnclosedComment) != u'>') {
  }
  NormaliseLineEnds(buffer_);
  Add(parent, std::make_shared<TXMLComment>())->RawValue().assign(buffer_);
}

// Called after "<![CDATA[". Each unit is appended, and the loop stops once the buffer ends with
// "]]>", which is then cut off. Example: "x]]]>" gives "x]". The content is kept as read, with no
// references expanded.
void TXMLReader::ReadCDATA(TXMLNode& parent) {
  buffer_.clear();
  for (;;) {
    buffer_ += Next(XE_UnclosedCDATA);
    if (buffer_.ends_with(u"]]>")) {
      buffer_.erase(buffer_.size() - 3);
      break;
    }
  }
  Add(parent, std::make_shared<TXMLCDATASection>())->RawValue().assign(buffer_);
}

// Called after "<!DOCTYPE", skipping leading white space. A ">" inside quotes or inside "[...]"
// does not end the declaration. Example: for a [<!ENTITY e "x">]>, the stored text is a [<!ENTITY
// e "x">]. The text is stored raw; entities declared there do not reach kEntities.
void TXMLReader::ReadDocumentType(TXMLNode& parent) {
  buffer_.clear();
  char16_t quote = 0;
  int brackets = 0;
  for (char16_t c = NextNonSpace(XE_UnclosedDecl);; c = Next(XE_UnclosedDecl)) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == u'"' || c == u'\'') {
      quote = c;
    } else if (c == u'[') {
      ++brackets;
    } else if (c == u']' && brackets > 0) {
      --brackets;
    } else if (c == u'>' && brackets == 0) {
      break;
    }
    buffer_ += c;
  }
  NormaliseLineEnds(buffer_);
  Add(parent, std::make_shared<TXMLDocumentType>())->RawValue().assign(buffer_);
}

}  // namespace

bool TXMLDocument::Parse(std::string_view bytes, const std::string& url) {
  // Earlier children, the root-closed flag and the interned names are cleared before reading.
  // Nodes added before a failure stay in the tree.
  DetachChildren();
  rootClosed_ = false;
  names_.clear();
  TXMLTextStream in(bytes);
  TXMLReader reader(*this, in);
  try {
    reader.ReadDocument();
    return true;
  } catch (const EXMLException& e) {
    // Only EXMLException is caught here; other exception types pass to the caller. The line number
    // is made 1-based from the stream's Line().
    error_.errorCode = e.Code();
    error_.filePos = in.BytePos();
    error_.line = in.Line() + 1;
    error_.linePos = in.LinePos();
    error_.reason = e.what();
    // For the source text, the current line comes first. If that is empty, the partly collected
    // content is used, and failing that the last character read.
    std::u16string source = in.LineText();
    if (source.empty()) source = reader.Collected();
    if (source.empty() && in.LastChar() != 0) source.assign(1, in.LastChar());
    error_.srcText = Utf16ToUtf8(source);
    error_.url = url;
    return false;
  }
}

bool TXMLDocument::ParseStream(std::string_view bytes) {
  return Parse(bytes, {});
}

// The first clear lets a stream at end of file or in a failed state seek. The second clears a
// failure from seekg on a stream that cannot seek, so the read still takes the bytes that remain.
bool TXMLDocument::ParseStream(std::istream& stream) {
  // The whole stream from its beginning; a stream that cannot seek is read
  // from where it stands.
  stream.clear();
  stream.seekg(0);
  stream.clear();
  std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  return Parse(bytes, {});
}

bool TXMLDocument::ParseFile(const std::string& fileName) {
  std::error_code ignored;
  std::ifstream file;
  // A directory path is never opened, so it fails below like a missing file.
  if (!std::filesystem::is_directory(fileName, ignored)) file.open(fileName, std::ios::binary);
  std::string bytes;
  if (file.is_open()) {
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  // error_ is reset first, so no field left from an earlier failure stays alongside XE_FileOpen.
  // The file name serves as both the message argument and the url.
  if (!file.is_open() || file.bad()) {
    DetachChildren();
    rootClosed_ = false;
    error_ = TXMLParseError();
    error_.errorCode = XE_FileOpen;
    error_.reason = FormatXMLError(XE_FileOpen, {fileName});
    error_.url = fileName;
    return false;
  }
  // The file name becomes the url recorded with any parse error.
  return Parse(bytes, fileName);
}

bool TXMLDocument::ParseText(std::u16string_view text) {
  // Writes the UTF-16 little-endian byte order mark, then each unit low byte first. Example: u'é'
  // (0x00E9) becomes the bytes E9 00.
  std::string bytes = "\xFF\xFE";
  bytes.reserve(2 + 2 * text.size());
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return Parse(bytes, {});
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // UTF-16 never needs more units than UTF-8 has bytes (four bytes give two units), so this
  // reserve is never too small.
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t pos = 0;
  while (pos < text.size()) {
    char16_t units[2];
    // Appends as many units from units as DecodeUtf8 returns. The loop relies on that call to move
    // pos forward.
    out.append(units, static_cast<size_t>(DecodeUtf8(bytes, text.size(), pos, units)));
  }
  return out;
}

}  // namespace mervo

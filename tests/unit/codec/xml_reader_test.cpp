// The XML reader: the tree it builds, white-space handling, references, line
// ends, the other markup kinds, and the error record of malformed input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/xml/xml.h"

namespace mervo {
namespace {

// Converts names to UTF-8 so they can be compared with and joined into std::string values.
std::string U8(const std::u16string& text) {
  return Utf16ToUtf8(text);
}

// Kind and name of each child, e.g. "3:#text 1:status".
std::string Outline(const IXMLNodePtr& node) {
  std::string out;
  IXMLNodeListPtr children = node->ChildNodes();
  for (int i = 0; i < children->NodeCount(); ++i) {
    IXMLNodePtr child = children->NodeAt(i);
    if (!out.empty()) out += ' ';
    out += std::to_string(child->NodeKind()) + ":" + U8(child->NodeName());
  }
  return out;
}

// The line feeds and indentation between the elements become text nodes when white space is kept.
// That gives the root seven children: four text nodes around three elements.
constexpr const char* kResponse =
    "<response>\n"
    "  <status>0</status>\n"
    "  <appmodule><id>m1</id></appmodule>\n"
    "  <appmodule><id>m2</id></appmodule>\n"
    "</response>\n";

TEST(XmlReader, BuildsTheResponseTreeKeepingWhiteSpace) {
  IXMLDocumentPtr doc = NewXMLDocument();
  ASSERT_TRUE(doc->KeepWhiteSpace());
  ASSERT_TRUE(doc->ParseStream(kResponse));
  IXMLNodePtr root = doc->RootElement();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->NodeName(), u"response");
  EXPECT_EQ(root->NodeKind(), NK_Element);
  EXPECT_TRUE(root->HasChildren());
  EXPECT_EQ(Outline(root), "3:#text 1:status 3:#text 1:appmodule 3:#text 1:appmodule 3:#text");
  EXPECT_EQ(root->ChildNodes()->NodeAt(0)->NodeValue(), u"\n  ");
  EXPECT_EQ(root->ChildNodes()->NodeAt(1)->NodeText(), u"0");
  // The line end after the root element is a text node of the document.
  EXPECT_EQ(Outline(doc), "1:response 3:#text");
  // The root element's parent is the document node itself, not null.
  EXPECT_EQ(root->ParentNode(), doc);
  EXPECT_EQ(root->OwnerDocument(), doc);
  EXPECT_EQ(doc->NodeName(), u"#document");
  EXPECT_EQ(doc->NodeKind(), NK_Document);
}

// Text is kept word for word. Content made only of white space still yields a text child. An
// element with no content at all has no children.
TEST(XmlReader, KeepsLineFeedsAndIndentationOfText) {
  IXMLDocumentPtr doc = NewXMLDocument();
  ASSERT_TRUE(doc->ParseStream("<a>\n  one\n  two\n</a>"));
  EXPECT_EQ(doc->RootElement()->NodeText(), u"\n  one\n  two\n");
  ASSERT_TRUE(doc->ParseStream("<a>  \n </a>"));
  EXPECT_TRUE(doc->RootElement()->HasChildren());
  ASSERT_TRUE(doc->ParseStream("<a></a>"));
  EXPECT_FALSE(doc->RootElement()->HasChildren());
}

// With white space not kept, text is trimmed at both ends, tab included, while inner spaces stay.
// Text that is blank after trimming is dropped, so no node is made for it.
TEST(XmlReader, WithoutKeepWhiteSpaceTrimsAndDropsBlankText) {
  IXMLDocumentPtr doc = NewXMLDocument();
  doc->SetKeepWhiteSpace(false);
  ASSERT_TRUE(doc->ParseStream(kResponse));
  IXMLNodePtr root = doc->RootElement();
  EXPECT_EQ(Outline(root), "1:status 1:appmodule 1:appmodule");
  ASSERT_TRUE(doc->ParseStream("<a>\n  one two \t</a>"));
  EXPECT_EQ(doc->RootElement()->ChildNodes()->NodeAt(0)->NodeValue(), u"one two");
  ASSERT_TRUE(doc->ParseStream("<a>  \n </a>"));
  EXPECT_FALSE(doc->RootElement()->HasChildren());
}

// Each of these inputs parses successfully but has no element, so RootElement is null. By
// contrast, the kMalformed rows for "" and "<" fail with code 46.
TEST(XmlReader, InputWithoutElementsHasNoRoot) {
  for (const char* input : {" \r\n\t ", "just text", "<?xml version=\"1.0\"?>", "<!-- c -->"}) {
    IXMLDocumentPtr doc = NewXMLDocument();
    EXPECT_TRUE(doc->ParseStream(input)) << input;
    EXPECT_FALSE(doc->RootElement()) << input;
  }
}

// Text before the first element and a second top-level element are both accepted. RootElement
// returns the first element. A space after "<" still opens an element.
TEST(XmlReader, AcceptsTopLevelTextAndSeveralElements) {
  IXMLDocumentPtr doc = NewXMLDocument();
  ASSERT_TRUE(doc->ParseStream("x<a/>< b/>y"));
  EXPECT_EQ(doc->RootElement()->NodeName(), u"a");
  // Text cut off by the end of the input is kept as an empty node.
  EXPECT_EQ(Outline(doc), "3:#text 1:a 1:b 3:#text");
  EXPECT_EQ(doc->ChildNodes()->NodeAt(0)->NodeValue(), u"x");
  EXPECT_EQ(doc->ChildNodes()->NodeAt(3)->NodeValue(), u"");
}

// The codes 9 and 10 match the kMalformed reasons: a bad first character of a name, and a bad
// later character.
TEST(XmlReader, NamesFollowTheXmlCharacterClasses) {
  struct Case {
    const char* input;
    int code;  // 0: accepted
  } cases[] = {
      {"<caf\xC3\xA9/>", 0},               // Latin letter
      {"<\xE6\x97\xA5\xE6\x9C\xAC/>", 0},  // ideographs
      {"<_a-b.c:d\xC2\xB7\xD9\xA3/>", 0},  // "-", ".", ":", extender, Arabic digit
      {"<\xED\x95\x9C\xEA\xB8\x80/>", 0},  // Hangul syllables
      {"<a\xCC\x81/>", 0},                 // combining accent after a letter
      {"<a\xC3\x97"
       "b/>",
       10},  // multiplication sign
      {"<a\xE2\x82\xAC"
       "b/>",
       10},  // euro sign
      {"<\xCC\x81"
       "a/>",
       9},                 // combining accent cannot start a name
      {"<\xD9\xA3/>", 9},  // nor can a digit
      {"<:a/>", 9},        // nor a colon, for elements
      {"<a \xC3\xA9t\xC3\xA9='1'/>", 0},
  };
  for (const Case& c : cases) {
    IXMLDocumentPtr doc = NewXMLDocument();
    bool ok = doc->ParseStream(c.input);
    // The error code is read only on failure, because the error record is written only by a failed
    // parse.
    EXPECT_EQ(ok ? 0 : doc->ParseError().ErrorCode(), c.code) << c.input;
  }
}

// Character references accept a lowercase "x" and hex digits in either case. Named references
// cover the five predefined entities plus the reader's own table of Latin-1 names.
TEST(XmlReader, ReferencesDecodeToCharacters) {
  struct Case {
    const char* input;
    std::u16string text;
  } cases[] = {
      {"<a>&#x41;&#65;&#x6a;&#x6A;</a>", u"AAjj"},
      {"<a>&quot;&amp;&apos;&lt;&gt;</a>", u"\"&'<>"},
      {"<a>&eacute;&nbsp;&yuml;&Eacute;</a>", u"\u00E9\u00A0\u00FF\u00C9"},
      // Five names differ from the HTML ones.
      {"<a>&plusm;&supl;&circ;&ring;&ieth;</a>", u"\u00B1\u00B9\u00C2\u00C5\u00F0"},
      // Characters beyond U+FFFF become a surrogate pair.
      {"<a>&#x1F600;&#128512;</a>", u"\U0001F600\U0001F600"},
      {"<a>]]> and > are text</a>", u"]]> and > are text"},
      {"<a b='&lt;&#x41;'>x</a>", u"x"},
  };
  for (const Case& c : cases) {
    IXMLDocumentPtr doc = NewXMLDocument();
    ASSERT_TRUE(doc->ParseStream(c.input)) << c.input << ": " << doc->ParseError().Reason();
    EXPECT_EQ(doc->RootElement()->NodeText(), c.text) << c.input;
  }
  IXMLDocumentPtr doc = NewXMLDocument();
  // References are also decoded inside attribute values.
  ASSERT_TRUE(doc->ParseStream("<a b='&lt;&#x41;&amp;'/>"));
  EXPECT_EQ(doc->RootElement()->AttributeValue(u"b"), u"<A&");
}

// CR LF and a lone CR both become LF in text and comments, while CDATA and attribute values keep
// them. The document type after the root is a child of the document, which is why the root has
// only three children: text, CDATA and comment.
TEST(XmlReader, NormalisesLineEndsExceptInCDATAAndAttributes) {
  IXMLDocumentPtr doc = NewXMLDocument();
  ASSERT_TRUE(doc->ParseStream(
      "<a v='1\r\n2'>x\r\ny\rz<![CDATA[p\r\nq]]><!--c\r\nd--></a><!DOCTYPE\r\nt>"));
  IXMLNodeListPtr children = doc->RootElement()->ChildNodes();
  ASSERT_EQ(children->NodeCount(), 3);
  EXPECT_EQ(children->NodeAt(0)->NodeValue(), u"x\ny\nz");
  EXPECT_EQ(children->NodeAt(1)->NodeKind(), NK_CDATASection);
  EXPECT_EQ(children->NodeAt(1)->NodeValue(), u"p\r\nq");
  EXPECT_EQ(children->NodeAt(2)->NodeValue(), u"c\nd");
  EXPECT_EQ(doc->RootElement()->AttributeValue(u"v"), u"1\r\n2");
  // A line end produced by references is normalised like a written one.
  ASSERT_TRUE(doc->ParseStream("<a>1&#13;&#10;2</a>"));
  EXPECT_EQ(doc->RootElement()->NodeText(), u"1\n2");
}

// NodeText joins the values of text, CDATA and comment descendants in order, and skips processing
// instructions and attributes. The children of "a" are "one", b, the instruction, the comment,
// "five" and c, so the instruction is at index 2.
TEST(XmlReader, NodeTextCollectsCharacterDataInDocumentOrder) {
  IXMLDocumentPtr doc = NewXMLDocument();
  ASSERT_TRUE(doc->ParseStream(
      "<a>one<b>two<![CDATA[<three>]]></b><?pi skipped?><!--four-->five<c x='not text'/></a>"));
  IXMLNodePtr root = doc->RootElement();
  EXPECT_EQ(root->NodeText(), u"onetwo<three>fourfive");
  IXMLNodePtr pi = root->ChildNodes()->NodeAt(2);
  EXPECT_EQ(pi->NodeKind(), NK_ProcessingInstruction);
  EXPECT_EQ(pi->NodeName(), u"pi");
  EXPECT_EQ(pi->NodeValue(), u"skipped");
  EXPECT_EQ(pi->NodeText(), u"");
  // An attribute node's own NodeText is its value, even though an element's NodeText leaves
  // attributes out.
  IXMLNodePtr attribute = root->SelectFirst("c/@x");
  ASSERT_TRUE(attribute);
  EXPECT_EQ(attribute->NodeText(), u"not text");

  // With KeepWhiteSpace off each value is trimmed on the way out as well.
  doc->SetKeepWhiteSpace(false);
  // The comment " c " and the CDATA " d " are each trimmed before being joined, which gives "cd".
  ASSERT_TRUE(doc->ParseStream("<a><!-- c --><![CDATA[ d ]]></a>"));
  EXPECT_EQ(doc->RootElement()->NodeText(), u"cd");
}

// Attributes keep their source order, including a repeated name. Either quote style is accepted,
// white space may surround "=", and a tab separates attributes. Values are not trimmed.
TEST(XmlReader, ReadsAttributesInOrderKeepingRepeats) {
  IXMLDocumentPtr doc = NewXMLDocument();
  ASSERT_TRUE(doc->ParseStream("<a x = \"it's\" y='say \"hi\"'\tx='second' z=' sp  ace '/>"));
  IXMLNodePtr root = doc->RootElement();
  IXMLNodeListPtr attributes = root->Attributes();
  ASSERT_TRUE(attributes);
  ASSERT_EQ(attributes->NodeCount(), 4);
  std::vector<std::string> names;
  for (int i = 0; i < attributes->NodeCount(); ++i) {
    EXPECT_EQ(attributes->NodeAt(i)->NodeKind(), NK_Attribute);
    names.push_back(U8(attributes->NodeAt(i)->NodeName()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "x", "z"}));
  EXPECT_EQ(root->AttributeValue(u"x"), u"it's");
  EXPECT_EQ(root->AttributeValue(u"y"), u"say \"hi\"");
  EXPECT_EQ(root->AttributeValue(u"z"), u" sp  ace ");
  // AttributeValue matches names by exact case and returns an empty string when there is no match.
  EXPECT_EQ(root->AttributeValue(u"X"), u"");
  EXPECT_FALSE(root->HasChildren());
}

// The declaration, the document type and the comment all become nodes. The document type's value
// drops the spaces after the keyword and keeps the internal subset raw, so a quoted ">" does not
// end it. The comment's value stops at the first "--", and the rest up to ">" is not kept.
TEST(XmlReader, KeepsDeclarationsCommentsAndDocumentType) {
  IXMLDocumentPtr doc = NewXMLDocument();
  ASSERT_TRUE(
      doc->ParseStream("<?xml version=\"1.0\"?><!DOCTYPE  r [<!ENTITY e \"a>b\"> <!ELEMENT r ANY>]>"
                       "<!--- x -- ignored>< r/>"));
  EXPECT_EQ(Outline(doc), "7:xml 10:#doctype 8:#comment 1:r");
  IXMLNodeListPtr children = doc->ChildNodes();
  EXPECT_EQ(children->NodeAt(0)->NodeValue(), u"version=\"1.0\"");
  EXPECT_EQ(children->NodeAt(1)->NodeValue(), u"r [<!ENTITY e \"a>b\"> <!ELEMENT r ANY>]");
  EXPECT_EQ(children->NodeAt(2)->NodeValue(), u"- x ");
  // Entities declared in the document type are not available to references.
  EXPECT_FALSE(doc->ParseStream("<!DOCTYPE r [<!ENTITY e 'x'>]><r>&e;</r>"));
  EXPECT_EQ(doc->ParseError().ErrorCode(), 92);
}

// This malformed opening throws EXMLError out of ParseStream instead of returning false and
// filling the error record.
TEST(XmlReader, MalformedCommentOpeningThrows) {
  IXMLDocumentPtr doc = NewXMLDocument();
  try {
    doc->ParseStream("<a><!-x--></a>");
    FAIL() << "no exception";
  } catch (const EXMLException&) {
    FAIL() << "raised as a parse error";
  } catch (const EXMLError& e) {
    EXPECT_STREQ(e.what(), "Invalid node <!-x");
  }
  // What was read before stays in the tree.
  EXPECT_TRUE(doc->RootElement());
}

// One expected error record. Line and linePos give the reported position, with linePos counting
// characters of that line. srcText is the part of the current line read up to the error.
struct Malformed {
  const char* input;
  int code;
  const char* reason;
  int line;
  int linePos;
  const char* srcText;
};

// One row at least for every code the reader raises.
const Malformed kMalformed[] = {
    {"", 46, "XML document must have a top level element.", 1, 0, ""},
    {"<", 46, "XML document must have a top level element.", 1, 1, "<"},
    {"<a><b></a>", 67, "End tag a does not match the start tag b.", 1, 10, "<a><b></a>"},
    {"<a >x</a >", 67, "End tag a  does not match the start tag a.", 1, 10, "<a >x</a >"},
    {"</a>", 67, "End tag a does not match the start tag #document.", 1, 4, "</a>"},
    {"<r>\n  <a>\n</r>", 67, "End tag r does not match the start tag a.", 3, 4, "</r>"},
    {"<a><b>", 41, "The following tags were not closed: a, b.", 1, 6, "<a><b>"},
    {"<a>text", 41, "The following tags were not closed: a.", 1, 7, "<a>text"},
    {"<a b c='1'/>", 4, "Missing equals sign between attribute and attribute value.", 1, 6,
     "<a b c"},
    {"<a b=1/>", 7, "A string literal was expected, but no opening quote character was found.", 1,
     6, "<a b=1"},
    {"<1a/>", 9, "A name started with an invalid character.", 1, 2, "<1"},
    {"<a 1='x'/>", 9, "A name started with an invalid character.", 1, 4, "<a 1"},
    {"<a>&1;</a>", 9, "A name started with an invalid character.", 1, 5, "<a>&1"},
    {"<?1x?><a/>", 9, "A name started with an invalid character.", 1, 3, "<?1"},
    {"<a$/>", 10, "A name contained an invalid character.", 1, 3, "<a$"},
    {"<a b>", 10, "A name contained an invalid character.", 1, 5, "<a b>"},
    {"<?pi?><a/>", 10, "A name contained an invalid character.", 1, 5, "<?pi?"},
    {"<?pi a\x01?><a/>", 10, "A name contained an invalid character.", 1, 7, "<?pi a\x01"},
    {"<a b='<'/>", 11, "The character \"<\" cannot be used in an attribute value.", 1, 7,
     "<a b='<"},
    {"<a/x>", 15, "The character \">\" was expected.", 1, 4, "<a/x"},
    {"<a>&am!p;</a>", 18, "A semi colon character was expected.", 1, 7, "<a>&am!"},
    {"<a>&#X41;</a>", 19, "An invalid character was found inside an entity reference.", 1, 6,
     "<a>&#X"},
    {"<a>&#;</a>", 19, "An invalid character was found inside an entity reference.", 1, 6,
     "<a>&#;"},
    {"<a/ >", 24, "Whitespace is not allowed at this location.", 1, 4, "<a/ "},
    {"<a>&amp </a>", 24, "Whitespace is not allowed at this location.", 1, 8, "<a>&amp "},
    {"<a>& amp;</a>", 24, "Whitespace is not allowed at this location.", 1, 5, "<a>& "},
    {"<a>&#1a;</a>", 34, "Invalid character for decimal digit.", 1, 7, "<a>&#1a"},
    {"<a>&#x4G;</a>", 35, "Invalid character for hexadecimal digit.", 1, 8, "<a>&#x4G"},
    {"<a>&#x110000;</a>", 36, "Invalid Unicode character value for this platform.", 1, 12,
     "<a>&#x110000"},
    {"<a>&#xFFFE;</a>", 36, "Invalid Unicode character value for this platform.", 1, 11,
     "<a>&#xFFFE;"},
    {"<a>&#xD800;</a>", 36, "Invalid Unicode character value for this platform.", 1, 11,
     "<a>&#xD800;"},
    // Decimal references are checked like hexadecimal ones.
    {"<a>&#0;</a>", 36, "Invalid Unicode character value for this platform.", 1, 7, "<a>&#0;"},
    {"<a>&#99999999999;</a>", 36, "Invalid Unicode character value for this platform.", 1, 12,
     "<a>&#9999999"},
    {"<a><?xml version='1.0'?></a>", 45, "Invalid XML declaration.", 1, 9, "<a><?xml "},
    {"<a", 52, "Element was not closed.", 1, 2, "<a"},
    {"<a b='1", 52, "Element was not closed.", 1, 7, "<a b='1"},
    {"<a b='&amp", 52, "Element was not closed.", 1, 10, "<a b='&amp"},
    {"<a>&Acirc;</a>", 92, "Reference to undefined entity Acirc.", 1, 10, "<a>&Acirc;"},
    {"<a>&plusmn;</a>", 92, "Reference to undefined entity plusmn.", 1, 11, "<a>&plusmn;"},
    // Markup cut off by the end of the input, and declarations the reader
    // does not understand.
    {"<?pi data", 51, "Processing instruction was not closed.", 1, 9, "<?pi data"},
    {"<a></a", 53, "End element was missing the character \">\".", 1, 6, "<a></a"},
    {"<!-- x", 55, "A comment was not closed.", 1, 6, "<!-- x"},
    {"<!", 56, "A declaration was not closed.", 1, 2, "<!"},
    {"<!DOCTYPE a [ '>' ]", 56, "A declaration was not closed.", 1, 19, "<!DOCTYPE a [ '>' ]"},
    {"<a><![CDATA[x]]</a>", 58, "A CDATA section was not closed.", 1, 19, "<a><![CDATA[x]]</a>"},
    {"<!ELEMENT a>", 59, "Declaration has an invalid name.", 1, 3, "<!E"},
    {"<![CDAT[x]]>", 59, "Declaration has an invalid name.", 1, 8, "<![CDAT["},
    {"<!doctype a>", 59, "Declaration has an invalid name.", 1, 3, "<!d"},
};

// Every row gets a fresh document. URL is empty because the input is a string, not a file.
TEST(XmlReader, MalformedInputFillsTheErrorRecord) {
  for (const Malformed& row : kMalformed) {
    IXMLDocumentPtr doc = NewXMLDocument();
    EXPECT_FALSE(doc->ParseStream(row.input)) << row.input;
    const IXMLParseError& error = doc->ParseError();
    EXPECT_EQ(error.ErrorCode(), row.code) << row.input;
    EXPECT_EQ(error.Reason(), row.reason) << row.input;
    EXPECT_EQ(error.Line(), row.line) << row.input;
    EXPECT_EQ(error.LinePos(), row.linePos) << row.input;
    EXPECT_EQ(error.SrcText(), row.srcText) << row.input;
    EXPECT_EQ(error.URL(), "") << row.input;
  }
}

// LinePos counts characters but FilePos counts bytes. "<r>\n" is 4 bytes, then "<a>" 3, "é" 2 and
// "</b>" 4, giving 13. The second line "<a>é</b>" is 8 characters long, giving LinePos 8.
TEST(XmlReader, ErrorPositionCountsBytesAndLines) {
  IXMLDocumentPtr doc = NewXMLDocument();
  // "é" takes two bytes but one position in its line.
  ASSERT_FALSE(doc->ParseStream("<r>\n<a>\xC3\xA9</b>"));
  const IXMLParseError& error = doc->ParseError();
  EXPECT_EQ(error.ErrorCode(), 67);
  EXPECT_EQ(error.Line(), 2);
  EXPECT_EQ(error.LinePos(), 8);
  EXPECT_EQ(error.FilePos(), 13);
  EXPECT_EQ(error.SrcText(), "<a>\xC3\xA9</b>");
  // An error right after a line feed shows what was being collected.
  ASSERT_FALSE(doc->ParseStream("<a b\n"));
  EXPECT_EQ(doc->ParseError().ErrorCode(), 52);
  EXPECT_EQ(doc->ParseError().Line(), 2);
  EXPECT_EQ(doc->ParseError().LinePos(), 0);
  EXPECT_EQ(doc->ParseError().SrcText(), "b");
}

// A failed parse leaves the nodes built before the error in place, with "a" still holding "b".
TEST(XmlReader, FailedParseKeepsWhatWasBuilt) {
  IXMLDocumentPtr doc = NewXMLDocument();
  ASSERT_FALSE(doc->ParseStream("<a><b></a>"));
  IXMLNodePtr a = doc->RootElement();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->NodeName(), u"a");
  EXPECT_EQ(Outline(a), "1:b");
  // A text cut off by the end of the input stays as an empty node.
  ASSERT_FALSE(doc->ParseStream("<a>partial"));
  EXPECT_EQ(Outline(doc->RootElement()), "3:#text");
  EXPECT_EQ(doc->RootElement()->NodeText(), u"");
}

// Each parse replaces the document's children. Nodes the caller still holds survive, but they are
// detached: "old" loses its parent while its own subtree stays linked.
TEST(XmlReader, ReparseReplacesTheTreeAndKeepsHeldNodesAlive) {
  IXMLDocumentPtr doc = NewXMLDocument();
  ASSERT_FALSE(doc->ParseStream("<a>"));
  EXPECT_EQ(doc->ParseError().ErrorCode(), 41);
  ASSERT_TRUE(doc->ParseStream("<old><kept>1</kept></old>"));
  // The record is only written by a failure.
  EXPECT_EQ(doc->ParseError().ErrorCode(), 41);
  IXMLNodePtr old = doc->RootElement();
  IXMLNodePtr kept = old->SelectFirst("kept");
  ASSERT_TRUE(doc->ParseStream("<new/>"));
  EXPECT_EQ(Outline(doc), "1:new");
  EXPECT_EQ(old->NodeName(), u"old");
  EXPECT_FALSE(old->ParentNode());
  EXPECT_EQ(kept->ParentNode(), old);
  EXPECT_EQ(kept->NodeText(), u"1");

  // Nodes outlive their document; the links up then read as none.
  doc.reset();
  EXPECT_FALSE(kept->OwnerDocument());
  EXPECT_EQ(kept->NodeName(), u"kept");
  EXPECT_EQ(kept->NodeText(), u"1");
}

// Equal names within one document share a single string object, which is why the two addresses are
// compared.
TEST(XmlReader, InternsNamesOncePerDocument) {
  IXMLDocumentPtr doc = NewXMLDocument();
  ASSERT_TRUE(doc->ParseStream("<r><item id='1'/><item id='2'/></r>"));
  IXMLNodeListPtr items = doc->RootElement()->ChildNodes();
  EXPECT_EQ(&items->NodeAt(0)->NodeName(), &items->NodeAt(1)->NodeName());
  EXPECT_EQ(&items->NodeAt(0)->Attributes()->NodeAt(0)->NodeName(),
            &items->NodeAt(1)->Attributes()->NodeAt(0)->NodeName());
}

// Exactly kXMLMaxDepth nested levels are accepted. One more fails with code 0 and a reason naming
// 256.
TEST(XmlReader, NestingIsLimited) {
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<e>";
    text += "x";
    for (int i = 0; i < depth; ++i) text += "</e>";
    return text;
  };
  IXMLDocumentPtr doc = NewXMLDocument();
  ASSERT_TRUE(doc->ParseStream(nested(kXMLMaxDepth)));
  EXPECT_EQ(doc->RootElement()->NodeText(), u"x");
  EXPECT_EQ(doc->SelectAll("//e")->NodeCount(), kXMLMaxDepth);

  ASSERT_FALSE(doc->ParseStream(nested(kXMLMaxDepth + 1)));
  EXPECT_EQ(doc->ParseError().ErrorCode(), 0);
  EXPECT_EQ(doc->ParseError().Reason(), "Elements are nested deeper than 256 levels.");
  // An empty element counts as a level too.
  ASSERT_FALSE(doc->ParseStream(nested(kXMLMaxDepth).insert(3 * kXMLMaxDepth, "<e/>")));
  EXPECT_EQ(doc->ParseError().ErrorCode(), 0);

  // A hostile depth fails quickly instead of exhausting the stack.
  ASSERT_FALSE(doc->ParseStream(nested(200000)));
  EXPECT_EQ(doc->ParseError().ErrorCode(), 0);
}

// Every node counts against the bound (elements, attributes, texts), so a
// reply of empty elements cannot take memory without end.
TEST(XmlReader, TheNumberOfNodesIsLimited) {
  // The result has the root plus count - 1 copies of each. With "<a/>" that is count nodes; with
  // kXMLMaxNodes / 2 copies of a two-node item it is 1 + 2 * 49999 = 99999 nodes, and one more
  // item gives 100001.
  auto elements = [](int count, const std::string& each) {
    std::string text = "<r>";  // the root and its text count too
    for (int i = 2; i <= count; ++i) text += each;
    return text + "</r>";
  };
  IXMLDocumentPtr doc = NewXMLDocument();
  ASSERT_TRUE(doc->ParseStream(elements(kXMLMaxNodes, "<a/>")));
  ASSERT_FALSE(doc->ParseStream(elements(kXMLMaxNodes + 1, "<a/>")));
  EXPECT_EQ(doc->ParseError().ErrorCode(), 0);
  EXPECT_EQ(doc->ParseError().Reason(), "The document has more than 100000 nodes.");
  // An element with an attribute is two nodes; a text between elements one.
  ASSERT_TRUE(doc->ParseStream(elements(kXMLMaxNodes / 2, "<a b=''/>")));
  ASSERT_FALSE(doc->ParseStream(elements(kXMLMaxNodes / 2 + 1, "<a b=''/>")));
  ASSERT_FALSE(doc->ParseStream(elements(kXMLMaxNodes / 2 + 1, "<a/> ")));
  EXPECT_EQ(doc->ParseError().ErrorCode(), 0);
}

// RootElementClosed is true once the root's end or empty tag has been read. It stays true when
// later input fails, and is false when no root was closed, including for text-only input.
TEST(XmlReader, TellsWhetherTheRootElementWasClosed) {
  const struct {
    const char* xml;
    bool parsed;
    bool closed;
  } cases[] = {
      {"<r><a/></r>", true, true},
      {"<r/>", true, true},
      {"<?xml version='1.0'?>\n<r>x</r>\n", true, true},
      {"<r><a/></r><b></c>", false, true},
      {"<r><a/></r>trailing", true, true},
      {"<r><a/>", false, false},
      {"<r><a></r>", false, false},
      {"<r><a>", false, false},
      {"text only", true, false},
  };
  IXMLDocumentPtr doc = NewXMLDocument();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(doc->ParseStream(std::string_view(c.xml)), c.parsed);
    EXPECT_EQ(doc->RootElementClosed(), c.closed);
  }
  ASSERT_TRUE(doc->ParseStream(std::string_view("<r/>")));
  // A failed ParseFile leaves RootElementClosed false, even after an earlier successful parse set
  // it.
  EXPECT_FALSE(doc->ParseFile("/nonexistent/file.xml"));
  EXPECT_FALSE(doc->RootElementClosed());
}

// SetNodeValue throws code 89 for an element, a processing instruction and the document.
TEST(XmlReader, ValuesCanBeChangedWhereTheKindHasOne) {
  IXMLDocumentPtr doc = NewXMLDocument();
  ASSERT_TRUE(doc->ParseStream("<?pi d?><a>x<b/>y</a>"));
  IXMLNodePtr a = doc->RootElement();
  for (const IXMLNodePtr& node : {a, doc->ChildNodes()->NodeAt(0), IXMLNodePtr(doc)}) {
    try {
      node->SetNodeValue(u"v");
      ADD_FAILURE() << U8(node->NodeName());
    } catch (const EXMLException& e) {
      EXPECT_EQ(e.Code(), 89);
      EXPECT_NE(std::string(e.what()).find("can not be performed with a Node of type"),
                std::string::npos);
    }
  }
  // SetNodeText replaces all children with one text node and normalises CR LF as parsing does. An
  // empty string leaves no children.
  a->SetNodeText(u"one\r\ntwo");
  EXPECT_EQ(Outline(a), "3:#text");
  EXPECT_EQ(a->NodeText(), u"one\ntwo");
  a->SetNodeText(u"");
  EXPECT_FALSE(a->HasChildren());
}

// ParseStream reads from the start of the stream, whatever position it was seeked to.
TEST(XmlReader, ParsesStreamsAndFilesFromTheirStart) {
  IXMLDocumentPtr doc = NewXMLDocument();
  std::istringstream stream("<a>1</a>");
  stream.seekg(3);
  ASSERT_TRUE(doc->ParseStream(stream));
  EXPECT_EQ(doc->RootElement()->NodeText(), u"1");

  std::filesystem::path dir = testing::TempDir();
  std::filesystem::path file = dir / "xml_reader_test.xml";
  { std::ofstream(file, std::ios::binary) << "<a>\n</b>"; }
  // A failed ParseFile puts the path in the error record's URL.
  ASSERT_FALSE(doc->ParseFile(file.string()));
  EXPECT_EQ(doc->ParseError().ErrorCode(), 67);
  EXPECT_EQ(doc->ParseError().URL(), file.string());
  { std::ofstream(file, std::ios::binary) << "<a>2</a>"; }
  ASSERT_TRUE(doc->ParseFile(file.string()));
  EXPECT_EQ(doc->RootElement()->NodeText(), u"2");
  std::filesystem::remove(file);

  // A missing file fails with code 91 and leaves no tree, so the earlier root is gone.
  ASSERT_FALSE(doc->ParseFile(file.string()));
  EXPECT_EQ(doc->ParseError().ErrorCode(), 91);
  EXPECT_EQ(doc->ParseError().Reason(), "Error opening input file: '" + file.string() + "'.");
  EXPECT_FALSE(doc->RootElement());
}

// Both conversions handle characters beyond U+FFFF through surrogate pairs. Unpaired surrogates
// and cut sequences become U+FFFD.
TEST(XmlReader, ConvertsBetweenUtf16AndUtf8) {
  EXPECT_EQ(Utf16ToUtf8(u"a\u00E9\u20AC\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8ToUtf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"a\u00E9\u20AC\U0001F600");
  // Unpaired surrogates and broken sequences become U+FFFD.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(Utf8ToUtf16("\xC3x\xF0\x9F"), u"\uFFFDx\uFFFD");
}

}  // namespace
}  // namespace mervo

// Path selection: steps, descendants, attributes, predicates, and the four
// errors of a malformed expression.
#include <gtest/gtest.h>

#include <string>

#include "codec/xml/xml.h"

namespace mervo {
namespace {

// Exercises path selection on one parsed document. The fixture parses kDocument in SetUp and keeps
// its root element. Each case selects from that root, a nested node or the document, and Describe
// turns the selection into one string compared with the expected one. Cases cover child and
// descendant steps, absolute paths, positional and attribute predicates, attribute steps, kept
// duplicates, exact EXMLXPath messages for malformed expressions, and selection from a node whose
// document is gone.
constexpr const char* kDocument = R"(<response>
  <status>0</status>
  <appmain><version>1.0</version><extra><version>deep</version></extra></appmain>
  <appmodule id="7"><name>first</name><version>2.0</version></appmodule>
  <appmodule id="8" kind="x"><name>second</name></appmodule>
  <Status>capital</Status>
  <a n="a1"><b n="b1"/><b n="b2"/><c/></a>
  <a n="a2"><b n="b3"/></a>
  <a n="a3"><b n="b4"/><b n="b5"/><b n="b6"/></a>
</response>)";

// Identifies each selected node: its "n" or "id" attribute, its value for an
// attribute, else its name and text.
std::string Describe(const IXMLNodeListPtr& nodes) {
  std::string out;
  // Nodes are described in list order, so each expected string also fixes the order of the
  // selection. The first matching rule wins: an attribute node gives "@name=value", then an "n"
  // attribute gives its value alone, then an "id" gives "name#id", else "name=text". For example,
  // the first appmodule gives "appmodule#7" and the empty <c/> gives "c=".
  for (int i = 0; i < nodes->NodeCount(); ++i) {
    IXMLNodePtr node = nodes->NodeAt(i);
    std::string item;
    if (node->NodeKind() == NK_Attribute) {
      item = std::string("@").append(Utf16ToUtf8(node->NodeName()));
      item.append("=").append(Utf16ToUtf8(node->NodeValue()));
    } else if (!node->AttributeValue(u"n").empty()) {
      item = Utf16ToUtf8(node->AttributeValue(u"n"));
    } else if (!node->AttributeValue(u"id").empty()) {
      item = Utf16ToUtf8(node->NodeName()) + "#" + Utf16ToUtf8(node->AttributeValue(u"id"));
    } else {
      item = Utf16ToUtf8(node->NodeName()) + "=" + Utf16ToUtf8(node->NodeText());
    }
    // Items are joined by single spaces; an empty selection yields "", which is what the "missing"
    // and "" cases expect.
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out;
}

class XmlXPath : public testing::Test {
 protected:
  void SetUp() override {
    // ASSERT in SetUp stops the test before any case runs if kDocument fails to parse, and prints
    // the parser's reason.
    ASSERT_TRUE(doc->ParseStream(kDocument)) << doc->ParseError().Reason();
    root = doc->RootElement();
  }
  IXMLDocumentPtr doc = NewXMLDocument();
  IXMLNodePtr root;
};

TEST_F(XmlXPath, SelectsByPath) {
  struct Case {
    const char* expression;
    const char* selected;
  } cases[] = {
      {"status", "status=0"},
      {"Status", "Status=capital"},
      {"appmodule", "appmodule#7 appmodule#8"},
      {"missing", ""},
      {"", ""},
      // A plain name finds direct children only.
      {"version", ""},
      {"appmain/version", "version=1.0"},
      {".//version", "version=1.0 version=deep version=2.0"},
      {"appmain//version", "version=1.0 version=deep"},
      {"/response/status", "status=0"},
      {"/status", ""},
      {"//name", "name=first name=second"},
      {".", "response=" /* checked by name only below */},
      {"a/b", "b1 b2 b3 b4 b5 b6"},
      {"a/b[2]", "b2 b5"},
      {"a/b[3]", "b6"},
      {"a/b[ 1 ]", "b1 b3 b4"},
      {"a[2]/b", "b3"},
      {"a/*", "b1 b2 c= b3 b4 b5 b6"},
      {"a/./b[1]", "b1 b3 b4"},
      {"appmodule[@kind]", "appmodule#8"},
      {"appmodule[@id='7']", "appmodule#7"},
      {"appmodule[@id=\"8\"]", "appmodule#8"},
      {"appmodule[ @id = 8 ]", "appmodule#8"},
      {"appmodule[@id='7 ']", ""},
      {"appmodule[@id=*]", "appmodule#7 appmodule#8"},
      {"appmodule[@missing]", ""},
      {"appmodule/@id", "@id=7 @id=8"},
      {"appmodule/@*", "@id=7 @id=8 @kind=x"},
      {"a//@n", "@n=a1 @n=b1 @n=b2 @n=a2 @n=b3 @n=a3 @n=b4 @n=b5 @n=b6"},
      {"//b[@n='b5']", "b5"},
      // "//" collects per context node, so the index counts within it.
      {"//b[4]", "b4"},
      {"a//b[2]", "b2 b5"},
  };
  for (const Case& c : cases) {
    IXMLNodeListPtr nodes = root->SelectAll(c.expression);
    // The "." case is checked by identity instead: exactly one node, and it is root itself. Its
    // expected string is never compared.
    if (std::string(c.expression) == ".") {
      ASSERT_EQ(nodes->NodeCount(), 1);
      EXPECT_EQ(nodes->NodeAt(0), root);
      continue;
    }
    EXPECT_EQ(Describe(nodes), c.selected) << c.expression;
  }
}

TEST_F(XmlXPath, SelectFirstGivesTheFirstOrNone) {
  IXMLNodePtr status = root->SelectFirst("status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->NodeText(), u"0");
  EXPECT_EQ(root->SelectFirst("appmodule")->AttributeValue(u"id"), u"7");
  EXPECT_FALSE(root->SelectFirst("nothing"));
  EXPECT_FALSE(root->SelectFirst(""));
  // The index counts within each parent, so the first match of "a/b[2]" is b2 under a1, although
  // b5 also matches under a3.
  EXPECT_EQ(root->SelectFirst("a/b[2]")->AttributeValue(u"n"), u"b2");
}

TEST_F(XmlXPath, AbsolutePathsStartAtTheDocument) {
  IXMLNodePtr deep = root->SelectFirst("appmain/extra");
  ASSERT_TRUE(deep);
  // From the nested extra element, "/" and "//" still start at the document, while the relative
  // "version" below stays under extra and finds only "deep".
  EXPECT_EQ(Describe(deep->SelectAll("/response/status")), "status=0");
  EXPECT_EQ(Describe(deep->SelectAll("//name")), "name=first name=second");
  EXPECT_EQ(Describe(deep->SelectAll("version")), "version=deep");
  EXPECT_EQ(Describe(doc->SelectAll("response/status")), "status=0");
  EXPECT_EQ(doc->SelectAll("//response")->NodeCount(), 1);
}

TEST(XmlXPathDuplicates, AreKept) {
  IXMLDocumentPtr doc = NewXMLDocument();
  ASSERT_TRUE(doc->ParseStream("<r><a><a><b/></a></a></r>"));
  // The inner b is below both a elements.
  EXPECT_EQ(doc->SelectAll("//a//b")->NodeCount(), 2);
  // Each a is a context of its own, so the single inner b is counted once per ancestor a, and "."
  // yields both a elements.
  EXPECT_EQ(doc->SelectAll("//a/.")->NodeCount(), 2);
}

TEST_F(XmlXPath, MalformedExpressionsRaise) {
  struct Case {
    const char* expression;
    const char* message;
  } cases[] = {
      {"a[0]", "Invalid predicate [0]"},
      {"a[-1]", "Invalid predicate [-1]"},
      {"a[last()]", "Unsupported predicate [last()]"},
      {"a[]", "Unsupported predicate []"},
      {"a[text()]", "Unsupported predicate [text()]"},
      {"a//", "Empty element at position 4"},
      {"a///b", "Empty element at position 4"},
      {"/", "Empty element at position 2"},
      {"a[1", "Invalid syntax at position 6"},
      {"status/a[1", "Invalid syntax at position 13"},
      {"ab]", "Invalid syntax at position 3"},
      {"status/ab]", "Invalid syntax at position 3"},
      // A predicate cannot hold "/": the step ends there.
      {"a[@n='x/y']", "Invalid syntax at position 14"},
      // The expression is checked whole, even where nothing would be selected.
      {"nothing/a[0]", "Invalid predicate [0]"},
  };
  for (const Case& c : cases) {
    try {
      // Every expression must throw from SelectAll with exactly the listed message; reaching the
      // next line means nothing was thrown.
      root->SelectAll(c.expression);
      ADD_FAILURE() << c.expression << ": no exception";
    } catch (const EXMLXPath& e) {
      EXPECT_STREQ(e.what(), c.message) << c.expression;
    }
    // SelectFirst must refuse the same expressions rather than stop at a first match or return
    // none.
    EXPECT_THROW(root->SelectFirst(c.expression), EXMLXPath) << c.expression;
  }
}

TEST(XmlXPathLifetime, AbsolutePathFromANodeWhoseDocumentIsGone) {
  IXMLDocumentPtr doc = NewXMLDocument();
  ASSERT_TRUE(doc->ParseStream("<r><a/></r>"));
  IXMLNodePtr r = doc->RootElement();
  // Only r is kept after this. The expectations require that an absolute path then finds nothing
  // rather than failing, while a relative step still reaches r's child.
  doc.reset();
  EXPECT_EQ(r->SelectAll("/r")->NodeCount(), 0);
  EXPECT_EQ(r->SelectAll("a")->NodeCount(), 1);
}

}  // namespace
}  // namespace mervo

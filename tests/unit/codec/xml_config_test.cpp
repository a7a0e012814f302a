// The update server's configuration replies read the way the launcher reads
// them: root "response", SelectFirst of plain child names, SelectAll of
// "appmodule", NodeText of each value, with white space kept.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "codec/xml/xml.h"

namespace mervo {
namespace {

// The text of a child element as UTF-8, or "<none>".
std::string Child(const IXMLNodePtr& node, const char* name) {
  IXMLNodePtr child = node->SelectFirst(name);
  return child ? Utf16ToUtf8(child->NodeText()) : "<none>";
}

// The second module lists its children in reverse order, adds an extra <note>, and has a name with
// an &amp; entity.
constexpr const char* kConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<response>
  <status>0</status>
  <appmain>
    <version>1.6.7</version>
    <date>05/12/2026</date>
    <size>1048576</size>
    <hash>9f86d081884c7d65</hash>
  </appmain>
  <appmodule>
    <id>RPT</id>
    <name>Laporan Harian</name>
    <version>2.1</version>
    <date>01/02/2026</date>
    <size>2048</size>
    <hash>abc</hash>
  </appmodule>
  <appmodule>
    <hash>def</hash>
    <size>4096</size>
    <date>03/04/2026</date>
    <version>3.0</version>
    <name>Pembayaran &amp; Tagihan</name>
    <id>PAY</id>
    <note>ignored</note>
  </appmodule>
</response>
)";

TEST(XmlConfig, ReadsTheConfigurationDocument) {
  IXMLDocumentPtr doc = NewXMLDocument();
  // A new document must keep white space by default, so layout text between elements survives.
  ASSERT_TRUE(doc->KeepWhiteSpace());
  ASSERT_TRUE(doc->ParseStream(kConfig)) << doc->ParseError().Reason();
  IXMLNodePtr response = doc->RootElement();
  ASSERT_TRUE(response);
  // NodeName is UTF-16, hence the u"" literal.
  EXPECT_EQ(response->NodeName(), u"response");
  EXPECT_TRUE(response->HasChildren());
  EXPECT_EQ(Child(response, "status"), "0");

  IXMLNodePtr appmain = response->SelectFirst("appmain");
  ASSERT_TRUE(appmain);
  EXPECT_TRUE(appmain->HasChildren());
  EXPECT_EQ(Child(appmain, "version"), "1.6.7");
  EXPECT_EQ(Child(appmain, "date"), "05/12/2026");
  EXPECT_EQ(Child(appmain, "size"), "1048576");
  EXPECT_EQ(Child(appmain, "hash"), "9f86d081884c7d65");

  // The two modules come back in document order: RPT first, then PAY.
  IXMLNodeListPtr modules = response->SelectAll("appmodule");
  ASSERT_EQ(modules->NodeCount(), 2);
  std::vector<std::map<std::string, std::string>> read;
  for (int i = 0; i < modules->NodeCount(); ++i) {
    IXMLNodePtr module = modules->NodeAt(i);
    std::map<std::string, std::string> fields;
    // Each field is looked up by name, so the order of children and unknown elements do not
    // matter.
    for (const char* name : {"id", "name", "version", "date", "size", "hash"}) {
      fields[name] = Child(module, name);
    }
    read.push_back(fields);
  }
  // In the second module the &amp; entity reads back as "&".
  EXPECT_EQ(read[0], (std::map<std::string, std::string>{{"id", "RPT"},
                                                         {"name", "Laporan Harian"},
                                                         {"version", "2.1"},
                                                         {"date", "01/02/2026"},
                                                         {"size", "2048"},
                                                         {"hash", "abc"}}));
  // Order inside a module does not matter; extra elements are ignored.
  EXPECT_EQ(read[1], (std::map<std::string, std::string>{{"id", "PAY"},
                                                         {"name", "Pembayaran & Tagihan"},
                                                         {"version", "3.0"},
                                                         {"date", "03/04/2026"},
                                                         {"size", "4096"},
                                                         {"hash", "def"}}));
  // The white space between the module's children is kept as text.
  EXPECT_EQ(modules->NodeAt(0)->ChildNodes()->NodeAt(0)->NodeValue(), u"\n    ");
}

// Element names are matched case-sensitively, only the first of two appmain elements is seen, and
// text is not trimmed.
TEST(XmlConfig, ShapesTheLauncherMustTellApart) {
  struct Case {
    const char* what;
    const char* document;
    const char* rootName;
    const char* status;
    const char* appmainHash;
    int modules;
  } cases[] = {
      {"capital root", "<Response><status>0</status></Response>", "Response", "0", "<none>", 0},
      {"non-zero status", "<response><status>1</status></response>", "response", "1", "<none>", 0},
      {"no status", "<response><appmain/></response>", "response", "<none>", "<none>", 0},
      {"capital Status", "<response><Status>0</Status></response>", "response", "<none>", "<none>",
       0},
      {"appmain without hash",
       "<response><status>0</status><appmain><version>1</version></appmain>"
       "<appmodule><id>a</id></appmodule></response>",
       "response", "0", "<none>", 1},
      {"second appmain ignored",
       "<response><status>0</status><appmain><hash>first</hash></appmain>"
       "<appmain><hash>second</hash></appmain></response>",
       "response", "0", "first", 0},
      {"status written across lines", "<response><status>\n 0\n</status></response>", "response",
       "\n 0\n", "<none>", 0},
  };
  // Each document is parsed into a fresh document object.
  for (const Case& c : cases) {
    IXMLDocumentPtr doc = NewXMLDocument();
    ASSERT_TRUE(doc->ParseStream(c.document)) << c.what;
    IXMLNodePtr root = doc->RootElement();
    ASSERT_TRUE(root) << c.what;
    EXPECT_EQ(Utf16ToUtf8(root->NodeName()), c.rootName) << c.what;
    EXPECT_EQ(Child(root, "status"), c.status) << c.what;
    IXMLNodePtr appmain = root->SelectFirst("appmain");
    // A missing appmain counts as a missing hash.
    EXPECT_EQ(appmain ? Child(appmain, "hash") : "<none>", c.appmainHash) << c.what;
    EXPECT_EQ(root->SelectAll("appmodule")->NodeCount(), c.modules) << c.what;
  }
}

TEST(XmlConfig, AReplyCutShortIsUsableAsFarAsItWasRead) {
  IXMLDocumentPtr doc = NewXMLDocument();
  std::string reply = kConfig;
  // The reply is cut just before the second module's <name>, so it ends inside an open appmodule.
  reply.resize(reply.find("<name>Pembayaran"));
  // The parse fails, but the tree built so far stays reachable.
  EXPECT_FALSE(doc->ParseStream(reply));
  EXPECT_EQ(doc->ParseError().ErrorCode(), 41);
  // The reason lists the open tags from the outermost inward.
  EXPECT_EQ(doc->ParseError().Reason(), "The following tags were not closed: response, appmodule.");
  IXMLNodePtr response = doc->RootElement();
  ASSERT_TRUE(response);
  EXPECT_EQ(Child(response, "status"), "0");
  IXMLNodeListPtr modules = response->SelectAll("appmodule");
  ASSERT_EQ(modules->NodeCount(), 2);
  // The version comes before the cut in the second module and is read; the name does not.
  EXPECT_EQ(Child(modules->NodeAt(1), "version"), "3.0");
  EXPECT_EQ(Child(modules->NodeAt(1), "name"), "<none>");
}

TEST(XmlConfig, AnEmptyReplyHasNoRoot) {
  IXMLDocumentPtr doc = NewXMLDocument();
  // Empty input fails with its own error code and yields no root element.
  EXPECT_FALSE(doc->ParseStream(""));
  EXPECT_EQ(doc->ParseError().ErrorCode(), 46);
  EXPECT_FALSE(doc->RootElement());
}

}  // namespace
}  // namespace mervo

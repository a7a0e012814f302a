// The configuration document: frame checks, the main entry, the modules, and
// the conversion errors that reach the caller.
#include "server/config_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/codec.h"

namespace mervo {
namespace {

TDateTime Day(int year, int month, int day) {
  TSystemTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  return EncodeDateTime(t);
}

std::unique_ptr<TAppRec> Read(const std::string& xml) {
  const IXMLDocumentPtr doc = NewXMLDocument();
  doc->ParseStream(std::string_view(xml));
  return ReadConfigDocument(*doc);
}

std::string Main(const std::string& version = "2.0.1", const std::string& date = "05/12/2026",
                 const std::string& size = "1048576", const std::string& hash = "H-MAIN") {
  return "<appmain><version>" + version + "</version><date>" + date + "</date><size>" + size +
         "</size><hash>" + hash + "</hash></appmain>";
}

std::string Module(const std::string& id, const std::string& name = "Laporan",
                   const std::string& date = "01/12/2025", const std::string& size = "200") {
  std::string m = "<appmodule><id>" + id + "</id>";
  if (!name.empty()) m += "<name>" + name + "</name>";
  return m + "<version>1.0." + id + "</version><date>" + date + "</date><size>" + size +
         "</size><hash>H-" + id + "</hash></appmodule>";
}

std::string Doc(const std::string& inner, const std::string& status = "0") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<response>\n<status>" + status +
         "</status>\n" + inner + "</response>\n";
}

TEST(ParseDayDate, Layout) {
  const struct {
    std::string text;
    TDateTime day;
  } cases[] = {
      {"05/12/2026", Day(2026, 12, 5)},
      {"29/02/2024", Day(2024, 2, 29)},
      {"05-12-2026", Day(2026, 12, 5)},           // separators are not examined
      {"05/12/2026 13:45:00", Day(2026, 12, 5)},  // nor what follows the year
      {"01/01/0001", Day(1, 1, 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDayDate(c.text), c.day) << c.text;
}

TEST(ParseDayDate, NotADateRaises) {
  for (const std::string text :
       {"5/12/2026", "2026/12/05", "2026-12-05", "31/02/2026", "00/12/2026", "05/13/2026", "05/12/",
        "", "xx/yy/zzzz", "05/12/0000",
        // hexadecimal parts are no date parts
        "$5/12/2026", "05/$C/2026", "05/12/$7EA", "05/12/0x7E", "05/12/x7EA"}) {
    EXPECT_THROW(ParseDayDate(text), EConvertError) << text;
  }
}

TEST(ReadConfigDocument, FrameFailuresGiveNone) {
  const std::string cases[] = {
      "",
      "not xml at all",
      "<Response><status>0</status>" + Main() + "</Response>",  // names match exactly
      "<reply><status>0</status></reply>",
      "<response/>",
      "<response></response>",
      "<response>" + Main() + "</response>",  // no status
      Doc(Main(), "1"),
      Doc(Main(), "-1"),
      "<response><Status>0</Status>" + Main() + "</response>",
      "<response><appmain><status>0</status></appmain></response>",  // status must be a child
  };
  for (const std::string& xml : cases) EXPECT_EQ(Read(xml), nullptr) << xml;
}

TEST(ReadConfigDocument, MainAndModules) {
  const auto rec = Read(Doc(Main() + Module("A") + Module("B", "Kasir")));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Version, "2.0.1");
  EXPECT_EQ(rec->Date, Day(2026, 12, 5));
  EXPECT_EQ(rec->Size, 1048576);
  EXPECT_EQ(rec->Hash, "H-MAIN");
  EXPECT_FALSE(rec->Downloaded);
  EXPECT_EQ(rec->FileName, "");
  ASSERT_EQ(rec->Modules.size(), 2u);
  const TModuleRec& b = *rec->Modules[1];
  EXPECT_EQ(rec->Modules[0]->Id, "A");
  EXPECT_EQ(b.Id, "B");
  EXPECT_EQ(b.Name, "Kasir");
  EXPECT_EQ(b.Version, "1.0.B");
  EXPECT_EQ(b.Date, Day(2025, 12, 1));
  EXPECT_EQ(b.Size, 200);
  EXPECT_EQ(b.Hash, "H-B");
  EXPECT_FALSE(b.Downloaded);
}

// The signed release statement is carried as sent, also when the records
// break off; a reply without one says so.
TEST(ReadConfigDocument, CarriesTheSignedReleaseText) {
  auto record = Read(Doc(Main() + Module("A") + "<signedrelease>\nQUJD\n</signedrelease>"));
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->SignedReleaseSent);
  EXPECT_EQ(record->SignedRelease, "\nQUJD\n");
  record = Read(Doc("<appmain><version>2</version></appmain><signedrelease>QUJD</signedrelease>"));
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->SignedReleaseSent);
  EXPECT_EQ(record->SignedRelease, "QUJD");
  record = Read(Doc(Main()));
  ASSERT_NE(record, nullptr);
  EXPECT_FALSE(record->SignedReleaseSent);
  EXPECT_EQ(record->SignedRelease, "");
}

TEST(ReadConfigDocument, PartialDocuments) {
  const struct {
    std::string what;
    std::string xml;
    std::string version;  // of the main entry
    std::vector<std::string> moduleIds;
  } cases[] = {
      {"appmain without hash drops everything",
       Doc("<appmain><version>2</version><date>05/12/2026</date><size>9</size></appmain>" +
           Module("A")),
       "",
       {}},
      {"no appmain, two modules", Doc(Module("A") + Module("B")), "", {"A", "B"}},
      {"childless appmain", Doc("<appmain/>" + Module("A")), "", {"A"}},
      {"second of three modules lacks name",
       Doc(Main() + Module("A") + Module("B", "") + Module("C")),
       "2.0.1",
       {"A"}},
      {"first module incomplete", Doc(Main() + Module("A", "")), "2.0.1", {}},
      {"only the status", Doc(""), "", {}},
      {"extra elements, attributes and order",
       Doc("<note>x</note><appmain kind=\"main\"><hash>H-MAIN</hash><extra/><size>1048576</size>"
           "<date>05/12/2026</date><version>2.0.1</version></appmain>" +
           Module("A")),
       "2.0.1",
       {"A"}},
      {"a second appmain is ignored", Doc(Main() + Main("9.9.9") + Module("A")), "2.0.1", {"A"}},
      {"modules nested deeper are not modules",
       Doc(Main() + "<group>" + Module("X") + "</group>" + Module("A")),
       "2.0.1",
       {"A"}},
      {"status with leading blanks", Doc(Main(), "  0"), "2.0.1", {}},
  };
  for (const auto& c : cases) {
    const auto rec = Read(c.xml);
    ASSERT_NE(rec, nullptr) << c.what;
    EXPECT_EQ(rec->Version, c.version) << c.what;
    if (c.version.empty()) {
      EXPECT_EQ(rec->Hash, "") << c.what;
      EXPECT_EQ(rec->Size, 0) << c.what;
      EXPECT_EQ(rec->Date, 0) << c.what;
    }
    std::vector<std::string> ids;
    for (const auto& m : rec->Modules) ids.push_back(m->Id);
    EXPECT_EQ(ids, c.moduleIds) << c.what;
  }
}

// The number of module records is bounded: one more than the bound and the
// document is no configuration at all.
TEST(ReadConfigDocument, ModuleRecordsAreBounded) {
  std::string modules;
  for (int i = 0; i < kMaxModuleRecords; ++i)
    modules += Module(std::string("M").append(std::to_string(i)));
  const auto rec = Read(Doc(Main() + modules));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Modules.size(), static_cast<size_t>(kMaxModuleRecords));
  EXPECT_EQ(Read(Doc(Main() + modules + Module("ONE-MORE"))), nullptr);
}

TEST(ReadConfigDocument, SizesAreDecimal) {
  const struct {
    std::string status;
    std::string size;
    int bytes;
  } cases[] = {
      {"0", "0400", 400},  // a leading zero does not make it octal or hexadecimal
      {"+0", "+10", 10},
      {"-0", " 2147483647", 2147483647},
      {"00", "-5", -5},
  };
  for (const auto& c : cases) {
    const auto rec = Read(Doc(
        Main("2", "05/12/2026", c.size) + Module("A", "Laporan", "01/12/2025", c.size), c.status));
    ASSERT_NE(rec, nullptr) << c.status << " " << c.size;
    EXPECT_EQ(rec->Size, c.bytes) << c.size;
    ASSERT_EQ(rec->Modules.size(), 1u);
    EXPECT_EQ(rec->Modules[0]->Size, c.bytes) << c.size;
  }
}

TEST(ReadConfigDocument, TextsAreUtf8AndEntitiesResolved) {
  const auto rec = Read(Doc(Main("2.0 &amp; \xC3\xA9") + Module("A", "Laporan &lt;Harian&gt;")));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Version, "2.0 & \xC3\xA9");
  ASSERT_EQ(rec->Modules.size(), 1u);
  EXPECT_EQ(rec->Modules[0]->Name, "Laporan <Harian>");

  // A UTF-16 document gives the same UTF-8 texts.
  const IXMLDocumentPtr doc = NewXMLDocument();
  doc->ParseText(
      u"<response><status>0</status><appmain><version>\u00e9</version>"
      u"<date>05/12/2026</date><size>1</size><hash>\u4e2d</hash></appmain></response>");
  const auto rec16 = ReadConfigDocument(*doc);
  ASSERT_NE(rec16, nullptr);
  EXPECT_EQ(rec16->Version, "\xC3\xA9");
  EXPECT_EQ(rec16->Hash, "\xE4\xB8\xAD");
}

TEST(ReadConfigDocument, ConversionErrorsRaise) {
  const std::string cases[] = {
      Doc(Main(), "zero"),
      Doc(Main(), ""),
      Doc(Main("2", "5/12/2026")),   // one-digit day
      Doc(Main("2", "2026/12/05")),  // year first
      Doc(Main("2", "05/12/2026", "1,048,576")),
      Doc(Main("2", "05/12/2026", "1048576 ")),
      Doc(Main("2", "05/12/2026", "4294967296")),
      // Decimal digits only: no hexadecimal prefix in either place.
      Doc(Main(), "$0"),
      Doc(Main(), "0x0"),
      Doc(Main(), "x0"),
      Doc(Main(), "-$0"),
      Doc(Main("2", "05/12/2026", "$400")),
      Doc(Main("2", "05/12/2026", "0x400")),
      Doc(Main("2", "05/12/2026", "X10")),
      Doc(Main("2", "05/12/2026", "+0x10")),
      Doc(Main() + Module("A", "Laporan", "01/12/2025", "$C8")),
      Doc(Main() + Module("A", "Laporan", "01/12/2025", "0xC8")),
      Doc(Main() + Module("A") + Module("B", "Kasir", "31/04/2026")),
      Doc(Main() + Module("A", "Laporan", "01/12/2025", "1.5")),
      // A bad date raises even though a later part is missing.
      Doc("<appmain><version>2</version><date>bad</date></appmain>"),
  };
  for (const std::string& xml : cases) EXPECT_THROW(Read(xml), EConvertError) << xml;
}

// A document that broke off, or went wrong, inside its root element is no
// configuration, however much of it was read; an error after the end of the
// root changes nothing.
TEST(ReadConfigDocument, OnlyADocumentWhoseRootClosedIsAConfiguration) {
  const std::string whole = Doc(Main() + Module("A"));
  std::string unclosed = Doc(Main()).substr(0, Doc(Main()).size() - 12);
  for (int i = 0; i < 1000; ++i) unclosed += "<a>";
  const struct {
    const char* what;
    std::string xml;
    bool configuration;
  } cases[] = {
      {"whole", whole, true},
      {"cut inside the last module", whole.substr(0, whole.size() - 40), false},
      {"cut inside the end tag of the root", whole.substr(0, whole.size() - 4), false},
      {"elements never closed", unclosed, false},
      {"a malformed element inside the root", Doc(Main() + "<a b>"), false},
      {"an error after the root", whole + "<x></y>", true},
      {"a second root after the first", whole + "<response><status>1</status>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto rec = Read(c.xml);
    EXPECT_EQ(rec != nullptr, c.configuration);
    if (rec) {
      EXPECT_EQ(rec->Version, "2.0.1");
    }
  }
}

}  // namespace
}  // namespace mervo

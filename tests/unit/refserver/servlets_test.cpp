// The servlets' replies: the registration line, the configuration document,
// downloads, refusals and drills.
#include "tools/update-server/servlets.h"

#include <gtest/gtest.h>

#include "tests/support/tempdir/temp_dir.h"

namespace mervo::refserver {
namespace {

using TempDir = mervo::test::TTempDir;

// The bytes a reply sends: its body, or the part of the archive it streams.
std::string BodyOf(const Reply& r) {
  if (r.file == nullptr) return r.body;
  EXPECT_EQ(r.body, "");
  std::string bytes(r.fileLength, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const long long n =
        r.file->ReadAt(r.fileOffset + done, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(done, bytes.size());
  return bytes;
}

TEST(BuildConfigDocument, WritesEveryElementTheLauncherReads) {
  Manifest m;
  m.main = {"", "", "app.zip", "1.0 <rc&1>", "01/12/2025", 272, "abc"};
  m.modules.push_back({"REPORT", "Laporan & Cetak", "r.zip", "2", "29/02/2024", 0, "h2"});
  m.modules.push_back({"X", "Ü", "x.zip", "3", "31/12/2025", 2147483647, "h3"});
  EXPECT_EQ(BuildConfigDocument(m),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<response>\n"
            "  <status>0</status>\n"
            "  <appmain>\n"
            "    <version>1.0 &lt;rc&amp;1&gt;</version>\n"
            "    <date>01/12/2025</date>\n"
            "    <size>272</size>\n"
            "    <hash>abc</hash>\n"
            "  </appmain>\n"
            "  <appmodule>\n"
            "    <id>REPORT</id>\n"
            "    <name>Laporan &amp; Cetak</name>\n"
            "    <version>2</version>\n"
            "    <date>29/02/2024</date>\n"
            "    <size>0</size>\n"
            "    <hash>h2</hash>\n"
            "  </appmodule>\n"
            "  <appmodule>\n"
            "    <id>X</id>\n"
            "    <name>\xC3\x9C</name>\n"
            "    <version>3</version>\n"
            "    <date>31/12/2025</date>\n"
            "    <size>2147483647</size>\n"
            "    <hash>h3</hash>\n"
            "  </appmodule>\n"
            "</response>\n");
}

TEST(BuildRegisterReply, PairsInOneLine) {
  const Partner p{"DEMO01", "Toko A", "Jl. B=2", "T1", "M1", "INV-1"};
  EXPECT_EQ(BuildRegisterReply(p, "05/12/2026"),
            "mitraID=DEMO01&TID=T1&MID=M1&regDate=05/12/2026&mitraName=Toko A"
            "&mitraAddr=Jl. B=2&invNo=INV-1\r\n");
}

TEST(Printable, EscapesWhatCouldBreakALine) {
  EXPECT_EQ(Printable("DEMO01"), "DEMO01");
  EXPECT_EQ(Printable("a\r\nb\\\xE9"), "a\\x0D\\x0Ab\\x5C\\xE9");
  EXPECT_EQ(Printable("abcdef", 3), "abc...");
}

class UpdateServiceTest : public ::testing::Test {
 protected:
  UpdateServiceTest() {
    dir_.Write("release.ini",
               "[MAIN]\nfile=app.zip\nversion=1.0\ndate=01/12/2025\n"
               "[REPORT]\nname=Laporan\nfile=report.zip\nversion=1.1\ndate=02/12/2025\n");
    dir_.Write("partners.ini", "[DEMO01]\nname=Toko\naddress=Jl\ntid=T1\nmid=M1\ninvno=I1\n");
    dir_.Write("app.zip", std::string("PK\x03\x04main\0bytes", 15));
    dir_.Write("report.zip", "PKreport");
  }

  UpdateService Service(Drills drills = {}) const {
    return UpdateService(dir_.path(), drills, [] { return std::string("05/12/2026"); });
  }

  static FormValues Form(const char* body) { return FormValues::Parse(body); }

  TempDir dir_;
};

TEST_F(UpdateServiceTest, RegisterAnswersTheKnownPartner) {
  const Reply r = Service().RegisterApp(Form("regID=G&mitraID=DEMO01&userID=U&version=1.6.6"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/plain");
  EXPECT_EQ(r.body,
            "mitraID=DEMO01&TID=T1&MID=M1&regDate=05/12/2026&mitraName=Toko&mitraAddr=Jl"
            "&invNo=I1\r\n");
}

TEST_F(UpdateServiceTest, EveryServletRefusesTheSameWay) {
  const struct {
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {"regID=G&mitraID=DEMO02&version=1.6.6", 250, "Mitra ID \"DEMO02\" tidak terdaftar.\r\n"},
      {"regID=G&mitraID=demo01", 250, "Mitra ID \"demo01\" tidak terdaftar.\r\n"},
      {"regID=G", 250, "Mitra ID \"\" tidak terdaftar.\r\n"},
      {"regID=G&mitraID=A%0D%0AB", 250, "Mitra ID \"A\\x0D\\x0AB\" tidak terdaftar.\r\n"},
      {"mitraID=DEMO01", 400, "regID is missing\r\n"},
      {"regID=&mitraID=DEMO01", 400, "regID is missing\r\n"},
  };
  const UpdateService service = Service();
  for (const auto& c : cases) {
    for (const Reply& r : {service.RegisterApp(Form(c.body)), service.FileConfig(Form(c.body)),
                           service.FileDownload(Form(c.body))}) {
      EXPECT_EQ(r.status, c.status) << c.body;
      EXPECT_EQ(r.body, c.message) << c.body;
      EXPECT_TRUE(r.headers.empty());
    }
  }
}

TEST_F(UpdateServiceTest, ConfigDescribesTheReleaseOnDisk) {
  const UpdateService service = Service();
  Reply r = service.FileConfig(Form("regID=G&mitraID=DEMO01&version=1.6.6"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/xml");
  EXPECT_NE(r.body.find("<size>15</size>\n    <hash>sha256:" +
                        Sha256Hex(std::string("PK\x03\x04main\0bytes", 15))),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("<id>REPORT</id>"), std::string::npos);

  // A new release on disk is served without a restart.
  dir_.Write("report.zip", "PKreport v2");
  r = service.FileConfig(Form("regID=G&mitraID=DEMO01"));
  EXPECT_NE(r.body.find("<hash>sha256:" + Sha256Hex("PKreport v2") + "</hash>"), std::string::npos);

  // A broken release is a server fault, not an empty document.
  dir_.Write("release.ini", "[MAIN]\nfile=app.zip\n");
  r = service.FileConfig(Form("regID=G&mitraID=DEMO01"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Release not available\r\n");
  EXPECT_NE(r.note.find("has no version"), std::string::npos) << r.note;
}

TEST_F(UpdateServiceTest, ConfigCarriesTheSignedStatementAsItStands) {
  const UpdateService service = Service();
  Reply r = service.FileConfig(Form("regID=G&mitraID=DEMO01"));
  EXPECT_EQ(r.body.find("signedrelease"), std::string::npos) << r.body;

  // Bytes the XML reader would change (CR LF, NUL) travel as Base64, last in
  // <response>; the server neither reads nor checks them.
  dir_.Write("release.signed", std::string("ab\r\n\0\xFF<&", 8));
  r = service.FileConfig(Form("regID=G&mitraID=DEMO01"));
  EXPECT_EQ(r.status, 200);
  const std::string tail =
      "  </appmodule>\n  <signedrelease>YWINCgD/PCY=</signedrelease>\n</response>\n";
  ASSERT_GE(r.body.size(), tail.size());
  EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail) << r.body;

  // The largest file passes; beyond it the release is at fault.
  dir_.Write("release.signed", std::string(kMaxSignedReleaseBytes, 'x'));
  EXPECT_EQ(service.FileConfig(Form("regID=G&mitraID=DEMO01")).status, 200);
  dir_.Write("release.signed", std::string(kMaxSignedReleaseBytes + 1, 'x'));
  r = service.FileConfig(Form("regID=G&mitraID=DEMO01"));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.note.find("release.signed: larger than 65536 bytes"), std::string::npos) << r.note;

  // Removed again: the element goes too.
  std::filesystem::remove(dir_.path() / "release.signed");
  r = service.FileConfig(Form("regID=G&mitraID=DEMO01"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("signedrelease"), std::string::npos);
}

TEST_F(UpdateServiceTest, DownloadSendsTheArchiveWithItsName) {
  const struct {
    const char* body;
    std::string fileName;
    std::string bytes;
  } cases[] = {
      {"regID=G&mitraID=DEMO01&version=1.6.6", "app.zip", std::string("PK\x03\x04main\0bytes", 15)},
      {"regID=G&mitraID=DEMO01&version=1.6.6&fileid=", "app.zip",
       std::string("PK\x03\x04main\0bytes", 15)},
      {"regID=G&mitraID=DEMO01&version=1.6.6&fileid=REPORT", "report.zip", "PKreport"},
  };
  const UpdateService service = Service();
  for (const auto& c : cases) {
    const Reply r = service.FileDownload(Form(c.body));
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.contentType, "application/octet-stream");
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].first, "Filename");
    EXPECT_EQ(r.headers[0].second, c.fileName);
    EXPECT_EQ(BodyOf(r), c.bytes);
  }
}

TEST_F(UpdateServiceTest, DownloadRefusesUnknownAndMissingArchives) {
  const UpdateService service = Service();
  Reply r = service.FileDownload(Form("regID=G&mitraID=DEMO01&fileid=report"));
  EXPECT_EQ(r.status, 404);  // module IDs are compared exactly
  EXPECT_EQ(r.body, "Unknown file ID \"report\"\r\n");
  EXPECT_TRUE(r.headers.empty());

  std::filesystem::remove(dir_.path() / "report.zip");
  r = service.FileDownload(Form("regID=G&mitraID=DEMO01&fileid=REPORT"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Archive not available\r\n");
  EXPECT_TRUE(r.headers.empty());
}

TEST_F(UpdateServiceTest, DrillsFailOnlyTheirServlet) {
  const char* body = "regID=G&mitraID=DEMO01&version=1.6.6";
  const std::string message = std::string(kDrillMessage) + "\r\n";
  Drills drills;
  drills.failRegister = 250;
  drills.failConfig = 503;
  UpdateService service = Service(drills);
  Reply r = service.RegisterApp(Form(body));
  EXPECT_EQ(r.status, 250);
  EXPECT_EQ(r.body, message);
  r = service.FileConfig(Form(body));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, message);
  EXPECT_EQ(service.FileDownload(Form(body)).status, 200);

  drills = {};
  drills.failDownload = 404;
  service = Service(drills);
  EXPECT_EQ(service.RegisterApp(Form(body)).status, 200);
  EXPECT_EQ(service.FileConfig(Form(body)).status, 200);
  r = service.FileDownload(Form(body));
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.headers.empty());
}

}  // namespace
}  // namespace mervo::refserver

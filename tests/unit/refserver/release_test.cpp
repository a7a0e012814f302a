// release.ini and partners.ini: parsing, faults, and completing a release from its archives.
#include "tools/update-server/release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "tests/support/tempdir/temp_dir.h"

namespace mervo::refserver {
namespace {

using TempDir = mervo::test::TTempDir;

constexpr const char* kManifest =
    "\xEF\xBB\xBF; demo\r\n"
    "[main]\r\n"
    "File = app.zip\r\n"
    "version = 2.0 beta\r\n"
    "\r\n"
    "# modules follow\n"
    "[REPORT]\n"
    "  name =  Laporan Harian  \n"
    "file=report.zip\n"
    "version=1.1\n"
    "date=29/02/2024\n"
    "size=0\n"
    "hash=declared-hash\n"
    "[cetak-2.x]\n"
    "name=Cetak\n"
    "file=cetak.zip\n"
    "version=3\n";

TEST(ParseManifest, ReadsMainAndModulesInOrder) {
  const Manifest m = ParseManifest(kManifest);
  EXPECT_EQ(m.main.id, "");
  EXPECT_EQ(m.main.file, "app.zip");
  EXPECT_EQ(m.main.version, "2.0 beta");
  EXPECT_EQ(m.main.date, "");
  EXPECT_FALSE(m.main.size.has_value());
  EXPECT_EQ(m.main.hash, "");
  ASSERT_EQ(m.modules.size(), 2u);
  const ArchiveEntry& report = m.modules[0];
  EXPECT_EQ(report.id, "REPORT");
  EXPECT_EQ(report.name, "Laporan Harian");
  EXPECT_EQ(report.file, "report.zip");
  EXPECT_EQ(report.version, "1.1");
  EXPECT_EQ(report.date, "29/02/2024");
  EXPECT_EQ(report.size, 0);
  EXPECT_EQ(report.hash, "declared-hash");
  EXPECT_EQ(m.modules[1].id, "cetak-2.x");
}

TEST(ParseManifest, RejectsFaultsNamingTheLine) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "release.ini: no [MAIN] section"},
      {"[REPORT]\nname=R\nfile=r.zip\nversion=1\n", "release.ini: no [MAIN] section"},
      {"file=a.zip\n", "release.ini:1: key outside of any section"},
      {"[MAIN]\nfile a.zip\n", "release.ini:2: expected \"key = value\""},
      {"[MAIN\n", "release.ini:1: section header without closing \"]\""},
      {"[ ]\n", "release.ini:1: empty section name"},
      {"[MAIN]\n=x\n", "release.ini:2: empty key"},
      {"[MAIN]\nfile=a.zip\nversion=1\n[Main]\n", "release.ini:4: section [Main] appears twice"},
      {"[MAIN]\nfile=a.zip\nFILE=b.zip\n", "release.ini:3: key \"file\" appears twice"},
      {"[MAIN]\nfile=a.zip\nversion=1\nverison=2\n", "release.ini:4: unknown key \"verison\""},
      {"[MAIN]\nfile=a.zip\nversion=1\nname=x\n", "release.ini:4: unknown key \"name\" in [MAIN]"},
      {"[MAIN]\nversion=1\n", "release.ini:1: [MAIN] has no file"},
      {"[MAIN]\nfile=a.zip\n", "release.ini:1: [MAIN] has no version"},
      {"[MAIN]\nfile=a.zip\nversion=\n", "release.ini:3: version is empty"},
      {"[MAIN]\nfile=../a.zip\nversion=1\n", "release.ini:2: file must be a plain file name"},
      {"[MAIN]\nfile=..\nversion=1\n", "release.ini:2: file must be a plain file name"},
      {"[MAIN]\nfile=a\\b.zip\nversion=1\n", "release.ini:2: file must be a plain file name"},
      {"[MAIN]\nfile=a.zip\nversion=1\x01\n", "release.ini:3: version must be UTF-8 text"},
      {"[MAIN]\nfile=a.zip\nversion=\xF0\x9F\x98\x80\n", "release.ini:3: version must be UTF-8"},
      {"[MAIN]\nfile=a.zip\nversion=\xC3\n", "release.ini:3: version must be UTF-8"},
      {"[MAIN]\nfile=a.zip\nversion=\xC0\xAF\n", "release.ini:3: version must be UTF-8"},
      {"[MAIN]\nfile=a.zip\nversion=1\ndate=5/12/2025\n", "release.ini:4: date must be"},
      {"[MAIN]\nfile=a.zip\nversion=1\ndate=29/02/2025\n", "release.ini:4: date must be"},
      {"[MAIN]\nfile=a.zip\nversion=1\ndate=2025/12/05\n", "release.ini:4: date must be"},
      {"[MAIN]\nfile=a.zip\nversion=1\nsize=1,024\n", "release.ini:4: size must be"},
      {"[MAIN]\nfile=a.zip\nversion=1\nsize=-1\n", "release.ini:4: size must be"},
      {"[MAIN]\nfile=a.zip\nversion=1\nsize=2147483648\n", "release.ini:4: size must be"},
      {"[MAIN]\nfile=a.zip\nversion=1\n[R]\nfile=r.zip\nversion=1\n",
       "release.ini:4: [R] has no name"},
      {"[MAIN]\nfile=a.zip\nversion=1\n[R 1]\n", "release.ini:4: module ID \"R 1\" may hold only"},
      {"[MAIN]\nfile=a.zip\nversion=1\n[R/1]\n", "release.ini:4: module ID \"R/1\" may hold only"},
  };
  for (const auto& c : cases) {
    try {
      ParseManifest(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ReleaseError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u)
          << "for " << c.text << "\n got: " << e.what();
    }
  }
}

TEST(ParsePartners, ReadsEveryPartner) {
  const std::vector<Partner> partners = ParsePartners(
      "[DEMO01]\nname=Toko Ü\naddress=Jl. A=1\ntid=1\nmid=2\ninvno=INV-1\n"
      "[7X]\nNAME=B\nAddress=b\nTID=3\nMID=4\nINVNO=5\n");
  ASSERT_EQ(partners.size(), 2u);
  EXPECT_EQ(partners[0].mitraId, "DEMO01");
  EXPECT_EQ(partners[0].name, "Toko \xC3\x9C");
  EXPECT_EQ(partners[0].address, "Jl. A=1");  // "=" is fine inside a reply value
  EXPECT_EQ(partners[0].tid, "1");
  EXPECT_EQ(partners[0].mid, "2");
  EXPECT_EQ(partners[0].invNo, "INV-1");
  EXPECT_EQ(partners[1].invNo, "5");
  EXPECT_EQ(FindPartner(partners, "7X"), &partners[1]);
  EXPECT_EQ(FindPartner(partners, "demo01"), nullptr);
  EXPECT_EQ(FindPartner(partners, ""), nullptr);
}

TEST(ParsePartners, RejectsWhatTheLauncherCouldNotTakeBack) {
  const std::string rest = "address=a\ntid=1\nmid=2\ninvno=3\n";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"[demo01]\nname=x\n" + rest, "partners.ini:1: Mitra ID \"demo01\" may hold only"},
      {"[DEMO-1]\nname=x\n" + rest, "partners.ini:1: Mitra ID \"DEMO-1\" may hold only"},
      {"[D1]\nname=A & B\n" + rest, "partners.ini:2: name must be UTF-8 text without \"&\""},
      {"[D1]\nname=x\tz\n" + rest, "partners.ini:2: name must be"},
      {"[D1]\n" + rest, "partners.ini:1: [D1] has no name"},
      {"[D1]\nname=\n" + rest, "partners.ini:1: [D1] has no name"},
      {"[D1]\nname=x\naddress=a\ntid=1\nmid=2\n", "partners.ini:1: [D1] has no invno"},
      {"[D1]\nname=x\nphone=1\n" + rest, "partners.ini:3: unknown key \"phone\""},
  };
  for (const auto& c : cases) {
    try {
      ParsePartners(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ReleaseError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u)
          << "for " << c.text << "\n got: " << e.what();
    }
  }
}

TEST(IsDayDate, AcceptsRealDatesOnly) {
  for (const char* ok : {"01/01/2025", "31/12/1999", "29/02/2000", "29/02/2024", "05/12/2026"}) {
    EXPECT_TRUE(IsDayDate(ok)) << ok;
  }
  for (const char* bad : {"", "1/01/2025", "01-01-2025", "29/02/1900", "31/04/2025", "00/01/2025",
                          "01/13/2025", "01/01/0000", "01/01/2025 ", "0a/01/2025"}) {
    EXPECT_FALSE(IsDayDate(bad)) << bad;
  }
}

TEST(Sha256Hex, MatchesTheStandardVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(LoadRelease, FillsInWhatTheManifestLeavesOut) {
  TempDir dir;
  dir.Write("release.ini",
            "[MAIN]\nfile=app.zip\nversion=1\n"
            "[R]\nname=R\nfile=r.zip\nversion=2\ndate=05/12/2026\nsize=7\nhash=H\n");
  dir.Write("app.zip", "abc");
  dir.Write("r.zip", "0123456789");
  // 15 June 2025 at noon, local time: the date does not depend on the time zone's hour.
  std::tm noon{};
  noon.tm_year = 125;
  noon.tm_mon = 5;
  noon.tm_mday = 15;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  const std::time_t t = std::mktime(&noon);
  const utimbuf times{t, t};
  ASSERT_EQ(utime((dir.path() / "app.zip").c_str(), &times), 0);

  const Manifest m = LoadRelease(dir.path());
  EXPECT_EQ(m.main.size, 3);
  EXPECT_EQ(m.main.hash, "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(m.main.date, "15/06/2025");
  ASSERT_EQ(m.modules.size(), 1u);
  // Declared values win over the archive's own.
  EXPECT_EQ(m.modules[0].size, 7);
  EXPECT_EQ(m.modules[0].hash, "H");
  EXPECT_EQ(m.modules[0].date, "05/12/2026");
  // ReadManifest leaves them as declared.
  EXPECT_FALSE(ReadManifest(dir.path()).main.size.has_value());
}

TEST(LoadRelease, ReportsMissingFilesAndArchives) {
  TempDir dir;
  EXPECT_THROW(LoadRelease(dir.path()), ReleaseError);   // no release.ini
  EXPECT_THROW(LoadPartners(dir.path()), ReleaseError);  // no partners.ini
  dir.Write("release.ini", "[MAIN]\nfile=app.zip\nversion=1\n");
  try {
    LoadRelease(dir.path());
    ADD_FAILURE() << "a missing archive was accepted";
  } catch (const ReleaseError& e) {
    EXPECT_NE(std::string(e.what()).find("app.zip: No such file or directory"), std::string::npos)
        << e.what();
  }
  std::filesystem::create_directory(dir.path() / "app.zip");
  EXPECT_THROW(LoadRelease(dir.path()), ReleaseError);  // a directory is no archive
}

}  // namespace
}  // namespace mervo::refserver

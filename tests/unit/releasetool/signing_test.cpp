// The release tool's parts: keys, the statement of a release directory, and a
// signed file that the update server serves and the launcher's check accepts.
#include "tools/release-tool/signing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "codec/xml/xml.h"
#include "mervo/config.h"
#include "server/config_document.h"
#include "tests/support/tempdir/temp_dir.h"
#include "tools/update-server/servlets.h"

namespace mervo::releasetool {
namespace {

using test::TTempDir;

constexpr std::int64_t kNow = 1798761600;  // 2027-01-01T00:00:00Z

void WriteRelease(const TTempDir& dir, const std::string& extraMain = "") {
  dir.Write("release.ini",
            "[MAIN]\nfile=app.zip\nversion=1.0 rc\ndate=01/12/2025\n" + extraMain +
                "[REPORT]\nname=Laporan\nfile=report.zip\nversion=1.1\ndate=02/12/2025\n");
  dir.Write("partners.ini", "[DEMO01]\nname=Toko\naddress=Jl\ntid=T1\nmid=M1\ninvno=I1\n");
  dir.Write("app.zip", std::string("PK\x03\x04main\0bytes", 15));
  dir.Write("report.zip", "PKreport");
}

TEST(ReleaseTool, KeysSignAndLoadBack) {
  TTempDir dir;
  std::string error;
  const auto key = PrivateKey::Generate(&error);
  ASSERT_NE(key, nullptr) << error;
  ASSERT_TRUE(WriteNewFile(dir / "k.key", key->Pem(), 0600, &error)) << error;
  struct stat st {};
  ASSERT_EQ(stat((dir / "k.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Never replaced.
  EXPECT_FALSE(WriteNewFile(dir / "k.key", "other", 0600, &error));
  EXPECT_NE(error.find("already exists"), std::string::npos) << error;

  bool open = true;
  const auto loaded = PrivateKey::Load(dir / "k.key", &open, &error);
  ASSERT_NE(loaded, nullptr) << error;
  EXPECT_FALSE(open);
  EXPECT_EQ(loaded->Public(), key->Public());
  std::array<unsigned char, 64> sig{};
  ASSERT_TRUE(loaded->Sign("statement", &sig, &error)) << error;
  EXPECT_TRUE(VerifyEd25519("statement", key->Public(), sig));
  EXPECT_FALSE(VerifyEd25519("statemenT", key->Public(), sig));

  chmod((dir / "k.key").c_str(), 0644);
  ASSERT_NE(PrivateKey::Load(dir / "k.key", &open, &error), nullptr) << error;
  EXPECT_TRUE(open);

  // Not a key, another kind of key, a link.
  dir.Write("junk.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  error.clear();
  EXPECT_EQ(PrivateKey::Load(dir / "junk.key", &open, &error), nullptr);
  EXPECT_NE(error.find("not a PEM private key"), std::string::npos) << error;
  symlink((dir / "k.key").c_str(), (dir / "link.key").c_str());
  error.clear();
  EXPECT_EQ(PrivateKey::Load(dir / "link.key", &open, &error), nullptr);
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
}

TEST(ReleaseTool, TheDemoKeysMatchTheirPublicHalves) {
  for (const char* name : {"demo-current", "demo-backup"}) {
    const std::filesystem::path base =
        std::filesystem::path(config::kSourceDir) / "dist/release-keys" / name;
    bool open = false;
    std::string error;
    const auto key = PrivateKey::Load(base.string() + ".key", &open, &error);
    ASSERT_NE(key, nullptr) << error;
    std::ifstream in(base.string() + ".pub");
    std::string hex;
    in >> hex;
    EXPECT_EQ(ReleaseKeyHex(key->Public()), hex) << name;
  }
}

TEST(ReleaseTool, StatementOfTheReleaseOnDisk) {
  TTempDir dir;
  WriteRelease(dir);
  TReleaseStatement s;
  std::string error;
  ASSERT_TRUE(StatementOfRelease(dir.path(), 3, kNow, kNow + 86400, nullptr, &s, &error)) << error;
  EXPECT_EQ(s.Product, kReleaseProduct);
  EXPECT_EQ(s.Serial, 3u);
  EXPECT_EQ(s.Main,
            (TReleaseEntry{"", "1.0 rc", "01/12/2025", 15,
                           refserver::Sha256Hex(std::string("PK\x03\x04main\0bytes", 15)), ""}));
  ASSERT_EQ(s.Modules.size(), 1u);
  EXPECT_EQ(s.Modules[0], (TReleaseEntry{"REPORT", "1.1", "02/12/2025", 8,
                                         refserver::Sha256Hex("PKreport"), ""}));

  // The manifest seam: whatever digest it gives is signed.
  const ManifestDigestFn manifests = [](const refserver::ArchiveEntry& e, const std::string& sha) {
    return e.id.empty() ? std::string(64, 'e')
                        : (sha == refserver::Sha256Hex("PKreport") ? "" : "x");
  };
  ASSERT_TRUE(StatementOfRelease(dir.path(), 3, kNow, kNow + 86400, manifests, &s, &error));
  EXPECT_EQ(s.Main.ManifestSha256, std::string(64, 'e'));
  EXPECT_EQ(s.Modules[0].ManifestSha256, "");

  // A declared size or hash that is not the archive's own cannot be signed.
  const struct {
    std::string extra;
    const char* error;
  } cases[] = {
      {"size=16\n", "[MAIN] declares size 16 but app.zip has 15 bytes"},
      {"hash=H-1\n", "[MAIN] declares hash \"H-1\" but app.zip has sha256:"},
      {"hash=sha256:" + std::string(64, '0') + "\n", "[MAIN] declares hash"},
  };
  for (const auto& c : cases) {
    WriteRelease(dir, c.extra);
    EXPECT_FALSE(StatementOfRelease(dir.path(), 3, kNow, kNow + 1, nullptr, &s, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  WriteRelease(dir,
               "hash=sha256:" + refserver::Sha256Hex(std::string("PK\x03\x04main\0bytes", 15)) +
                   "\nsize=15\n");
  EXPECT_TRUE(StatementOfRelease(dir.path(), 3, kNow, kNow + 1, nullptr, &s, &error)) << error;
  std::filesystem::remove(dir.path() / "report.zip");
  EXPECT_FALSE(StatementOfRelease(dir.path(), 3, kNow, kNow + 1, nullptr, &s, &error));
  EXPECT_NE(error.find("report.zip"), std::string::npos) << error;
}

TEST(ReleaseTool, ExpiryInDaysOrAsADate) {
  const struct {
    const char* text;
    std::int64_t expires;  // 0: refused
  } cases[] = {
      {"1", kNow + 86400},
      {"3650", kNow + 3650 * 86400LL},
      {"2027-01-02", kNow + 86400},
      {"2027-01-01T00:00:01Z", kNow + 1},
      {"0", 0},
      {"3651", 0},
      {"2027-01-01", 0},
      {"2026-12-31", 0},
      {"2027-02-30", 0},
      {"-5", 0},
      {"30d", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    std::int64_t expires = -1;
    std::string error;
    EXPECT_EQ(ParseExpiry(c.text, kNow, &expires, &error), c.expires != 0) << c.text << error;
    if (c.expires != 0) {
      EXPECT_EQ(expires, c.expires) << c.text;
    }
  }
}

// The tool's file, served by the update server, read by the launcher's
// configuration reader and accepted by its check, and nothing else.
TEST(ReleaseTool, ServedStatementPassesTheLaunchersCheck) {
  TTempDir dir;
  WriteRelease(dir);
  std::string error;
  const auto key = PrivateKey::Generate(&error);
  ASSERT_NE(key, nullptr) << error;
  TReleaseStatement s;
  ASSERT_TRUE(StatementOfRelease(dir.path(), 5, kNow, kNow + 86400, nullptr, &s, &error)) << error;
  std::string file;
  ASSERT_TRUE(SignStatement(s, *key, &file, &error)) << error;
  ASSERT_TRUE(ReplaceFile(dir.path() / kSignedFile, file, &error)) << error;
  EXPECT_EQ(dir.Read(kSignedFile), file);

  const refserver::UpdateService service(dir.path(), {}, [] { return std::string("01/01/2027"); });
  const auto check = [&](std::uint64_t accepted) {
    const refserver::Reply reply =
        service.FileConfig(refserver::FormValues::Parse("regID=G&mitraID=DEMO01"));
    EXPECT_EQ(reply.status, 200) << reply.body;
    const IXMLDocumentPtr doc = NewXMLDocument();
    EXPECT_TRUE(doc->ParseStream(std::string_view(reply.body)));
    const auto records = ReadConfigDocument(*doc);
    std::string text;
    EXPECT_TRUE(ReadSignedReleaseElement(*doc, &text));
    const TReleaseKey keys[] = {key->Public()};
    return CheckSignedRelease(text, keys, kNow + 60, accepted, *records);
  };
  TReleaseCheck result = check(5);
  EXPECT_TRUE(result.Ok) << result.Reason;
  EXPECT_EQ(result.Statement, s);

  // A module archive swapped on the server after signing.
  dir.Write("report.zip", "PKreport v2");
  result = check(5);
  EXPECT_FALSE(result.Ok);
  EXPECT_EQ(result.Reason.rfind("record module \"REPORT\" differs: size 11 signed 8", 0), 0u)
      << result.Reason;
}

TEST(ReleaseTool, SignRefusesAStatementTheLauncherCouldNotRead) {
  std::string error;
  const auto key = PrivateKey::Generate(&error);
  ASSERT_NE(key, nullptr);
  TReleaseStatement s;
  s.Product = std::string(kReleaseProduct);
  s.Serial = 1;
  s.Issued = kNow;
  s.Expires = kNow + 1;
  s.Main = {"", "1", "01/12/2025", 1, std::string(64, 'a'), ""};
  std::string file;
  EXPECT_TRUE(SignStatement(s, *key, &file, &error)) << error;
  s.Main.Date = "1/12/2025";  // not as the launcher reads dates
  EXPECT_FALSE(SignStatement(s, *key, &file, &error));
  EXPECT_NE(error.find("date is not a real date"), std::string::npos) << error;
  s.Main.Date = "01/12/2025";
  s.Modules.push_back({"A", "1", "01/12/2025", 1, std::string(64, 'a'), ""});
  s.Modules.push_back({"a", "1", "01/12/2025", 1, std::string(64, 'a'), ""});
  EXPECT_FALSE(SignStatement(s, *key, &file, &error));
  EXPECT_NE(error.find("listed twice"), std::string::npos) << error;
}

}  // namespace
}  // namespace mervo::releasetool

// The mervo-release program as an operator runs it: keygen, sign, show and
// resign on a release directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "server/release_statement.h"
#include "tests/support/tempdir/temp_dir.h"

namespace mervo {
namespace {

using test::TTempDir;

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with args (each quoted for the shell), capturing both streams.
ToolRun Tool(const TTempDir& dir, const std::vector<std::string>& args) {
  std::string command = std::string("'") + MERVO_RELEASE_BIN + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  command += " >'" + dir.File("out.txt") + "' 2>'" + dir.File("err.txt") + "' </dev/null";
  ToolRun run;
  const int raw = std::system(command.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = dir.Read("out.txt");
  run.err = dir.Read("err.txt");
  return run;
}

TReleaseStatement StatementIn(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TSignedRelease envelope;
  TReleaseStatement statement;
  std::string error;
  EXPECT_TRUE(ParseSignedRelease(bytes, &envelope, &error)) << error;
  EXPECT_TRUE(ParseReleaseStatement(envelope.Statement, &statement, &error)) << error;
  return statement;
}

class ReleaseToolCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.path() / "rel");
    dir_.Write("rel/release.ini",
               "[MAIN]\nfile=app.zip\nversion=1.0\ndate=01/12/2025\n"
               "[REPORT]\nname=Laporan\nfile=report.zip\nversion=1.1\ndate=02/12/2025\n");
    dir_.Write("rel/app.zip", "PKapp");
    dir_.Write("rel/report.zip", "PKreport");
    ToolRun keygen = Tool(dir_, {"keygen", dir_ / "op.key", dir_ / "op.pub"});
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    pub_ = keygen.out.substr(0, 64);
    ToolRun backup = Tool(dir_, {"keygen", dir_ / "backup.key"});
    ASSERT_EQ(backup.status, 0) << backup.err;
    backupPub_ = backup.out.substr(0, 64);
  }

  TTempDir dir_;
  std::string pub_, backupPub_;
};

TEST_F(ReleaseToolCli, KeygenWritesAPrivateFileAndPrintsThePublicKey) {
  EXPECT_EQ(dir_.Read("op.pub"), pub_ + "\n");
  std::vector<TReleaseKey> keys;
  std::string error;
  EXPECT_TRUE(ParseReleaseKeys(pub_, &keys, &error)) << error;
  struct stat st {};
  ASSERT_EQ(stat(dir_.File("op.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(pub_, backupPub_);
  // An existing key is never replaced.
  const std::string before = dir_.Read("op.key");
  const ToolRun again = Tool(dir_, {"keygen", dir_ / "op.key"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  EXPECT_EQ(dir_.Read("op.key"), before);
}

TEST_F(ReleaseToolCli, SignThenShowVerifiesWithTheGivenKeysOnly) {
  const ToolRun sign = Tool(dir_, {"sign", "--root", dir_ / "rel", "--key", dir_ / "op.key",
                                   "--serial", "10", "--expires", "30"});
  ASSERT_EQ(sign.status, 0) << sign.err;
  EXPECT_NE(sign.out.find("serial 10"), std::string::npos) << sign.out;
  const std::string file = dir_ / "rel/release.signed";
  const TReleaseStatement s = StatementIn(file);
  EXPECT_EQ(s.Serial, 10u);
  EXPECT_EQ(s.Main.Version, "1.0");
  EXPECT_EQ(s.Main.Size, 5u);
  ASSERT_EQ(s.Modules.size(), 1u);
  EXPECT_EQ(s.Modules[0].Id, "REPORT");
  EXPECT_NEAR(static_cast<double>(s.Expires - s.Issued), 30.0 * 86400, 1);

  const ToolRun show = Tool(dir_, {"show", file, "--keys", backupPub_ + "," + pub_});
  EXPECT_EQ(show.status, 0) << show.out << show.err;
  EXPECT_NE(show.out.find("serial: 10\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("module REPORT: version \"1.1\", date 02/12/2025, size 8"),
            std::string::npos)
      << show.out;
  EXPECT_NE(show.out.find("signature: verifies with key 2 of 2 of --keys (backup)"),
            std::string::npos)
      << show.out;
  const ToolRun keyFile = Tool(dir_, {"show", file, "--key-file", dir_ / "op.pub"});
  EXPECT_EQ(keyFile.status, 0) << keyFile.out << keyFile.err;

  // Other keys (the compiled-in demo keys by default): not verified.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"show", file}, {"show", file, "--keys", backupPub_}}) {
    const ToolRun foreign = Tool(dir_, args);
    EXPECT_EQ(foreign.status, 1) << foreign.out;
    EXPECT_NE(foreign.out.find("signature: NOT VERIFIED: the signer's key is not among"),
              std::string::npos)
        << foreign.out;
  }
  // One changed byte.
  std::string bytes = dir_.Read("rel/release.signed");
  bytes.replace(bytes.find("main 1.0"), 8, "main 1.1");
  dir_.Write("changed.signed", bytes);
  const ToolRun changed = Tool(dir_, {"show", dir_ / "changed.signed", "--keys", pub_});
  EXPECT_EQ(changed.status, 1);
  EXPECT_NE(changed.out.find("NOT VERIFIED: bad signature"), std::string::npos) << changed.out;
}

TEST_F(ReleaseToolCli, SerialsOnlyRise) {
  const std::string rel = dir_ / "rel", key = dir_ / "op.key";
  ASSERT_EQ(
      Tool(dir_, {"sign", "--root", rel, "--key", key, "--serial", "10", "--expires", "2099-01-01"})
          .status,
      0);
  const std::string first = dir_.Read("rel/release.signed");
  for (const char* serial : {"10", "9"}) {
    const ToolRun lower =
        Tool(dir_, {"sign", "--root", rel, "--key", key, "--serial", serial, "--expires", "30"});
    EXPECT_EQ(lower.status, 1) << serial;
    EXPECT_NE(lower.err.find("must rise above 10"), std::string::npos) << lower.err;
  }
  EXPECT_EQ(dir_.Read("rel/release.signed"), first);

  // resign: the same records, a new expiry, the next serial; with the backup key too.
  const ToolRun resign =
      Tool(dir_, {"resign", "--root", rel, "--key", dir_ / "backup.key", "--expires", "7"});
  ASSERT_EQ(resign.status, 0) << resign.err;
  TReleaseStatement before = StatementIn(dir_ / "rel/release.signed");
  EXPECT_EQ(before.Serial, 11u);
  EXPECT_NEAR(static_cast<double>(before.Expires - before.Issued), 7.0 * 86400, 1);
  const ToolRun show =
      Tool(dir_, {"show", dir_ / "rel/release.signed", "--keys", pub_ + " " + backupPub_});
  EXPECT_EQ(show.status, 0) << show.out;
  ASSERT_EQ(Tool(dir_, {"resign", "--root", rel, "--key", key, "--expires", "7", "--serial", "20"})
                .status,
            0);
  EXPECT_EQ(StatementIn(dir_ / "rel/release.signed").Serial, 20u);
  const ToolRun notHigher =
      Tool(dir_, {"resign", "--root", rel, "--key", key, "--expires", "7", "--serial", "20"});
  EXPECT_EQ(notHigher.status, 1);

  // A release changed since signing needs a new statement, not a new expiry.
  dir_.Write("rel/report.zip", "PKreport v2");
  const ToolRun changed = Tool(dir_, {"resign", "--root", rel, "--key", key, "--expires", "7"});
  EXPECT_EQ(changed.status, 1);
  EXPECT_NE(changed.err.find("changed since its statement was signed"), std::string::npos)
      << changed.err;
  EXPECT_EQ(StatementIn(dir_ / "rel/release.signed").Serial, 20u);
  ASSERT_EQ(
      Tool(dir_, {"sign", "--root", rel, "--key", key, "--serial", "21", "--expires", "7"}).status,
      0);
  EXPECT_EQ(StatementIn(dir_ / "rel/release.signed").Modules[0].Size, 11u);
}

TEST_F(ReleaseToolCli, WarnsWhenADateFollowsTheArchivesModificationTime) {
  dir_.Write("rel/release.ini", "[MAIN]\nfile=app.zip\nversion=1.0\n");
  const ToolRun sign = Tool(dir_, {"sign", "--root", dir_ / "rel", "--key", dir_ / "op.key",
                                   "--serial", "1", "--expires", "7"});
  EXPECT_EQ(sign.status, 0) << sign.err;
  EXPECT_NE(sign.err.find("warning: [MAIN] declares no date"), std::string::npos) << sign.err;
  EXPECT_TRUE(StatementIn(dir_ / "rel/release.signed").Modules.empty());
}

TEST_F(ReleaseToolCli, UsageErrors) {
  const std::string rel = dir_ / "rel", key = dir_ / "op.key";
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{}, 2, "no command"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"sign", "--root", rel, "--key", key, "--expires", "7"}, 2, "missing --serial"},
      {{"sign", "--root", rel, "--key", key, "--serial", "0", "--expires", "7"}, 2, "--serial"},
      {{"sign", "--root", rel, "--key", key, "--serial", "1", "--expires", "2001-01-01"},
       2,
       "not in the future"},
      {{"sign", "--root", rel, "--key", key, "--serial", "1", "--expires", "7", "--x", "1"},
       2,
       "unknown option --x"},
      {{"sign", "--root", rel, "--key", dir_ / "op.pub", "--serial", "1", "--expires", "7"},
       1,
       "not a PEM private key"},
      {{"resign", "--root", rel, "--key", key, "--expires", "7"}, 1, "sign the release first"},
      {{"show", dir_ / "op.pub"}, 1, "op.pub: signed release holds no statement"},
      {{"show", dir_ / "missing"}, 1, "cannot open"},
      {{"show", dir_ / "op.pub", "--keys", "xyz"}, 2, "not 64 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    const ToolRun run = Tool(dir_, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err << "\n  expected: " << c.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "rel/release.signed"));
}

}  // namespace
}  // namespace mervo

// The command line of mervo-update-server.
#include "tools/update-server/options.h"

#include <gtest/gtest.h>

namespace mervo::refserver {
namespace {

// "/pki" is the directory from which the default cert and key paths are built, as in
// /pki/server.cer.
ParsedOptions Parse(std::vector<std::string> args) {
  return ParseOptions(args, "/pki");
}

TEST(ParseOptions, DefaultsServeTheLauncherAsBuilt) {
  // Only --root is given, so every other field shows its default.
  const ParsedOptions p = Parse({"--root", "rel"});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.options.root, "rel");
  EXPECT_EQ(p.options.listen, "127.0.0.1");
  EXPECT_EQ(p.options.port, 10443);
  EXPECT_EQ(p.options.sntpPort, 123);
  EXPECT_EQ(p.options.sntpOffsetSeconds, 0);
  EXPECT_EQ(p.options.cert, "/pki/server.cer");
  EXPECT_EQ(p.options.key, "/pki/server.key");
  EXPECT_EQ(p.options.user, "vandor");
  EXPECT_EQ(p.options.password, "40719263");
  // The drill defaults lie outside the ranges accepted from the command line (status 200 to 599, a
  // drop that is not negative, pacing from 1), so they can only mean that the drill is off.
  EXPECT_EQ(p.options.drills.failRegister, 0);
  EXPECT_EQ(p.options.drills.failConfig, 0);
  EXPECT_EQ(p.options.drills.failDownload, 0);
  EXPECT_EQ(p.options.drills.dropDownloadAfter, -1);
  EXPECT_EQ(p.options.drills.dropDownloadPercent, -1);
  EXPECT_EQ(p.options.drills.paceDownload, 0);
  // threads, downloads and the low-speed pair have defaults inside their accepted ranges;
  // --threads and --downloads reject 0, as shown below.
  EXPECT_EQ(p.options.threads, 8);
  EXPECT_EQ(p.options.downloads, 2000);
  EXPECT_EQ(p.options.lowSpeedSeconds, 180);
  EXPECT_EQ(p.options.lowSpeedBytes, 1024);
  EXPECT_EQ(p.options.accelRedirect, "");
  // The default keeps 3 versions, inside the accepted range of 0 to 5.
  EXPECT_EQ(p.options.keepVersions, 3);
  EXPECT_FALSE(p.options.help);
}

TEST(ParseOptions, TakesEveryOptionInBothSpellings) {
  // Both --name value and --name=value forms are mixed. Edge values are included: port 0, a
  // negative fractional offset, keep-versions 0, and a password holding a colon, which is refused
  // only in a user name.
  const ParsedOptions p = Parse({"--root=r",
                                 "--listen",
                                 "::1",
                                 "--port=0",
                                 "--sntp-port",
                                 "0",
                                 "--sntp-offset=-36000.5",
                                 "--cert",
                                 "c.pem",
                                 "--key=k.pem",
                                 "--user",
                                 "u",
                                 "--password=p:w",
                                 "--fail-register",
                                 "250",
                                 "--fail-config=503",
                                 "--fail-download",
                                 "404",
                                 "--drop-download-after=0",
                                 "--pace-download",
                                 "65536",
                                 "--threads=200",
                                 "--downloads=5000",
                                 "--low-speed-time",
                                 "30",
                                 "--low-speed-bytes=10",
                                 "--accel-redirect",
                                 "/_archives/",
                                 "--keep-versions",
                                 "0"});
  ASSERT_EQ(p.error, "");
  const Options& o = p.options;
  EXPECT_EQ(o.root, "r");
  EXPECT_EQ(o.listen, "::1");
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.sntpPort, 0);
  // A double comparison, since the offset takes fractions of a second.
  EXPECT_DOUBLE_EQ(o.sntpOffsetSeconds, -36000.5);
  EXPECT_EQ(o.cert, "c.pem");
  EXPECT_EQ(o.key, "k.pem");
  EXPECT_EQ(o.user, "u");
  EXPECT_EQ(o.password, "p:w");
  EXPECT_EQ(o.drills.failRegister, 250);
  EXPECT_EQ(o.drills.failConfig, 503);
  EXPECT_EQ(o.drills.failDownload, 404);
  EXPECT_EQ(o.drills.dropDownloadAfter, 0);
  // A drop given in bytes leaves the percentage at -1.
  EXPECT_EQ(o.drills.dropDownloadPercent, -1);
  EXPECT_EQ(o.drills.paceDownload, 65536);
  EXPECT_EQ(o.threads, 200);
  EXPECT_EQ(o.downloads, 5000);
  EXPECT_EQ(o.lowSpeedSeconds, 30);
  EXPECT_EQ(o.lowSpeedBytes, 10);
  EXPECT_EQ(o.accelRedirect, "/_archives/");
  EXPECT_EQ(o.keepVersions, 0);
}

TEST(ParseOptions, DropTakesBytesOrAShareAndTheLastOneGiven) {
  // bytes and percent are the values expected afterwards; the form not chosen stays at -1.
  const struct {
    std::vector<std::string> args;
    long long bytes;
    double percent;
  } cases[] = {
      {{"--drop-download-after", "50%"}, -1, 50},
      {{"--drop-download-after", "12.5%"}, -1, 12.5},
      {{"--drop-download-after", "0%"}, -1, 0},
      {{"--drop-download-after", "100%"}, -1, 100},
      {{"--drop-download-after", "50%", "--drop-download-after", "7"}, 7, -1},
      {{"--drop-download-after", "7", "--drop-download-after=25%"}, -1, 25},
  };
  for (const auto& c : cases) {
    // --root is prepended so that only the drop options vary between cases.
    std::vector<std::string> args = {"--root", "r"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ParsedOptions p = Parse(args);
    ASSERT_EQ(p.error, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.options.drills.dropDownloadAfter, c.bytes) << ::testing::PrintToString(c.args);
    EXPECT_DOUBLE_EQ(p.options.drills.dropDownloadPercent, c.percent)
        << ::testing::PrintToString(c.args);
  }
}

// Each message names the option, the accepted range and the refused text in quotes. A missing
// --root is reported even when the other options are fine. A bare --root lacks a value, while
// --root= has an empty one, and the two give different messages. "nan" and "1e2%" are refused even
// though both parse as numbers.
TEST(ParseOptions, RefusesBadCommandLines) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{}, "--root DIR is required"},
      {{"--port", "1"}, "--root DIR is required"},
      {{"--root"}, "--root needs a value"},
      {{"--root", "r", "extra"}, "unexpected argument \"extra\""},
      {{"--root", "r", "--verbose", "1"}, "unknown option \"--verbose\""},
      {{"--root", "r", "--port", "65536"},
       "--port: a port from 0 to 65535 is needed, not \"65536\""},
      {{"--root", "r", "--port", "-1"}, "--port: a port from 0 to 65535 is needed, not \"-1\""},
      {{"--root", "r", "--sntp-port", "12a"},
       "--sntp-port: a port from 0 to 65535 is needed, not \"12a\""},
      {{"--root", "r", "--sntp-offset", "1h"},
       "--sntp-offset: a number of seconds is needed, not \"1h\""},
      {{"--root", "r", "--sntp-offset", "nan"},
       "--sntp-offset: a number of seconds is needed, not \"nan\""},
      {{"--root", "r", "--fail-register", "199"},
       "--fail-register: an HTTP status from 200 to 599 is needed, not \"199\""},
      {{"--root", "r", "--fail-download", "600"},
       "--fail-download: an HTTP status from 200 to 599 is needed, not \"600\""},
      {{"--root", "r", "--drop-download-after", "-5"},
       "--drop-download-after: a number of bytes or a share from 0% to 100% is needed, not \"-5\""},
      {{"--root", "r", "--drop-download-after", "101%"},
       "--drop-download-after: a number of bytes or a share from 0% to 100% is needed, not "
       "\"101%\""},
      {{"--root", "r", "--drop-download-after", "-1%"},
       "--drop-download-after: a number of bytes or a share from 0% to 100% is needed, not "
       "\"-1%\""},
      {{"--root", "r", "--drop-download-after", "%"},
       "--drop-download-after: a number of bytes or a share from 0% to 100% is needed, not "
       "\"%\""},
      {{"--root", "r", "--drop-download-after", "1e2%"},
       "--drop-download-after: a number of bytes or a share from 0% to 100% is needed, not "
       "\"1e2%\""},
      {{"--root", "r", "--pace-download", "0"},
       "--pace-download: a number of bytes per second from 1 is needed, not \"0\""},
      {{"--root", "r", "--threads", "0"},
       "--threads: a number of threads from 1 to 1024 is needed, not \"0\""},
      {{"--root", "r", "--downloads", "0"},
       "--downloads: a number of downloads from 1 to 100000 is needed, not \"0\""},
      {{"--root", "r", "--low-speed-time", "0"},
       "--low-speed-time: a number of seconds from 1 to 86400 is needed, not \"0\""},
      {{"--root", "r", "--accel-redirect", "/a b/"},
       "--accel-redirect: a location such as /_archives/ is needed, not \"/a b/\""},
      {{"--root", "r", "--accel-redirect", "_archives"},
       "--accel-redirect: a location such as /_archives/ is needed, not \"_archives\""},
      {{"--root", "r", "--keep-versions", "6"},
       "--keep-versions: a number of versions from 0 to 5 is needed, not \"6\""},
      {{"--root", "r", "--user", "a:b"},
       "--user: a user name without \":\" is needed, not \"a:b\""},
      {{"--root="}, "--root: a directory is needed, not \"\""},
  };
  // Only the error text is compared; the parsed options for a refused command line are not
  // checked.
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.args).error, c.error) << ::testing::PrintToString(c.args);
  }
}

TEST(ParseOptions, HelpNeedsNoRoot) {
  // --help succeeds with no --root, which other command lines require.
  const ParsedOptions p = Parse({"--help"});
  EXPECT_EQ(p.error, "");
  EXPECT_TRUE(p.options.help);
}

}  // namespace
}  // namespace mervo::refserver

// Tests of reading proxy.ini and its check value, over files in a per-test
// directory. Expected check values were computed with an independent SHA-1.
#include "state/proxy_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/tempdir/temp_dir.h"

namespace mervo {
namespace {

using test::TTempDir;

// SHA-1 of "FERNS*10.0.0.1:3128=budi&rahasia".
const char kCheck[] = "967E1A8B8CE0FDEE424A4FE6C217AFD038EE7D06";

TEST(ProxyCheckValueTest, KnownValues) {
  // A check value is 40 upper-case hex digits (160 bits); the all-empty case shows that a value is
  // computed even when every field is empty.
  EXPECT_EQ(ProxyCheckValue("10.0.0.1", "3128", "budi", "rahasia"), kCheck);
  EXPECT_EQ(ProxyCheckValue("", "", "", ""), "5A36DCD616E0D60E4766B3DFC8262AC0D85649F7");
}

// The result is 0 for accepted settings and -2 for a file that is present but rejected; on -2 all
// four fields end up empty rather than keeping their old values.
TEST(ReadProxySettingsTest, Files) {
  const struct {
    const char* name;
    std::string file;
    int result;
    // When a case writes {}, this is value-initialised, so rejected cases expect four empty
    // strings.
    TProxySettings expected;
  } cases[] = {
      {"upper-case check value",
       "[HTTPPROXY]\nHOST=10.0.0.1\nPORT=3128\nUSERNAME=budi\nPASSWORD=rahasia\nCHKSUM=" +
           std::string(kCheck) + "\n",
       0,
       {"10.0.0.1", "3128", "budi", "rahasia"}},
      {"lower-case check value, other letter case in names, CR LF",
       "[httpproxy]\r\nhost=10.0.0.1\r\nPort=3128\r\nusername=budi\r\nPassword=rahasia\r\n"
       "chksum=967e1a8b8ce0fdee424a4fe6c217afd038ee7d06\r\n",
       0,
       {"10.0.0.1", "3128", "budi", "rahasia"}},
      {"blanks around values are dropped before the check",
       "[HTTPPROXY]\nHOST =   10.0.0.1  \nPORT=\t3128\nUSERNAME= budi\nPASSWORD=rahasia \n"
       "CHKSUM = " +
           std::string(kCheck) + " \n",
       0,
       {"10.0.0.1", "3128", "budi", "rahasia"}},
      {"host changed by one character",
       "[HTTPPROXY]\nHOST=10.0.0.2\nPORT=3128\nUSERNAME=budi\nPASSWORD=rahasia\nCHKSUM=" +
           std::string(kCheck) + "\n",
       -2,
       {}},
      {"port changed by one character",
       "[HTTPPROXY]\nHOST=10.0.0.1\nPORT=3129\nUSERNAME=budi\nPASSWORD=rahasia\nCHKSUM=" +
           std::string(kCheck) + "\n",
       -2,
       {}},
      {"user changed by letter case",
       "[HTTPPROXY]\nHOST=10.0.0.1\nPORT=3128\nUSERNAME=Budi\nPASSWORD=rahasia\nCHKSUM=" +
           std::string(kCheck) + "\n",
       -2,
       {}},
      {"password changed by one character",
       "[HTTPPROXY]\nHOST=10.0.0.1\nPORT=3128\nUSERNAME=budi\nPASSWORD=rahasib\nCHKSUM=" +
           std::string(kCheck) + "\n",
       -2,
       {}},
      {"check value computed without the asterisk",
       "[HTTPPROXY]\nHOST=10.0.0.1\nPORT=3128\nUSERNAME=budi\nPASSWORD=rahasia\n"
       "CHKSUM=A018E25406406F833AA95EE858BD4D905D7FB784\n",
       -2,
       {}},
      {"check value missing",
       "[HTTPPROXY]\nHOST=10.0.0.1\nPORT=3128\nUSERNAME=budi\nPASSWORD=rahasia\n",
       -2,
       {}},
      {"no section", "[OTHER]\nHOST=10.0.0.1\n", -2, {}},
      {"empty file", "", -2, {}},
      {"four empty values with their check value",
       "[HTTPPROXY]\nCHKSUM=5A36DCD616E0D60E4766B3DFC8262AC0D85649F7\n",
       0,
       {}},
      {"the port is not checked for being a number",
       "[HTTPPROXY]\nHOST=10.0.0.1\nPORT=abc\nCHKSUM=77C3BE47E38C60B8E5A5B2AEA84FEEFD56FA0C1C\n",
       0,
       {"10.0.0.1", "abc", "", ""}},
  };
  // Each case runs in its own directory, so no file from an earlier case is read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    dir.Write("proxy.ini", c.file);
    // Non-empty starting values show that every field is overwritten or cleared, including fields
    // the file leaves out.
    TProxySettings settings{"old-host", "1", "old-user", "old-password"};
    EXPECT_EQ(ReadProxySettings(dir.File("proxy.ini"), settings), c.result);
    EXPECT_EQ(settings.proxyHost, c.expected.proxyHost);
    EXPECT_EQ(settings.proxyPort, c.expected.proxyPort);
    EXPECT_EQ(settings.proxyUser, c.expected.proxyUser);
    EXPECT_EQ(settings.proxyPassword, c.expected.proxyPassword);
  }
}

// A proxy.ini beyond its bound is unreadable, even when its first bytes are
// valid settings: it ends as one whose check value fails.
TEST(ReadProxySettingsTest, AFileBeyondTheBoundIsRefused) {
  TTempDir dir;
  dir.Write("proxy.ini",
            "[HTTPPROXY]\nHOST=10.0.0.1\nPORT=3128\nUSERNAME=budi\nPASSWORD=rahasia\nCHKSUM=" +
                std::string(kCheck) + "\n");
  TProxySettings settings;
  // The same content is accepted first, so the later -2 can come only from the new size.
  ASSERT_EQ(ReadProxySettings(dir.File("proxy.ini"), settings), 0);
  // Extends the file to 1 << 30 = 1073741824 bytes and pads the valid text with zero bytes.
  ASSERT_EQ(truncate(dir.File("proxy.ini").c_str(), 1LL << 30), 0);
  settings = TProxySettings{"old-host", "1", "old-user", "old-password"};
  // A file over the bound is handled like a failed check, with -2 and cleared fields, not like a
  // missing one, which gives -1 and leaves the fields as they were.
  EXPECT_EQ(ReadProxySettings(dir.File("proxy.ini"), settings), -2);
  EXPECT_EQ(settings.proxyHost, "");
  EXPECT_EQ(settings.proxyPassword, "");
}

TEST(ReadProxySettingsTest, MissingFileLeavesSettingsAlone) {
  TTempDir dir;
  TProxySettings settings{"kept-host", "8080", "kept-user", "kept-password"};
  // -1 differs from -2 in effect: the caller's values stay exactly as passed in.
  EXPECT_EQ(ReadProxySettings(dir.File("proxy.ini"), settings), -1);
  // Not a regular file: read as missing, never waited on.
  ASSERT_EQ(mkfifo(dir.File("proxy.ini").c_str(), 0600), 0);
  // With no writer present, a blocking open of a FIFO would hang this test, so reaching the next
  // line shows the FIFO was never opened to wait for data.
  EXPECT_EQ(ReadProxySettings(dir.File("proxy.ini"), settings), -1);
  EXPECT_EQ(settings.proxyHost, "kept-host");
  EXPECT_EQ(settings.proxyPort, "8080");
  EXPECT_EQ(settings.proxyUser, "kept-user");
  EXPECT_EQ(settings.proxyPassword, "kept-password");
}

}  // namespace
}  // namespace mervo

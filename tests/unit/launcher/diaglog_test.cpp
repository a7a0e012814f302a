// The diagnostic log: exact line format, creation then append, the directory
// listing lines, the program-wide hook, and logs that cannot be written.
#include "launcher/diaglog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>

#include "tests/support/fakeclock/fake_clock.h"
#include "tests/unit/platform/test_support.h"

namespace mervo {
namespace {

using test::GetFile;
using test::PutFile;
using test::RunInChild;
using test::TTempDir;

// 2026-12-05 14:00:32.107 UTC, shown in UTC+7.
class DiagLogTest : public ::testing::Test {
 protected:
  // Local time runs seven hours ahead of UTC, so the fixed instant prints as 21:00:32.107 in the
  // expected lines.
  void SetUp() override {
    clock_.SetNowUtc({2026, 12, 5, 14, 0, 32, 107});
    clock_.SetLocalOffsetMinutes(7 * 60);
  }
  FakeClock clock_;
  TTempDir dir_;
  std::string path_ = dir_ / "diagnostic.log";
};

TEST_F(DiagLogTest, FirstLineCreatesTheFileLaterLinesAppend) {
  TDiagLog log(path_, clock_);
  log.DiagLog("Get Config");
  EXPECT_EQ(GetFile(path_), "05/12/2026-21:00:32.107 [1.6.6]  Get Config\r\n");
  // Three hours and one millisecond move 21:00:32.107 past local midnight to 00:00:32.108, so the
  // next line's day advances too: the time is read for every line.
  clock_.SleepMs(3 * 3600 * 1000 + 1);  // past local midnight
  log.DiagLog("* Connect sock error : \tConnection refused");
  // An empty message still writes its time, the version, the two blanks and CR LF.
  log.DiagLog("");
  EXPECT_EQ(GetFile(path_),
            "05/12/2026-21:00:32.107 [1.6.6]  Get Config\r\n"
            "06/12/2026-00:00:32.108 [1.6.6]  * Connect sock error : \tConnection refused\r\n"
            "06/12/2026-00:00:32.108 [1.6.6]  \r\n");
}

TEST_F(DiagLogTest, AppendsToAFileLeftByAnEarlierWriter) {
  PutFile(path_, "earlier line\r\n");
  TDiagLog(path_, clock_).DiagLog("Register");
  EXPECT_EQ(GetFile(path_), "earlier line\r\n05/12/2026-21:00:32.107 [1.6.6]  Register\r\n");
}

TEST_F(DiagLogTest, HookAppendsToItsLog) {
  TDiagLog log(path_, clock_);
  const TLogHook hook = log.Hook();
  hook("SSL CONNECT : 1");
  EXPECT_EQ(GetFile(path_), "05/12/2026-21:00:32.107 [1.6.6]  SSL CONNECT : 1\r\n");
}

TEST_F(DiagLogTest, UnwritableLogLeavesTheCallerUnaffected) {
  PutFile(dir_ / "file", "x");
  std::filesystem::create_directory(dir_ / "adir");
  // Neither throws nor creates anything.
  TDiagLog(dir_ / "file/diagnostic.log", clock_).DiagLog("lost");
  TDiagLog(dir_ / "adir", clock_).DiagLog("lost");
  TDiagLog(dir_ / "missing/diagnostic.log", clock_).LogDirectoryListing(dir_.Path());
  EXPECT_EQ(GetFile(dir_ / "file"), "x");
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "adir"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));

  // A read-only log (checked as an unprivileged user, since root may write
  // any file) keeps its content; the new line is lost.
  PutFile(path_, "kept\r\n");
  // The file read-only and its folder open to all, so the unprivileged child can reach the file
  // but not write it.
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0777), 0);
  int rc = RunInChild([&] {
    if (!test::DropToNobody()) return 2;
    TDiagLog(path_, clock_).DiagLog("lost");
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(GetFile(path_), "kept\r\n");

  // A full disk (here a file-size limit, which binds root too): the write
  // fails and the caller goes on.
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  rc = RunInChild([&] {
    // An 8-byte file-size limit: the file already holds 6 bytes, so at most 2 more fit. Ignoring
    // SIGXFSZ turns an oversized write into an error return instead of ending the child.
    rlimit limit{8, 8};
    signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    TDiagLog log(path_, clock_);
    log.DiagLog("lost");
    log.DiagLog("lost too");
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // Only the first six bytes are compared, since up to two bytes of a lost line may land before
  // the limit.
  EXPECT_EQ(GetFile(path_).substr(0, 6), "kept\r\n");
}

// Sizes print as signed 32-bit values: 3000000000 becomes 3000000000 - 4294967296 = -1294967296,
// 2147483648 becomes -2147483648, and 4294967303 keeps only its low 32 bits, 7.
TEST(DirectoryListingText, NameSizeAndTime) {
  const TSystemTime t{2026, 12, 5, 21, 0, 32, 107};
  struct TCase {
    TDirEntry entry;
    const char* expected;
  };
  // With the third field set the name is bracketed, as for patch; .hidden with it unset prints
  // bare. Milliseconds never print, and 999 ms does not round the second up.
  const TCase cases[] = {
      {{"patch", 0, true, true, t}, "[patch]\t\t0\t05/12/2026-21:00:32"},
      {{".hidden", 0, false, true, t}, ".hidden\t\t0\t05/12/2026-21:00:32"},
      {{"a.txt", 5, false, false, t}, "a.txt\t\t5\t05/12/2026-21:00:32"},
      {{"big.bin", 3000000000LL, false, false, t}, "big.bin\t\t-1294967296\t05/12/2026-21:00:32"},
      {{"b", 2147483647LL, false, false, t}, "b\t\t2147483647\t05/12/2026-21:00:32"},
      {{"c", 2147483648LL, false, false, t}, "c\t\t-2147483648\t05/12/2026-21:00:32"},
      {{"d", 4294967296LL + 7, false, false, t}, "d\t\t7\t05/12/2026-21:00:32"},
      {{"e", 0, false, false, {2001, 2, 3, 4, 5, 6, 999}}, "e\t\t0\t03/02/2001-04:05:06"},
  };
  for (const TCase& c : cases) EXPECT_EQ(DirectoryListingText(c.entry), c.expected);
}

// Sets a file's last write to 2026-12-05 21:00:32 local time.
void SetKnownTime(const std::string& path) {
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 5;
  tm.tm_hour = 21;
  tm.tm_sec = 32;
  tm.tm_isdst = -1;
  timespec times[2] = {{mktime(&tm), 0}, {mktime(&tm), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(DiagLogTest, DirectoryListingWritesOneLinePerEntry) {
  TTempDir listed;
  std::filesystem::create_directory(listed / "patch");
  std::filesystem::create_directory(listed / ".hidden");
  std::filesystem::create_directory(listed / "readonly");
  chmod((listed / "readonly").c_str(), 0555);
  PutFile(listed / "startup.ini", "[MAIN]\r\n");
  int fd = open((listed / "big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 3000000000LL), 0);  // sparse: no disk space used
  close(fd);
  // "." is stamped too so its line can be compared whole; "..", outside the temp folder, keeps a
  // time of its own and only its prefix is checked.
  for (const char* name : {"patch", ".hidden", "readonly", "startup.ini", "big.bin", "."}) {
    SetKnownTime(listed / name);
  }

  TDiagLog(path_, clock_).LogDirectoryListing(listed.Path());

  const std::string prefix = "05/12/2026-21:00:32.107 [1.6.6]  ";
  std::map<std::string, std::string> byName;
  std::istringstream lines(GetFile(path_));
  std::string line;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line.substr(0, prefix.size()), prefix);
    ASSERT_EQ(line.back(), '\r');
    std::string text = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    byName[text.substr(0, text.find('\t'))] = text;
  }
  const std::string time = "05/12/2026-21:00:32";
  // Seven lines: ".", ".." and the five entries made above.
  EXPECT_EQ(byName.size(), 7u);
  EXPECT_EQ(byName["[.]"], "[.]\t\t0\t" + time);
  EXPECT_EQ(byName["[..]"].substr(0, 8), "[..]\t\t0\t");
  // Only patch is bracketed; .hidden and readonly, though directories too, are expected bare.
  EXPECT_EQ(byName["[patch]"], "[patch]\t\t0\t" + time);
  EXPECT_EQ(byName[".hidden"], ".hidden\t\t0\t" + time);
  EXPECT_EQ(byName["readonly"], "readonly\t\t0\t" + time);
  EXPECT_EQ(byName["startup.ini"], "startup.ini\t\t8\t" + time);
  EXPECT_EQ(byName["big.bin"], "big.bin\t\t-1294967296\t" + time);
}

TEST_F(DiagLogTest, UnreadableDirectoryWritesNothing) {
  TDiagLog(path_, clock_).LogDirectoryListing(dir_ / "missing");
  EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace
}  // namespace mervo

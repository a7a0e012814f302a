// Profile files: the look-up and replacement rules as tables over bytes, then
// the file operations (creation, line ends, refused writes).
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include "tests/unit/platform/test_support.h"

namespace mervo {
namespace {

using test::GetFile;
using test::PutFile;
using test::RunInChild;
using test::TTempDir;

// One row of the look-up table: raw file bytes, the section and key asked for, and the expected
// value, where "" stands for not found.
struct TGetCase {
  const char* what;
  std::string content;
  const char* section;
  const char* key;
  const char* expected;
};

TEST(ProfileGetValue, FollowsTheProfileRules) {
  const TGetCase cases[] = {
      {"plain CR LF", "[MAIN]\r\nVERSION=1.0\r\nHASH=ab\r\n", "MAIN", "VERSION", "1.0"},
      {"plain LF", "[MAIN]\nVERSION=1.0\nHASH=ab\n", "MAIN", "HASH", "ab"},
      {"names in other case", "[main]\nversion=1.0\n", "MAIN", "VERSION", "1.0"},
      {"mixed case asked", "[MAIN]\nVERSION=1.0\n", "Main", "Version", "1.0"},
      {"blanks around key and value", "[A]\n  K \t=  v w \t\n", "A", "K", "v w"},
      {"blanks around section name", "  [ A ]  trailing\nK=1\n", "A", "K", "1"},
      {"double quotes removed", "[A]\nK=\" v \"\n", "A", "K", " v "},
      {"single quotes removed", "[A]\nK='v'\n", "A", "K", "v"},
      {"only one pair removed", "[A]\nK=\"\"v\"\"\n", "A", "K", "\"v\""},
      {"quotes inside trimmed blanks", "[A]\nK=  'v'  \n", "A", "K", "v"},
      {"mismatched quotes kept", "[A]\nK=\"v'\n", "A", "K", "\"v'"},
      {"a lone quote kept", "[A]\nK=\"\n", "A", "K", "\""},
      {"value holds =", "[A]\nK=a=b\n", "A", "K", "a=b"},
      {"empty value", "[A]\nK=\n", "A", "K", ""},
      {"first key wins", "[A]\nK=1\nK=2\n", "A", "K", "1"},
      {"first section wins", "[A]\nK=1\n[a]\nK=2\n", "A", "K", "1"},
      {"only the first section is searched", "[A]\nX=1\n[A]\nK=2\n", "A", "K", ""},
      {"key of the next section not taken", "[A]\n[B]\nK=1\n", "A", "K", ""},
      {"key before any section ignored", "K=1\n[A]\nX=2\n", "A", "K", ""},
      {"key is not a prefix match", "[A]\nKEY=1\n", "A", "K", ""},
      {"lines without = skipped", "[A]\nnoise\n; K note\nK=1\n", "A", "K", "1"},
      {"missing section", "[A]\nK=1\n", "B", "K", ""},
      {"last line without line end", "[A]\r\nK=v", "A", "K", "v"},
      {"a lone CR at the very end ends the last line", "[A]\r\nK=v\r", "A", "K", "v"},
      {"byte order mark before first header", "\xEF\xBB\xBF[A]\r\nK=v\r\n", "A", "K", "v"},
      {"UTF-8 bytes kept", "[A]\nNAME=Laporan \xC3\xA9\n", "A", "NAME", "Laporan \xC3\xA9"},
      {"empty file", "", "A", "K", ""},
  };
  for (const TGetCase& c : cases) {
    // A missing key and a present but empty value both give "", so this call alone cannot tell
    // them apart.
    EXPECT_EQ(ProfileGetValue(c.content, c.section, c.key), c.expected) << c.what;
  }
}

// One row of the write table: the content before, the section, key and value written, and the
// whole content expected after.
struct TSetCase {
  const char* what;
  std::string content;
  const char* section;
  const char* key;
  const char* value;
  std::string expected;
};

TEST(ProfileSetValue, ReplacesInPlaceOrAppendsAndKeepsEverythingElse) {
  // Across these rows, added lines take the first line end found in the content (LF in
  // "[A]\nK=\r"), and CR LF when there is none, as in "[A]" or "c\r".
  const TSetCase cases[] = {
      {"empty content gets a CR LF section", "", "MAIN", "VERSION", "1", "[MAIN]\r\nVERSION=1\r\n"},
      {"replace in place", "[MAIN]\r\nVERSION=1\r\nHASH=x\r\n", "MAIN", "VERSION", "2",
       "[MAIN]\r\nVERSION=2\r\nHASH=x\r\n"},
      {"replace across case, written as asked", "[main]\nversion = 1\n", "MAIN", "VERSION", "2",
       "[main]\nVERSION=2\n"},
      {"new key at the end of its section", "[MAIN]\nVERSION=1\n[REPORT]\nNAME=r\n", "MAIN", "HASH",
       "h", "[MAIN]\nVERSION=1\nHASH=h\n[REPORT]\nNAME=r\n"},
      {"new key before the blank lines that end a section", "[A]\nK=1\n\n\n[B]\nK=2\n", "A", "L",
       "2", "[A]\nK=1\nL=2\n\n\n[B]\nK=2\n"},
      {"new key in a header-only section", "[A]\n[B]\n", "A", "K", "v", "[A]\nK=v\n[B]\n"},
      {"new section at the end, LF kept", "[MAIN]\nVERSION=1\n", "REPORT", "NAME", "r",
       "[MAIN]\nVERSION=1\n[REPORT]\nNAME=r\n"},
      {"new key after a last line without line end", "[A]\nK=1", "A", "L", "2", "[A]\nK=1\nL=2\n"},
      {"new section after a last line without line end", "[A]\r\nK=1", "B", "K", "2",
       "[A]\r\nK=1\r\n[B]\r\nK=2\r\n"},
      {"last line replaced keeps having no line end", "[A]\nK=1", "A", "K", "2", "[A]\nK=2"},
      {"only the first matching section changes", "[A]\nK=1\n[A]\nK=2\n", "A", "K", "3",
       "[A]\nK=3\n[A]\nK=2\n"},
      {"only the first matching key changes", "[A]\nK=1\nK=2\n", "A", "K", "3", "[A]\nK=3\nK=2\n"},
      {"unknown keys, comments and other sections untouched",
       "; kept\r\n[OLD]\r\nVERSION = 0.9 \r\n[A]\r\nX = keep me \r\nK=1\r\n", "A", "K", "2",
       "; kept\r\n[OLD]\r\nVERSION = 0.9 \r\n[A]\r\nX = keep me \r\nK=2\r\n"},
      {"byte order mark kept", "\xEF\xBB\xBF[A]\r\nK=1\r\n", "A", "K", "2",
       "\xEF\xBB\xBF[A]\r\nK=2\r\n"},
      {"header without line end", "[A]", "A", "K", "v", "[A]\r\nK=v\r\n"},
      {"a lone CR at the very end becomes a full line end", "[A]\nK=\r", "B", "K", "v",
       "[A]\nK=\r\n[B]\nK=v\n"},
      {"a CR before the final lone CR stays part of the line", "[A]\n[MAIN\r\r", "MAIN", "K", "v",
       "[A]\n[MAIN\r\r\n[MAIN]\nK=v\n"},
      {"a file of one line ended by a lone CR gets CR LF", "c\r", "B", "K", "v",
       "c\r\n[B]\r\nK=v\r\n"},
  };
  for (const TSetCase& c : cases) {
    std::string out = ProfileSetValue(c.content, c.section, c.key, c.value);
    EXPECT_EQ(out, c.expected) << c.what;
    // Each written value is read back, so the write rules and the look-up rules of the table above
    // have to agree.
    EXPECT_EQ(ProfileGetValue(out, c.section, c.key), c.value) << c.what << " (read back)";
  }
}

TEST(ProfileFile, MissingFileReadsEmptyAndFirstWriteCreatesIt) {
  TTempDir dir;
  std::string ini = dir / "startup.ini";
  EXPECT_EQ(ReadProfileString(ini, "MAIN", "VERSION"), "");

  // Fixing umask at 022 makes the expected 0644 independent of the runner's own umask; it is
  // restored straight after the write.
  mode_t old = umask(022);
  WriteProfileString(ini, "MAIN", "VERSION", "2.0.1");
  umask(old);
  EXPECT_EQ(GetFile(ini), "[MAIN]\r\nVERSION=2.0.1\r\n");
  EXPECT_EQ(std::filesystem::status(ini).permissions(),
            std::filesystem::perms(0644));  // not the 0600 of a private temporary file
  // Lower-case section and key find what was written in upper case.
  EXPECT_EQ(ReadProfileString(ini, "main", "version"), "2.0.1");
}

// Each new key goes to the end of its own section, so MAIN keys stay in write order after REPORT
// exists, and the last two writes replace lines in place.
TEST(ProfileFile, InstallationSequenceGivesTheExpectedFile) {
  TTempDir dir;
  std::string ini = dir / "startup.ini";
  WriteProfileString(ini, "MAIN", "VERSION", "1.0");
  WriteProfileString(ini, "MAIN", "DATE", "05/12/2026");
  WriteProfileString(ini, "MAIN", "SIZE", "1048576");
  WriteProfileString(ini, "MAIN", "HASH", "H1");
  WriteProfileString(ini, "REPORT", "NAME", "Laporan");
  WriteProfileString(ini, "REPORT", "VERSION", "3");
  WriteProfileString(ini, "REPORT", "DATE", "05/12/2026");
  WriteProfileString(ini, "REPORT", "SIZE", "524288");
  WriteProfileString(ini, "REPORT", "HASH", "H2");
  // A later update of the main application rewrites its lines in place.
  WriteProfileString(ini, "MAIN", "VERSION", "1.1");
  WriteProfileString(ini, "MAIN", "HASH", "H3");
  EXPECT_EQ(GetFile(ini),
            "[MAIN]\r\nVERSION=1.1\r\nDATE=05/12/2026\r\nSIZE=1048576\r\nHASH=H3\r\n"
            "[REPORT]\r\nNAME=Laporan\r\nVERSION=3\r\nDATE=05/12/2026\r\nSIZE=524288\r\n"
            "HASH=H2\r\n");
}

TEST(ProfileFile, ExistingLfFileKeepsItsLineEnds) {
  TTempDir dir;
  std::string ini = dir / "startup.ini";
  PutFile(ini, "[main]\nversion=1\n");
  // The file's LF line ends and its lower-case "[main]" header stay; the new key and the new
  // section are written in the case given.
  WriteProfileString(ini, "MAIN", "HASH", "h");
  WriteProfileString(ini, "NEW", "NAME", "n");
  EXPECT_EQ(GetFile(ini), "[main]\nversion=1\nHASH=h\n[NEW]\nNAME=n\n");
}

TEST(ProfileFile, UnreadablePathReadsEmpty) {
  TTempDir dir;
  std::filesystem::create_directory(dir / "startup.ini");
  // A directory at the path reads as empty instead of raising.
  EXPECT_EQ(ReadProfileString(dir / "startup.ini", "MAIN", "VERSION"), "");
}

// startup.ini beyond its bound reads as unreadable, and is never replaced by
// a write (its other values would be lost).
TEST(ProfileFile, AFileBeyondTheBoundReadsEmptyAndIsNeverReplaced) {
  TTempDir dir;
  const std::string ini = dir / "startup.ini";
  PutFile(ini, "[MAIN]\r\nVERSION=1\r\n");
  // Truncate extends the file to 1 GiB sparsely, which costs no disk but puts it past the read
  // bound.
  ASSERT_EQ(truncate(ini.c_str(), 1LL << 30), 0);
  EXPECT_EQ(ReadProfileString(ini, "MAIN", "VERSION"), "");
  // The write cannot read the old content, so it raises instead of building a new file from
  // nothing; the unchanged size shows no replacement took place.
  EXPECT_THROW(WriteProfileString(ini, "MAIN", "HASH", "h"), EProfileError);
  EXPECT_EQ(std::filesystem::file_size(ini), 1ULL << 30);
  // Nor does a write make a file the next read could not take.
  PutFile(ini, "[MAIN]\r\nVERSION=1\r\n");
  // The fifth argument is a size bound of 32 bytes; the new content with a 64-character value
  // would exceed it, so the write is refused and the old bytes stay.
  EXPECT_THROW(WriteProfileString(ini, "MAIN", "HASH", std::string(64, 'h'), 32), EProfileError);
  EXPECT_EQ(GetFile(ini), "[MAIN]\r\nVERSION=1\r\n");
}

// Several keys go in with one replacement of the file, or none of them.
TEST(ProfileFile, SeveralKeysAreWrittenTogetherOrNotAtAll) {
  TTempDir dir;
  const std::string ini = dir / "startup.ini";
  PutFile(ini, "[MAIN]\r\nVERSION=1\r\n");
  // One call replaces VERSION in place, appends HASH to MAIN, and adds a new section A at the end.
  WriteProfileStrings(ini, {{"MAIN", "VERSION", "2"}, {"MAIN", "HASH", "h2"}, {"A", "NAME", "a"}});
  EXPECT_EQ(GetFile(ini), "[MAIN]\r\nVERSION=2\r\nHASH=h2\r\n[A]\r\nNAME=a\r\n");
  // The second entry holds a line break, so the whole batch is refused; VERSION keeps "2" although
  // its own new value "3" was valid.
  EXPECT_THROW(WriteProfileStrings(ini, {{"MAIN", "VERSION", "3"}, {"MAIN", "HASH", "a\nb"}}),
               EProfileError);
  EXPECT_EQ(ReadProfileString(ini, "MAIN", "VERSION"), "2");
}

// Every refused write raises an error that names the file and leaves what was
// on disk exactly as it was, with no temporary file left beside it.
class ProfileRefusedWrite : public ::testing::Test {
 protected:
  // Every test of this fixture starts from kOld on disk.
  void SetUp() override { PutFile(ini_, kOld); }
  void ExpectUntouched() {
    EXPECT_EQ(GetFile(ini_), kOld);
    int entries = 0;
    // Only startup.ini may remain in the directory; a leftover temporary file would raise the
    // count to 2 or more.
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1) << "a temporary file was left behind";
  }
  static constexpr const char* kOld = "[MAIN]\r\nVERSION=1\r\nHASH=old\r\n";
  TTempDir dir_;
  // Members are initialised in declaration order, so dir_ must stay declared before ini_, which is
  // built from it.
  std::string ini_ = dir_ / "startup.ini";
};

TEST_F(ProfileRefusedWrite, FileTooLargeForTheDiskRaisesAndKeepsTheOldFile) {
  // A file-size limit makes the write of the new content fail with EFBIG,
  // for root as for anyone, just as a full disk would.
  int rc = RunInChild([&] {
    // Run in a child so the 16-byte limit and the ignored SIGXFSZ do not affect the test runner;
    // with SIGXFSZ ignored, the oversized write returns EFBIG instead of killing the process.
    rlimit limit{16, 16};
    signal(SIGXFSZ, SIG_IGN);
    // Exit code 2 marks a child that could not set the limit, which differs from both outcomes the
    // assertion below names.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    try {
      WriteProfileString(ini_, "MAIN", "HASH", std::string(100, 'x'));
    } catch (const EProfileError& e) {
      // Success (0) requires the error message to contain the file's full path.
      return std::string(e.what()).find(ini_) != std::string::npos ? 0 : 3;
    }
    return 1;
  });
  EXPECT_EQ(rc, 0) << "1: no error raised, 3: the error does not name the file";
  ExpectUntouched();
}

TEST_F(ProfileRefusedWrite, ReadOnlyFileRaisesAndKeepsTheOldFile) {
  // The file is read-only; its directory is writable, so only an explicit
  // check stops the rename from replacing it. Checked as an unprivileged
  // user, since root may write any file.
  ASSERT_EQ(chmod(ini_.c_str(), 0444), 0);
  // With the directory writable by all, a new file could be created and renamed over the target,
  // so only the read-only file itself can stop the write.
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0777), 0);
  int rc = RunInChild([&] {
    // Exit code 2 marks a child that could not drop its privileges.
    if (!test::DropToNobody()) return 2;
    try {
      WriteProfileString(ini_, "MAIN", "HASH", "new");
    } catch (const EProfileError& e) {
      return std::string(e.what()).find(ini_) != std::string::npos ? 0 : 3;
    }
    return 1;
  });
  EXPECT_EQ(rc, 0) << "1: no error raised, 3: the error does not name the file";
  ExpectUntouched();
}

TEST_F(ProfileRefusedWrite, ValuesThatCannotBeOneLineRaise) {
  // Rows: a value smuggling a second line with CR LF, a bare LF, an embedded NUL, an '=' in the
  // key, an empty key, a ']' in the section name, and a line break in the section name. None of
  // these could be written as one line and found again by the same section and key.
  const std::string bad[][3] = {
      {"MAIN", "HASH", "x\r\nVERSION=9"},
      {"MAIN", "HASH", "x\ny"},
      {"MAIN", "HASH", std::string("x\0y", 3)},
      {"MAIN", "HA=SH", "x"},
      {"MAIN", "", "x"},
      {"MA]IN", "HASH", "x"},
      {"MAIN\n[X", "HASH", "x"},
  };
  for (const auto& b : bad) {
    EXPECT_THROW(WriteProfileString(ini_, b[0], b[1], b[2]), EProfileError) << b[1] << b[2];
  }
  ExpectUntouched();
}

TEST(ProfileFile, UnwritablePathsRaiseNamingTheFile) {
  TTempDir dir;
  PutFile(dir / "file", "x");
  std::filesystem::create_directory(dir / "adir");
  // Three paths: the parent is a regular file, the parent does not exist, and the target itself is
  // a directory.
  const std::string paths[] = {dir / "file/startup.ini", dir / "missing/startup.ini", dir / "adir"};
  for (const std::string& path : paths) {
    try {
      WriteProfileString(path, "MAIN", "VERSION", "1");
      ADD_FAILURE() << "no error for " << path;
    } catch (const EProfileError& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  // The blocking file and directory are left exactly as they were.
  EXPECT_EQ(GetFile(dir / "file"), "x");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "adir"));
}

}  // namespace
}  // namespace mervo

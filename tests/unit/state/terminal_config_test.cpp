// Tests of the enrolment record in tbl_config: real database files in a
// per-test directory, checked with the sqlite3 command-line program.
#include "state/terminal_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "state/sqlite.h"
#include "tests/support/fakeclock/fake_clock.h"
#include "tests/support/tempdir/temp_dir.h"
#include "tests/unit/state/sqlite_cli.h"

namespace mervo {
namespace {

using test::TTempDir;
using ::testing::ElementsAre;
using testing::RunSqlite3;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Returns the sorted names of a directory's entries so they can be compared with a fixed list; an
// empty list means the directory holds nothing.
std::vector<std::string> DirectoryNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Fills all eight keys. regId is the value that ReadTerminalConfig later compares with the
// application id.
TTerminalConfigValues SampleValues() {
  TTerminalConfigValues v;
  v.mitraId = "M-0042";
  v.regId = "6B29FC40-CA47-1067-B31D-00DD010662DA";
  v.regDate = "05/12/2026";
  v.mitraName = "Toko Sumber Rejeki";
  v.mitraAddr = "Jl. Merdeka 17, Bandung";
  v.tid = "T0001";
  v.mid = "M0001";
  v.invNo = "INV/2026/0001";
  return v;
}

class TerminalConfigTest : public ::testing::Test {
 protected:
  TerminalConfigTest() { clock_.SetLocalOffsetMinutes(7 * 60); }  // 2026-12-05 21:00:32.107 local

  // Every row as "KEY|'value'|typeof(ADDDT)|ADDDT|CHANGEDT", in stored order,
  // the day counts with 15 significant digits.
  std::string Dump(const std::string& dbFile) {
    // quote() wraps text in single quotes so an empty value stays visible, and typeof proves that
    // the day count is stored as a real, not as text.
    return RunSqlite3(dir_, dbFile,
                      "SELECT KEY, quote(VALUE), typeof(ADDDT), printf('%.15g', ADDDT), "
                      "printf('%.15g', CHANGEDT) FROM tbl_config ORDER BY rowid;");
  }

  TTempDir dir_;
  std::string dbFile_ = dir_.File("mervo.db");
  FakeClock clock_;
};

// The key and the value become double-quoted literals, and the two day counts are copied verbatim
// without quotes. Single quotes and semicolons need no escaping inside a double-quoted literal.
TEST(BuildConfigInsertTest, ExactStatementText) {
  const struct {
    const char* key;
    const char* value;
    const char* statement;
  } cases[] = {
      {"MITRAID", "M-0042",
       "INSERT INTO tbl_config (KEY,VALUE,ADDDT,CHANGEDT) VALUES "
       "(\"MITRAID\",\"M-0042\",46361.8753137384,46361.8753137385);"},
      {"MITRAADDR", "",
       "INSERT INTO tbl_config (KEY,VALUE,ADDDT,CHANGEDT) VALUES "
       "(\"MITRAADDR\",\"\",46361.8753137384,46361.8753137385);"},
      {"MITRANAME", "Toko 'Maju'; Jaya",
       "INSERT INTO tbl_config (KEY,VALUE,ADDDT,CHANGEDT) VALUES "
       "(\"MITRANAME\",\"Toko 'Maju'; Jaya\",46361.8753137384,46361.8753137385);"},
      // A quotation mark inside the value is doubled.
      {"MITRANAME", "Toko \"Maju\"",
       "INSERT INTO tbl_config (KEY,VALUE,ADDDT,CHANGEDT) VALUES "
       "(\"MITRANAME\",\"Toko \"\"Maju\"\"\",46361.8753137384,46361.8753137385);"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildConfigInsert(c.key, c.value, "46361.8753137384", "46361.8753137385"),
              c.statement);
  }
}

TEST_F(TerminalConfigTest, WritesEightRowsReadableBySqlite3) {
  // Eight rows are written in a fixed key order, and ADDDT and CHANGEDT both come from the same
  // clock reading.
  WriteTerminalConfig(dbFile_, clock_, SampleValues());
  // Local time 2026-12-05 21:00:32.107 is day 46361 plus 75632.107 s of
  // 86400: 46361.875371608796..., written with 15 significant digits.
  EXPECT_EQ(Dump(dbFile_),
            "MITRAID|'M-0042'|real|46361.8753716088|46361.8753716088\n"
            "MITRANAME|'Toko Sumber Rejeki'|real|46361.8753716088|46361.8753716088\n"
            "MITRAADDR|'Jl. Merdeka 17, Bandung'|real|46361.8753716088|46361.8753716088\n"
            "REGID|'6B29FC40-CA47-1067-B31D-00DD010662DA'|real|46361.8753716088|"
            "46361.8753716088\n"
            "TID|'T0001'|real|46361.8753716088|46361.8753716088\n"
            "MID|'M0001'|real|46361.8753716088|46361.8753716088\n"
            "REGDATE|'05/12/2026'|real|46361.8753716088|46361.8753716088\n"
            "INVNO|'INV/2026/0001'|real|46361.8753716088|46361.8753716088\n");

  // The table definition is the one the billing application expects.
  EXPECT_EQ(RunSqlite3(dir_, dbFile_, "SELECT sql FROM sqlite_master WHERE name = 'tbl_config';"),
            "CREATE TABLE tbl_config ([KEY] TEXT PRIMARY KEY,[VALUE] TEXT NULL,[ADDDT] FLOAT,"
            "[CHANGEDT] FLOAT)\n");
}

// Each value would break naive quoting: embedded double quotes, a lone quote, empty text, column
// names and an SQL fragment. All of them must come back unchanged.
TEST_F(TerminalConfigTest, AwkwardValuesRoundTrip) {
  TTerminalConfigValues v = SampleValues();
  v.mitraId = "He said \"hi\"";
  v.mitraName = "\"";
  v.mitraAddr = "";
  v.tid = "KEY";  // a column name stays a plain value
  v.mid = "VALUE";
  v.invNo = "a'b; DROP TABLE tbl_config; --";
  WriteTerminalConfig(dbFile_, clock_, v);

  // quote() doubles the single quote in the INVNO output; the stored value holds only one.
  EXPECT_EQ(RunSqlite3(dir_, dbFile_, "SELECT KEY, quote(VALUE) FROM tbl_config ORDER BY rowid;"),
            "MITRAID|'He said \"hi\"'\n"
            "MITRANAME|'\"'\n"
            "MITRAADDR|''\n"
            "REGID|'6B29FC40-CA47-1067-B31D-00DD010662DA'\n"
            "TID|'KEY'\n"
            "MID|'VALUE'\n"
            "REGDATE|'05/12/2026'\n"
            "INVNO|'a''b; DROP TABLE tbl_config; --'\n");
  std::string mitraId;
  // Reading back with the matching REGID returns MITRAID with its double quotes intact.
  ReadTerminalConfig(dbFile_, v.regId, mitraId);
  EXPECT_EQ(mitraId, "He said \"hi\"");
}

TEST_F(TerminalConfigTest, ExistingFileIsLeftAlone) {
  // Any existing file, even an empty one, makes WriteTerminalConfig return without writing and
  // without raising, so the size stays 0.
  dir_.Write("mervo.db", "");
  WriteTerminalConfig(dbFile_, clock_, SampleValues());
  EXPECT_EQ(fs::file_size(dbFile_), 0u);
}

TEST_F(TerminalConfigTest, FailedWriteLeavesNoPartialRecord) {
  TTerminalConfigValues v = SampleValues();
  // MITRAADDR is the third key written, so the first two rows are already stored when its INSERT,
  // cut short at the zero byte, fails to prepare.
  v.mitraAddr = std::string("cut\0off", 7);  // the statement ends at the zero byte
  try {
    WriteTerminalConfig(dbFile_, clock_, v);
    FAIL() << "no exception";
  } catch (const ESQLiteException& e) {
    EXPECT_THAT(e.what(), StartsWith("Error executing SQL.\rError [1]: SQL error or missing "
                                     "database.\r\"INSERT INTO tbl_config"));
  }
  // MITRAID and MITRANAME had been written; a record without REGID would be
  // accepted later, so the half-made file is gone.
  EXPECT_FALSE(fs::exists(dbFile_));
  // The directory is empty afterwards, so no journal or other side file remains either.
  EXPECT_THAT(DirectoryNames(dir_.Path()), ElementsAre());
}

TEST_F(TerminalConfigTest, WriteIntoMissingDirectoryRaises) {
  const std::string path = dir_.File("gone/mervo.db");
  // A missing parent directory makes the write raise, and the directory is not created.
  EXPECT_THROW(WriteTerminalConfig(path, clock_, SampleValues()), ESQLiteException);
  EXPECT_FALSE(fs::exists(dir_.File("gone")));
}

// CanCreateDatabase answers whether a file can exist at the path. It creates an empty file if
// needed and leaves an existing file's content alone (11 bytes stay 11). It answers false when the
// parent directory is missing or the path names a directory.
TEST_F(TerminalConfigTest, CanCreateDatabase) {
  EXPECT_TRUE(CanCreateDatabase(dbFile_));
  ASSERT_TRUE(fs::exists(dbFile_));
  EXPECT_EQ(fs::file_size(dbFile_), 0u);  // left empty, in place

  dir_.Write("other.db", "not touched");
  EXPECT_TRUE(CanCreateDatabase(dir_.File("other.db")));
  EXPECT_EQ(fs::file_size(dir_.File("other.db")), 11u);

  EXPECT_FALSE(CanCreateDatabase(dir_.File("missing/mervo.db")));
  fs::create_directory(dir_.File("adir"));
  EXPECT_FALSE(CanCreateDatabase(dir_.File("adir")));
}

TEST_F(TerminalConfigTest, DeleteDatabaseOfAnEmptyFileDeletesIt) {
  std::string backup = "preset";
  // When there is no file, DeleteDatabase succeeds and overwrites the preset backup path with an
  // empty string.
  EXPECT_TRUE(DeleteDatabase(dbFile_, clock_, &backup));  // nothing there
  EXPECT_EQ(backup, "");

  ASSERT_TRUE(CanCreateDatabase(dbFile_));
  // An empty file is removed outright without a backup, so the directory ends up empty.
  EXPECT_TRUE(DeleteDatabase(dbFile_, clock_, &backup));
  EXPECT_EQ(backup, "");
  EXPECT_THAT(DirectoryNames(dir_.Path()), ElementsAre());
}

TEST_F(TerminalConfigTest, ReEnrolmentKeepsTheOldDatabaseAsBackup) {
  WriteTerminalConfig(dbFile_, clock_, SampleValues());
  // The billing application's own table lives in the same file.
  RunSqlite3(dir_, dbFile_, "CREATE TABLE trx (id INTEGER); INSERT INTO trx VALUES (7);");

  std::string backup;
  // A file holding data is moved aside, not deleted. The backup name is the database's stem, a
  // dash, the clock's local time as fourteen digits (year, month, day, hour, minute, second), then
  // .db.bak.
  ASSERT_TRUE(DeleteDatabase(dbFile_, clock_, &backup));
  EXPECT_EQ(backup, dir_.File("mervo-20261205210032.db.bak"));
  EXPECT_FALSE(fs::exists(dbFile_));

  TTerminalConfigValues again = SampleValues();
  again.mitraId = "M-0099";
  again.regId = "NEW-REG-ID";
  WriteTerminalConfig(dbFile_, clock_, again);
  std::string mitraId;
  ReadTerminalConfig(dbFile_, "NEW-REG-ID", mitraId);
  EXPECT_EQ(mitraId, "M-0099");

  // cli-input.sql and cli-output.txt are left behind by RunSqlite3, which writes into the same
  // directory.
  EXPECT_THAT(DirectoryNames(dir_.Path()), ElementsAre("cli-input.sql", "cli-output.txt",
                                                       "mervo-20261205210032.db.bak", "mervo.db"));
  // The backup is the whole old file: both the old enrolment rows and the trx table survive in it.
  EXPECT_EQ(RunSqlite3(dir_, backup,
                       "SELECT VALUE FROM tbl_config WHERE KEY IN ('MITRAID', 'REGID') ORDER BY "
                       "rowid; SELECT id FROM trx;"),
            "M-0042\n6B29FC40-CA47-1067-B31D-00DD010662DA\n7\n");
}

TEST_F(TerminalConfigTest, BackupNeverReplacesAnExistingFile) {
  dir_.Write("mervo-20261205210032.db.bak", "first");
  dir_.Write("mervo-20261205210032-1.db.bak", "second");
  // A file SQLite cannot read is kept too: it may be someone's data.
  dir_.Write("mervo.db", "this is not a database, but it is somebody's data");

  std::string backup;
  // When the time-stamped name is taken, suffixes -1, -2 and so on are tried in turn. With the
  // plain name and -1 both present, -2 is chosen.
  ASSERT_TRUE(DeleteDatabase(dbFile_, clock_, &backup));
  EXPECT_EQ(backup, dir_.File("mervo-20261205210032-2.db.bak"));
  EXPECT_FALSE(fs::exists(dbFile_));
  // The older backups keep their sizes of 5 and 6 bytes, and the new backup holds the 49 bytes of
  // the moved text unchanged.
  EXPECT_EQ(fs::file_size(dir_.File("mervo-20261205210032.db.bak")), 5u);
  EXPECT_EQ(fs::file_size(dir_.File("mervo-20261205210032-1.db.bak")), 6u);
  EXPECT_EQ(fs::file_size(backup), 49u);
}

// A database written by the sqlite3 program, so the reader is checked against
// files it did not write itself.
class ReadTerminalConfigTest : public TerminalConfigTest {
 protected:
  // Prefixes the rows with kCreateConfigTable, so the table definition and its inserts run in a
  // single sqlite3 call.
  void MakeTable(const std::string& rows) {
    RunSqlite3(dir_, dbFile_, std::string(kCreateConfigTable) + rows);
  }
};

// The cases show the reader's rules. MITRAID rows are copied into mitraId. A REGID row that
// differs from appId, compared with letter case, clears mitraId and stops the reading. Keys must
// match exactly, so lower-case mitraid is ignored, and a NULL value reads as empty.
TEST_F(ReadTerminalConfigTest, Cases) {
  const std::string kInsert = "INSERT INTO tbl_config (KEY,VALUE) VALUES ";
  const struct {
    const char* name;
    std::string setup;  // empty: no file; "-": a database without tbl_config
    const char* appId;
    const char* expected;  // mitraId starts as "previous"
  } cases[] = {
      {"no file", "", "APP", "previous"},
      {"no table", "-", "APP", "previous"},
      {"empty table", ";", "APP", "previous"},
      {"match", kInsert + "('MITRAID','M1'),('REGID','APP');", "APP", "M1"},
      {"mismatch", kInsert + "('MITRAID','M1'),('REGID','OTHER');", "APP", ""},
      {"letter case matters in REGID", kInsert + "('MITRAID','M1'),('REGID','app');", "APP", ""},
      {"no REGID row", kInsert + "('MITRAID','M1'),('TID','T');", "APP", "M1"},
      {"lower-case key ignored", kInsert + "('mitraid','M1'),('REGID','APP');", "APP", "previous"},
      {"mismatch stops reading", kInsert + "('REGID','OTHER'),('MITRAID','M1');", "APP", ""},
      {"NULL value", kInsert + "('MITRAID',NULL),('REGID','APP');", "APP", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The error_code overload is used so that removing a file that does not exist, as in the first
    // case, is not an error.
    fs::remove(dbFile_, ec);
    if (c.setup == "-") {
      RunSqlite3(dir_, dbFile_, "CREATE TABLE other (k TEXT);");
    } else if (!c.setup.empty()) {
      MakeTable(c.setup);
    }
    // mitraId is preset so a case can tell "left unchanged" (no file, no table, no MITRAID row)
    // apart from "set to empty".
    std::string mitraId = "previous";
    ReadTerminalConfig(dbFile_, c.appId, mitraId);
    EXPECT_EQ(mitraId, c.expected);
  }
  // Reading never creates the file.
  fs::remove(dbFile_);
  std::string mitraId;
  ReadTerminalConfig(dbFile_, "APP", mitraId);
  EXPECT_FALSE(fs::exists(dbFile_));
}

TEST_F(ReadTerminalConfigTest, UnreadableFileRaises) {
  // The text does not begin with the SQLite header, so the read raises code 26 and mitraId keeps
  // its old value.
  dir_.Write("mervo.db", "SQLite format 2 -- no, just some text that is long enough to look at");
  std::string mitraId = "previous";
  try {
    ReadTerminalConfig(dbFile_, "APP", mitraId);
    FAIL() << "no exception";
  } catch (const ESQLiteException& e) {
    EXPECT_THAT(e.what(), StartsWith("Error executing SQL.\rError [26]: File opened that is not a "
                                     "database file."));
  }
  EXPECT_EQ(mitraId, "previous");
}

TEST(TerminalConfigFiles, SomethingOtherThanAFileIsRefusedNotWaitedOn) {
  TTempDir dir;
  const std::string db = dir.File("mervo.db");
  // A FIFO at the database path must be refused with an exception rather than opened and waited
  // on; if it were waited on, this test would hang.
  ASSERT_EQ(mkfifo(db.c_str(), 0600), 0);
  std::string mitraId = "kept";
  EXPECT_THROW(ReadTerminalConfig(db, "APP", mitraId), ESQLiteException);
  EXPECT_EQ(mitraId, "kept");
  // Braces build a temporary inside the macro; with parentheses the statement would declare a
  // variable named db.
  EXPECT_THROW(TSQLiteDatabase{db}, ESQLiteException);
}

}  // namespace
}  // namespace mervo

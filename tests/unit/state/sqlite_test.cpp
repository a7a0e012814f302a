// Tests of the SQLite access layer against real database files in a
// per-test temporary directory.
#include "state/sqlite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <limits>

#include "tests/support/tempdir/temp_dir.h"

namespace mervo {
namespace {

using test::TTempDir;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Runs fn and returns the message of the ESQLiteException it raises; fails the
// test when it raises nothing.
template <typename Fn>
std::string RaisedMessage(Fn&& fn) {
  // The callable runs inside try so that only ESQLiteException is caught; any other exception type
  // propagates out of the test body, and gtest reports it as a failure on its own.
  try {
    fn();
  } catch (const ESQLiteException& e) {
    return e.what();
  }
  // This is reached only when fn returned normally. The empty string returned next also fails any
  // EXPECT_EQ against an expected message, so the mismatch is reported twice.
  ADD_FAILURE() << "no ESQLiteException raised";
  return {};
}

// dbFile_ is declared after dir_, so dir_ is already constructed when the initialiser calls
// dir_.File. The database path therefore lies inside the test's own directory.
class SqliteTest : public ::testing::Test {
 protected:
  TTempDir dir_;
  std::string dbFile_ = dir_.File("test.db");
};

// Checks SqliteErrorText for selected result codes. These strings must match character for
// character, because later tests compare whole composite error messages that embed them.
TEST(SqliteErrorTextTest, KnownCodes) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "Successful result"},
      {1, "SQL error or missing database"},
      {5, "The database file is locked"},
      {12, "(Internal Only) Table or record not found"},
      {14, "Unable to open the database file"},
      {19, "Abort due to contraint violation"},
      {25, "2nd parameter to sqlite3_bind out of range"},
      {26, "File opened that is not a database file"},
      {100, "sqlite3_step() has another row ready"},
      {101, "sqlite3_step() has finished executing"},
  };
  // The code is streamed into the failure message, so a mismatch names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(SqliteErrorText(c.code), c.text) << c.code;
  // Every code 0..26 has its own text.
  for (int code = 0; code <= 26; ++code) {
    // This loop only proves that codes 0 to 26 avoid the unknown branch. It does not prove that
    // their texts differ from one another.
    EXPECT_THAT(SqliteErrorText(code), Not(StartsWith("Unknown"))) << code;
  }
}

// Any code outside 0..26, 100 and 101 gets the fallback text, with the code in decimal inside
// double quotes; for example, 27 gives Unknown SQLite Error Code "27".
TEST(SqliteErrorTextTest, UnknownCodes) {
  for (int code = 27; code <= 99; ++code) {
    EXPECT_EQ(SqliteErrorText(code), "Unknown SQLite Error Code \"" + std::to_string(code) + "\"");
  }
  // 266 is 256 + 10 and 1038 is 4 * 256 + 14, so their low bytes are known codes. They still get
  // the fallback text, which shows the whole value is looked up and not just the low byte.
  for (int code : {102, 200, 266, 1038, -1, std::numeric_limits<int>::max()}) {
    EXPECT_EQ(SqliteErrorText(code), "Unknown SQLite Error Code \"" + std::to_string(code) + "\"");
  }
}

// ColumnTypeForDecl compares the whole declared-type string exactly. Only the six upper-case names
// listed map to a non-text type. Anything else falls back to SCT_Text, including lower case, a
// trailing space, a size suffix, INT and the empty string.
TEST(ColumnTypeForDeclTest, ExactDeclaredTypes) {
  const struct {
    const char* decl;
    TSQLiteColumnType type;
  } cases[] = {
      {"INTEGER", SCT_Integer}, {"BOOLEAN", SCT_Integer}, {"NUMERIC", SCT_Float},
      {"FLOAT", SCT_Float},     {"DOUBLE", SCT_Float},    {"REAL", SCT_Float},
      {"BLOB", SCT_Blob},       {"TEXT", SCT_Text},       {"INT", SCT_Text},
      {"integer", SCT_Text},    {"Real", SCT_Text},       {"VARCHAR(20)", SCT_Text},
      {"INTEGER ", SCT_Text},   {"", SCT_Text},
  };
  for (const auto& c : cases) EXPECT_EQ(ColumnTypeForDecl(c.decl), c.type) << c.decl;
}

// Opening a missing path creates the file but leaves it at 0 bytes, because no statement ran
// before the connection closed at the end of the inner block.
TEST_F(SqliteTest, OpeningMissingFileCreatesIt) {
  ASSERT_FALSE(std::filesystem::exists(dbFile_));
  { TSQLiteDatabase db(dbFile_); }
  EXPECT_TRUE(std::filesystem::exists(dbFile_));
  EXPECT_EQ(std::filesystem::file_size(dbFile_), 0u);
}

// The message is the path in double quotes, then " : ", then SQLite's own error text. The missing
// parent directory is not created as a side effect.
TEST_F(SqliteTest, OpeningInMissingDirectoryRaises) {
  const std::string path = dir_.File("no-such-dir/test.db");
  EXPECT_EQ(RaisedMessage([&] { TSQLiteDatabase db(path); }),
            "Failed to open database \"" + path + "\" : unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("no-such-dir")));
}

// HasTable needs the exact full name but ignores letter case, so a prefix such as tbl_conf is not
// found.
TEST_F(SqliteTest, HasTableIgnoresLetterCase) {
  TSQLiteDatabase db(dbFile_);
  EXPECT_FALSE(db.HasTable("tbl_config"));
  db.RunStatement("CREATE TABLE tbl_config (k TEXT)");
  EXPECT_TRUE(db.HasTable("tbl_config"));
  EXPECT_TRUE(db.HasTable("TBL_CONFIG"));
  EXPECT_FALSE(db.HasTable("tbl_conf"));
  // A stray apostrophe is an unknown name, not a broken query.
  EXPECT_FALSE(db.HasTable("x' or '1'='1"));
}

// Only the first of two statements in one string runs and b is never created, so callers cannot
// batch statements through RunStatement.
TEST_F(SqliteTest, RunStatementExecutesOnlyTheFirstStatement) {
  TSQLiteDatabase db(dbFile_);
  db.RunStatement("CREATE TABLE a (k TEXT); CREATE TABLE b (k TEXT);");
  EXPECT_TRUE(db.HasTable("a"));
  EXPECT_FALSE(db.HasTable("b"));
}

// Text that holds no statement at all, only whitespace or comments, fails at the prepare step. The
// message carries no error code and no SQL text.
TEST_F(SqliteTest, RunStatementWithoutStatementRaises) {
  TSQLiteDatabase db(dbFile_);
  for (const char* sql : {"", "   \n\t", "-- only a comment", "/* c */"}) {
    EXPECT_EQ(RaisedMessage([&] { db.RunStatement(sql); }), "Could not prepare SQL statement")
        << sql;
  }
}

// A composite message has three parts joined by carriage returns: a headline, then "Error [code]:"
// with the code's text, then the quoted SQL with SQLite's message. The headline shows the stage:
// "Error executing SQL." when preparing failed (syntax error, missing table), and "Error executing
// SQL statement." when stepping failed (a constraint).
TEST_F(SqliteTest, StatementFailuresCarryTheCompositeMessage) {
  TSQLiteDatabase db(dbFile_);
  db.RunStatement("CREATE TABLE t (k TEXT PRIMARY KEY)");
  db.RunStatement("INSERT INTO t VALUES ('a')");
  const struct {
    const char* sql;
    const char* message;
  } cases[] = {
      {"SELEC 1",
       "Error executing SQL.\rError [1]: SQL error or missing database.\r\"SELEC 1\": near "
       "\"SELEC\": syntax error"},
      {"INSERT INTO nowhere VALUES (1)",
       "Error executing SQL.\rError [1]: SQL error or missing database.\r\"INSERT INTO nowhere "
       "VALUES (1)\": no such table: nowhere"},
      {"INSERT INTO t VALUES ('a')",
       "Error executing SQL statement.\rError [19]: Abort due to contraint violation.\r\"INSERT "
       "INTO t VALUES ('a')\": UNIQUE constraint failed: t.k"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RaisedMessage([&] { db.RunStatement(c.sql); }), c.message);
  }
  // The connection is still usable afterwards.
  db.RunStatement("INSERT INTO t VALUES ('b')");
  // A failed statement leaves no lock or open transaction behind, so inserting b succeeds and the
  // table holds a and b, giving 2 rows.
  EXPECT_EQ(db.QueryTable("SELECT k FROM t")->NumRows(), 2);
}

// A statement that yields a row is treated as a step failure and gets the step-stage headline.
TEST_F(SqliteTest, RunStatementRefusesAStatementThatReturnsRows) {
  TSQLiteDatabase db(dbFile_);
  EXPECT_THAT(RaisedMessage([&] { db.RunStatement("SELECT 1"); }),
              StartsWith("Error executing SQL statement"));
}

// QueryTable has its own headline, "Could not retrieve data.", for errors raised while stepping.
// The statement compiles, and only evaluating abs of the smallest 64-bit integer overflows.
TEST_F(SqliteTest, QueryFailureCarriesTheCompositeMessage) {
  TSQLiteDatabase db(dbFile_);
  // A runtime error while stepping, after the statement compiled.
  EXPECT_EQ(RaisedMessage([&] { db.QueryTable("SELECT abs(-9223372036854775807 - 1)"); }),
            "Could not retrieve data.\rError [1]: SQL error or missing database.\r\"SELECT "
            "abs(-9223372036854775807 - 1)\": integer overflow");
  // Preparation errors use the same headline here as in RunStatement.
  EXPECT_THAT(RaisedMessage([&] { db.QueryTable("SELECT * FROM missing"); }),
              StartsWith("Error executing SQL.\rError [1]"));
  // Whitespace-only SQL gives the bare prepare message, as it does in RunStatement.
  EXPECT_EQ(RaisedMessage([&] { db.QueryTable(" "); }), "Could not prepare SQL statement");
}

TEST_F(SqliteTest, LockedDatabase) {
  TSQLiteDatabase db(dbFile_);
  db.RunStatement("CREATE TABLE t (k TEXT)");
  EXPECT_EQ(db.QueryTable("SELECT k FROM t")->NumRows(), 0);  // schema now loaded

  // A second connection holds an exclusive lock while our connection works.
  sqlite3* other = nullptr;
  // The second connection is opened through the C API directly, so the lock is taken outside the
  // layer under test.
  ASSERT_EQ(sqlite3_open(dbFile_.c_str(), &other), SQLITE_OK);
  // An exclusive transaction holding an uncommitted write keeps its lock until COMMIT, so other
  // connections can neither read nor write.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; INSERT INTO t VALUES ('x');", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);

  // Under the lock, QueryTable fails while preparing and gives only the bare prepare message,
  // without code 5. RunStatement below gets as far as stepping and reports code 5 with SQLite's
  // text.
  EXPECT_EQ(RaisedMessage([&] { db.QueryTable("SELECT k FROM t"); }),
            "Could not prepare SQL statement");
  EXPECT_EQ(RaisedMessage([&] { db.RunStatement("INSERT INTO t VALUES ('y')"); }),
            "Error executing SQL statement.\rError [5]: The database file is locked.\r\"INSERT "
            "INTO t VALUES ('y')\": database is locked");

  // After COMMIT and close the lock is gone. The count is 2 because the other connection's x was
  // committed as well as our y.
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  db.RunStatement("INSERT INTO t VALUES ('y')");
  EXPECT_EQ(db.QueryTable("SELECT k FROM t")->NumRows(), 2);
}

// An empty result reports zero columns, so no column names are available. ColumnIndex then fails
// with an empty-dataset message instead of the not-found one, and every typed getter reports end
// of file before looking at the index or the type.
TEST_F(SqliteTest, EmptyResult) {
  TSQLiteDatabase db(dbFile_);
  db.RunStatement("CREATE TABLE t (KEY TEXT, VALUE TEXT)");
  std::unique_ptr<TSQLiteTable> table = db.QueryTable("SELECT KEY, VALUE FROM t");
  EXPECT_EQ(table->NumRows(), 0);
  EXPECT_EQ(table->NumColumns(), 0);
  EXPECT_TRUE(table->AtEnd());
  EXPECT_FALSE(table->Advance());
  EXPECT_EQ(RaisedMessage([&] { table->ColumnIndex("KEY"); }),
            "Field KEY Not found. Empty dataset");
  EXPECT_EQ(RaisedMessage([&] { table->TextAt(0); }), "Table is at End of File");
  EXPECT_EQ(RaisedMessage([&] { table->IntegerAt(0); }), "Table is at End of File");
  EXPECT_EQ(RaisedMessage([&] { table->RealAt(0); }), "Table is at End of File");
  EXPECT_EQ(RaisedMessage([&] { table->BlobAt(0); }), "Table is at End of File");
  EXPECT_EQ(RaisedMessage([&] { table->BlobTextAt(0); }), "Table is at End of File");
}

// With two rows, Advance returns true twice: once onto the second row and once from the last row
// onto the end position. Only a further call returns false.
TEST_F(SqliteTest, WalkingPastTheLastRow) {
  TSQLiteDatabase db(dbFile_);
  std::unique_ptr<TSQLiteTable> table = db.QueryTable("SELECT 1 UNION ALL SELECT 2");
  ASSERT_EQ(table->NumRows(), 2);
  EXPECT_EQ(table->TextAt(0), "1");
  EXPECT_TRUE(table->Advance());
  EXPECT_EQ(table->TextAt(0), "2");
  EXPECT_TRUE(table->Advance());  // the last row still advances, onto the end
  EXPECT_TRUE(table->AtEnd());
  EXPECT_FALSE(table->Advance());
  EXPECT_EQ(RaisedMessage([&] { table->TextAt(0); }), "Table is at End of File");
}

TEST_F(SqliteTest, ColumnTypesAndNames) {
  TSQLiteDatabase db(dbFile_);
  db.RunStatement(
      "CREATE TABLE t (a INTEGER, b BOOLEAN, c NUMERIC, d FLOAT, e DOUBLE, f REAL, g BLOB, "
      "h TEXT, i INT, j integer, k VARCHAR(20), l)");
  db.RunStatement("INSERT INTO t VALUES (1, 1, 1.5, 1.5, 1.5, 1.5, x'00', 't', 1, 1, 'v', 2.5)");
  std::unique_ptr<TSQLiteTable> table =
      db.QueryTable("SELECT a, b, c, d, e, f, g, h, i, j, k, l, 'x' AS Expr, 7, NULL FROM t");
  // Declared types are matched exactly. l and the expressions have no declared type, so the first
  // row decides their type: 2.5 is float, 'x' is text, 7 is integer and NULL is null.
  EXPECT_THAT(table->ColumnTypes(),
              ElementsAre(SCT_Integer, SCT_Integer, SCT_Float, SCT_Float, SCT_Float, SCT_Float,
                          SCT_Blob, SCT_Text, SCT_Text,
                          // SQLite reports the standard name "integer" as "INTEGER"
                          SCT_Integer, SCT_Text,
                          // undeclared: the storage type of the first row's value
                          SCT_Float, SCT_Text, SCT_Integer, SCT_Null));
  // Names are upper-cased. An expression without an alias is named by its own text, which is why 7
  // and NULL become "7" and "NULL".
  EXPECT_THAT(table->ColumnNames(), ElementsAre("A", "B", "C", "D", "E", "F", "G", "H", "I", "J",
                                                "K", "L", "EXPR", "7", "NULL"));
  // ColumnIndex matches without regard to letter case, so both spellings find index 12, the
  // aliased Expr column.
  EXPECT_EQ(table->ColumnIndex("expr"), 12);
  EXPECT_EQ(table->ColumnIndex("Expr"), 12);
  EXPECT_EQ(RaisedMessage([&] { table->ColumnIndex("nope"); }), "Field not found in dataset: nope");
  // Valid indexes are 0 to 14 for the fifteen columns. Both 15 and -1 are rejected before any type
  // check.
  EXPECT_EQ(RaisedMessage([&] { table->TextAt(15); }), "Column index out of range: 15");
  EXPECT_EQ(RaisedMessage([&] { table->TextAt(-1); }), "Column index out of range: -1");
}

TEST_F(SqliteTest, DeclaredTypesAreMatchedExactly) {
  TSQLiteDatabase db(dbFile_);
  // SQLite reports "INT" as written and keeps the letter case of names that
  // are not its own standard ones ("Float", "boolean"); it reports the
  // standard name "integer" upper-cased, which then is an integer column.
  db.RunStatement("CREATE TABLE t (a INT, b Float, c boolean, d INTEGER, e integer)");
  db.RunStatement("INSERT INTO t VALUES (42, 2.5, 1, 42, -7)");
  std::unique_ptr<TSQLiteTable> table = db.QueryTable("SELECT a, b, c, d, e FROM t");
  EXPECT_EQ(table->TextAt(0), "42");
  EXPECT_EQ(table->TextAt(1), "2.5");
  EXPECT_EQ(table->TextAt(2), "1");
  // Columns 0 to 2 have declared types outside the exact integer and float names, so they count as
  // text. TextAt reads them, but IntegerAt and RealAt refuse them even though the stored values
  // are numbers.
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(RaisedMessage([&] { table->IntegerAt(c); }), "Not an integer or numeric field");
    EXPECT_EQ(RaisedMessage([&] { table->RealAt(c); }), "Not an integer or numeric field");
  }
  // An integer column also reads as real: 42 gives 42.0.
  EXPECT_EQ(table->IntegerAt(3), 42);
  EXPECT_EQ(table->RealAt(3), 42.0);
  EXPECT_EQ(table->IntegerAt(4), -7);
}

// TextAt gives a float in SQLite's shortest text form. IntegerAt truncates it toward zero and
// saturates at the 64-bit limits.
TEST_F(SqliteTest, FloatColumns) {
  TSQLiteDatabase db(dbFile_);
  db.RunStatement("CREATE TABLE t (n INTEGER, v FLOAT)");
  db.RunStatement(
      "INSERT INTO t VALUES (1, 2.5), (2, -2.5), (3, 0.1 + 0.2), (4, 46000.123456789), "
      "(5, 1e300), (6, -1e300), (7, '12.75'), (8, 3)");
  std::unique_ptr<TSQLiteTable> table = db.QueryTable("SELECT v FROM t ORDER BY n");
  const struct {
    const char* text;
    // Traced: 2.5 gives 2 and -2.5 gives -2. 0.1 + 0.2 prints as 0.3. 1e300, far beyond the int64
    // range, reads as its maximum, and -1e300 reads as its minimum.
    std::int64_t integer;
  } rows[] = {
      {"2.5", 2},
      {"-2.5", -2},
      {"0.3", 0},
      {"46000.123456789", 46000},
      {"1E300", std::numeric_limits<std::int64_t>::max()},
      {"-1E300", std::numeric_limits<std::int64_t>::min()},
      {"12.75", 12},  // text stored in a float column is converted
      {"3", 3},
  };
  for (const auto& row : rows) {
    // ASSERT rather than EXPECT stops at the first missing row, so TextAt never runs past the end.
    ASSERT_FALSE(table->AtEnd());
    EXPECT_EQ(table->TextAt(0), row.text);
    EXPECT_EQ(table->IntegerAt(0), row.integer) << row.text;
    // The result of Advance is ignored here; the last call moves onto the end position, which
    // AtEnd then confirms.
    table->Advance();
  }
  EXPECT_TRUE(table->AtEnd());
}

// A NULL reads as the empty or zero value of every getter, whatever the declared type. No getter
// raises a type error for it, and even BlobAt on the INTEGER column returns a null pointer.
TEST_F(SqliteTest, NullValues) {
  TSQLiteDatabase db(dbFile_);
  db.RunStatement("CREATE TABLE t (a INTEGER, b FLOAT, c TEXT, d BLOB)");
  db.RunStatement("INSERT INTO t VALUES (NULL, NULL, NULL, NULL)");
  std::unique_ptr<TSQLiteTable> table = db.QueryTable("SELECT a, b, c, d FROM t");
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(table->TextAt(c), "") << c;
    EXPECT_EQ(table->IntegerAt(c), 0) << c;
    EXPECT_EQ(table->RealAt(c), 0.0) << c;
    EXPECT_EQ(table->BlobAt(c), nullptr) << c;
    EXPECT_EQ(table->BlobTextAt(c), "") << c;
  }
}

// The CASE yields NULL in the first row, so column 0 is typed null for the whole result. TextAt(0)
// then reads empty in every row, even where the value is later or more, while column 1, declared
// TEXT, reads each row's value.
TEST_F(SqliteTest, NullTypedFirstColumnReadsEmptyInEveryRow) {
  TSQLiteDatabase db(dbFile_);
  db.RunStatement("CREATE TABLE t (n INTEGER, v TEXT)");
  db.RunStatement("INSERT INTO t VALUES (1, NULL), (2, 'later'), (3, 'more')");
  std::unique_ptr<TSQLiteTable> table =
      db.QueryTable("SELECT CASE WHEN n = 1 THEN NULL ELSE v END, v FROM t ORDER BY n");
  ASSERT_EQ(table->ColumnTypes()[0], SCT_Null);
  for (const char* expected : {"", "later", "more"}) {
    EXPECT_EQ(table->TextAt(0), "");
    EXPECT_EQ(table->TextAt(1), expected);
    table->Advance();
  }
}

TEST_F(SqliteTest, BlobsAndTextWithZeroBytes) {
  TSQLiteDatabase db(dbFile_);
  db.RunStatement("CREATE TABLE t (n INTEGER, b BLOB, s TEXT)");
  db.RunStatement("INSERT INTO t VALUES (1, x'6100ff62', 'ab' || char(0) || 'cd'), (2, x'', 'z')");
  std::unique_ptr<TSQLiteTable> table = db.QueryTable("SELECT b, s FROM t ORDER BY n");
  // The length 4 is passed because the literal holds a zero byte. The literal is split so that b,
  // itself a hex digit, is not swallowed into the \xff escape.
  const std::string bytes(
      "a\0\xff"
      "b",
      4);
  // The blob column keeps all four bytes (a, zero, 0xFF, b) whether it is read by BlobAt,
  // BlobTextAt or TextAt.
  ASSERT_NE(table->BlobAt(0), nullptr);
  EXPECT_EQ(*table->BlobAt(0), bytes);
  EXPECT_EQ(table->BlobTextAt(0), bytes);
  EXPECT_EQ(table->TextAt(0), bytes);
  EXPECT_EQ(table->TextAt(1), "ab");  // text is taken up to its first zero byte
  // The blob getters refuse a text column, and IntegerAt refuses the blob column.
  EXPECT_EQ(RaisedMessage([&] { table->BlobAt(1); }), "Not a Blob field");
  EXPECT_EQ(RaisedMessage([&] { table->BlobTextAt(1); }), "Not a Blob field");
  EXPECT_EQ(RaisedMessage([&] { table->IntegerAt(0); }), "Not an integer or numeric field");
  table->Advance();
  EXPECT_EQ(table->BlobAt(0), nullptr);  // a zero-length blob has no stream
  EXPECT_EQ(table->BlobTextAt(0), "");
}

// The table keeps its rows after the database object is destroyed, so a result can be used after
// the connection that produced it has closed.
TEST_F(SqliteTest, TableOutlivesItsDatabase) {
  std::unique_ptr<TSQLiteTable> table;
  {
    TSQLiteDatabase db(dbFile_);
    db.RunStatement("CREATE TABLE t (k TEXT)");
    db.RunStatement("INSERT INTO t VALUES ('kept')");
    table = db.QueryTable("SELECT k FROM t");
  }
  ASSERT_EQ(table->NumRows(), 1);
  // ColumnIndex finds the column declared as lower-case k when asked for K.
  EXPECT_EQ(table->TextAt(table->ColumnIndex("K")), "kept");
}

}  // namespace
}  // namespace mervo

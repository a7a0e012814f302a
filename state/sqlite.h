// A thin object layer over the system's SQLite 3 library: one open connection
// (TSQLiteDatabase) that runs statements and queries, and the fully read result
// of one query (TSQLiteTable). Every failure is raised as ESQLiteException with
// a fixed message text, because these texts can reach the user unchanged.
//
// Threading: objects are used from one thread and never shared.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

namespace mervo {

// The layer's only exception type; carries just its message text (what()).
class ESQLiteException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The English text of an SQLite primary result code; codes without an entry
// give "Unknown SQLite Error Code \"<code>\"". Never throws.
std::string SqliteErrorText(int code);

// SQLite's fundamental type codes, used as the type of a result column.
enum TSQLiteColumnType : int {
  SCT_Integer = 1,
  SCT_Float = 2,
  SCT_Text = 3,
  SCT_Blob = 4,
  SCT_Null = 5,
};

// The column type for a declared type, compared exactly (case-sensitive):
// "INTEGER"/"BOOLEAN" -> integer, "NUMERIC"/"FLOAT"/"DOUBLE"/"REAL" -> float,
// "BLOB" -> blob, anything else -> text. A column without a declared type takes
// the storage type of its first-row value instead (decided by the caller).
TSQLiteColumnType ColumnTypeForDecl(const std::string& declaredType);

class TSQLiteDatabase;

// The complete result of one query, read into memory at creation; the only
// state that changes afterwards is the current row, which moves forward only.
// Keeps no link to the database: it may outlive the TSQLiteDatabase that made
// it. Owns all its cells.
//
// Every value accessor raises ESQLiteException("Table is at End of File") when
// AtEnd(), and ESQLiteException("Column index out of range: <n>") for a column
// outside 0..NumColumns()-1.
class TSQLiteTable {
 public:
  TSQLiteTable(const TSQLiteTable&) = delete;
  TSQLiteTable& operator=(const TSQLiteTable&) = delete;

  int NumRows() const { return rowCount_; }
  // 0 for a result without rows: columns are recorded from the first row.
  int NumColumns() const { return columnCount_; }
  // True when the current row is at or past the last row.
  bool AtEnd() const { return currentRow_ >= rowCount_; }
  // False when AtEnd(); otherwise moves one row on (possibly past the last
  // row) and returns true.
  bool Advance();

  // Zero-based index of a column; the name is compared case-insensitively.
  // Raises "Field <name> Not found. Empty dataset" when the result has no
  // columns, "Field not found in dataset: <name>" when the name is unknown.
  int ColumnIndex(const std::string& name) const;

  // The current row's value as text: empty for NULL and for any null-typed
  // column; decimal digits for an integer column; general float text with up
  // to 15 significant digits and "." for a float column; the stored bytes for
  // a text or blob column.
  std::string TextAt(int column) const;
  // 0 for NULL; the value of an integer column; a float column's value
  // truncated toward zero (saturated at the 64-bit limits). Raises "Not an
  // integer or numeric field" for other columns.
  std::int64_t IntegerAt(int column) const;
  // 0 for NULL; an integer or float column's value. Raises "Not an integer or
  // numeric field" for other columns.
  double RealAt(int column) const;
  // The blob bytes of a blob column, still owned by the table (valid as long
  // as the table lives); nullptr for NULL or an empty blob. Raises "Not a Blob
  // field" for other columns.
  const std::string* BlobAt(int column) const;
  // The blob bytes as a copy; empty when absent. Raises as BlobAt.
  std::string BlobTextAt(int column) const;

  // Column names (upper case) and types, in result order.
  const std::vector<std::string>& ColumnNames() const { return columnNames_; }
  const std::vector<TSQLiteColumnType>& ColumnTypes() const { return columnTypes_; }

 private:
  friend class TSQLiteDatabase;
  // Absent (SQL NULL), integer, float, or bytes (text, null-typed text, blob).
  using Cell = std::variant<std::monostate, std::int64_t, double, std::string>;

  TSQLiteTable() = default;
  const Cell& CellAt(int column) const;

  std::vector<std::string> columnNames_;
  std::vector<TSQLiteColumnType> columnTypes_;
  std::vector<Cell> cells_;  // row-major: row r, column c at r * columnCount_ + c
  int rowCount_ = 0;
  int columnCount_ = 0;
  int currentRow_ = 0;
};

// One open connection to one database file, from construction to destruction.
// Not copyable. After a failed RunStatement or QueryTable the connection stays
// open and usable.
class TSQLiteDatabase {
 public:
  // Opens (read-write, creating the file when absent) the file named exactly
  // as given; something other than a regular file under the name is refused
  // without being opened. Raises "Failed to open database \"<file>\" : <SQLite message>"
  // (or ": unknown error" when SQLite returned no connection); a connection
  // SQLite did return is closed before the exception leaves.
  explicit TSQLiteDatabase(const std::string& fileName);
  ~TSQLiteDatabase();
  TSQLiteDatabase(const TSQLiteDatabase&) = delete;
  TSQLiteDatabase& operator=(const TSQLiteDatabase&) = delete;

  // Executes the first statement of sql (the rest is ignored); for statements
  // that return no rows. Each statement commits on its own. Raises on failure,
  // also when the statement yields a row.
  void RunStatement(const std::string& sql);

  // Runs a query and reads its whole result. The caller owns the table.
  // Raises on failure; nothing is left allocated then.
  std::unique_ptr<TSQLiteTable> QueryTable(const std::string& sql);

  // Whether the database has a table of that name (ASCII case-insensitive).
  // Meant for plain identifiers; an apostrophe in the name is escaped.
  bool HasTable(const std::string& name);

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  // Owned; closed exactly once by the deleter, also when the constructor fails.
  std::unique_ptr<sqlite3, Closer> db_;
};

}  // namespace mervo

// The SQLite access layer: connection, statements, fully read query results,
// and the fixed error texts raised for every failure.
#include "state/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "codec/datetime.h"

namespace mervo {

namespace {

// The one table of result-code texts. Spelling (including "contraint") is
// kept: these texts are shown to users and may be matched in their reports.
struct TErrorTextEntry {
  int code;
  const char* text;
};

constexpr std::array<TErrorTextEntry, 29> kErrorTexts{{
    {SQLITE_OK, "Successful result"},
    {SQLITE_ERROR, "SQL error or missing database"},
    {SQLITE_INTERNAL, "An internal logic error in SQLite"},
    {SQLITE_PERM, "Access permission denied"},
    {SQLITE_ABORT, "Callback routine requested an abort"},
    {SQLITE_BUSY, "The database file is locked"},
    {SQLITE_LOCKED, "A table in the database is locked"},
    {SQLITE_NOMEM, "A malloc() failed"},
    {SQLITE_READONLY, "Attempt to write a readonly database"},
    {SQLITE_INTERRUPT, "Operation terminated by sqlite3_interrupt()"},
    {SQLITE_IOERR, "Some kind of disk I/O error occurred"},
    {SQLITE_CORRUPT, "The database disk image is malformed"},
    {SQLITE_NOTFOUND, "(Internal Only) Table or record not found"},
    {SQLITE_FULL, "Insertion failed because database is full"},
    {SQLITE_CANTOPEN, "Unable to open the database file"},
    {SQLITE_PROTOCOL, "Database lock protocol error"},
    {SQLITE_EMPTY, "Database is empty"},
    {SQLITE_SCHEMA, "The database schema changed"},
    {SQLITE_TOOBIG, "Too much data for one row of a table"},
    {SQLITE_CONSTRAINT, "Abort due to contraint violation"},
    {SQLITE_MISMATCH, "Data type mismatch"},
    {SQLITE_MISUSE, "Library used incorrectly"},
    {SQLITE_NOLFS, "Uses OS features not supported on host"},
    {SQLITE_AUTH, "Authorization denied"},
    {SQLITE_FORMAT, "Auxiliary database format error"},
    {SQLITE_RANGE, "2nd parameter to sqlite3_bind out of range"},
    {SQLITE_NOTADB, "File opened that is not a database file"},
    {SQLITE_ROW, "sqlite3_step() has another row ready"},
    {SQLITE_DONE, "sqlite3_step() has finished executing"},
}};

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
// Finalized on every path out of RunStatement and QueryTable.
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Every statement failure is worded by this one rule: the context alone, or,
// when SQLite has an error code and message, the context followed by the code,
// its text, the SQL and SQLite's own message, separated by carriage returns.
ESQLiteException StatementError(sqlite3* db, const std::string& context, const std::string& sql) {
  const int code = sqlite3_errcode(db);
  const char* message = sqlite3_errmsg(db);
  if (code == SQLITE_OK || message == nullptr) return ESQLiteException(context);
  std::string text = context;
  text += ".\rError [" + std::to_string(code) + "]: " + SqliteErrorText(code) + ".\r\"" + sql +
          "\": " + message;
  return ESQLiteException(text);
}

// Compiles the first statement of sql; only the first is kept, the rest of
// the text is ignored. Raises when nothing could be compiled.
Statement Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
  Statement stmt(raw);
  if (rc != SQLITE_OK) throw StatementError(db, "Error executing SQL", sql);
  // Empty text, white space or comments only.
  if (!stmt) throw StatementError(db, "Could not prepare SQL statement", sql);
  return stmt;
}

// A float truncated toward zero, held within the 64-bit range (the stored
// value may be an infinity or far beyond it).
std::int64_t TruncateToInt64(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (value >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (value < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::string SqliteErrorText(int code) {
  for (const TErrorTextEntry& entry : kErrorTexts) {
    if (entry.code == code) return entry.text;
  }
  return "Unknown SQLite Error Code \"" + std::to_string(code) + "\"";
}

TSQLiteColumnType ColumnTypeForDecl(const std::string& declaredType) {
  if (declaredType == "INTEGER" || declaredType == "BOOLEAN") return SCT_Integer;
  if (declaredType == "NUMERIC" || declaredType == "FLOAT" || declaredType == "DOUBLE" ||
      declaredType == "REAL") {
    return SCT_Float;
  }
  if (declaredType == "BLOB") return SCT_Blob;
  return SCT_Text;
}

// ---- TSQLiteTable ----------------------------------------------------------

bool TSQLiteTable::Advance() {
  if (AtEnd()) return false;
  ++currentRow_;
  return true;
}

int TSQLiteTable::ColumnIndex(const std::string& name) const {
  if (columnNames_.empty()) throw ESQLiteException("Field " + name + " Not found. Empty dataset");
  const std::string wanted = UpperAscii(name);
  for (std::size_t i = 0; i < columnNames_.size(); ++i) {
    if (columnNames_[i] == wanted) return static_cast<int>(i);
  }
  throw ESQLiteException("Field not found in dataset: " + name);
}

const TSQLiteTable::Cell& TSQLiteTable::CellAt(int column) const {
  if (AtEnd()) throw ESQLiteException("Table is at End of File");
  if (column < 0 || column >= columnCount_) {
    throw ESQLiteException("Column index out of range: " + std::to_string(column));
  }
  return cells_[static_cast<std::size_t>(currentRow_) * static_cast<std::size_t>(columnCount_) +
                static_cast<std::size_t>(column)];
}

std::string TSQLiteTable::TextAt(int column) const {
  const Cell& cell = CellAt(column);
  if (std::holds_alternative<std::monostate>(cell)) return {};
  switch (columnTypes_[static_cast<std::size_t>(column)]) {
    case SCT_Integer:
      return std::to_string(std::get<std::int64_t>(cell));
    case SCT_Float:
      return FloatToText(std::get<double>(cell));
    case SCT_Text:
    case SCT_Blob:
      return std::get<std::string>(cell);
    case SCT_Null:
      break;
  }
  // A column typed null by its first row reads empty whatever later rows hold.
  return {};
}

std::int64_t TSQLiteTable::IntegerAt(int column) const {
  const Cell& cell = CellAt(column);
  if (std::holds_alternative<std::monostate>(cell)) return 0;
  switch (columnTypes_[static_cast<std::size_t>(column)]) {
    case SCT_Integer:
      return std::get<std::int64_t>(cell);
    case SCT_Float:
      return TruncateToInt64(std::get<double>(cell));
    default:
      throw ESQLiteException("Not an integer or numeric field");
  }
}

double TSQLiteTable::RealAt(int column) const {
  const Cell& cell = CellAt(column);
  if (std::holds_alternative<std::monostate>(cell)) return 0;
  switch (columnTypes_[static_cast<std::size_t>(column)]) {
    case SCT_Integer:
      return static_cast<double>(std::get<std::int64_t>(cell));
    case SCT_Float:
      return std::get<double>(cell);
    default:
      throw ESQLiteException("Not an integer or numeric field");
  }
}

const std::string* TSQLiteTable::BlobAt(int column) const {
  const Cell& cell = CellAt(column);
  if (std::holds_alternative<std::monostate>(cell)) return nullptr;
  if (columnTypes_[static_cast<std::size_t>(column)] != SCT_Blob) {
    throw ESQLiteException("Not a Blob field");
  }
  return &std::get<std::string>(cell);
}

std::string TSQLiteTable::BlobTextAt(int column) const {
  const std::string* blob = BlobAt(column);
  return blob ? *blob : std::string();
}

// ---- TSQLiteDatabase -------------------------------------------------------

void TSQLiteDatabase::Closer::operator()(sqlite3* db) const {
  sqlite3_close(db);
}

TSQLiteDatabase::TSQLiteDatabase(const std::string& fileName) {
  // A FIFO, a directory or a device under the name is no database: SQLite
  // would wait on it or read it for ever. Refused as a file it cannot open.
  struct stat st {};
  if (::stat(fileName.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    throw ESQLiteException("Failed to open database \"" + fileName +
                           "\" : " + sqlite3_errstr(SQLITE_CANTOPEN));
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open(fileName.c_str(), &raw);
  db_.reset(raw);  // closed by the member's deleter, also if we raise below
  if (rc != SQLITE_OK) {
    if (db_) {
      throw ESQLiteException("Failed to open database \"" + fileName +
                             "\" : " + sqlite3_errmsg(db_.get()));
    }
    throw ESQLiteException("Failed to open database \"" + fileName + "\" : unknown error");
  }
  // The terminal configuration statements quote their values with double
  // quotation marks, which SQLite reads as text only while this legacy
  // setting is on; some builds turn it off by default.
  sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_DQS_DML, 1, nullptr);
}

TSQLiteDatabase::~TSQLiteDatabase() = default;

void TSQLiteDatabase::RunStatement(const std::string& sql) {
  Statement stmt = Prepare(db_.get(), sql);
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_DONE) {
    // A returned row counts as a failure too: this call is for statements
    // without a result.
    sqlite3_reset(stmt.get());
    throw StatementError(db_.get(), "Error executing SQL statement", sql);
  }
}

std::unique_ptr<TSQLiteTable> TSQLiteDatabase::QueryTable(const std::string& sql) {
  Statement stmt = Prepare(db_.get(), sql);
  std::unique_ptr<TSQLiteTable> table(new TSQLiteTable());
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_BUSY) throw ESQLiteException("Could not prepare SQL statement");
    if (rc != SQLITE_ROW) {
      sqlite3_reset(stmt.get());
      throw StatementError(db_.get(), "Could not retrieve data", sql);
    }
    if (table->rowCount_ == 0) {
      // Names and types are decided once, from the first row.
      table->columnCount_ = sqlite3_column_count(stmt.get());
      for (int c = 0; c < table->columnCount_; ++c) {
        const char* name = sqlite3_column_name(stmt.get(), c);
        table->columnNames_.push_back(UpperAscii(name ? name : ""));
        const char* decl = sqlite3_column_decltype(stmt.get(), c);
        table->columnTypes_.push_back(
            decl ? ColumnTypeForDecl(decl)
                 : static_cast<TSQLiteColumnType>(sqlite3_column_type(stmt.get(), c)));
      }
    }
    for (int c = 0; c < table->columnCount_; ++c) {
      if (sqlite3_column_type(stmt.get(), c) == SQLITE_NULL) {
        table->cells_.emplace_back(std::monostate{});
        continue;
      }
      // SQLite converts a value whose storage type differs from the column's.
      switch (table->columnTypes_[static_cast<std::size_t>(c)]) {
        case SCT_Integer:
          table->cells_.emplace_back(std::int64_t{sqlite3_column_int64(stmt.get(), c)});
          break;
        case SCT_Float:
          table->cells_.emplace_back(sqlite3_column_double(stmt.get(), c));
          break;
        case SCT_Blob: {
          const void* data = sqlite3_column_blob(stmt.get(), c);
          const int size = sqlite3_column_bytes(stmt.get(), c);
          if (data == nullptr || size <= 0) {
            table->cells_.emplace_back(std::monostate{});
          } else {
            table->cells_.emplace_back(
                std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)));
          }
          break;
        }
        case SCT_Text:
        case SCT_Null: {
          // Copied up to the first zero byte.
          const unsigned char* text = sqlite3_column_text(stmt.get(), c);
          table->cells_.emplace_back(std::string(text ? reinterpret_cast<const char*>(text) : ""));
          break;
        }
      }
    }
    ++table->rowCount_;
  }
  table->currentRow_ = 0;
  return table;
}

bool TSQLiteDatabase::HasTable(const std::string& name) {
  // Doubling an apostrophe keeps a stray one from ending the literal; plain
  // identifiers give the query unchanged.
  std::string literal;
  for (char ch : LowerAscii(name)) {
    literal += ch;
    if (ch == '\'') literal += '\'';
  }
  std::unique_ptr<TSQLiteTable> table =
      QueryTable("select [sql] from sqlite_master where [type] = 'table' and lower(name) = '" +
                 literal + "' ");
  return table->NumRows() > 0;
}

}  // namespace mervo

// Reading and writing the enrolment record in tbl_config, and moving an old
// database aside before a new enrolment.
#include "state/terminal_config.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

#include "codec/datetime.h"
#include "platform/durable_file.h"
#include "state/sqlite.h"

namespace mervo {

namespace {

// The current local time as a day-count text, read afresh on every call.
std::string NowText(IClock& clock) {
  return FloatToText(EncodeDateTime(clock.NowLocal()));
}

// A double quotation mark is doubled, so the value cannot end its quotes.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    out += ch;
    if (ch == '"') out += '"';
  }
  out += '"';
  return out;
}

// Whether the database holds any table. A file SQLite cannot read counts as
// holding data: it is kept rather than deleted.
bool HoldsTables(const std::string& dbFile) {
  try {
    TSQLiteDatabase db(dbFile);
    return db.QueryTable("select name from sqlite_master where type = 'table'")->NumRows() > 0;
  } catch (const ESQLiteException&) {
    return true;
  }
}

// Renames from to to unless to exists. Returns 0, or the errno of the
// failure (EEXIST when to is taken).
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the no-replace rename: a hard link fails on an
  // existing name just as well.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP) return errno;
  // Neither is supported: check first, then rename.
  if (::access(to.c_str(), F_OK) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Moves dbFile to "<stem>-<stamp>[-n]<ext>.bak" in its directory.
bool MoveToBackup(const std::string& dbFile, IClock& clock, std::string* backupPath) {
  const std::filesystem::path path(dbFile);
  const std::string stamp = FormatDateTime("yyyymmddhhnnss", clock.NowLocal());
  const std::string stem = path.stem().string();
  const std::string ext = path.extension().string();
  constexpr int kMaxAttempts = 1000;
  for (int n = 0; n < kMaxAttempts; ++n) {
    std::string name = stem + "-" + stamp;
    if (n > 0) name.append("-").append(std::to_string(n));
    name += ext + ".bak";
    const std::string target = (path.parent_path() / name).string();
    const int err = RenameNoReplace(dbFile, target);
    if (err == 0) {
      if (backupPath) *backupPath = target;
      return true;
    }
    if (err != EEXIST) return false;
  }
  return false;
}

}  // namespace

std::string BuildConfigInsert(const std::string& key, const std::string& value,
                              const std::string& addDt, const std::string& changeDt) {
  return "INSERT INTO tbl_config (KEY,VALUE,ADDDT,CHANGEDT) VALUES (" + Quoted(key) + "," +
         Quoted(value) + "," + addDt + "," + changeDt + ");";
}

bool CanCreateDatabase(const std::string& dbFile) {
  if (ExistsNotDirectory(dbFile)) return true;
  try {
    TSQLiteDatabase db(dbFile);
  } catch (const ESQLiteException&) {
    return false;
  }
  return true;
}

bool DeleteDatabase(const std::string& dbFile, IClock& clock, std::string* backupPath) {
  if (backupPath) backupPath->clear();
  if (!ExistsNotDirectory(dbFile)) return true;
  if (HoldsTables(dbFile)) {
    // The billing application keeps its own data in this file too.
    return MoveToBackup(dbFile, clock, backupPath);
  }
  std::error_code ec;
  std::filesystem::remove(dbFile, ec);
  return !ExistsNotDirectory(dbFile);
}

void WriteTerminalConfig(const std::string& dbFile, IClock& clock,
                         const TTerminalConfigValues& values) {
  if (ExistsNotDirectory(dbFile)) return;
  const std::pair<const char*, const std::string*> rows[] = {
      {"MITRAID", &values.mitraId},
      {"MITRANAME", &values.mitraName},
      {"MITRAADDR", &values.mitraAddr},
      {"REGID", &values.regId},
      {"TID", &values.tid},
      {"MID", &values.mid},
      {"REGDATE", &values.regDate},
      {"INVNO", &values.invNo},
  };
  try {
    TSQLiteDatabase db(dbFile);
    // One transaction: a kill at any moment leaves no table at all (SQLite
    // rolls the journal back at the next open) or the whole enrolment. A
    // partial record (a MITRAID without its REGID, say) would read as valid.
    db.RunStatement("BEGIN IMMEDIATE;");
    try {
      db.RunStatement(kCreateConfigTable);
      for (const auto& [key, value] : rows) {
        const std::string addDt = NowText(clock);
        const std::string changeDt = NowText(clock);
        db.RunStatement(BuildConfigInsert(key, *value, addDt, changeDt));
      }
      db.RunStatement("COMMIT;");
    } catch (const ESQLiteException&) {
      try {
        db.RunStatement("ROLLBACK;");
      } catch (const ESQLiteException&) {
        // Nothing was committed either way.
      }
      throw;
    }
  } catch (const ESQLiteException&) {
    // The file is ours alone, made just now: remove it.
    std::error_code ec;
    std::filesystem::remove(dbFile, ec);
    throw;
  }
}

void ReadTerminalConfig(const std::string& dbFile, const std::string& appId, std::string& mitraId) {
  if (!ExistsNotDirectory(dbFile)) return;
  TSQLiteDatabase db(dbFile);
  if (!db.HasTable("tbl_config")) return;
  std::unique_ptr<TSQLiteTable> table = db.QueryTable("SELECT KEY,VALUE FROM tbl_config");
  if (table->NumRows() == 0) return;
  const int keyColumn = table->ColumnIndex("KEY");
  const int valueColumn = table->ColumnIndex("VALUE");
  for (; !table->AtEnd(); table->Advance()) {
    const std::string key = table->TextAt(keyColumn);
    if (key == "MITRAID") {
      mitraId = table->TextAt(valueColumn);
    } else if (key == "REGID") {
      if (table->TextAt(valueColumn) != appId) {
        mitraId.clear();
        break;
      }
    }
  }
}

}  // namespace mervo

// The enrolment record in table tbl_config of the local database mervo.db,
// which the billing application reads too: written once per enrolment, read
// at start-up to decide whether this installation is enrolled.
//
// Every function opens its own connection on the given database path and
// closes it, and frees any result, before it returns. Single-threaded.
#pragma once

#include <string>

#include "platform/clock.h"

namespace mervo {

// The values of one enrolment, as the registration reply and dialog give them.
struct TTerminalConfigValues {
  std::string mitraId;    // typed in the registration dialog
  std::string regId;      // the installation's application ID
  std::string regDate;    // registration date, as text
  std::string mitraName;  // partner name
  std::string mitraAddr;  // partner address
  std::string tid;
  std::string mid;
  std::string invNo;
};

// The statement that creates the table.
inline constexpr const char* kCreateConfigTable =
    "CREATE TABLE tbl_config ([KEY] TEXT PRIMARY KEY,[VALUE] TEXT NULL,[ADDDT] FLOAT,"
    "[CHANGEDT] FLOAT);";

// The INSERT statement for one row: key and value in double quotation marks
// (a quotation mark inside either is doubled), then the two day-count texts.
// Pure; exposed so the exact statement text can be checked.
std::string BuildConfigInsert(const std::string& key, const std::string& value,
                              const std::string& addDt, const std::string& changeDt);

// True when dbFile exists or could be created now; creating leaves an empty
// file in place. Never throws.
bool CanCreateDatabase(const std::string& dbFile);

// Clears the way for a new enrolment. A database that holds tables (the
// billing application's data among them) is renamed, not deleted, to
// "<stem>-yyyymmddhhnnss<ext>.bak" in the same directory (for mervo.db:
// mervo-20261205140032.db.bak), stamped with clock's local time; when that
// name is taken, "-1", "-2", ... is added after the stamp, and an existing
// file is never replaced. A database without any table (such as the empty
// file CanCreateDatabase leaves) is deleted. Nothing happens when dbFile does
// not exist. Never throws; returns false when a file is still at dbFile
// afterwards (the rename or deletion failed), true otherwise. backupPath, when
// given, receives the backup's path, or is cleared when none was made.
bool DeleteDatabase(const std::string& dbFile, IClock& clock, std::string* backupPath = nullptr);

// Creates dbFile with table tbl_config and its eight rows (MITRAID, MITRANAME,
// MITRAADDR, REGID, TID, MID, REGDATE, INVNO, in this order), each row stamped
// with clock's local time as a day count, all in one transaction. Does
// nothing when dbFile exists already. Raises ESQLiteException when the
// database cannot be created or a statement fails; a failed write leaves the
// previous state (no dbFile: the file it made is removed), and a kill at any
// moment leaves either no tbl_config or the whole record.
void WriteTerminalConfig(const std::string& dbFile, IClock& clock,
                         const TTerminalConfigValues& values);

// Reads the enrolled Mitra ID: walks the rows of tbl_config in stored order,
// sets mitraId from a "MITRAID" row and, at a "REGID" row whose value differs
// from appId, clears mitraId and stops. Keys are compared exactly. mitraId is
// left unchanged when dbFile does not exist, has no tbl_config, the table is
// empty, or has no MITRAID row. Raises ESQLiteException when the file cannot
// be opened or read as a database.
void ReadTerminalConfig(const std::string& dbFile, const std::string& appId, std::string& mitraId);

}  // namespace mervo

// The diagnostic log of one run: timestamped lines appended to one file, and
// the listing of the program's directory written at start.
#pragma once

#include <string>

#include "net/tls_plugin.h"
#include "platform/clock.h"
#include "platform/system.h"

namespace mervo {

// Appends lines to the log file. Every line is complete on disk when DiagLog
// returns (the file is opened and closed per line). Writing never disturbs the
// caller: no member throws or reports a failure, and a line that cannot be
// written is dropped. Not thread-safe; the launcher logs from its one thread.
// The clock must outlive the log.
class TDiagLog {
 public:
  // path is the log file; the caller resolves it (the launcher uses
  // exeDir + "diagnostic.log").
  TDiagLog(std::string path, IClock& clock);

  // Appends: local time "dd/mm/YYYY-hh:nn:ss.zzz" + " [" + version + "]  " +
  // text + CR LF. text is written unchanged (tabs included). A file that
  // cannot be opened for appending is created anew, empty.
  void DiagLog(const std::string& text);

  // One DiagLog line per entry of dir (see LogDirectoryListing below).
  void LogDirectoryListing(const std::string& dir);

  const std::string& Path() const { return path_; }

  // A hook that appends to this log; the log must outlive it.
  TLogHook Hook() {
    return [this](const std::string& text) { DiagLog(text); };
  }

 private:
  std::string path_;
  IClock& clock_;
};

// The listing text of one entry: the name ("[" name "]" for a plain
// directory), two tabs, the size as the signed value of its low 32 bits (0 for
// directories), a tab, the last-write local time "dd/mm/yyyy-hh:nn:ss".
std::string DirectoryListingText(const TDirEntry& entry);

// One line to log per entry of dir, in the order the file system returns
// them (see DirectoryListingText). Logs nothing when dir cannot be read; an
// empty log drops the lines.
void LogDirectoryListing(const std::string& dir, const TLogHook& log);

}  // namespace mervo

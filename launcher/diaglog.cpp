// The diagnostic log: one line per call, the file reopened every time so that
// the log is complete on disk even if the program ends abruptly.
#include "launcher/diaglog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "codec/datetime.h"
#include "mervo/config.h"
#include "platform/durable_file.h"

namespace mervo {

TDiagLog::TDiagLog(std::string path, IClock& clock) : path_(std::move(path)), clock_(clock) {}

void TDiagLog::DiagLog(const std::string& text) {
  try {
    std::string line = FormatDateTime("dd/mm/YYYY-hh:nn:ss.zzz", clock_.NowLocal()) + " [" +
                       config::kVersion + "]  " + text + "\r\n";
    // O_NONBLOCK only matters for a FIFO in the log's place: without a reader
    // the open fails instead of hanging the launcher.
    constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = open(path_.c_str(), kFlags | O_APPEND);
    if (fd < 0) fd = open(path_.c_str(), kFlags | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return;
    TFd owned(fd);
    WriteAll(fd, line);  // full disk or the like: the rest of the line is lost
  } catch (...) {
    // Logging must never end a step; an out-of-memory here loses the line.
  }
}

std::string DirectoryListingText(const TDirEntry& entry) {
  std::string text = entry.plainDirectory ? "[" + entry.name + "]" : entry.name;
  // The listing has always shown sizes as 32-bit signed numbers; a file of
  // 4 GiB or more therefore shows its size modulo 2^32.
  auto low32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(entry.size & 0xFFFFFFFF));
  text += "\t\t" + std::to_string(entry.isDirectory ? 0 : low32) + "\t";
  text += FormatDateTime("dd/mm/yyyy-hh:nn:ss", entry.lastWriteLocal);
  return text;
}

void TDiagLog::LogDirectoryListing(const std::string& dir) {
  mervo::LogDirectoryListing(dir, Hook());
}

void LogDirectoryListing(const std::string& dir, const TLogHook& log) {
  if (!log) return;
  try {
    for (const TDirEntry& entry : ListDirectory(dir)) log(DirectoryListingText(entry));
  } catch (...) {
  }
}

}  // namespace mervo

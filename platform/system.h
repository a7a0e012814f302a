// Small operating-system services: named mutexes, GUIDs, program start, the
// program's own path, and directory enumeration.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace mervo {

// A named lock that belongs to the user: an exclusive, non-blocking flock on
// the file named after the lock in LockDirectory(). Another local user can
// neither take nor fake it. The kernel releases it when the process dies; the
// descriptor is close-on-exec, so a started program never inherits it.
class TNamedMutex {
 public:
  // Tries to take the lock; AlreadyExists() tells whether another holder
  // (another process, or another TNamedMutex here) has it. Neither Held()
  // nor AlreadyExists() when the lock directory or file cannot be used
  // (errno kept).
  explicit TNamedMutex(const std::string& name);
  ~TNamedMutex();
  TNamedMutex(const TNamedMutex&) = delete;
  TNamedMutex& operator=(const TNamedMutex&) = delete;
  bool AlreadyExists() const { return alreadyExists_; }
  bool Held() const { return fd_ >= 0; }
  void Release();

 private:
  int fd_ = -1;
  bool alreadyExists_ = false;
};

// The directory of the lock files: $XDG_RUNTIME_DIR/mervo-startup/ when that
// variable holds an absolute path, else /tmp/mervo-startup-UID/; created with
// mode 0700 when missing. Empty (errno set) when it cannot be made, or when
// what is there is not a directory of the effective user that only the user
// may write (a link, another owner, group or others allowed to write).
std::string LockDirectory();

// The file of a named lock inside LockDirectory(): the name with "/" and "%"
// written as "%2F" and "%25".
std::string LockFileName(const std::string& name);

// A new random (version 4) GUID in registry text form with upper-case digits:
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string NewGuidText();

// Starts program with one argument in a new session, current directory
// inherited, not waited for. Returns false when it could not be started.
bool SpawnProgram(const std::string& program, const std::string& argument);

// The full path of the running program (from /proc/self/exe).
std::string ExecutablePath();

// One directory entry as the launcher's listing shows it.
struct TDirEntry {
  std::string name;
  std::int64_t size = 0;  // bytes; 0 for directories
  // True when the entry carries exactly the "directory" attribute: a directory
  // whose name does not start with "." (hidden) and that its owner may write.
  // "." and ".." count as plain directories.
  bool plainDirectory = false;
  bool isDirectory = false;
  TSystemTime lastWriteLocal;  // local time of the last write
};

// The entries of dir in the order the file system returns them, "." and ".."
// included. Empty when the directory cannot be read.
std::vector<TDirEntry> ListDirectory(const std::string& dir);

// Writes data to path atomically: a temporary file in the same directory,
// fsync, rename over path. Returns false (errno kept) when any step fails; the
// temporary file is removed then and path is left as it was.
bool WriteFileAtomic(const std::string& path, const std::string& data);

// The default bound of ReadWholeFile: enough for any small file of ours.
inline constexpr std::size_t kDefaultReadCap = 1 << 20;

// Reads a whole regular file (or a link to one) of at most maxBytes bytes;
// false when it cannot be read, data then left as it was. Anything else (a
// FIFO, a directory, a device) counts as unreadable (errno EINVAL or EISDIR)
// and is never waited on; so does a file larger than maxBytes (errno EFBIG),
// which is never read into memory. Each kind of file passes the bound that
// fits what it can hold.
bool ReadWholeFile(const std::string& path, std::string& data,
                   std::size_t maxBytes = kDefaultReadCap);

// The process umask, read without changing it.
mode_t ProcessUmask();

}  // namespace mervo

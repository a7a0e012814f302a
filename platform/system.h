// Small operating-system services: named mutexes, GUIDs, program start, the
// program's own path, and directory enumeration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace mervo {

// A process-wide named lock, held as a Unix socket bound in the abstract
// namespace ("\0" + name). The kernel releases it when the process dies.
class TNamedMutex {
 public:
  // Tries to take the lock; AlreadyExists() tells whether another process holds it.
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

// Reads a whole file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& data);

}  // namespace mervo

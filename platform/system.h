// Small operating-system services: GUIDs, program start, the program's own
// path, and directory enumeration. Locks are in named_lock.h, durable and
// safely opened files in durable_file.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace mervo {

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

}  // namespace mervo

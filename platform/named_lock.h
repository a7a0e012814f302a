// Named locks of the user: the launcher's single-instance lock and the probe
// that tells whether the billing program runs.
#pragma once

#include <string>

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

}  // namespace mervo

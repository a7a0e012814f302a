// Named locks: a flock on a file in the user's private lock directory.
#include "platform/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/durable_file.h"

namespace mervo {

std::string LockDirectory() {
  std::string dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    dir = std::string(runtime) + "/mervo-startup";
  } else {
    dir = "/tmp/mervo-startup-" + std::to_string(geteuid());
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0022) != 0) {
    errno = EPERM;  // someone else's, or open to others: never trust it
    return {};
  }
  return dir + "/";
}

std::string LockFileName(const std::string& name) {
  std::string file;
  for (char ch : name) {
    if (ch == '/') {
      file += "%2F";
    } else if (ch == '%') {
      file += "%25";
    } else {
      file += ch;
    }
  }
  return file;
}

TNamedMutex::TNamedMutex(const std::string& name) {
  const std::string dir = LockDirectory();
  if (dir.empty()) return;
  if (name.empty() || name.find('\0') != std::string::npos) {
    errno = EINVAL;
    return;
  }
  // Whatever sits under the name, the open never waits and never follows a
  // link; only a regular file is used as a lock.
  TFd fd(OpenRegularFile(dir + LockFileName(name), O_RDWR | O_CREAT, false));
  if (!fd.Ok()) return;
  while (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    fd.Reset();
    alreadyExists_ = err == EWOULDBLOCK;
    errno = err;
    return;
  }
  fd_ = fd.Release();
}

TNamedMutex::~TNamedMutex() {
  Release();
}

void TNamedMutex::Release() {
  TFd(fd_).Reset();
  fd_ = -1;
}

}  // namespace mervo

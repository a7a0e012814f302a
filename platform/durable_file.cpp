// Durable writes, safe opens and bounded reads of whole files on Linux.
#include "platform/durable_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace mervo {

void TFd::Reset(int fd) {
  if (fd_ >= 0) {
    int err = errno;
    close(fd_);
    errno = err;
  }
  fd_ = fd;
}

bool TFd::Close() {
  if (fd_ < 0) return true;
  int rc = close(Release());
  return rc == 0;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ReadAll(int fd, std::string& data, std::size_t maxBytes) {
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > maxBytes - content.size()) {
      errno = EFBIG;
      return false;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  data = std::move(content);
  return true;
}

std::string ParentDirectory(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool SyncDirectory(const std::string& dir) {
  TFd fd(open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.Ok() && fsync(fd.Get()) == 0;
}

bool SyncDirectoryOf(const std::string& path) {
  return SyncDirectory(ParentDirectory(path));
}

int OpenNoFollow(const std::string& path, int flags, mode_t mode) {
  return open(path.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
}

int OpenRegularFile(const std::string& path, int flags, bool followLinks, struct stat* info) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for its other end.
  int all = flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
  TFd fd(open(path.c_str(), all, 0600));
  if (!fd.Ok()) return -1;
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    fd.Reset();
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  // A plain file: reads and writes go on as usual.
  int status = fcntl(fd.Get(), F_GETFL);
  if (status >= 0) fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK);
  if (info != nullptr) *info = st;
  return fd.Release();
}

bool ReadWholeFile(const std::string& path, std::string& data, std::size_t maxBytes) {
  struct stat st {};
  TFd fd(OpenRegularFile(path, O_RDONLY, true, &st));
  if (!fd.Ok()) return false;
  // A (possibly sparse) file beyond the bound is never read: the size is
  // checked before, and again while reading in case the file grows.
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    errno = EFBIG;
    return false;
  }
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  if (!ReadAll(fd.Get(), content, maxBytes)) return false;
  data = std::move(content);
  return true;
}

bool WriteFileAtomic(const std::string& path, const std::string& data) {
  // Write through a symbolic link to the file it names, as an in-place
  // write would, instead of replacing the link by a plain file.
  std::string target = path;
  struct stat st {};
  bool exists = false;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = realpath(path.c_str(), nullptr)) {
      target = real;
      free(real);
    }
  }
  if (stat(target.c_str(), &st) == 0) {
    exists = true;
    if (!S_ISREG(st.st_mode)) {
      errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return false;
    }
    // A file its owner made read-only stays as it is; the rename below
    // would otherwise replace it regardless of its own permissions.
    if (access(target.c_str(), W_OK) != 0) return false;
  } else if (errno != ENOENT) {
    return false;
  }

  std::string temp = ParentDirectory(target) + "/.mervo-tmp-XXXXXX";
  TFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.Ok()) return false;

  auto fail = [&]() {
    int err = errno;
    fd.Reset();
    unlink(temp.c_str());
    errno = err;
    return false;
  };

  // The new file takes the permissions and, where we may, the owner of the
  // one it replaces; a new file gets the usual 0666 less the umask.
  mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~ProcessUmask());
  if (fchmod(fd.Get(), mode) != 0) return fail();
  if (exists && (st.st_uid != geteuid() || st.st_gid != getegid())) {
    if (fchown(fd.Get(), st.st_uid, st.st_gid) != 0) {
      // Not allowed to keep the owner (not root): the file becomes ours,
      // exactly as if we had created it.
    }
  }
  if (!WriteAll(fd.Get(), data)) return fail();
  if (fsync(fd.Get()) != 0) return fail();
  if (!fd.Close()) return fail();
  if (rename(temp.c_str(), target.c_str()) != 0) return fail();

  // Make the rename itself durable. Some file systems refuse fsync on a
  // directory; the new content is in place either way, so that is no failure.
  SyncDirectoryOf(target);
  return true;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ExistsNotDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The process umask, read without changing it (umask() would, for a moment).
mode_t ProcessUmask() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  mode_t mask = 022;
  if (!f) return mask;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned value = 0;
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value);
      break;
    }
  }
  std::fclose(f);
  return mask;
}

}  // namespace mervo

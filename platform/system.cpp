// Named locks, GUIDs, program start, the program's own path, directory
// listing and whole-file reads and atomic writes on Linux.
#include "platform/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

extern char** environ;

namespace mervo {
namespace {

int CloseFd(int fd) {
  // Linux closes the descriptor even when close reports EINTR; never retry.
  return close(fd);
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

TSystemTime LocalFromTimespec(const timespec& ts) {
  std::tm tm{};
  time_t seconds = ts.tv_sec;
  localtime_r(&seconds, &tm);
  TSystemTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  return t;
}

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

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

// ---------------------------------------------------------------------------
// Named mutex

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
  // O_NONBLOCK and O_NOFOLLOW: whatever sits under the name, the open never
  // waits and never follows a link.
  int fd = open((dir + LockFileName(name)).c_str(),
                O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    CloseFd(fd);
    errno = EINVAL;
    return;
  }
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    CloseFd(fd);
    alreadyExists_ = err == EWOULDBLOCK;
    errno = err;
    return;
  }
  fd_ = fd;
}

TNamedMutex::~TNamedMutex() {
  Release();
}

void TNamedMutex::Release() {
  if (fd_ >= 0) {
    CloseFd(fd_);
    fd_ = -1;
  }
}

// ---------------------------------------------------------------------------
// GUID

std::string NewGuidText() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4: random
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10xx: RFC 4122
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "{";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[b[i] >> 4];
    text += kHex[b[i] & 0x0F];
  }
  text += '}';
  return text;
}

// ---------------------------------------------------------------------------
// Program start

// The program is started from a short-lived intermediate child, which exits
// as soon as posix_spawn has returned; we reap that child at once. The
// program itself is then re-parented to init (or the nearest subreaper) and
// never becomes a zombie of ours, however long the launcher keeps running.
// posix_spawn reports a failed exec (missing file, no execute right) as its
// result, which the intermediate child passes back as its exit status.
bool SpawnProgram(const std::string& program, const std::string& argument) {
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return false;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // New session (no controlling terminal, not in our process group), and the
  // signal state of a freshly started program: the launcher ignores SIGPIPE
  // for its sockets, which the billing program must not inherit.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::string arg0 = program;
  std::string arg1 = argument;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  pid_t middle = fork();
  if (middle < 0) {
    int err = errno;
    posix_spawnattr_destroy(&attr);
    errno = err;
    return false;
  }
  if (middle == 0) {
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv, environ);
    _exit(rc == 0 ? 0 : (rc > 0 && rc < 256 ? rc : EIO));
  }
  posix_spawnattr_destroy(&attr);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  errno = WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD;
  return false;
}

// ---------------------------------------------------------------------------
// Own path

std::string ExecutablePath() {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);  // may have been cut short
  }
}

// ---------------------------------------------------------------------------
// Directory listing

std::vector<TDirEntry> ListDirectory(const std::string& dir) {
  std::vector<TDirEntry> entries;
  DIR* d = opendir(dir.c_str());
  if (!d) return entries;
  int dirFd = dirfd(d);
  while (dirent* e = readdir(d)) {
    struct stat st {};
    // An entry removed between readdir and lstat is simply left out.
    if (fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    TDirEntry entry;
    entry.name = e->d_name;
    entry.isDirectory = S_ISDIR(st.st_mode);
    entry.size = entry.isDirectory ? 0 : static_cast<std::int64_t>(st.st_size);
    bool dotEntry = entry.name == "." || entry.name == "..";
    bool hidden = !dotEntry && entry.name[0] == '.';
    bool readOnly = !dotEntry && (st.st_mode & S_IWUSR) == 0;
    entry.plainDirectory = entry.isDirectory && !hidden && !readOnly;
    entry.lastWriteLocal = LocalFromTimespec(st.st_mtim);
    entries.push_back(std::move(entry));
  }
  closedir(d);
  return entries;
}

// ---------------------------------------------------------------------------
// Whole files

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

  std::string temp = DirectoryOf(target) + "/.mervo-tmp-XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;

  auto fail = [&](int openFd) {
    int err = errno;
    if (openFd >= 0) CloseFd(openFd);
    unlink(temp.c_str());
    errno = err;
    return false;
  };

  // The new file takes the permissions and, where we may, the owner of the
  // one it replaces; a new file gets the usual 0666 less the umask.
  mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~ProcessUmask());
  if (fchmod(fd, mode) != 0) return fail(fd);
  if (exists && (st.st_uid != geteuid() || st.st_gid != getegid())) {
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Not allowed to keep the owner (not root): the file becomes ours,
      // exactly as if we had created it.
    }
  }
  if (!WriteAll(fd, data.data(), data.size())) return fail(fd);
  if (fsync(fd) != 0) return fail(fd);
  int closeRc = CloseFd(fd);
  if (closeRc != 0) return fail(-1);
  if (rename(temp.c_str(), target.c_str()) != 0) return fail(-1);

  // Make the rename itself durable. Some file systems refuse fsync on a
  // directory; the new content is in place either way, so that is no failure.
  int dirFd = open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    CloseFd(dirFd);
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::string& data, std::size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    CloseFd(fd);
    errno = err;
    return false;
  }
  // A (possibly sparse) file beyond the bound is never read: the size is
  // checked before, and again while reading in case the file grows.
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    CloseFd(fd);
    errno = EFBIG;
    return false;
  }
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      CloseFd(fd);
      errno = err;
      return false;
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > maxBytes - content.size()) {
      CloseFd(fd);
      errno = EFBIG;
      return false;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  CloseFd(fd);
  data = std::move(content);
  return true;
}

}  // namespace mervo

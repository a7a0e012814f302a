// GUIDs, program start, the program's own path and directory listing on
// Linux.
#include "platform/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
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

}  // namespace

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

}  // namespace mervo

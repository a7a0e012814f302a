// Helpers for the platform tests: a private temporary directory per test, small
// file helpers, and running a check in a forked child (for process-wide
// settings such as resource limits or the user id that must not leak into the
// test process).
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

#include "tests/support/tempdir/temp_dir.h"

namespace mervo::test {

inline void PutFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string GetFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs body in a forked child and returns its exit status (or 128 + signal).
// body must not use GoogleTest assertions; it reports through its result.
inline int RunInChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
      rc = 98;
    }
    _exit(rc);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The unprivileged user the read-only checks run as (root may write any file).
constexpr uid_t kNobody = 65534;

// Drops to kNobody in a forked child; false when that is not possible.
inline bool DropToNobody() {
  if (getuid() != 0) return true;  // already unprivileged
  return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

}  // namespace mervo::test

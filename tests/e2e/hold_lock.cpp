// Holds a named lock the way the launcher and the billing program do (the
// platform layer's TNamedMutex: a flock on a file in the user's own lock
// directory), so that an end-to-end test can pretend the billing program or
// another launcher runs.
//
//   mervo_e2e_hold_lock NAME
//
// Prints "held NAME" once the lock is taken and keeps it until its standard
// input ends or it receives SIGTERM/SIGINT. Exit status: 0 after holding the
// lock, 3 when another process holds it already, 2 for any other failure
// (such as a lock directory that is not the user's own).
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/named_lock.h"

namespace {

volatile std::sig_atomic_t stop = 0;

void OnSignal(int) {
  stop = 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s NAME\n", argv[0]);
    return 2;
  }
  const std::string name = argv[1];
  mervo::TNamedMutex lock(name);
  if (!lock.Held()) {
    if (lock.AlreadyExists()) {
      std::fprintf(stderr, "cannot take %s: held by another process\n", name.c_str());
      return 3;
    }
    std::fprintf(stderr, "cannot take %s: %s\n", name.c_str(), std::strerror(errno));
    return 2;
  }

  struct sigaction action {};
  action.sa_handler = OnSignal;  // no SA_RESTART: read() returns on a signal
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  std::printf("held %s\n", name.c_str());
  std::fflush(stdout);
  char buffer[256];
  while (stop == 0) {
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0 && errno != EINTR) break;
  }
  return 0;
}

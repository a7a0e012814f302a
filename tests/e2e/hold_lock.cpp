// Holds a machine-wide lock of the kind the launcher and the billing program
// use (a Unix socket bound in the abstract namespace to the lock's name), so
// that an end-to-end test can pretend the billing program runs.
//
//   mervo_e2e_hold_lock NAME
//
// Prints "held NAME" once the lock is taken and keeps it until its standard
// input ends or it receives SIGTERM/SIGINT. Exit status: 0 after holding the
// lock, 3 when another process holds it already, 2 for any other failure.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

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
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.empty() || name.size() + 1 > sizeof addr.sun_path) {
    std::fprintf(stderr, "lock name too long or empty\n");
    return 2;
  }
  // The abstract name is the exact bytes after the leading NUL, not terminated.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("socket");
    return 2;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    const int error = errno;
    std::fprintf(stderr, "cannot take %s: %s\n", name.c_str(), std::strerror(error));
    close(fd);
    return error == EADDRINUSE ? 3 : 2;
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
  close(fd);
  return 0;
}

// Small helpers shared by the network tests: a port where nothing listens, a
// recorder for the socket status hook, and elapsed time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "net/blocksock.h"

namespace mervo {

using SteadyClock = std::chrono::steady_clock;

inline long long MsSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// A port on 127.0.0.1 where nothing listens: bound but not listening, and held
// for the life of the object so that nobody else takes it.
class TClosedPort {
 public:
  TClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~TClosedPort() { ::close(fd_); }
  TClosedPort(const TClosedPort&) = delete;
  TClosedPort& operator=(const TClosedPort&) = delete;
  std::string PortText() const { return std::to_string(port_); }

 private:
  int fd_;
  int port_;
};

// Records the socket status hook.
struct TStatusLog {
  std::vector<std::pair<THookSocketReason, std::string>> events;
  THookSocketStatus Hook() {
    return [this](TBlockSocket&, THookSocketReason reason, const std::string& value) {
      events.emplace_back(reason, value);
    };
  }
  std::vector<std::string> Values(THookSocketReason reason) const {
    std::vector<std::string> values;
    for (const auto& event : events)
      if (event.first == reason) values.push_back(event.second);
    return values;
  }
};

}  // namespace mervo

// Watching downloads for readers that stopped taking bytes.
#include "tools/update-server/low_speed_watch.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace mervo::refserver {

LowSpeedWatch::Entry::~Entry() {
  // Only the duplicate is closed; the caller's own descriptor is left as it is.
  close(fd_);
}

bool LowSpeedWatch::Entry::Dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::string LowSpeedWatch::Entry::Reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

LowSpeedWatch::LowSpeedWatch(LowSpeedRule rule) : rule_(rule), thread_([this] { Run(); }) {}

LowSpeedWatch::~LowSpeedWatch() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::shared_ptr<LowSpeedWatch::Entry> LowSpeedWatch::Watch(int fd) {
  std::uint64_t taken = 0;
  // Checked before duplicating, so a non-TCP descriptor or a kernel without the count yields
  // nullptr with nothing to close.
  if (!BytesTaken(fd, &taken)) return nullptr;
  // The duplicate keeps the socket open for this entry even after the caller closes its descriptor
  // and the number is reused.
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  // Plain new, as std::make_shared cannot reach Entry's private constructor.
  std::shared_ptr<Entry> entry(new Entry(copy));
  entry->windowStart_ = std::chrono::steady_clock::now();
  entry->takenAtWindowStart_ = taken;
  std::lock_guard lock(mutex_);
  // Kept as a weak_ptr: the watch never keeps an entry alive, and Run erases it once the caller
  // lets go.
  entries_.push_back(entry);
  return entry;
}

bool LowSpeedWatch::BytesTaken(int fd, std::uint64_t* taken) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  // Kernels before 4.1 leave the count out of a shorter structure.
  if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return false;
  *taken = info.tcpi_bytes_acked;
  return true;
}

int LowSpeedWatch::FindConnection(int localPort, const std::string& peerAddress, int peerPort) {
  in6_addr want6{};
  in_addr want4{};
  const bool v4 = inet_pton(AF_INET, peerAddress.c_str(), &want4) == 1;
  if (!v4 && inet_pton(AF_INET6, peerAddress.c_str(), &want6) != 1) return -1;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  // Names that are not whole numbers, such as "." and "..", and the directory's own descriptor are
  // skipped.
  while (const dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || fd == dirfd(dir)) continue;
    sockaddr_storage peer{}, local{};
    socklen_t peerSize = sizeof peer, localSize = sizeof local;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
        getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localSize) != 0) {
      continue;
    }
    bool match = false;
    if (v4 && peer.ss_family == AF_INET) {
      const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
      const auto& l = reinterpret_cast<const sockaddr_in&>(local);
      match = p.sin_addr.s_addr == want4.s_addr && ntohs(p.sin_port) == peerPort &&
              ntohs(l.sin_port) == localPort;
    } else if (!v4 && peer.ss_family == AF_INET6) {
      const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
      const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
      match = std::equal(std::begin(p.sin6_addr.s6_addr), std::end(p.sin6_addr.s6_addr),
                         std::begin(want6.s6_addr)) &&
              ntohs(p.sin6_port) == peerPort && ntohs(l.sin6_port) == localPort;
    }
    if (match) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(dir);
  return found;
}

void LowSpeedWatch::Check(Entry& entry, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(entry.mutex_);
  if (entry.dropped_ || now - entry.windowStart_ < rule_.window) return;
  std::uint64_t taken = 0;
  // When the count cannot be read, the entry stays as it is and is checked again on the next pass.
  if (!BytesTaken(entry.fd_, &taken)) return;
  // With the default rule, 1024 bytes in 180 s: an advance of 2000 acknowledged bytes opens a new
  // window from now, an advance of 500 shuts the connection down.
  if (taken - entry.takenAtWindowStart_ >= rule_.bytes) {
    entry.windowStart_ = now;
    entry.takenAtWindowStart_ = taken;
    return;
  }
  // Both ways: a send blocked on the full buffer returns at once.
  shutdown(entry.fd_, SHUT_RDWR);
  // shutdown acts on the connection itself, so the caller's descriptor sees it too; dropped_ keeps
  // later checks from repeating it.
  entry.dropped_ = true;
  entry.reason_ = "the reader took less than " + std::to_string(rule_.bytes) + " bytes in " +
                  std::to_string(rule_.window.count()) + " s";
}

void LowSpeedWatch::ShutdownAll(const std::string& reason) {
  // Locks the watch, then each entry, the same order as Run calling Check, so the two never wait
  // on each other.
  std::lock_guard lock(mutex_);
  for (const std::weak_ptr<Entry>& weak : entries_) {
    if (std::shared_ptr<Entry> entry = weak.lock()) {
      std::lock_guard entryLock(entry->mutex_);
      if (entry->dropped_) continue;
      shutdown(entry->fd_, SHUT_RDWR);
      entry->dropped_ = true;
      entry->reason_ = reason;
    }
  }
}

void LowSpeedWatch::Run() {
  // A 180 s window gives a 1 s period, a 2 s window 500 ms.
  const auto period =
      std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1), rule_.window / 4);
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // The destructor's notify ends the wait early; an early wake-up only checks sooner, since
    // Check acts on whole windows only.
    wake_.wait_for(lock, period);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (std::shared_ptr<Entry> entry = it->lock()) {
        // Check runs with mutex_ held, so Watch and ShutdownAll wait for the pass to end.
        Check(*entry, now);
        ++it;
      } else {
        it = entries_.erase(it);
      }
    }
  }
}

}  // namespace mervo::refserver

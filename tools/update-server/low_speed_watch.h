// The low-speed rule for downloads: a reader that takes fewer than a number of
// bytes in a window of time is dead or hostile, and its connection is shut
// down; a live one on the slowest line keeps taking and is never cut. What a
// reader took is what its TCP peer acknowledged (the kernel's count), so a
// send that blocks for a long time on a slow line is judged by its progress.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace mervo::refserver {

struct LowSpeedRule {
  std::uint64_t bytes = 1024;
  std::chrono::seconds window{180};
};

// Thread-safe; one thread of its own checks the watched connections about
// every second (or a quarter of the window, when that is shorter).
class LowSpeedWatch {
 public:
  // One watched connection. Dropped() turns true, with Reason(), once the
  // watch shut the connection down.
  class Entry {
   public:
    ~Entry();
    bool Dropped() const;
    std::string Reason() const;

   private:
    friend class LowSpeedWatch;
    explicit Entry(int fd) : fd_(fd) {}
    int fd_;  // a duplicate of the connection's descriptor, owned
    std::chrono::steady_clock::time_point windowStart_;
    std::uint64_t takenAtWindowStart_ = 0;
    bool dropped_ = false;
    std::string reason_;
    mutable std::mutex mutex_;
  };

  explicit LowSpeedWatch(LowSpeedRule rule);
  ~LowSpeedWatch();
  LowSpeedWatch(const LowSpeedWatch&) = delete;
  LowSpeedWatch& operator=(const LowSpeedWatch&) = delete;

  // Watches the TCP connection on socket fd (duplicated: the caller keeps
  // and closes its own) until the returned entry is let go. nullptr when fd
  // is no TCP socket.
  std::shared_ptr<Entry> Watch(int fd);

  // Shuts down every watched connection now (the server stops): a send
  // blocked on a stalled reader returns at once. Reason() gives reason.
  void ShutdownAll(const std::string& reason);

  // The descriptor of this process's TCP connection from local port
  // localPort to the peer at peerAddress (numeric) and peerPort; -1 if none.
  static int FindConnection(int localPort, const std::string& peerAddress, int peerPort);

  // Bytes the peer of fd acknowledged so far; false when it cannot be told.
  static bool BytesTaken(int fd, std::uint64_t* taken);

 private:
  void Run();
  void Check(Entry& entry, std::chrono::steady_clock::time_point now);

  const LowSpeedRule rule_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::list<std::weak_ptr<Entry>> entries_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace mervo::refserver

// The threads that serve the server's connections, in two classes: a few
// "front" slots for connections in their TLS handshake and request (the CPU
// work of a rush), and many download slots for connections that stream an
// archive's bytes to a reader that may be slow for hours. A connection starts
// in a front slot; when its request turns out to be a download it moves to a
// download slot and its front slot goes at once to the next connection, so
// slow downloads never keep a configuration request waiting.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace mervo::refserver {

// Thread-safe. Each connection runs on a thread of its own from its start to
// its end; threads are made as needed and up to `front` idle ones are kept.
class ConnectionPool {
 public:
  // front: connections served at once outside download slots (at least 1);
  // downloads: connections at once in download slots; stackBytes: the stack
  // of each thread (0: the system's default).
  ConnectionPool(std::size_t front, std::size_t downloads, std::size_t stackBytes = 0);
  // Waits for every connection to end (call Shutdown first).
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Queues a connection; it starts once a front slot is free.
  void Enqueue(std::function<void()> connection);
  // Starts no more connections: those queued and not started are dropped
  // (their function objects are destroyed, which closes nothing by itself),
  // and waits until the running ones end.
  void Shutdown();

  // Called on the thread of a running connection: moves it from its front
  // slot to a download slot for the rest of its life. False when every
  // download slot is taken (the connection keeps its front slot), or when
  // the calling thread runs no connection of a pool (it may go on).
  static bool EnterDownloadSlot();

  struct Counts {
    std::size_t front = 0;      // connections in front slots
    std::size_t downloads = 0;  // connections in download slots
    std::size_t queued = 0;     // waiting for a front slot
    std::size_t threads = 0;    // threads alive, idle ones included
  };
  Counts Snapshot() const;

 private:
  void StartThreadLocked();
  // Starts a thread when the idle ones cannot take every queued connection
  // that a free front slot lets start.
  void AddThreadIfNeededLocked();
  void Worker();
  bool EnterDownloadSlotLocked();

  const std::size_t frontLimit_;
  const std::size_t downloadLimit_;
  const std::size_t stackBytes_;
  mutable std::mutex mutex_;
  std::condition_variable work_;   // a queued connection may start, or shutdown
  std::condition_variable ended_;  // a thread ended
  std::deque<std::function<void()>> queue_;
  std::size_t front_ = 0;
  std::size_t downloads_ = 0;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

}  // namespace mervo::refserver

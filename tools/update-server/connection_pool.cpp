// Front slots, download slots and the threads under them.
#include "tools/update-server/connection_pool.h"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <system_error>

namespace mervo::refserver {
namespace {

// The pool and slot class of the connection running on this thread.
struct Current {
  ConnectionPool* pool = nullptr;
  bool download = false;
};
thread_local Current tCurrent;

}  // namespace

ConnectionPool::ConnectionPool(std::size_t front, std::size_t downloads, std::size_t stackBytes)
    : frontLimit_(front < 1 ? 1 : front), downloadLimit_(downloads), stackBytes_(stackBytes) {}

ConnectionPool::~ConnectionPool() {
  Shutdown();
}

void ConnectionPool::Enqueue(std::function<void()> connection) {
  std::lock_guard lock(mutex_);
  if (shutdown_) return;
  queue_.push_back(std::move(connection));
  AddThreadIfNeededLocked();
  work_.notify_one();
}

void ConnectionPool::AddThreadIfNeededLocked() {
  const std::size_t startable = std::min(queue_.size(), frontLimit_ - front_);
  if (idle_ < startable) StartThreadLocked();
}

void ConnectionPool::StartThreadLocked() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackBytes_ != 0) pthread_attr_setstacksize(&attr, stackBytes_);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int error = pthread_create(
      &thread, &attr,
      [](void* self) -> void* {
        static_cast<ConnectionPool*>(self)->Worker();
        return nullptr;
      },
      this);
  pthread_attr_destroy(&attr);
  // Without a new thread the connection waits for one that ends its own.
  if (error == 0) ++threads_;
}

void ConnectionPool::Worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    work_.wait(lock, [&] { return shutdown_ || (!queue_.empty() && front_ < frontLimit_); });
    --idle_;
    if (shutdown_) break;
    std::function<void()> connection = std::move(queue_.front());
    queue_.pop_front();
    ++front_;
    tCurrent = {this, false};
    lock.unlock();
    connection();
    connection = nullptr;  // what it holds goes before the slot does
    lock.lock();
    if (tCurrent.download) {
      --downloads_;
    } else {
      --front_;
    }
    tCurrent = {};
    // A freed front slot may start a queued connection.
    if (!queue_.empty()) work_.notify_one();
    // Spare threads beyond the front slots' number end.
    if (idle_ >= frontLimit_) break;
  }
  --threads_;
  ended_.notify_all();
}

bool ConnectionPool::EnterDownloadSlot() {
  if (tCurrent.pool == nullptr) return true;
  if (tCurrent.download) return true;
  std::lock_guard lock(tCurrent.pool->mutex_);
  return tCurrent.pool->EnterDownloadSlotLocked();
}

bool ConnectionPool::EnterDownloadSlotLocked() {
  if (downloads_ >= downloadLimit_) return false;
  ++downloads_;
  --front_;
  tCurrent.download = true;
  // The front slot goes to the next queued connection, on a new thread if no
  // idle one is there to take it.
  if (!queue_.empty()) {
    AddThreadIfNeededLocked();
    work_.notify_one();
  }
  return true;
}

void ConnectionPool::Shutdown() {
  std::unique_lock lock(mutex_);
  shutdown_ = true;
  queue_.clear();
  work_.notify_all();
  ended_.wait(lock, [&] { return threads_ == 0; });
}

ConnectionPool::Counts ConnectionPool::Snapshot() const {
  std::lock_guard lock(mutex_);
  return {front_, downloads_, queue_.size(), threads_};
}

}  // namespace mervo::refserver

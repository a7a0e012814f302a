// The request log's queue and writer thread.
#include "tools/update-server/log_writer.h"

#include <unistd.h>

#include <cerrno>

namespace mervo::refserver {

// A capacity of 0 is raised to 1, so the queue can hold at least one line.
LogWriter::LogWriter(Sink sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity == 0 ? 1 : capacity) {
  thread_ = std::thread([this] { Run(); });
}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(mutex_);
    // Run returns only once the queue and the drop count are both empty, so lines posted before
    // the stop are written before join returns.
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void LogWriter::Post(std::string line) {
  {
    std::lock_guard lock(mutex_);
    // Dropped lines count as posted too, and Run adds them to handled_ along with the notice, so
    // Flush waits past them as well.
    ++posted_;
    if (lines_.size() >= capacity_) {
      ++droppedSinceNotice_;
      ++droppedTotal_;
      return;
    }
    lines_.push_back(std::move(line));
  }
  wake_.notify_one();
}

void LogWriter::Flush() {
  std::unique_lock lock(mutex_);
  // Only lines posted up to this point are waited for; later posts do not keep Flush waiting.
  const std::uint64_t target = posted_;
  written_.wait(lock, [&] { return handled_ >= target; });
}

std::uint64_t LogWriter::Dropped() const {
  std::lock_guard lock(mutex_);
  return droppedTotal_;
}

void LogWriter::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !lines_.empty() || droppedSinceNotice_ != 0; });
    if (lines_.empty() && droppedSinceNotice_ == 0) return;  // stopping with nothing left
    std::deque<std::string> batch;
    batch.swap(lines_);
    // Lines were dropped only while the queue was full, so after every line
    // now taken: the notice goes right after them.
    const std::uint64_t dropped = droppedSinceNotice_;
    droppedSinceNotice_ = 0;
    const std::uint64_t count = batch.size() + dropped;
    // The sink runs unlocked, so Post never waits for a slow write.
    lock.unlock();

    std::string text;
    for (const std::string& line : batch) {
      text += line;
      text += '\n';
    }
    if (dropped != 0) {
      text += "log: " + std::to_string(dropped) + (dropped == 1 ? " line" : " lines") +
              " dropped: the log could not be written as fast as requests came\n";
    }
    sink_(text);

    lock.lock();
    handled_ += count;
    written_.notify_all();
  }
}

LogWriter::Sink FdSink(int fd) {
  return [fd](std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      // A write of zero bytes or any error other than EINTR drops the rest of the text.
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

}  // namespace mervo::refserver

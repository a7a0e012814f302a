// The request log: request threads hand their lines over and one writer
// thread writes them, so that a slow disk or a reader that stalls the pipe
// never holds up a reply.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace mervo::refserver {

class LogWriter {
 public:
  // Writes a run of whole lines, each ending in "\n"; may block. Its result
  // is not looked at: a log that cannot be written must not stop the server.
  using Sink = std::function<void(std::string_view lines)>;

  // At most capacity lines wait for the sink; a line posted while that many
  // wait is dropped and counted, and once the writer has caught up it writes
  // a line saying how many were lost.
  explicit LogWriter(Sink sink, std::size_t capacity = 4096);
  // Writes every line posted before, then ends the writer thread.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues line (without its "\n"). Never waits for the sink. Thread-safe.
  void Post(std::string line);
  // Waits until every line posted before has been handed to the sink.
  void Flush();
  // Lines dropped since the start.
  std::uint64_t Dropped() const;

 private:
  void Run();

  Sink sink_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;     // lines waiting, or stop
  std::condition_variable written_;  // a batch went to the sink
  std::deque<std::string> lines_;
  std::uint64_t droppedSinceNotice_ = 0;
  std::uint64_t droppedTotal_ = 0;
  std::uint64_t posted_ = 0;   // lines queued (or dropped) so far
  std::uint64_t handled_ = 0;  // of those, written (or counted as dropped)
  bool stop_ = false;
  std::thread thread_;
};

// A sink that writes to a file descriptor (stdout: 1), whole, retrying after
// signals; it gives up on an error.
LogWriter::Sink FdSink(int fd);

}  // namespace mervo::refserver

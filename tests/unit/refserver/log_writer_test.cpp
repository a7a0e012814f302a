// The request log's writer: lines in order, never a wait for a slow sink,
// and a count of what had to be dropped.
#include "tools/update-server/log_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace mervo::refserver {
namespace {

// A sink that holds the writer inside its first write until Open().
class GatedSink {
 public:
  LogWriter::Sink Sink() {
    return [this](std::string_view text) {
      std::unique_lock lock(mutex_);
      ++writes_;
      entered_.notify_all();
      opened_.wait(lock, [&] { return open_; });
      text_.append(text);
    };
  }
  void WaitUntilEntered() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(entered_.wait_for(lock, std::chrono::seconds(30), [&] { return writes_ > 0; }));
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable entered_, opened_;
  int writes_ = 0;
  bool open_ = false;
  std::string text_;
};

TEST(LogWriter, WritesEveryLineInOrder) {
  std::string text;
  {
    LogWriter log([&](std::string_view lines) { text.append(lines); });
    for (int i = 0; i < 1000; ++i) log.Post("line " + std::to_string(i));
    log.Flush();
    EXPECT_EQ(text.substr(0, 14), "line 0\nline 1\n");
    log.Post("last");
  }  // the destructor writes what is left
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(text, expected + "last\n");
}

TEST(LogWriter, AStalledSinkDropsLinesInsteadOfHoldingThePoster) {
  GatedSink sink;
  LogWriter log(sink.Sink(), /*capacity=*/10);
  log.Post("first");
  sink.WaitUntilEntered();  // the writer now hangs in the sink with "first"
  // Ten lines fill the queue, five more find it full. None of these waits
  // for the sink: a poster blocked behind it would never come back.
  auto posting = std::async(std::launch::async, [&] {
    for (int i = 0; i < 15; ++i) log.Post("line " + std::to_string(i));
  });
  ASSERT_EQ(posting.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "Post waited for the sink";
  EXPECT_EQ(log.Dropped(), 5u);

  sink.Open();
  log.Flush();
  log.Post("after");
  log.Flush();
  std::string expected = "first\n";
  for (int i = 0; i < 10; ++i) expected += "line " + std::to_string(i) + "\n";
  expected += "log: 5 lines dropped: the log could not be written as fast as requests came\n";
  expected += "after\n";
  EXPECT_EQ(sink.Text(), expected);
  EXPECT_EQ(log.Dropped(), 5u);
}

}  // namespace
}  // namespace mervo::refserver

// The connection pool's front and download slots, and the low-speed watch on
// real loopback TCP connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "tools/update-server/connection_pool.h"
#include "tools/update-server/low_speed_watch.h"

namespace mervo::refserver {
namespace {

using namespace std::chrono_literals;

// Waits up to 10 s for done to turn true.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(ConnectionPool, ADownloadFreesItsFrontSlotAndExtraDownloadsAreRefused) {
  ConnectionPool pool(1, 2, 256 * 1024);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0}, refused{0}, answered{0};
  // Two downloads hold their slots until released; a third finds none.
  for (int i = 0; i < 3; ++i) {
    pool.Enqueue([&] {
      if (!ConnectionPool::EnterDownloadSlot()) {
        ++refused;
        return;
      }
      ++entered;
      released.wait();
    });
    // One at a time, so that the third comes once both slots are taken.
    ASSERT_TRUE(Eventually([&] { return entered + refused == i + 1 || (i == 2 && refused == 1); }));
  }
  EXPECT_EQ(entered, 2);
  EXPECT_EQ(refused, 1);
  // The one front slot is free for requests while both downloads stream.
  for (int i = 0; i < 5; ++i) pool.Enqueue([&] { ++answered; });
  EXPECT_TRUE(Eventually([&] { return answered == 5; }));
  ConnectionPool::Counts counts = pool.Snapshot();
  EXPECT_EQ(counts.downloads, 2u);
  EXPECT_EQ(counts.queued, 0u);
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return pool.Snapshot().downloads == 0; }));
  // Spare threads beyond the front slots' number end.
  EXPECT_TRUE(Eventually([&] { return pool.Snapshot().threads <= 1; }));
  // A thread outside any pool may always go on.
  EXPECT_TRUE(ConnectionPool::EnterDownloadSlot());
}

TEST(ConnectionPool, ConnectionsBeyondTheFrontSlotsWaitTheirTurn) {
  ConnectionPool pool(2, 10);
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 8; ++i) {
    pool.Enqueue([&] {
      const int now = ++running;
      for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
      }
      std::this_thread::sleep_for(20ms);
      --running;
      ++done;
    });
  }
  EXPECT_TRUE(Eventually([&] { return done == 8; }));
  EXPECT_EQ(most, 2);
}

// A connected pair of TCP sockets on 127.0.0.1: {server side, client side}.
std::pair<int, int> TcpPair() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  return {server, client};
}

TEST(LowSpeedWatch, FindsTheConnectionAndDropsOnlyAReaderThatStopsTaking) {
  const auto [liveServer, liveClient] = TcpPair();
  const auto [deadServer, deadClient] = TcpPair();
  ASSERT_GE(liveServer, 0);
  ASSERT_GE(deadServer, 0);
  // The connection is found from the server's side by its peer.
  sockaddr_in local{}, peer{};
  socklen_t size = sizeof local;
  getsockname(liveServer, reinterpret_cast<sockaddr*>(&local), &size);
  size = sizeof peer;
  getpeername(liveServer, reinterpret_cast<sockaddr*>(&peer), &size);
  EXPECT_EQ(LowSpeedWatch::FindConnection(ntohs(local.sin_port), "127.0.0.1", ntohs(peer.sin_port)),
            liveServer);
  EXPECT_EQ(LowSpeedWatch::FindConnection(ntohs(local.sin_port), "127.0.0.2", ntohs(peer.sin_port)),
            -1);

  LowSpeedWatch watch({1024, std::chrono::seconds(1)});
  const auto live = watch.Watch(liveServer);
  const auto dead = watch.Watch(deadServer);
  ASSERT_NE(live, nullptr);
  ASSERT_NE(dead, nullptr);
  // Both are sent to for 4 s; the live reader takes what came every 100 ms,
  // the dead one nothing beyond what its buffers hold.
  for (int fd : {liveServer, deadServer}) fcntl(fd, F_SETFL, O_NONBLOCK);
  std::vector<char> chunk(4096, 'x');
  const auto end = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < end && !dead->Dropped()) {
    for (int fd : {liveServer, deadServer}) {
      while (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
    }
    char sink[65536];
    while (recv(liveClient, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(Eventually([&] { return dead->Dropped(); }));
  EXPECT_EQ(dead->Reason(), "the reader took less than 1024 bytes in 1 s");
  EXPECT_FALSE(live->Dropped());
  // The dropped connection was shut down: sending to it fails now.
  EXPECT_LT(send(deadServer, chunk.data(), 1, MSG_NOSIGNAL), 0);
  for (int fd : {liveServer, liveClient, deadServer, deadClient}) close(fd);
}

}  // namespace
}  // namespace mervo::refserver

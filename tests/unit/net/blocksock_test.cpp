// The blocking sockets: line and byte reads over replayed packets, and the
// real TCP/UDP paths against scripted peers on 127.0.0.1 (errors, time-outs,
// status hook, chunked sends, stop flag, exceptions).
#include "net/blocksock.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/tcp.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "net/tcp_socket.h"
#include "tests/support/fakeclock/fake_clock.h"
#include "tests/support/netpeers/netpeers.h"
#include "tests/unit/net/net_test_helpers.h"

namespace mervo {
namespace {

// A socket whose input is a fixed list of packets, each one arriving only
// when the reader waits for data, so packet borders are exactly as written.
// After the last packet the peer either closes or falls silent.
class TPacketSocket : public TBlockSocket {
 public:
  TPacketSocket(std::vector<std::string> packets, bool closesAtEnd, IClock& clock = SystemClock())
      : TBlockSocket(clock), packets_(std::move(packets)), closesAtEnd_(closesAtEnd) {}

  bool WaitReadable(int) override {
    if (next_ < packets_.size()) {
      arrived_ = true;
      return true;
    }
    return closesAtEnd_;  // readable with nothing to read = closed
  }
  int PendingBytes() override {
    return arrived_ ? static_cast<int>(packets_[next_].size() - offset_) : 0;
  }
  int RecvRaw(void* buffer, int length) override {
    const std::string& packet = packets_[next_];
    const std::size_t count = std::min(static_cast<std::size_t>(length), packet.size() - offset_);
    std::memcpy(buffer, packet.data() + offset_, count);
    offset_ += count;
    if (offset_ == packet.size()) {
      ++next_;
      offset_ = 0;
      arrived_ = false;
    }
    return static_cast<int>(count);
  }

 private:
  std::vector<std::string> packets_;
  bool closesAtEnd_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
  bool arrived_ = false;
};

// Reads one line per expected entry, then everything left.
struct TLineCase {
  const char* name;
  std::vector<std::string> packets;
  bool convertLineEnd;
  const char* terminator;
  std::vector<std::string> lines;
  std::string rest;  // what RecvAvailable hands out after the lines
};

TEST(RecvUntil, LinesAcrossPacketBorders) {
  const TLineCase cases[] = {
      {"status line, then a bare CR LF in the next packet",
       {"HTTP/1.0 200 OK\r\n", "\r\nBODY"},
       true,
       "\r\n",
       {"HTTP/1.0 200 OK", ""},
       "BODY"},
      {"the same without line-end conversion",
       {"HTTP/1.0 200 OK\r\n", "\r\nBODY"},
       false,
       "\r\n",
       {"HTTP/1.0 200 OK", ""},
       "BODY"},
      {"bare LF line ends read like CR LF",
       {"HTTP/1.0 200 OK\nServer: test\n\nbody"},
       true,
       "\r\n",
       {"HTTP/1.0 200 OK", "Server: test", ""},
       "body"},
      {"CR ends one packet, LF starts the next: no extra empty line",
       {"A: 1\r", "\nB: 2\r\n"},
       true,
       "\r\n",
       {"A: 1", "B: 2"},
       ""},
      {"CR ends one packet, the next is a blank line",
       {"A: 1\r", "\r\n"},
       true,
       "\r\n",
       {"A: 1", ""},
       ""},
      {"blank line split after its CR: the body keeps its first byte",
       {"H: v\r\n\r", "\nDATA"},
       true,
       "\r\n",
       {"H: v", ""},
       "DATA"},
      {"LF CR is one line end", {"a\n\rb\r\n"}, true, "\r\n", {"a", "b"}, ""},
      {"a line in three packets", {"HT", "TP/1.0 2", "00\r\n"}, true, "\r\n", {"HTTP/1.0 200"}, ""},
      {"without conversion a bare LF is part of the line",
       {"a\nb\r\n"},
       false,
       "\r\n",
       {"a\nb"},
       ""},
      {"LF terminator keeps the CR",
       {"HTTP/1.0 200 OK\r\n\r\nX"},
       true,
       "\n",
       {"HTTP/1.0 200 OK\r", "\r"},
       "X"},
      {"long terminator split across packets",
       {"abc\r\n", "\r\nrest"},
       false,
       "\r\n\r\n",
       {"abc"},
       "rest"},
      {"several lines in one packet", {"1\r\n2\r\n3\r\n"}, false, "\r\n", {"1", "2", "3"}, ""},
  };
  for (const TLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    TPacketSocket sock(c.packets, /*closesAtEnd=*/true);
    sock.ConvertLineEnd = c.convertLineEnd;
    for (const std::string& expected : c.lines) {
      EXPECT_EQ(sock.RecvUntil(1000, c.terminator), expected);
      EXPECT_EQ(sock.LastErrorCode(), 0);
    }
    std::string rest;
    while (true) {
      const std::string more = sock.RecvAvailable(1000);
      if (sock.LastErrorCode() != 0) break;
      rest += more;
    }
    EXPECT_EQ(rest, c.rest);
    EXPECT_EQ(sock.LastErrorCode(), 10054);  // then the peer's close
  }
}

// Reads lines until the peer's close, then what stayed buffered.
std::vector<std::string> ReadAllLines(const std::vector<std::string>& packets) {
  TPacketSocket sock(packets, /*closesAtEnd=*/true);
  sock.ConvertLineEnd = true;
  std::vector<std::string> lines;
  while (true) {
    std::string line = sock.RecvLine(1000);
    if (sock.LastErrorCode() != 0) break;
    lines.push_back(std::move(line));
  }
  lines.push_back("rest:" + sock.RecvAvailable(0));
  return lines;
}

TEST(RecvUntil, PacketBordersNeverChangeTheLines) {
  // Every mix of line ends, cut into two and into three packets at every
  // place: the lines must be those of the uncut reply.
  const std::string reply = "HTTP/1.0 200 OK\r\nA: 1\nB: 2\r\n\n\rC\r\rD\n\r\n\r\nBODY";
  const std::vector<std::string> whole = ReadAllLines({reply});
  ASSERT_EQ(whole, (std::vector<std::string>{"HTTP/1.0 200 OK", "A: 1", "B: 2", "", "C", "", "D",
                                             "", "", "rest:BODY"}));
  for (std::size_t i = 1; i < reply.size(); ++i) {
    EXPECT_EQ(ReadAllLines({reply.substr(0, i), reply.substr(i)}), whole) << "cut at " << i;
    for (std::size_t j = i + 1; j < reply.size(); ++j) {
      EXPECT_EQ(ReadAllLines({reply.substr(0, i), reply.substr(i, j - i), reply.substr(j)}), whole)
          << "cut at " << i << " and " << j;
    }
  }
}

TEST(RecvUntil, ErrorsKeepWhatArrived) {
  const struct {
    const char* name;
    std::vector<std::string> packets;
    bool closes;
    int maxLineLength;
    int code;
    std::string line;      // the result of the first RecvLine
    std::string buffered;  // what the next RecvAvailable hands out
  } rows[] = {
      {"a line at the limit", {"12345678\r\nafter"}, true, 8, 0, "12345678", "after"},
      {"data after the line does not count against the limit",
       {"1234\r\n" + std::string(100, 'x')},
       true,
       8,
       0,
       "1234",
       std::string(100, 'x')},
      {"a line one byte over the limit", {"123456789\r\n"}, true, 8, 10055, "", "123456789\r\n"},
      {"an unterminated line growing over the limit",
       {"12345", "6789"},
       false,
       8,
       10055,
       "",
       "123456789"},
      {"peer closes in the middle of a line", {"partial"}, true, 0, 10054, "", "partial"},
      {"peer falls silent in the middle of a line", {"partial"}, false, 0, 10060, "", "partial"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TPacketSocket sock(row.packets, row.closes);
    sock.ConvertLineEnd = true;
    sock.MaxLineLength = row.maxLineLength;
    EXPECT_EQ(sock.RecvLine(1000), row.line);
    EXPECT_EQ(sock.LastErrorCode(), row.code);
    EXPECT_EQ(sock.LastErrorText(), GetErrorDesc(row.code));
    EXPECT_EQ(sock.RecvAvailable(0), row.buffered);
  }
}

TEST(RecvUntil, EmptyTerminatorReturnsAtOnce) {
  TPacketSocket sock({"abc"}, true);
  EXPECT_EQ(sock.RecvUntil(1000, ""), "");
  EXPECT_EQ(sock.LastErrorCode(), 0);
  EXPECT_EQ(sock.RecvAvailable(0), "abc");
}

TEST(RecvUntil, WholeCallTimeoutCountsEveryWait) {
  // Every tick read advances the fake clock by 60 ms, so each wait for a
  // packet "costs" 60 ms: the line needs four packets, 100 ms cover two.
  const std::vector<std::string> packets = {"a", "b", "c", "d\r\n"};
  FakeClock clock;
  clock.SetTickStepMs(60);
  TPacketSocket wholeCall(packets, false, clock);
  wholeCall.InterPacketTimeout = false;
  EXPECT_EQ(wholeCall.RecvLine(100), "");
  EXPECT_EQ(wholeCall.LastErrorCode(), 10060);
  EXPECT_EQ(wholeCall.RecvAvailable(0), "ab");

  TPacketSocket perWait(packets, false, clock);
  EXPECT_EQ(perWait.RecvLine(100), "abcd");
  EXPECT_EQ(perWait.LastErrorCode(), 0);
}

TEST(RecvExact, CountsAcrossPacketsAndKeepsTheRest) {
  TPacketSocket sock({"012", "3456", "789"}, true);
  EXPECT_EQ(sock.RecvExact(0, 1000), "");
  EXPECT_EQ(sock.RecvExact(5, 1000), "01234");
  EXPECT_EQ(sock.RecvExact(3, 1000), "567");
  // Only two bytes remain before the peer closes: the read fails empty and
  // loses nothing.
  EXPECT_EQ(sock.RecvExact(3, 1000), "");
  EXPECT_EQ(sock.LastErrorCode(), 10054);
  EXPECT_EQ(sock.RecvAvailable(0), "89");
}

TEST(RecvToStream, WritesExactlyCountInChunks) {
  TPacketSocket sock({"abcdef", "ghij", "klmnop"}, true);
  sock.SendMaxChunk = 4;
  std::string stream = ">";
  sock.RecvToStream(stream, 1000, 12);
  EXPECT_EQ(sock.LastErrorCode(), 0);
  EXPECT_EQ(stream, ">abcdefghijkl");
  std::ostringstream out;
  sock.RecvToStream(out, 1000, 5);
  // The first chunk of four arrives, the second finds the peer gone.
  EXPECT_EQ(sock.LastErrorCode(), 10054);
  EXPECT_EQ(out.str(), "mnop");
}

// ---------------------------------------------------------------------------
// Real sockets on 127.0.0.1

TEST(TCPSocket, ConnectionErrors) {
  TClosedPort closed;
  TScriptedTcpPeer silent({{TPeerStep::Hold()}});
  TScriptedTcpPeer closing({{TPeerStep::Close()}});

  {
    TTCPBlockSocket sock;
    sock.ConnectTo("127.0.0.1", closed.PortText());
    EXPECT_EQ(sock.LastErrorCode(), 10061);
    EXPECT_EQ(sock.LastErrorText(), "Connection refused");
  }
  {
    // A peer that accepts and says nothing: the wait ends after the time-out.
    TTCPBlockSocket sock;
    sock.ConnectTo("127.0.0.1", silent.PortText());
    ASSERT_EQ(sock.LastErrorCode(), 0);
    const auto start = SteadyClock::now();
    EXPECT_EQ(sock.RecvLine(200), "");
    const long long spent = MsSince(start);
    EXPECT_EQ(sock.LastErrorCode(), 10060);
    EXPECT_EQ(sock.LastErrorText(), "Connection timed out");
    EXPECT_GE(spent, 190);
    EXPECT_LT(spent, 2000);
  }
  {
    // A peer that closes: the next read ends at once with 10054, not after
    // the (long) time-out.
    TTCPBlockSocket sock;
    sock.ConnectTo("127.0.0.1", closing.PortText());
    ASSERT_EQ(sock.LastErrorCode(), 0);
    const auto start = SteadyClock::now();
    EXPECT_EQ(sock.RecvLine(5000), "");
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(sock.LastErrorCode(), 10054);
    EXPECT_EQ(sock.LastErrorText(), "Connection reset by peer");
  }
}

TEST(TCPSocket, UnknownHost) {
  // The resolver's "no such name", without asking the machine's resolver.
  TTCPBlockSocket sock;
  sock.NameLookup = [](const TNameQuery&) {
    TNameAnswer answer;
    answer.result = EAI_NONAME;
    return answer;
  };
  sock.ConnectTo("no-such-host.invalid", "80");
  EXPECT_EQ(sock.LastErrorCode(), 11001);
  EXPECT_EQ(sock.LastErrorText(), "Host not found");
  EXPECT_EQ(sock.Handle(), -1);  // nothing was created
}

// Requests leave in several sends (header block, body; the proxy request
// line by line), so no send may wait for the peer's delayed acknowledgement.
TEST(TCPSocket, SendsWithoutDelayDirectAndThroughTheProxy) {
  TScriptedTcpPeer peer({{TPeerStep::Hold()}});
  TConnectProxy proxy;
  for (const bool tunnel : {false, true}) {
    SCOPED_TRACE(tunnel ? "through the proxy" : "direct");
    TTCPBlockSocket sock;
    if (tunnel) {
      sock.HTTPTunnelIP = "127.0.0.1";
      sock.HTTPTunnelPort = proxy.PortText();
    }
    sock.ConnectTo("127.0.0.1", peer.PortText());
    ASSERT_EQ(sock.LastErrorCode(), 0);
    int noDelay = 0;
    socklen_t length = sizeof(noDelay);
    ASSERT_EQ(::getsockopt(sock.Handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
  }
}

// A lookup the test holds until it lets go; records the questions it got.
// Each lookup it answers with 127.0.0.1 and the port asked for.
class THeldLookup {
 public:
  TNameLookup Function() {
    return [state = state_](const TNameQuery& query) {
      std::unique_lock<std::mutex> guard(state->lock);
      state->queries.push_back(query);
      ++state->running;
      state->changed.wait_for(guard, std::chrono::seconds(10), [&] { return state->released; });
      --state->running;
      state->changed.notify_all();
      TNameAnswer answer;
      auto* in = reinterpret_cast<sockaddr_in*>(&answer.address.storage);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      in->sin_port = htons(static_cast<std::uint16_t>(std::stoi(query.service)));
      answer.address.length = sizeof(sockaddr_in);
      return answer;
    };
  }
  // Lets every lookup answer, now and later, and waits until none runs.
  void Release() {
    std::unique_lock<std::mutex> guard(state_->lock);
    state_->released = true;
    state_->changed.notify_all();
    state_->changed.wait_for(guard, std::chrono::seconds(10), [&] { return state_->running == 0; });
  }
  std::vector<TNameQuery> Queries() {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->queries;
  }
  ~THeldLookup() { Release(); }

 private:
  struct TState {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    int running = 0;
    std::vector<TNameQuery> queries;
  };
  std::shared_ptr<TState> state_ = std::make_shared<TState>();
};

TEST(NameLookup, SilentResolverEndsAtTheDeadlineWhileTheHeartbeatBeats) {
  // Every look at the clock moves it on a second: the 20-s limit passes in a
  // fraction of a second of real time.
  FakeClock clock;
  clock.SetTickStepMs(1000);
  THeldLookup resolver;
  TStatusLog status;
  TTCPBlockSocket sock(clock);
  sock.NameLookup = resolver.Function();
  sock.ConnectionTimeout = 20000;
  sock.OnStatus = status.Hook();
  sock.ConnectTo("updates.mervo.test", "10443");
  EXPECT_EQ(sock.LastErrorCode(), 11002);
  EXPECT_EQ(sock.LastErrorText(), "Non authoritative - host not found");
  EXPECT_EQ(sock.Handle(), -1);
  // The window was kept alive while the resolver said nothing.
  EXPECT_GE(status.Values(HR_Wait).size(), 3u);
  EXPECT_EQ(status.Values(HR_ResolvingBegin),
            (std::vector<std::string>{"updates.mervo.test:10443"}));
  EXPECT_EQ(status.Values(HR_ResolvingEnd), (std::vector<std::string>{":0"}));
  // One deadline for the lookup: the second family is not asked after the
  // first used it up.
  const std::vector<TNameQuery> asked = resolver.Queries();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].node, "updates.mervo.test");
  EXPECT_EQ(asked[0].family, AF_INET);
  EXPECT_EQ(asked[0].socketType, SOCK_STREAM);
  // The abandoned lookup still ends on its own.
  resolver.Release();
}

TEST(NameLookup, SlowResolverAnswersWithinTheDeadline) {
  TScriptedTcpPeer peer({{TPeerStep::ReadUntil("hello\r\n"), TPeerStep::Send("hi\r\n")}});
  THeldLookup resolver;
  TStatusLog status;
  TTCPBlockSocket sock;
  sock.NameLookup = resolver.Function();
  sock.ConnectionTimeout = 10000;
  sock.OnStatus = status.Hook();
  std::thread answerLater([&resolver] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    resolver.Release();
  });
  sock.ConnectTo("updates.mervo.test", peer.PortText());
  answerLater.join();
  ASSERT_EQ(sock.LastErrorCode(), 0) << sock.LastErrorText();
  EXPECT_GE(status.Values(HR_Wait).size(), 2u);
  EXPECT_EQ(status.Values(HR_ResolvingEnd),
            (std::vector<std::string>{"127.0.0.1:" + peer.PortText()}));
  sock.SendText("hello\r\n");
  EXPECT_EQ(sock.RecvLine(2000), "hi");
}

// Addresses and the passive or loopback host never wait for a resolver.
TEST(NameLookup, LiteralsAreAnsweredOnTheCallingThread) {
  EXPECT_TRUE(AnsweredLocally({false, "", "80"}));
  EXPECT_TRUE(AnsweredLocally({true, "192.0.2.7", "80"}));
  EXPECT_TRUE(AnsweredLocally({true, "fe80::1", "80"}));
  EXPECT_FALSE(AnsweredLocally({true, "updates.mervo.test", "80"}));
  EXPECT_FALSE(AnsweredLocally({true, "192.0.2.7.example", "80"}));
}

TEST(TCPSocket, RaiseExceptThrowsWithCodeAndText) {
  TClosedPort closed;
  TTCPBlockSocket sock;
  sock.RaiseExcept = true;
  try {
    sock.ConnectTo("127.0.0.1", closed.PortText());
    FAIL() << "no exception";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.ErrorCode, 10061);
    EXPECT_EQ(e.ErrorMessage, "Connection refused");
    EXPECT_STREQ(e.what(), "TCP/IP Socket error 10061: Connection refused");
  }
}

TEST(TCPSocket, StatusHookReportsEachStep) {
  TScriptedTcpPeer peer(
      {{TPeerStep::ReadUntil("ping"), TPeerStep::Send("pong\r\n"), TPeerStep::Close()}});
  TStatusLog log;
  TTCPBlockSocket sock;
  sock.OnStatus = log.Hook();
  const std::string target = "127.0.0.1:" + peer.PortText();
  sock.ConnectTo("127.0.0.1", peer.PortText());
  ASSERT_EQ(sock.LastErrorCode(), 0);
  sock.SendText("ping");
  EXPECT_EQ(sock.RecvLine(2000), "pong");
  sock.CloseConnection();

  const std::vector<std::pair<THookSocketReason, std::string>> start = {
      {HR_ResolvingBegin, target}, {HR_ResolvingEnd, target}, {HR_SocketCreate, "IPv4"},
      {HR_Connect, target},        {HR_WriteCount, "4"},
  };
  ASSERT_GE(log.events.size(), start.size());
  EXPECT_EQ(std::vector(log.events.begin(), log.events.begin() + 5), start);
  EXPECT_EQ(log.Values(HR_ReadCount), std::vector<std::string>{"6"});
  EXPECT_EQ(log.events.back().first, HR_SocketClose);

  // A failure goes through the hook as "code,text".
  TClosedPort closed;
  TStatusLog failed;
  TTCPBlockSocket refused;
  refused.OnStatus = failed.Hook();
  refused.ConnectTo("127.0.0.1", closed.PortText());
  EXPECT_EQ(failed.Values(HR_Error), std::vector<std::string>{"10061,Connection refused"});
  EXPECT_EQ(failed.events.back().first, HR_Connect);  // fired after the failure too
}

TEST(TCPSocket, SendsInPiecesOfAtMostSendMaxChunk) {
  const int size = 150000;
  TScriptedTcpPeer peer(
      {{TPeerStep::ReadCount(size), TPeerStep::Send(std::string(size, 'r')), TPeerStep::Close()}});
  std::string data(size, '\0');
  for (int i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7);
  TStatusLog log;
  TTCPBlockSocket sock;
  sock.OnStatus = log.Hook();
  sock.ConnectTo("127.0.0.1", peer.PortText());
  EXPECT_EQ(sock.SendBytes(data.data(), size), size);
  EXPECT_EQ(sock.BytesSent(), size);
  for (const std::string& count : log.Values(HR_WriteCount)) EXPECT_LE(std::stoi(count), 65536);
  EXPECT_GE(log.Values(HR_WriteCount).size(), 3u);

  std::string reply;
  sock.RecvToStream(reply, 2000, size);
  EXPECT_EQ(sock.LastErrorCode(), 0);
  EXPECT_EQ(reply, std::string(size, 'r'));
  sock.CloseConnection();
  ASSERT_TRUE(peer.WaitFinished(1));
  EXPECT_EQ(peer.Received(0), data);
}

TEST(TCPSocket, SplitPacketsOnARealConnection) {
  TScriptedTcpPeer peer({{TPeerStep::Send("HTTP/1.0 200 OK\r"), TPeerStep::Pause(50),
                          TPeerStep::Send("\nServer: x\n"), TPeerStep::Pause(50),
                          TPeerStep::Send("\r\nbody"), TPeerStep::Close()}});
  TTCPBlockSocket sock;
  sock.ConvertLineEnd = true;
  sock.ConnectTo("127.0.0.1", peer.PortText());
  EXPECT_EQ(sock.RecvLine(2000), "HTTP/1.0 200 OK");
  EXPECT_EQ(sock.RecvLine(2000), "Server: x");
  EXPECT_EQ(sock.RecvLine(2000), "");
  EXPECT_EQ(sock.RecvExact(4, 2000), "body");
  EXPECT_EQ(sock.LastErrorCode(), 0);
}

TEST(TCPSocket, WritingToAResetPeerFailsWithoutSignal) {
  // SIGPIPE would end this test program; the send must fail with a code.
  TScriptedTcpPeer peer({{TPeerStep::Reset()}});
  TTCPBlockSocket sock;
  sock.ConnectTo("127.0.0.1", peer.PortText());
  ASSERT_EQ(sock.LastErrorCode(), 0);
  ASSERT_TRUE(peer.WaitFinished(1));
  const std::string block(65536, 'x');
  for (int i = 0; i < 50 && sock.LastErrorCode() == 0; ++i) sock.SendText(block);
  EXPECT_EQ(sock.LastErrorCode(), 10054);
}

TEST(TCPSocket, StopFlagStopsTheNextReceiveAndSend) {
  TScriptedTcpPeer peer({{TPeerStep::Send("line\r\n"), TPeerStep::Hold()}});
  TTCPBlockSocket sock;
  sock.ConnectTo("127.0.0.1", peer.PortText());
  sock.StopFlag = true;
  EXPECT_EQ(sock.RecvLine(2000), "");
  EXPECT_EQ(sock.LastErrorCode(), 10053);
  EXPECT_EQ(sock.LastErrorText(), "Software caused connection abort");
  EXPECT_FALSE(sock.StopFlag);
  EXPECT_EQ(sock.RecvLine(2000), "line");  // the flag stopped one call only
  sock.StopFlag = true;
  EXPECT_EQ(sock.SendBytes("x", 1), 0);
  EXPECT_EQ(sock.LastErrorCode(), 10053);
}

TEST(TCPSocket, BindOfTheDefaultInterfaceIsANoOp) {
  TStatusLog log;
  TTCPBlockSocket sock;
  sock.OnStatus = log.Hook();
  sock.BindLocal("0.0.0.0", "0");
  EXPECT_EQ(sock.Handle(), -1);
  EXPECT_EQ(sock.LastErrorCode(), 0);
  EXPECT_TRUE(log.events.empty());
}

TEST(TCPSocket, ReadsOnANeverConnectedSocketFail) {
  TTCPBlockSocket sock;
  EXPECT_EQ(sock.RecvAvailable(100), "");
  EXPECT_EQ(sock.LastErrorCode(), 10038);
  sock.SendText("x");
  EXPECT_EQ(sock.LastErrorCode(), 10038);
}

TEST(TCPSocket, CloseDrainsAndTheSocketCanConnectAgain) {
  TScriptedTcpPeer peer({{TPeerStep::Send("first\r\nunread tail"), TPeerStep::Hold()},
                         {TPeerStep::Send("second\r\n"), TPeerStep::Hold()}});
  TTCPBlockSocket sock;
  sock.ConnectTo("127.0.0.1", peer.PortText());
  EXPECT_EQ(sock.RecvLine(2000), "first");
  sock.CloseConnection();
  EXPECT_EQ(sock.Handle(), -1);
  EXPECT_EQ(sock.LastErrorCode(), 0);
  ASSERT_TRUE(peer.WaitFinished(1));  // the peer saw our end of the stream
  sock.ConnectTo("127.0.0.1", peer.PortText());
  EXPECT_EQ(sock.RecvLine(2000), "second");  // nothing of the old connection left
}

TEST(UDPSocket, DatagramExchangeAndTimeout) {
  TUDPBlockSocket server;
  server.BindLocal("127.0.0.1", "0");
  ASSERT_EQ(server.LastErrorCode(), 0);
  const std::string port = std::to_string(server.LocalPort());

  TUDPBlockSocket client;
  client.BindLocal("0.0.0.0", "0");  // no-op on a fresh socket
  client.ConnectTo("127.0.0.1", port);
  ASSERT_EQ(client.LastErrorCode(), 0);
  client.SendText(std::string(48, '\x1b'));
  EXPECT_EQ(client.LastErrorCode(), 0);

  EXPECT_EQ(server.RecvAvailable(1000), std::string(48, '\x1b'));
  EXPECT_EQ(server.RemotePort(), client.LocalPort());  // the sender became the peer
  server.SendText("reply");
  EXPECT_EQ(client.RecvAvailable(1000), "reply");

  const auto start = SteadyClock::now();
  EXPECT_EQ(client.RecvAvailable(200), "");
  EXPECT_EQ(client.LastErrorCode(), 10060);
  EXPECT_GE(MsSince(start), 190);
}

}  // namespace
}  // namespace mervo

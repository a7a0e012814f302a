// mervo-rush: the morning rush on the update server. Plays N terminals, each
// doing what the launcher does at start-up: a FileConfig request on a new TLS
// connection and, for a share of them, a FileDownload of a module on another.
// With --slow-readers, that many terminals on slow lines download an archive
// at a set rate each, all at once, for a fixed window, and the rush runs
// while they hold their connections. Loopback only, bounded in count and
// time. Prints requests per second, the FileConfig latencies and what became
// of the slow downloads.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mervo/config.h"

namespace {

using Clock = std::chrono::steady_clock;

// The run's options with their defaults; ParseArgs overwrites concurrency with terminals unless
// --concurrency is given.
struct Settings {
  std::string host = "127.0.0.1";
  int port = 10443;
  int terminals = 200;
  int concurrency = 200;
  double downloadShare = 0.2;  // share of terminals that download the module
  std::string module = "REPORT";
  int mainDownloads = 0;  // terminals (the first ones) that download the main archive too
  std::string caFile = std::string(mervo::config::kSourceDir) + "/dist/pki/root.cer";
  std::string user = "vandor";
  std::string password = "40719263";
  std::string mitraId = "DEMO01";
  double timeLimit = 300;   // seconds; no terminal starts after that
  int slowReaders = 0;      // downloads read at slowRate each, all at once
  double slowRate = 8000;   // bytes per second of each slow reader
  std::string slowFile;     // file ID the slow readers fetch; empty: the main archive
  double slowSeconds = 60;  // each slow reader reads for this long, then hangs up
};

// Standard Base64 with '=' padding, used only for the Basic credentials; for example "Ma" gives
// bits 010011 010110 000100, so T, W, E and one '=', "TWE=".
std::string Base64(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Runs while a whole group of three bytes remains, leaving zero, one or two bytes for the tail
  // cases below.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    // Shifts 18, 12, 6 and 0 take the four 6-bit groups of the 24-bit value from the highest down.
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left gives two characters and "=="; two bytes left give three characters and one '='.
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Only the loopback range: this program must never load another machine.
bool IsLoopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return host == "::1" || host == "localhost";
}

// ok is set only by ReadReply, for a 200 reply whose body length matches Content-Length.
struct Outcome {
  bool ok = false;
  std::string error;
  double connectMs = 0;  // TCP connection and TLS handshake
  double totalMs = 0;    // from the connection's start to the reply's last byte
  std::size_t bodyBytes = 0;
};

// Holds one SSL_CTX shared by all worker and slow-reader threads; every request opens its own TCP
// and TLS connection through it, and the methods are const so the threads only read the shared
// state.
class Rush {
 public:
  explicit Rush(const Settings& s) : s_(s) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    // As the launcher sets up TLS: TLS 1.0 and newer, the "HIGH" ciphers,
    // the lowest security level (which TLS 1.0 needs), the server verified
    // against the private root.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
    SSL_CTX_set_cipher_list(ctx_, "HIGH");
    SSL_CTX_set_security_level(ctx_, 0);
    // With SSL_VERIFY_PEER and no callback the handshake fails unless the server's chain leads to
    // a certificate loaded from caFile.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // A missing or unreadable root ends the program with status 2, the same status as a usage
    // error.
    if (SSL_CTX_load_verify_locations(ctx_, s.caFile.c_str(), nullptr) != 1) {
      std::fprintf(stderr, "mervo-rush: cannot load %s\n", s.caFile.c_str());
      std::exit(2);
    }
    // The Authorization value is built once here and copied into every request.
    auth_ = "Basic " + Base64(s.user + ":" + s.password);
  }
  ~Rush() { SSL_CTX_free(ctx_); }

  // What became of one slow reader.
  struct SlowOutcome {
    int status = 0;         // 0: no reply header
    bool complete = false;  // the whole body came
    bool cutShort = false;  // the connection ended before the body did
    std::size_t bytes = 0;  // body bytes read
    double seconds = 0;     // from the reply header to the last byte read
    std::string error;
  };

  // A FileDownload read at rate bytes per second until the body ends or
  // seconds pass (then the reader hangs up, still alive). ready is called
  // once the reply header came (or the attempt failed).
  SlowOutcome SlowRead(const std::string& form, double rate, double seconds,
                       const std::function<void()>& ready) const {
    // Everything stays in out; status 0 and an error text mark a reader that never got a reply
    // header.
    SlowOutcome out;
    bool readyCalled = false;
    // main waits for one call per reader, so signal runs ready exactly once on each path: after a
    // failed connection, after a failed write or after the header.
    const auto signal = [&] {
      if (!readyCalled) ready();
      readyCalled = true;
    };
    SSL* ssl = nullptr;
    const int fd = Connect(&ssl, &out.error);
    if (fd < 0) {
      signal();
      return out;
    }
    const std::string request = Request("/Servlet/FileDownload", form);
    std::string head;
    std::vector<char> buffer(16 * 1024);
    // -1 means no Content-Length was seen; the paced body read below is then skipped.
    long long length = -1;
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) {
      out.error = "write failed";
    } else {
      // The header byte by byte, so that no body byte is read ahead of the pace.
      char c;
      // Stops at the blank line ending the header, at 8192 bytes, or when a read fails.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 &&
             SSL_read(ssl, &c, 1) == 1) {
        head += c;
      }
      if (head.find("\r\n\r\n") == std::string::npos) {
        out.error = "no reply header";
      } else {
        // Offset 9 skips "HTTP/1.x " to the status code, so "HTTP/1.1 200 OK" gives 200.
        out.status = std::atoi(head.c_str() + 9);
        const std::size_t cl = head.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", so atoll reads the number that follows it.
        if (cl != std::string::npos) length = std::atoll(head.c_str() + cl + 16);
      }
    }
    // Signalled before the body is read, so the rush in main starts while these connections are
    // still holding their downloads open.
    signal();
    // Only a 200 reply with a known length is paced; any other reply leaves bytes and seconds at
    // zero.
    if (out.status == 200 && length >= 0) {
      const auto start = Clock::now();
      const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(seconds));
      while (out.bytes < static_cast<std::size_t>(length)) {
        const auto now = Clock::now();
        if (now >= end) break;
        const double elapsed = std::chrono::duration<double>(now - start).count();
        // Bytes the rate allows by now minus those already read; at 8000 bytes/s, after 0.5 s with
        // 3000 bytes read, 1000 more are allowed.
        const double allowed = rate * elapsed - static_cast<double>(out.bytes);
        // Reads of at least a tenth of a second's worth, as a line delivers them.
        const double piece = std::max(1.0, rate / 10);
        // Sleeps until the allowance reaches one piece; with nothing allowed at 8000 bytes/s that
        // is (800 - 0) / 8000 = 0.1 s.
        if (allowed < piece) {
          std::this_thread::sleep_for(std::chrono::duration<double>((piece - allowed) / rate));
          continue;
        }
        // The read is capped by the allowance, the 16 KiB buffer and the bytes of the body still
        // to come.
        const int want = static_cast<int>(
            std::min<double>({allowed, static_cast<double>(buffer.size()),
                              static_cast<double>(static_cast<std::size_t>(length) - out.bytes)}));
        const int n = SSL_read(ssl, buffer.data(), want);
        // The server closed the connection, or nothing came within the socket's 200 s receive
        // timeout.
        if (n <= 0) {
          out.cutShort = true;
          break;
        }
        out.bytes += static_cast<std::size_t>(n);
      }
      out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      // A reader stopped by the time window is neither complete nor cutShort; main counts it as
      // still reading.
      out.complete = out.bytes == static_cast<std::size_t>(length);
    }
    // The connection is dropped without SSL_shutdown, so the server sees the reader hang up
    // mid-body.
    SSL_free(ssl);
    close(fd);
    // Clears this thread's OpenSSL error queue so errors from this connection do not surface in
    // the thread's next TLS call.
    ERR_clear_error();
    return out;
  }

  // One POST on a new connection, read to the end of the reply.
  Outcome Post(const std::string& path, const std::string& body) const {
    Outcome out;
    // Timing starts before name resolution, so connectMs covers resolution, the TCP connect and
    // the TLS handshake.
    const auto start = Clock::now();
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    if (getaddrinfo(s_.host.c_str(), std::to_string(s_.port).c_str(), &hints, &addresses) != 0) {
      out.error = "cannot resolve";
      return out;
    }
    const int fd = socket(addresses->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // 30 s send and receive timeouts turn a stalled server into a failed read rather than a hung
    // worker.
    timeval timeout{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const bool connected = connect(fd, addresses->ai_addr, addresses->ai_addrlen) == 0;
    freeaddrinfo(addresses);
    if (!connected) {
      out.error = std::string("connect: ") + std::strerror(errno);
      close(fd);
      return out;
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      out.error = "TLS handshake failed";
      ERR_clear_error();
      SSL_free(ssl);
      close(fd);
      return out;
    }
    // Set only after a successful handshake; failures return earlier with connectMs still 0.
    out.connectMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The launcher's request: HTTP/1.0, keep-alive asked for, form body.
    const std::string request = "POST " + path + " HTTP/1.0\r\nHost: " + s_.host + ":" +
                                std::to_string(s_.port) + "\r\nAuthorization: " + auth_ +
                                "\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\n"
                                "User-Agent: Mozilla/4.0 (compatible; Mervo Startup)\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) {
      out.error = "write failed";
    } else {
      // ReadReply takes out by value and returns it, so connectMs set above is kept in the result.
      out = ReadReply(ssl, out);
    }
    // totalMs is filled in on failures too, but record in main keeps it only for successful
    // replies.
    out.totalMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    SSL_shutdown(ssl);  // sends close_notify; no wait for the server's
    SSL_free(ssl);
    close(fd);
    ERR_clear_error();
    return out;
  }

 private:
  // A TCP connection with TLS on it, the receive buffer kept small so that a
  // slow reader holds the server back as a slow line does; -1 with *error.
  int Connect(SSL** ssl, std::string* error) const {
    // Resolves and connects as Post does, but with a small receive buffer and 200 s timeouts; on
    // success the caller owns both the returned descriptor and *ssl and must free them.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    if (getaddrinfo(s_.host.c_str(), std::to_string(s_.port).c_str(), &hints, &addresses) != 0) {
      *error = "cannot resolve";
      return -1;
    }
    const int fd = socket(addresses->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int receiveBuffer = 32 * 1024;
    // Set before connect(), since TCP agrees on the window scale when the connection opens; the
    // kernel may round the value it actually uses.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    timeval timeout{200, 0};  // beyond the server's low-speed window
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const bool connected = connect(fd, addresses->ai_addr, addresses->ai_addrlen) == 0;
    freeaddrinfo(addresses);
    if (!connected) {
      *error = std::string("connect: ") + std::strerror(errno);
      close(fd);
      return -1;
    }
    *ssl = SSL_new(ctx_);
    SSL_set_fd(*ssl, fd);
    if (SSL_connect(*ssl) != 1) {
      *error = "TLS handshake failed";
      ERR_clear_error();
      SSL_free(*ssl);
      close(fd);
      return -1;
    }
    return fd;
  }

  // Builds the same request bytes that Post writes inline, for SlowRead.
  std::string Request(const std::string& path, const std::string& body) const {
    return "POST " + path + " HTTP/1.0\r\nHost: " + s_.host + ":" + std::to_string(s_.port) +
           "\r\nAuthorization: " + auth_ +
           "\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\n"
           "User-Agent: Mozilla/4.0 (compatible; Mervo Startup)\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Status 200 and a body as long as Content-Length says.
  static Outcome ReadReply(SSL* ssl, Outcome out) {
    // Reads until the announced length is reached or the connection ends, checking the status once
    // the header is complete.
    std::string head;
    std::vector<char> buffer(64 * 1024);
    std::size_t bodyStart = std::string::npos;
    long long length = -1;
    std::size_t body = 0;
    for (;;) {
      const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) break;
      // Until the blank line arrives, every read goes into head, which may also take the first
      // body bytes.
      if (bodyStart == std::string::npos) {
        head.append(buffer.data(), static_cast<std::size_t>(n));
        bodyStart = head.find("\r\n\r\n");
        if (bodyStart == std::string::npos) continue;
        // Only an exact "HTTP/1.1 200 " or "HTTP/1.0 200 " prefix passes; any other status returns
        // at once with the status line as the error.
        if (head.compare(0, 13, "HTTP/1.1 200 ") != 0 &&
            head.compare(0, 13, "HTTP/1.0 200 ") != 0) {
          out.error = "status: " + head.substr(0, head.find("\r\n"));
          return out;
        }
        const std::size_t cl = head.find("Content-Length: ");
        // A "Content-Length: " found after the blank line is body text and is ignored.
        if (cl != std::string::npos && cl < bodyStart) length = std::atoll(head.c_str() + cl + 16);
        // Counts the body bytes that came in the same reads as the header.
        body = head.size() - (bodyStart + 4);
      } else {
        body += static_cast<std::size_t>(n);
      }
      // Stops at the announced length without waiting for the server to close, since the request
      // asked for keep-alive.
      if (length >= 0 && body >= static_cast<std::size_t>(length)) break;
    }
    out.bodyBytes = body;
    if (bodyStart == std::string::npos) {
      out.error = "no reply";
    } else if (length < 0 || body != static_cast<std::size_t>(length)) {
      out.error = "body of " + std::to_string(body) + " bytes, announced " + std::to_string(length);
    } else {
      out.ok = true;
    }
    return out;
  }

  Settings s_;
  SSL_CTX* ctx_;
  std::string auth_;
};

// Nearest rank with rounding on a sorted copy; for five values p 50 gives index 2.5 rounded down
// to 2, the middle, and p 90 gives 4.1, the largest; p 0 is the minimum, p 100 the maximum, and an
// empty list gives 0.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index =
      static_cast<std::size_t>(p / 100 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Prints the optional error and the synopsis to standard error and exits with status 2.
[[noreturn]] void Usage(const char* error) {
  if (error != nullptr) std::fprintf(stderr, "mervo-rush: %s\n", error);
  std::fprintf(stderr,
               "usage: mervo-rush [--host 127.0.0.1] [--port 10443] [--terminals N] "
               "[--concurrency C]\n"
               "                  [--download-share PERCENT] [--module ID] [--main-downloads K]\n"
               "                  [--ca FILE] [--time-limit SECONDS]\n"
               "                  [--slow-readers N] [--slow-rate BYTES_PER_S] [--slow-file ID]\n"
               "                  [--slow-seconds S]\n");
  std::exit(2);
}

// Every option takes exactly one value that follows it; numbers go through atoi and atof, so
// "--port abc" reads as 0 and is then refused by the range check.
Settings ParseArgs(int argc, char** argv) {
  Settings s;
  bool concurrencyGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) Usage((name + " needs a value").c_str());
    const std::string value = argv[++i];
    if (name == "--host") {
      s.host = value;
    } else if (name == "--port") {
      s.port = std::atoi(value.c_str());
    } else if (name == "--terminals") {
      s.terminals = std::atoi(value.c_str());
    } else if (name == "--concurrency") {
      s.concurrency = std::atoi(value.c_str());
      concurrencyGiven = true;
    } else if (name == "--download-share") {
      // The value is a percentage, stored as a fraction: 20 becomes 0.2.
      s.downloadShare = std::atof(value.c_str()) / 100;
    } else if (name == "--module") {
      s.module = value;
    } else if (name == "--main-downloads") {
      s.mainDownloads = std::atoi(value.c_str());
    } else if (name == "--ca") {
      s.caFile = value;
    } else if (name == "--time-limit") {
      s.timeLimit = std::atof(value.c_str());
    } else if (name == "--slow-readers") {
      s.slowReaders = std::atoi(value.c_str());
    } else if (name == "--slow-rate") {
      s.slowRate = std::atof(value.c_str());
    } else if (name == "--slow-file") {
      s.slowFile = value;
    } else if (name == "--slow-seconds") {
      s.slowSeconds = std::atof(value.c_str());
    } else {
      Usage(("unknown option " + name).c_str());
    }
  }
  if (!concurrencyGiven) s.concurrency = s.terminals;
  // The loopback rule is checked after all options are read, so no order of options gets past it.
  if (!IsLoopback(s.host)) Usage("only a loopback address (127.0.0.0/8, ::1) may be loaded");
  if (s.port <= 0 || s.port > 65535) Usage("--port: 1 to 65535");
  if (s.terminals < 1 || s.terminals > 100000) Usage("--terminals: 1 to 100000");
  if (s.concurrency < 1 || s.concurrency > 1000) Usage("--concurrency: 1 to 1000");
  if (s.downloadShare < 0 || s.downloadShare > 1) Usage("--download-share: 0 to 100");
  if (s.mainDownloads < 0 || s.mainDownloads > s.terminals) Usage("--main-downloads: 0 to N");
  if (s.timeLimit <= 0 || s.timeLimit > 3600) Usage("--time-limit: up to 3600 seconds");
  if (s.slowReaders < 0 || s.slowReaders > 10000) Usage("--slow-readers: 0 to 10000");
  if (s.slowRate < 1) Usage("--slow-rate: at least 1 byte per second");
  if (s.slowSeconds <= 0 || s.slowSeconds > 3600) Usage("--slow-seconds: up to 3600 seconds");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = ParseArgs(argc, argv);
  const Rush rush(s);

  // The slow readers first: the rush starts once each has its reply header.
  std::vector<Rush::SlowOutcome> slow(static_cast<std::size_t>(s.slowReaders));
  std::vector<std::thread> slowThreads;
  std::mutex readyMutex;
  std::condition_variable readyChanged;
  int readyCount = 0;
  const auto slowBegin = Clock::now();
  for (int r = 0; r < s.slowReaders; ++r) {
    // Each thread writes only its own slot of slow, so those writes need no lock; r is captured by
    // value.
    slowThreads.emplace_back([&, r] {
      char regId[64];
      // The regID is formatted from r, so each slow reader sends a different one.
      std::snprintf(regId, sizeof regId, "{%08X-5105-42D7-8388-2711809DA66D}", 0x51000000u + r);
      // The regID's braces are sent percent-encoded as %7B and %7D.
      std::string form = std::string("regID=%7B") + std::string(regId + 1, 35) +
                         "%7D&mitraID=" + s.mitraId + "&version=1.6.6";
      // Without --slow-file no fileid is sent, which fetches the main archive.
      if (!s.slowFile.empty()) form += "&fileid=" + s.slowFile;
      // The ready callback counts under readyMutex and wakes main, which waits for the count to
      // reach slowReaders.
      slow[static_cast<std::size_t>(r)] = rush.SlowRead(form, s.slowRate, s.slowSeconds, [&] {
        std::lock_guard lock(readyMutex);
        ++readyCount;
        readyChanged.notify_all();
      });
    });
  }
  {
    std::unique_lock lock(readyMutex);
    // The wait is bounded by slowSeconds, so readers that never report do not hold the rush back;
    // with no slow readers the predicate is true at once.
    readyChanged.wait_for(lock, std::chrono::duration<double>(s.slowSeconds),
                          [&] { return readyCount == s.slowReaders; });
  }
  if (s.slowReaders > 0) {
    std::printf("slow readers: %d of %d had their reply header after %.2f s; the rush starts\n",
                readyCount, s.slowReaders,
                std::chrono::duration<double>(Clock::now() - slowBegin).count());
  }

  std::mutex mutex;
  // Shared by all workers and guarded by mutex.
  std::vector<double> configTotal, configConnect, configRequest, downloadTotal;
  std::size_t requests = 0, failures = 0, downloadBytes = 0;
  std::vector<std::string> errors;
  // next hands each terminal index to exactly one worker; started counts the terminals that began
  // before the deadline.
  std::atomic<int> next{0};
  std::atomic<int> started{0};
  const auto begin = Clock::now();
  // Measured from begin, which follows the wait for the slow readers; no terminal starts after the
  // deadline, but one already running finishes its requests.
  const auto deadline = begin + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(s.timeLimit));
  // Terminal i downloads the module when the running share of downloads
  // falls behind: an even spread of exactly round(N * share) downloads.
  const auto downloads = [&](int i) {
    // The running count round(i * share) grows at i exactly when terminal i downloads; at share
    // 0.2 that happens at i = 2, 7, 12 and so on, and over N terminals the total is round(N *
    // share).
    return static_cast<int>((i + 1) * s.downloadShare + 0.5) >
           static_cast<int>(i * s.downloadShare + 0.5);
  };

  // Every request counts, failures included; only the first five error texts are kept, and a
  // latency only when total is given and the reply succeeded.
  const auto record = [&](const Outcome& o, std::vector<double>* total) {
    std::lock_guard lock(mutex);
    ++requests;
    if (!o.ok) {
      ++failures;
      if (errors.size() < 5) errors.push_back(o.error);
      return;
    }
    if (total != nullptr) total->push_back(o.totalMs);
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < s.concurrency; ++t) {
    threads.emplace_back([&] {
      // The deadline is checked before each new terminal, not during its requests.
      for (int i; (i = next++) < s.terminals && Clock::now() < deadline;) {
        ++started;
        char regId[64];
        // Formatted from i, so each terminal sends a different regID.
        std::snprintf(regId, sizeof regId, "{%08X-9A40-42D7-8388-2711809DA66D}", 0x37E40000u + i);
        const std::string form = std::string("regID=%7B") + std::string(regId + 1, 35) +
                                 "%7D&mitraID=" + s.mitraId + "&version=1.6.6";
        const Outcome config = rush.Post("/Servlet/FileConfig", form);
        record(config, &configTotal);
        // The connect and request split is kept only for successful replies, so all three
        // FileConfig lines describe the same requests.
        if (config.ok) {
          std::lock_guard lock(mutex);
          configConnect.push_back(config.connectMs);
          configRequest.push_back(config.totalMs - config.connectMs);
        }
        // The first mainDownloads terminals also fetch the main archive, without a fileid; only
        // its bytes are kept, not its latency.
        if (i < s.mainDownloads) {
          const Outcome main = rush.Post("/Servlet/FileDownload", form);
          record(main, nullptr);
          std::lock_guard lock(mutex);
          if (main.ok) downloadBytes += main.bodyBytes;
        }
        if (downloads(i)) {
          const Outcome module = rush.Post("/Servlet/FileDownload", form + "&fileid=" + s.module);
          record(module, &downloadTotal);
          std::lock_guard lock(mutex);
          if (module.ok) downloadBytes += module.bodyBytes;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Covers the rush only, from begin to the last worker's end.
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

  std::printf("terminals %d (%d started), %d at once, %zu requests in %.2f s: %.1f requests/s\n",
              s.terminals, started.load(), s.concurrency, requests, seconds,
              static_cast<double>(requests) / seconds);
  std::printf("FileConfig ms (connect + TLS + request): p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n",
              Percentile(configTotal, 50), Percentile(configTotal, 90), Percentile(configTotal, 99),
              Percentile(configTotal, 100));
  std::printf("  of which connect + TLS handshake:      p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n",
              Percentile(configConnect, 50), Percentile(configConnect, 90),
              Percentile(configConnect, 99), Percentile(configConnect, 100));
  std::printf("  request to last reply byte:            p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n",
              Percentile(configRequest, 50), Percentile(configRequest, 90),
              Percentile(configRequest, 99), Percentile(configRequest, 100));
  std::printf("FileDownload of %s: %zu, p50 %.1f ms, p99 %.1f ms; %zu body bytes downloaded\n",
              s.module.c_str(), downloadTotal.size(), Percentile(downloadTotal, 50),
              Percentile(downloadTotal, 99), downloadBytes);
  std::printf("failures %zu\n", failures);
  for (const std::string& e : errors) std::printf("  %s\n", e.c_str());

  // Joined only after the rush report; each slow reader runs up to slowSeconds after its header.
  for (std::thread& t : slowThreads) t.join();
  std::size_t slowFailures = 0;
  if (s.slowReaders > 0) {
    std::size_t complete = 0, alive = 0, cut = 0, refused = 0, bytes = 0;
    std::vector<double> rates;
    std::vector<std::string> slowErrors;
    for (const Rush::SlowOutcome& o : slow) {
      bytes += o.bytes;
      // A reader is sorted into exactly one group, in this order: not 200, the whole body, cut
      // short, and otherwise still reading when its time ran out.
      if (o.status != 200) {
        ++refused;
        if (slowErrors.size() < 5) {
          slowErrors.push_back(o.status != 0 ? "status " + std::to_string(o.status) : o.error);
        }
      } else if (o.complete) {
        ++complete;
      } else if (o.cutShort) {
        ++cut;
      } else {
        ++alive;
      }
      // The rate is over the time since the reply header, so readers that got no 200 reply
      // (seconds 0) are left out.
      if (o.seconds > 0) rates.push_back(static_cast<double>(o.bytes) / o.seconds);
    }
    // Readers still reading at the end are not failures: a window shorter than the download is
    // expected to end that way.
    slowFailures = refused + cut;
    std::printf(
        "slow readers at %.0f bytes/s for %.0f s: %d; complete %zu, still reading at the "
        "end %zu, cut short %zu, refused or failed %zu; %zu bytes\n",
        s.slowRate, s.slowSeconds, s.slowReaders, complete, alive, cut, refused, bytes);
    std::printf("  bytes/s per reader: min %.0f  p50 %.0f  max %.0f\n", Percentile(rates, 0),
                Percentile(rates, 50), Percentile(rates, 100));
    for (const std::string& e : slowErrors) std::printf("  %s\n", e.c_str());
  }
  // Exit status 1 if any rush request failed or any slow reader was refused or cut short.
  return failures == 0 && slowFailures == 0 ? 0 : 1;
}

// mervo-rush: the morning rush on the update server. Plays N terminals, each
// doing what the launcher does at start-up: a FileConfig request on a new TLS
// connection and, for a share of them, a FileDownload of a module on another.
// Loopback only, bounded in count and time. Prints requests per second and
// the FileConfig latencies.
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mervo/config.h"

namespace {

using Clock = std::chrono::steady_clock;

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
  double timeLimit = 300;  // seconds; no terminal starts after that
};

std::string Base64(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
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

struct Outcome {
  bool ok = false;
  std::string error;
  double connectMs = 0;  // TCP connection and TLS handshake
  double totalMs = 0;    // from the connection's start to the reply's last byte
  std::size_t bodyBytes = 0;
};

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
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx_, s.caFile.c_str(), nullptr) != 1) {
      std::fprintf(stderr, "mervo-rush: cannot load %s\n", s.caFile.c_str());
      std::exit(2);
    }
    auth_ = "Basic " + Base64(s.user + ":" + s.password);
  }
  ~Rush() { SSL_CTX_free(ctx_); }

  // One POST on a new connection, read to the end of the reply.
  Outcome Post(const std::string& path, const std::string& body) const {
    Outcome out;
    const auto start = Clock::now();
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    if (getaddrinfo(s_.host.c_str(), std::to_string(s_.port).c_str(), &hints, &addresses) != 0) {
      out.error = "cannot resolve";
      return out;
    }
    const int fd = socket(addresses->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
      out = ReadReply(ssl, out);
    }
    out.totalMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    SSL_shutdown(ssl);  // sends close_notify; no wait for the server's
    SSL_free(ssl);
    close(fd);
    ERR_clear_error();
    return out;
  }

 private:
  // Status 200 and a body as long as Content-Length says.
  static Outcome ReadReply(SSL* ssl, Outcome out) {
    std::string head;
    std::vector<char> buffer(64 * 1024);
    std::size_t bodyStart = std::string::npos;
    long long length = -1;
    std::size_t body = 0;
    for (;;) {
      const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) break;
      if (bodyStart == std::string::npos) {
        head.append(buffer.data(), static_cast<std::size_t>(n));
        bodyStart = head.find("\r\n\r\n");
        if (bodyStart == std::string::npos) continue;
        if (head.compare(0, 13, "HTTP/1.1 200 ") != 0 &&
            head.compare(0, 13, "HTTP/1.0 200 ") != 0) {
          out.error = "status: " + head.substr(0, head.find("\r\n"));
          return out;
        }
        const std::size_t cl = head.find("Content-Length: ");
        if (cl != std::string::npos && cl < bodyStart) length = std::atoll(head.c_str() + cl + 16);
        body = head.size() - (bodyStart + 4);
      } else {
        body += static_cast<std::size_t>(n);
      }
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

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index =
      static_cast<std::size_t>(p / 100 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

[[noreturn]] void Usage(const char* error) {
  if (error != nullptr) std::fprintf(stderr, "mervo-rush: %s\n", error);
  std::fprintf(stderr,
               "usage: mervo-rush [--host 127.0.0.1] [--port 10443] [--terminals N] "
               "[--concurrency C]\n"
               "                  [--download-share PERCENT] [--module ID] [--main-downloads K]\n"
               "                  [--ca FILE] [--time-limit SECONDS]\n");
  std::exit(2);
}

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
      s.downloadShare = std::atof(value.c_str()) / 100;
    } else if (name == "--module") {
      s.module = value;
    } else if (name == "--main-downloads") {
      s.mainDownloads = std::atoi(value.c_str());
    } else if (name == "--ca") {
      s.caFile = value;
    } else if (name == "--time-limit") {
      s.timeLimit = std::atof(value.c_str());
    } else {
      Usage(("unknown option " + name).c_str());
    }
  }
  if (!concurrencyGiven) s.concurrency = s.terminals;
  if (!IsLoopback(s.host)) Usage("only a loopback address (127.0.0.0/8, ::1) may be loaded");
  if (s.port <= 0 || s.port > 65535) Usage("--port: 1 to 65535");
  if (s.terminals < 1 || s.terminals > 100000) Usage("--terminals: 1 to 100000");
  if (s.concurrency < 1 || s.concurrency > 1000) Usage("--concurrency: 1 to 1000");
  if (s.downloadShare < 0 || s.downloadShare > 1) Usage("--download-share: 0 to 100");
  if (s.mainDownloads < 0 || s.mainDownloads > s.terminals) Usage("--main-downloads: 0 to N");
  if (s.timeLimit <= 0 || s.timeLimit > 3600) Usage("--time-limit: up to 3600 seconds");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = ParseArgs(argc, argv);
  const Rush rush(s);

  std::mutex mutex;
  std::vector<double> configTotal, configConnect, configRequest, downloadTotal;
  std::size_t requests = 0, failures = 0, downloadBytes = 0;
  std::vector<std::string> errors;
  std::atomic<int> next{0};
  std::atomic<int> started{0};
  const auto begin = Clock::now();
  const auto deadline = begin + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(s.timeLimit));
  // Terminal i downloads the module when the running share of downloads
  // falls behind: an even spread of exactly round(N * share) downloads.
  const auto downloads = [&](int i) {
    return static_cast<int>((i + 1) * s.downloadShare + 0.5) >
           static_cast<int>(i * s.downloadShare + 0.5);
  };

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
      for (int i; (i = next++) < s.terminals && Clock::now() < deadline;) {
        ++started;
        char regId[64];
        std::snprintf(regId, sizeof regId, "{%08X-9A40-42D7-8388-2711809DA66D}", 0x37E40000u + i);
        const std::string form = std::string("regID=%7B") + std::string(regId + 1, 35) +
                                 "%7D&mitraID=" + s.mitraId + "&version=1.6.6";
        const Outcome config = rush.Post("/Servlet/FileConfig", form);
        record(config, &configTotal);
        if (config.ok) {
          std::lock_guard lock(mutex);
          configConnect.push_back(config.connectMs);
          configRequest.push_back(config.totalMs - config.connectMs);
        }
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
  return failures == 0 ? 0 : 1;
}

// mervo-update-server: the reference update server of the Mervo launcher.
// HTTPS (TLS 1.0 and later) with the three servlets, Basic credentials, a
// request log on stdout, and an SNTP responder; see README.md beside this file.
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mervo/config.h"
#include "tools/update-server/body_stream.h"
#include "tools/update-server/connection_pool.h"
#include "tools/update-server/delta_release.h"
#include "tools/update-server/form.h"
#include "tools/update-server/log_writer.h"
#include "tools/update-server/low_speed_watch.h"
#include "tools/update-server/options.h"
#include "tools/update-server/release.h"
#include "tools/update-server/servlets.h"
#include "tools/update-server/sntp.h"

namespace mervo::refserver {
namespace {

constexpr const char* kRegisterPath = "/Servlet/RegisterApp";
constexpr const char* kConfigPath = "/Servlet/FileConfig";
constexpr const char* kDownloadPath = "/Servlet/FileDownload";
constexpr const char* kManifestPath = "/Servlet/FileManifest";
constexpr const char* kPatchPath = "/Servlet/FilePatch";
// Form bodies are a few hundred bytes; anything far larger is no launcher.
constexpr std::size_t kMaxBody = 64 * 1024;
// A send that makes no progress for this long ends its connection even when
// the low-speed rule cannot watch it.
constexpr time_t kWriteBackstopSeconds = 3600;
constexpr time_t kReadTimeoutSeconds = 30;

// The request log and the other lines on stdout, written by one thread of
// their own (set while Run runs).
LogWriter* gLog = nullptr;

void PrintLine(std::string line) {
  gLog->Post(std::move(line));
}

void PrintError(const std::string& line) {
  std::fprintf(stderr, "mervo-update-server: %s\n", line.c_str());
  std::fflush(stderr);
}

std::string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

std::string Today() {
  return FormatDayDate(std::time(nullptr));
}

std::int64_t UnixNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string HostForUrl(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// What the log line of the request being answered on this thread needs
// beyond the request and the reply: the library calls the logger on the
// thread that ran the handler, after the body went out.
struct RequestRecord {
  std::string note;
  std::shared_ptr<BodyStream> body;              // a body sent from disk
  std::shared_ptr<LowSpeedWatch::Entry> reader;  // its reader, under the low-speed rule
};
thread_local RequestRecord tRecord;

void LogRequest(const httplib::Request& req, const httplib::Response& res) {
  std::string line = Now() + " " + HostForUrl(req.remote_addr) + ":" +
                     std::to_string(req.remote_port) + " " + Printable(req.method, 10) + " " +
                     Printable(req.path);
  if (req.method == "POST") {
    const FormValues form = FormValues::Parse(req.body);
    for (const char* name : {"regID", "mitraID", "userID", "version", "fileid", "patch"}) {
      if (form.Has(name)) line += std::string(" ") + name + "=" + Printable(form.Get(name), 60);
    }
  }
  if (req.has_header("Range")) line += " range=" + Printable(req.get_header_value("Range"), 60);
  // Body bytes that went out: a streamed body counts what the connection
  // took, so a cut or abandoned download shows how far it got.
  std::uint64_t sent = req.method == "HEAD" ? 0 : res.body.size();
  std::string note = std::move(tRecord.note);
  if (tRecord.body != nullptr) {
    sent = tRecord.body->Sent();
    if (!tRecord.body->Ending().empty()) {
      note += (note.empty() ? "" : ", ") + tRecord.body->Ending();
    } else if (tRecord.reader != nullptr && tRecord.reader->Dropped()) {
      note += (note.empty() ? "" : ", ") + std::string("dropped after ") + std::to_string(sent) +
              " bytes: " + tRecord.reader->Reason();
    }
  }
  tRecord = {};
  line += " -> " + std::to_string(res.status) + " sent=" + std::to_string(sent);
  if (!note.empty()) line += " (" + Printable(note, 300) + ")";
  PrintLine(std::move(line));
}

// What a download needs beyond its reply: the drills, the server's stop,
// the low-speed watch and the port (to find the connection it watches), and
// the front server's internal location when one sends the archives' bytes.
struct DownloadContext {
  const Drills& drills;
  const std::atomic<bool>& stopping;
  LowSpeedWatch& watch;
  const int& port;  // set once the server is bound
  const std::string& accelRedirect;
};

std::string PercentEncodePath(const std::string& name) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : name) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void SendReply(Reply reply, const httplib::Request& req, httplib::Response& res,
               const DownloadContext& download) {
  const std::string type =
      reply.contentType == "text/plain" ? "text/plain; charset=UTF-8" : reply.contentType;
  // Behind a front server no bytes go out from here: no slot is needed.
  if (reply.file != nullptr && download.accelRedirect.empty() &&
      !ConnectionPool::EnterDownloadSlot()) {
    // Every download slot streams already: a bounded server says so at once
    // rather than keep the request waiting past the client's patience.
    res.status = 503;
    res.set_header("Retry-After", "60");
    res.set_content("Too many downloads at once, try again later\r\n", "text/plain; charset=UTF-8");
    tRecord.note = reply.note + ", every download slot taken";
    return;
  }
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) {
    // Behind a front server the part is cut from the file there.
    if (!download.accelRedirect.empty() && reply.file != nullptr && name == "Content-Range") {
      continue;
    }
    res.set_header(name, value);
  }
  tRecord.note = reply.note;
  if (reply.file == nullptr) {
    res.set_content(reply.body, type);
    return;
  }
  if (!download.accelRedirect.empty()) {
    // The front server sends the archive's bytes from its internal location:
    // the part the client asked for (206), or the whole archive (200) from
    // the "whole/" location that ignores a Range header, as this server would
    // have. Every decision is taken here; only the bytes go out there.
    std::string name;
    for (const auto& [n, v] : reply.headers) {
      if (n == "Filename") name = v;
    }
    res.status = 200;
    res.set_header("X-Accel-Redirect", download.accelRedirect +
                                           (reply.status == 206 ? "part/" : "whole/") +
                                           PercentEncodePath(name));
    res.set_content("", type);
    tRecord.note += ", handed to the front server";
    return;
  }
  const Drills& drills = download.drills;
  const std::atomic<bool>& stopping = download.stopping;
  // The low-speed rule watches the connection while the body goes out.
  const int fd = LowSpeedWatch::FindConnection(download.port, req.remote_addr, req.remote_port);
  if (fd >= 0) tRecord.reader = download.watch.Watch(fd);
  // The whole length is announced; a drill may still cut the body short, and
  // the library then closes the connection: a download broken off midway.
  const std::optional<std::uint64_t> dropAt = DropOffset(drills, reply.file->Size());
  auto body = std::make_shared<BodyStream>(reply.file, reply.fileOffset, reply.fileLength, dropAt,
                                           drills.paceDownload, &stopping);
  tRecord.body = body;
  res.set_content_provider(static_cast<std::size_t>(reply.fileLength), type,
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return body->SendNext(offset, length,
                                                   [&sink](const char* data, std::size_t size) {
                                                     return sink.write(data, size);
                                                   });
                           });
}

// TLS 1.0 and later: the launcher asks for TLS 1.0 and OpenSSL 3 refuses it
// below security level 0.
bool SetUpTls(SSL_CTX& ctx, const Options& o, std::string* error) {
  const auto fail = [&](const std::string& what) {
    const unsigned long code = ERR_get_error();
    char reason[256] = "";
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    *error = what + (code != 0 ? std::string(": ") + reason : std::string());
    ERR_clear_error();
    return false;
  };
  SSL_CTX_set_security_level(&ctx, 0);
  if (SSL_CTX_set_min_proto_version(&ctx, TLS1_VERSION) != 1) return fail("cannot allow TLS 1.0");
  SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Session tickets stay on although the launcher never resumes a session:
  // the ticket that follows the client's Finished message also acknowledges
  // it at once, and without it a client that leaves Nagle's algorithm on (the
  // launcher does) holds its request back until the delayed acknowledgement,
  // some 40 ms.
  if (SSL_CTX_use_certificate_chain_file(&ctx, o.cert.c_str()) != 1) {
    return fail("cannot use certificate " + o.cert);
  }
  if (SSL_CTX_use_PrivateKey_file(&ctx, o.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return fail("cannot use private key " + o.key);
  }
  if (SSL_CTX_check_private_key(&ctx) != 1) return fail("the key does not match the certificate");
  return true;
}

// The library's queue of accepted connections on a ConnectionPool.
class PoolQueue : public httplib::TaskQueue {
 public:
  explicit PoolQueue(const Options& o)
      : pool_(static_cast<std::size_t>(o.threads), static_cast<std::size_t>(o.downloads),
              kThreadStack) {}
  void enqueue(std::function<void()> fn) override { pool_.Enqueue(std::move(fn)); }
  void shutdown() override { pool_.Shutdown(); }

 private:
  // A connection's thread needs little stack; thousands of slow downloads
  // each hold one.
  static constexpr std::size_t kThreadStack = 512 * 1024;
  ConnectionPool pool_;
};

int Run(const Options& o) {
  // SIGINT and SIGTERM are taken by sigtimedwait on one thread; every thread
  // (the log writer's too) inherits the blocked mask, so start none before.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the server
  LogWriter log(FdSink(STDOUT_FILENO));
  gLog = &log;
  std::shared_ptr<DeltaStore> deltas;
  if (o.keepVersions > 0) {
    DeltaSettings settings;
    settings.root = o.root;
    settings.keepVersions = o.keepVersions;
    settings.log = [](const std::string& line) { PrintLine(Now() + " " + line); };
    deltas = std::make_shared<DeltaStore>(std::move(settings));
  }
  const UpdateService service(o.root, o.drills, Today, deltas);
  // Fail at once on a broken release rather than at the first request (and
  // hash its archives now, not while the first terminals wait).
  try {
    const Manifest release = service.CurrentRelease();
    const std::vector<Partner> partners = LoadPartners(o.root);
    PrintLine("release: main " + release.main.version + " (" + release.main.file + "), " +
              std::to_string(release.modules.size()) + " module(s), " +
              std::to_string(partners.size()) + " partner(s)");
  } catch (const ReleaseError& e) {
    PrintError(e.what());
    return 1;
  }
  // Manifests whose patches are already on disk are ready before the first
  // request; new patches are made by the worker started below, never while
  // a request waits.
  if (deltas != nullptr) deltas->Refresh(/*computePatches=*/false);

  std::string tlsError;
  httplib::SSLServer server([&](SSL_CTX& ctx) { return SetUpTls(ctx, o, &tlsError); });
  if (!server.is_valid()) {
    PrintError("TLS set-up failed: " + (tlsError.empty() ? std::string("unknown") : tlsError));
    return 1;
  }

  server.set_payload_max_length(kMaxBody);
  // Each connection holds a thread from its TLS handshake to its end. Only
  // --threads of them at once do handshakes and requests: on a rush, more
  // threads than cores mostly fight over the CPU for their handshakes and
  // slow every reply down (see bench/morning_rush.sh). A download leaves
  // that count for one of --downloads slots as soon as its reply is decided,
  // so slow downloads never keep a configuration request waiting.
  server.new_task_queue = [&o] { return new PoolQueue(o); };
  // No fixed limit per write: a download's reader is judged by the low-speed
  // rule (LowSpeedWatch), and this only bounds a connection it cannot watch.
  server.set_write_timeout(kWriteBackstopSeconds, 0);
  // A request arrives right after the handshake; a line slow enough to take
  // more than this for a few hundred bytes is no line at all.
  server.set_read_timeout(kReadTimeoutSeconds, 0);
  LowSpeedWatch watch(
      {static_cast<std::uint64_t>(o.lowSpeedBytes), std::chrono::seconds(o.lowSpeedSeconds)});
  // A reply's header and body go out as separate writes: without this the
  // body would wait for the client's delayed acknowledgement of the header.
  server.set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, which lets a second server
  // share a port that is taken and silently split the clients between them.
  // Only address reuse: a taken port must make this server fail to start.
  int listenSocket = -1;
  server.set_socket_options([&listenSocket](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    listenSocket = sock;
  });
  std::atomic<bool> stopping{false};
  int port = o.port;
  const DownloadContext download{o.drills, stopping, watch, port, o.accelRedirect};
  // Manifests and patches always go out from here (the front server serves
  // archives only), and the drop drill cuts archives, not patches.
  Drills pieceDrills = o.drills;
  pieceDrills.dropDownloadAfter = -1;
  pieceDrills.dropDownloadPercent = -1;
  const std::string noRedirect;
  const DownloadContext pieces{pieceDrills, stopping, watch, port, noRedirect};
  // Credentials are checked inside the handlers, after the library has read
  // the request body: a refusal sent before it would leave the body on a
  // kept-alive connection, to be read as the next request.
  const auto guarded = [&](auto servlet) {
    return [&, servlet](const httplib::Request& req, httplib::Response& res) {
      tRecord = {};
      // The library would apply a Range header to any reply by its own rules
      // (a 200 with a part of the body included); the download servlet reads
      // the header itself, and every other reply is whole.
      const_cast<httplib::Request&>(req).ranges.clear();
      if (!CheckBasicCredentials(req.get_header_value("Authorization"), o.user, o.password)) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"Mervo Update\"");
        res.set_content("Authentication required\r\n", "text/plain; charset=UTF-8");
        tRecord.note = "no valid credentials";
        return;
      }
      servlet(req, res);
    };
  };
  const auto plain = [](httplib::Response& res, int status, const char* text) {
    res.status = status;
    res.set_content(std::string(text) + "\r\n", "text/plain; charset=UTF-8");
  };
  server.Post(kRegisterPath, guarded([&](const httplib::Request& req, httplib::Response& res) {
                SendReply(service.RegisterApp(FormValues::Parse(req.body)), req, res, download);
              }));
  server.Post(kConfigPath, guarded([&](const httplib::Request& req, httplib::Response& res) {
                SendReply(service.FileConfig(FormValues::Parse(req.body)), req, res, download);
              }));
  server.Post(
      kDownloadPath, guarded([&](const httplib::Request& req, httplib::Response& res) {
        SendReply(service.FileDownload(FormValues::Parse(req.body), req.get_header_value("Range")),
                  req, res, download);
      }));
  std::vector<const char*> paths = {kRegisterPath, kConfigPath, kDownloadPath};
  if (deltas != nullptr) {
    // Without them (--keep-versions 0) both paths answer 404 as on an older server.
    server.Post(kManifestPath, guarded([&](const httplib::Request& req, httplib::Response& res) {
                  SendReply(service.FileManifest(FormValues::Parse(req.body)), req, res, pieces);
                }));
    server.Post(kPatchPath, guarded([&](const httplib::Request& req, httplib::Response& res) {
                  SendReply(service.FilePatch(FormValues::Parse(req.body)), req, res, pieces);
                }));
    paths.push_back(kManifestPath);
    paths.push_back(kPatchPath);
  }
  for (const char* path : paths) {
    server.Get(path, guarded([&](const httplib::Request&, httplib::Response& res) {
                 res.set_header("Allow", "POST");
                 plain(res, 405, "Use POST");
               }));
  }
  // Everything else: unknown, but only to a client that may ask.
  const auto unknown = guarded(
      [&](const httplib::Request&, httplib::Response& res) { plain(res, 404, "Not found"); });
  server.Get(".*", unknown);
  server.Post(".*", unknown);
  server.set_logger(LogRequest);

  if (port == 0) {
    port = server.bind_to_any_port(o.listen);
    if (port <= 0) port = -1;
  } else if (!server.bind_to_port(o.listen, port)) {
    port = -1;
  }
  if (port < 0) {
    PrintError("cannot listen on " + o.listen + " port " + std::to_string(o.port) +
               " (address in use, not local, or a privileged port?)");
    return 1;
  }
  // The library listens with a backlog of 5: a rush of terminals connecting
  // at once would overflow it and wait a second or more for the SYN to be
  // sent again. Listening again on the bound socket only raises the backlog.
  if (listenSocket >= 0 && ::listen(listenSocket, SOMAXCONN) != 0) {
    PrintError(std::string("cannot raise the listen backlog: ") + std::strerror(errno));
  }

  SntpResponder sntp;
  if (o.sntpPort != 0) {
    const auto offset = static_cast<std::int64_t>(o.sntpOffsetSeconds * 1e9);
    const std::string error = sntp.Start(
        o.listen, o.sntpPort, [offset] { return UnixNanoseconds() + offset; },
        [](const std::string& client, const std::string& outcome) {
          PrintLine(Now() + " " + client + " SNTP -> " + outcome);
        });
    if (error.empty()) {
      PrintLine("sntp on udp://" + HostForUrl(o.listen) + ":" + std::to_string(sntp.Port()) +
                (offset != 0 ? " (clock offset " + std::to_string(o.sntpOffsetSeconds) + " s)"
                             : std::string()));
    } else {
      PrintError("SNTP cannot listen on udp " + o.listen + " port " + std::to_string(o.sntpPort) +
                 ": " + error + "; serving HTTPS without SNTP");
    }
  }

  std::atomic<bool> finished{false};
  std::atomic<int> stopSignal{0};
  std::thread signalThread([&] {
    bool stopCalled = false;
    while (!finished) {
      const timespec wait{0, 100 * 1000 * 1000};
      const int sig = sigtimedwait(&stopSignals, nullptr, &wait);
      if (sig > 0 && stopSignal == 0) stopSignal = sig;
      // The server only stops once it runs; a signal that comes first waits for that.
      if (stopSignal != 0 && !stopCalled && server.is_running()) {
        stopping = true;  // paced downloads stop waiting
        // Downloads blocked on slow readers end now, not when their reader
        // takes the next bytes.
        watch.ShutdownAll("server stopping");
        server.stop();
        stopCalled = true;
      }
    }
  });

  if (deltas != nullptr) deltas->Start(std::chrono::seconds(1));
  PrintLine("listening on https://" + HostForUrl(o.listen) + ":" + std::to_string(port));
  const bool ok = server.listen_after_bind();
  if (deltas != nullptr) deltas->Stop();
  finished = true;
  signalThread.join();
  sntp.Stop();
  if (stopSignal != 0) {
    PrintLine(std::string("stopped on ") + (stopSignal == SIGINT ? "SIGINT" : "SIGTERM"));
    return 0;
  }
  PrintError(ok ? "server ended" : "server failed");
  return 1;
}

}  // namespace
}  // namespace mervo::refserver

int main(int argc, char** argv) {
  using namespace mervo::refserver;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const ParsedOptions parsed =
      ParseOptions(args, std::string(mervo::config::kSourceDir) + "/dist/pki");
  if (parsed.options.help) {
    std::cout << UsageText();
    return 0;
  }
  if (!parsed.error.empty()) {
    std::cerr << "mervo-update-server: " << parsed.error << "\n"
              << "Try \"mervo-update-server --help\".\n";
    return 2;
  }
  return Run(parsed.options);
}

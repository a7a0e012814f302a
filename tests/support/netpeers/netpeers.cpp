// The scripted loopback peers: listener and thread handling, the script player
// over plain and TLS connections, and the CONNECT proxy's relay.
#include "tests/support/netpeers/netpeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>

#include "mervo/config.h"

namespace mervo {

// Paths are joined onto config::kSourceDir, not onto the working directory.
std::string DemoPkiFile(const std::string& name) {
  return std::string(config::kSourceDir) + "/dist/pki/" + name;
}

std::string TestPkiFile(const std::string& name) {
  return std::string(config::kSourceDir) + "/tests/support/netpeers/pki/" + name;
}

namespace {

// A peer thread writing to a client that has gone must get EPIPE, not end
// the test program. SIGPIPE from write() goes to the writing thread, so
// blocking it there is enough and leaves the thread under test unchanged.
void BlockSigpipeInThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void SetReadLimit(int fd, int ms) {
  // Splits ms into seconds and microseconds: 2500 gives {2, 500000}. The same limit is set on
  // sends, so a peer blocked on a full socket buffer gives up too.
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

// Byte transport of one connection, plain or TLS.
class TPeerIo {
 public:
  virtual ~TPeerIo() = default;
  // > 0 bytes read, 0 end of stream, < 0 error or read limit.
  virtual long Read(char* buffer, std::size_t size) = 0;
  virtual bool Write(const std::string& bytes) = 0;
  // Ends the sending side in an orderly way.
  virtual void EndSending() = 0;
  // Ends TCP without any TLS close alert.
  virtual void EndTcp() = 0;
  // The wire bytes of one record carrying bytes (plain: the bytes).
  virtual std::string Record(const std::string& bytes) { return bytes; }
  // Sends wire bytes as they are.
  virtual bool WriteRaw(const std::string& wire) = 0;
};

class TPlainIo : public TPeerIo {
 public:
  explicit TPlainIo(int fd) : fd_(fd) {}
  // Retries only on EINTR; a receive time-out from SetReadLimit comes back negative and ends the
  // caller's read.
  long Read(char* buffer, std::size_t size) override {
    ssize_t r;
    do {
      r = ::recv(fd_, buffer, size, 0);
    } while (r < 0 && errno == EINTR);
    return static_cast<long>(r);
  }
  bool Write(const std::string& bytes) override {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE; a short send loops on
      // the remainder, and a zero or failed send counts as failure.
      const ssize_t r = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      sent += static_cast<std::size_t>(r);
    }
    return true;
  }
  // Plain TCP has no close alert, so both ending styles are the same half-close.
  void EndSending() override { ::shutdown(fd_, SHUT_WR); }
  void EndTcp() override { ::shutdown(fd_, SHUT_WR); }
  bool WriteRaw(const std::string& wire) override { return Write(wire); }

 private:
  int fd_;
};

// The same loop as TPlainIo::Write, used for TLS connections whose prepared record bytes go to the
// socket without SSL_write.
bool SendAllRaw(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t r = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    sent += static_cast<std::size_t>(r);
  }
  return true;
}

class TTlsIo : public TPeerIo {
 public:
  TTlsIo(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  long Read(char* buffer, std::size_t size) override {
    // SSL_ERROR_ZERO_RETURN is the peer's close_notify, reported as an orderly end; any other
    // failure, a time-out included, is -1. Clearing the error queue keeps one failure out of later
    // OpenSSL calls on this thread.
    const int r = SSL_read(ssl_, buffer, static_cast<int>(size));
    if (r > 0) return r;
    const int error = SSL_get_error(ssl_, r);
    ERR_clear_error();
    return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  bool Write(const std::string& bytes) override {
    // Empty text returns at once rather than calling SSL_write with zero length; any result other
    // than the full size counts as a failure.
    if (bytes.empty()) return true;
    const int r = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    ERR_clear_error();
    return r == static_cast<int>(bytes.size());
  }
  void EndSending() override {
    // Sends the TLS close alert before the TCP half-close, unlike EndTcp, which lets the client
    // see a bare FIN.
    SSL_shutdown(ssl_);
    ERR_clear_error();
    ::shutdown(fd_, SHUT_WR);
  }
  void EndTcp() override { ::shutdown(fd_, SHUT_WR); }
  // Encrypts into memory instead of the socket, then puts the socket back.
  std::string Record(const std::string& bytes) override {
    // SSL_set0_wbio takes ownership of the new BIO and frees the one it replaces, so the socket
    // BIO gets an extra reference first; swapping back frees the memory BIO once its bytes have
    // been copied out.
    BIO* socketBio = SSL_get_wbio(ssl_);
    BIO_up_ref(socketBio);
    BIO* memory = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl_, memory);
    SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    ERR_clear_error();
    char* data = nullptr;
    const long length = BIO_get_mem_data(memory, &data);
    std::string wire(data, static_cast<std::size_t>(length));
    SSL_set0_wbio(ssl_, socketBio);
    return wire;
  }
  bool WriteRaw(const std::string& wire) override { return SendAllRaw(fd_, wire); }

 private:
  SSL* ssl_;
  int fd_;
};

}  // namespace

// ---------------------------------------------------------------------------
// TLoopbackServer

TLoopbackServer::TLoopbackServer() {
  // Binding port 0 lets the kernel choose a free port, read back with getsockname; the eventfd
  // exists only to wake the poll in AcceptLoop when Stop runs.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("test peer: socket failed");
  const int yes = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("test peer: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) {
    ::close(listenFd_);
    throw std::runtime_error("test peer: eventfd failed");
  }
}

TLoopbackServer::~TLoopbackServer() {
  // Threads are stopped before the descriptors they poll are closed.
  Stop();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

void TLoopbackServer::Start() {
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

void TLoopbackServer::AcceptLoop() {
  BlockSigpipeInThisThread();
  while (!stopping_) {
    // Polling the eventfd next to the listener lets Stop interrupt an otherwise endless wait.
    pollfd entries[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_ || (entries[1].revents & POLLIN) != 0) return;
    if ((entries[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    SetReadLimit(fd, kReadLimitMs);
    std::lock_guard<std::mutex> guard(lock_);
    // The index is the connection's arrival order and is fixed under the lock before its thread
    // starts, so received_ already has a slot for it when Record runs.
    const std::size_t index = received_.size();
    received_.emplace_back();
    openFds_.push_back(fd);
    connectionThreads_.emplace_back([this, fd, index] {
      BlockSigpipeInThisThread();
      Serve(fd, index);
      {
        // Removing and closing under the lock keeps Stop from shutting down a descriptor number
        // that has already been closed and possibly reused.
        std::lock_guard<std::mutex> inner(lock_);
        std::erase(openFds_, fd);
        ::close(fd);
      }
      MarkFinished();
    });
    changed_.notify_all();
  }
}

void TLoopbackServer::Stop() {
  // A second call only waits for the accept thread; the first caller joins the connection threads.
  if (stopping_.exchange(true)) {
    if (acceptThread_.joinable()) acceptThread_.join();
    return;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(stopFd_, &one, sizeof(one));
  // The accept thread is joined before the connection threads are taken, so no new one can be
  // added after the swap.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Shutting down both directions wakes connection threads blocked in a read or write, so the
    // joins below can finish.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connectionThreads_);
  }
  for (std::thread& thread : threads) thread.join();
}

std::size_t TLoopbackServer::Connections() const {
  std::lock_guard<std::mutex> guard(lock_);
  return received_.size();
}

bool TLoopbackServer::WaitFinished(std::size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> guard(lock_);
  // Waits up to timeoutMs for finished_ to reach count; false means the time ran out first.
  return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                           [&] { return finished_ >= count; });
}

std::string TLoopbackServer::Received(std::size_t index) const {
  std::lock_guard<std::mutex> guard(lock_);
  // An index with no connection yet reads as empty.
  return index < received_.size() ? received_[index] : std::string();
}

void TLoopbackServer::Record(std::size_t index, const std::string& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  received_.at(index) += bytes;
}

void TLoopbackServer::MarkFinished() {
  std::lock_guard<std::mutex> guard(lock_);
  ++finished_;
  changed_.notify_all();
}

bool TLoopbackServer::PauseMs(int ms) const {
  // Sleeps up to ms but wakes when Stop writes the eventfd, which stays readable afterwards, so
  // every pause after stopping returns at once with false.
  pollfd entry{stopFd_, POLLIN, 0};
  ::poll(&entry, 1, ms);
  return !stopping_;
}

// Plays one script on a connection; returns when it ends.
static void PlayScript(TPeerIo& io, int fd, const TPeerScript& script,
                       const std::function<void(const std::string&)>& record,
                       const std::function<std::string()>& receivedSoFar,
                       const std::function<bool(int)>& pause) {
  // cursor makes successive kReadUntil steps match successive occurrences: two steps waiting for
  // "\r\n\r\n" need two request headers, not the same one twice.
  std::size_t cursor = 0;  // where the next kReadUntil search starts
  char buffer[16384];
  auto readMore = [&]() {
    const long r = io.Read(buffer, sizeof(buffer));
    if (r > 0) record(std::string(buffer, static_cast<std::size_t>(r)));
    return r > 0;
  };
  auto drainToEnd = [&]() {
    while (readMore()) {
    }
  };
  for (const TPeerStep& step : script) {
    switch (step.kind) {
      case TPeerStep::kSend:
        if (!io.Write(step.text)) return;
        break;
      case TPeerStep::kPause:
        if (!pause(step.ms)) return;
        break;
      case TPeerStep::kReadUntil:
        while (true) {
          const std::string seen = receivedSoFar();
          const std::size_t at = seen.find(step.text, cursor);
          if (at != std::string::npos) {
            cursor = at + step.text.size();
            break;
          }
          if (!readMore()) return;
        }
        break;
      case TPeerStep::kReadCount: {
        // The count is relative to what was received before the step, and the cursor then moves
        // past it so a later kReadUntil ignores these bytes.
        const std::size_t target = receivedSoFar().size() + step.count;
        while (receivedSoFar().size() < target) {
          if (!readMore()) return;
        }
        cursor = receivedSoFar().size();
        break;
      }
      case TPeerStep::kClose:
        io.EndSending();
        drainToEnd();
        return;
      case TPeerStep::kReset: {
        // Linger on with a zero timeout makes the close after Serve returns drop the connection
        // with a reset instead of a FIN.
        const linger abortive{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
        return;
      }
      case TPeerStep::kHold:
        drainToEnd();
        return;
      case TPeerStep::kTrickle:
        for (char c : step.text) {
          if (!io.Write(std::string(1, c)) || !pause(step.ms)) return;
        }
        break;
      case TPeerStep::kSplit: {
        const std::string wire = io.Record(step.text);
        // The record is cut at half its length, 37 bytes going out as 18 then 19, with a pause
        // between, so the client has to reassemble a record that arrives in pieces.
        const std::size_t half = wire.size() / 2;
        if (!io.WriteRaw(wire.substr(0, half)) || !pause(step.ms) ||
            !io.WriteRaw(wire.substr(half)))
          return;
        break;
      }
      case TPeerStep::kRepeat:
        // A count of 0 repeats until a write fails or the server stops; pause(0) only checks for
        // stopping.
        for (std::size_t i = 0; step.count == 0 || i < step.count; ++i) {
          if (!io.Write(step.text) || !pause(0)) return;
        }
        break;
      case TPeerStep::kFin:
        io.EndTcp();
        drainToEnd();
        return;
    }
  }
  // A script that runs out of steps closes in an orderly way and reads on until the client ends.
  io.EndSending();
  drainToEnd();
}

// ---------------------------------------------------------------------------
// TScriptedTcpPeer

TScriptedTcpPeer::TScriptedTcpPeer(std::vector<TPeerScript> scripts)
    : scripts_(std::move(scripts)) {
  // Start runs last so the accept thread only sees fully built members.
  Start();
}

TScriptedTcpPeer::~TScriptedTcpPeer() {
  // Stop runs here and not only in the base destructor, because the base one runs after scripts_
  // is destroyed while connection threads may still read it.
  Stop();
}

void TScriptedTcpPeer::Serve(int fd, std::size_t index) {
  if (scripts_.empty()) return;
  // Connections past the last script reuse it: with two scripts, the third and every later
  // connection play scripts_[1].
  const TPeerScript& script = scripts_[std::min(index, scripts_.size() - 1)];
  TPlainIo io(fd);
  PlayScript(
      io, fd, script, [&](const std::string& bytes) { Record(index, bytes); },
      [&] { return Received(index); }, [&](int ms) { return PauseMs(ms); });
}

// ---------------------------------------------------------------------------
// TTlsPeer

TTlsPeer::TTlsPeer(TTlsPeerOptions options, std::vector<TPeerScript> scripts)
    : options_(std::move(options)), scripts_(std::move(scripts)) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) throw std::runtime_error("test TLS peer: SSL_CTX_new failed");
  context_ = context;
  // A constructor that throws runs no destructor: free the context then.
  struct FreeOnThrow {
    SSL_CTX*& context;
    void*& owner;
    bool armed = true;
    ~FreeOnThrow() {
      if (armed) {
        SSL_CTX_free(context);
        owner = nullptr;
      }
    }
  } guard{context, context_};
  if (options_.securityLevel >= 0) SSL_CTX_set_security_level(context, options_.securityLevel);
  if (options_.minVersion != 0) SSL_CTX_set_min_proto_version(context, options_.minVersion);
  if (options_.maxVersion != 0) SSL_CTX_set_max_proto_version(context, options_.maxVersion);
  if (!options_.cipherList.empty() &&
      SSL_CTX_set_cipher_list(context, options_.cipherList.c_str()) != 1) {
    throw std::runtime_error("test TLS peer: cipher list refused: " + options_.cipherList);
  }
  if (SSL_CTX_use_certificate_chain_file(context, options_.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("test TLS peer: cannot load " + options_.certFile);
  }
  // Disarming only after every setting has loaded leaves context_ to the destructor from here on.
  guard.armed = false;
  ERR_clear_error();
  Start();
}

TTlsPeer::~TTlsPeer() {
  Stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

TTlsPeerHandshake TTlsPeer::Handshake(std::size_t index) const {
  std::unique_lock<std::mutex> guard(lock_);
  // Waits up to kReadLimitMs for this connection's handshake; when none has been recorded a
  // default TTlsPeerHandshake comes back.
  WaitFor(guard, kReadLimitMs,
          [&] { return index < handshakes_.size() && handshakes_[index].done; });
  return index < handshakes_.size() ? handshakes_[index] : TTlsPeerHandshake{};
}

void TTlsPeer::Serve(int fd, std::size_t index) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  if (ssl == nullptr) return;
  SSL_set_fd(ssl, fd);
  TTlsPeerHandshake seen;
  // done is set even when the handshake fails, so Handshake reports the failure instead of waiting
  // out its limit.
  seen.done = true;
  seen.ok = SSL_accept(ssl) == 1;
  ERR_clear_error();
  if (seen.ok) {
    seen.version = SSL_get_version(ssl);
    seen.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    seen.serverNameSent = name != nullptr;
    if (name != nullptr) seen.serverName = name;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Handshakes can finish out of order, so the vector grows to the index instead of being
    // appended to.
    if (handshakes_.size() <= index) handshakes_.resize(index + 1);
    handshakes_[index] = seen;
    NotifyChanged();
  }
  if (seen.ok && !scripts_.empty()) {
    const TPeerScript& script = scripts_[std::min(index, scripts_.size() - 1)];
    TTlsIo io(ssl, fd);
    PlayScript(
        io, fd, script, [&](const std::string& bytes) { Record(index, bytes); },
        [&] { return Received(index); }, [&](int ms) { return PauseMs(ms); });
  }
  // Freeing the SSL object leaves fd open; the connection thread closes it afterwards.
  SSL_free(ssl);
}

// ---------------------------------------------------------------------------
// TConnectProxy

TConnectProxy::TConnectProxy(std::string reply) : reply_(std::move(reply)) {
  Start();
}

TConnectProxy::~TConnectProxy() {
  Stop();
}

std::string TConnectProxy::Request(std::size_t index) const {
  std::lock_guard<std::mutex> guard(lock_);
  return index < requests_.size() ? requests_[index] : std::string();
}

void TConnectProxy::Serve(int fd, std::size_t index) {
  TPlainIo client(fd);
  std::string request;
  char buffer[16384];
  // The request header ends with a blank line; anything after it would be
  // tunnel data, which a client does not send before the reply.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const long r = client.Read(buffer, sizeof(buffer));
    if (r <= 0) break;
    request.append(buffer, static_cast<std::size_t>(r));
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (requests_.size() <= index) requests_.resize(index + 1);
    requests_[index] = request;
  }
  Record(index, request);
  if (!client.Write(reply_)) return;
  // The first digit of the status code sits at index 9 of "HTTP/1.1 200 ..."; only a 2xx reply
  // opens the tunnel, and any other reply is followed by a half-close.
  const bool open = reply_.size() > 9 && reply_.compare(0, 5, "HTTP/") == 0 && reply_[9] == '2';
  if (!open) {
    client.EndSending();
    return;
  }
  // "CONNECT host:port HTTP/1.x": only loopback targets are served.
  const std::size_t start = request.find(' ');
  const std::size_t end = request.find(' ', start + 1);
  if (request.compare(0, 8, "CONNECT ") != 0 || end == std::string::npos) return;
  const std::string target = request.substr(start + 1, end - start - 1);
  const std::size_t colon = target.rfind(':');
  if (colon == std::string::npos) return;
  const std::string host = target.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return;
  const int port = std::atoi(target.c_str() + colon + 1);

  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (upstream < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Both accepted host names connect to 127.0.0.1.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(upstream);
    return;
  }
  // Relay until either side ends, the server stops or nothing moves for the
  // read limit.
  while (!Stopping()) {
    pollfd entries[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
    // No activity for kReadLimitMs, like a poll error, ends the relay.
    const int r = ::poll(entries, 2, kReadLimitMs);
    if (r <= 0) break;
    bool ended = false;
    for (int side = 0; side < 2 && !ended; ++side) {
      if (entries[side].revents == 0) continue;
      const int from = side == 0 ? fd : upstream;
      const int to = side == 0 ? upstream : fd;
      const ssize_t n = ::recv(from, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        ended = true;
        break;
      }
      // Only bytes from the client are recorded, after the request, so Received shows what the
      // client sent through the tunnel.
      if (side == 0) Record(index, std::string(buffer, static_cast<std::size_t>(n)));
      ssize_t sent = 0;
      // A short send loops; a failed send ends the relay just as an ended read does.
      while (sent < n) {
        const ssize_t w =
            ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) {
          ended = true;
          break;
        }
        sent += w;
      }
    }
    if (ended) break;
  }
  ::close(upstream);
}

}  // namespace mervo

// Scripted network peers on 127.0.0.1 for tests: a plain TCP server and a TLS
// server that play a script of steps on every connection and record what they
// received, and an HTTP CONNECT proxy that records the request, answers a
// canned reply and then relays. Each listens on a free port, serves every
// connection on its own thread, and stops cleanly in Stop() or its destructor.
// Include as "tests/support/netpeers/netpeers.h".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mervo {

// Files of the demo PKI (dist/pki) and of the untrusted test PKI
// (tests/support/netpeers/pki) in the source tree.
std::string DemoPkiFile(const std::string& name);
std::string TestPkiFile(const std::string& name);

// One step of a connection's script.
struct TPeerStep {
  enum TKind {
    kSend,       // send bytes
    kPause,      // wait ms (ends early when the server stops)
    kReadUntil,  // read until everything received so far contains text
    kReadCount,  // read until count more bytes have arrived
    kClose,      // orderly close (FIN); ends the script
    kReset,      // abortive close (RST); ends the script
    kHold,       // stay silent, recording input, until the client closes
    kTrickle,    // send bytes one at a time, ms apart
    kSplit,      // send bytes as one TLS record (plain: one piece) in two halves, ms apart
    kRepeat,     // send bytes again and again (count times; 0 = until the client goes)
    kFin,        // TCP close without the TLS close alert (plain: as kClose); ends the script
  };
  TKind kind = kSend;
  std::string text;
  int ms = 0;
  std::size_t count = 0;

  static TPeerStep Send(std::string bytes) { return {kSend, std::move(bytes), 0, 0}; }
  static TPeerStep Pause(int ms) { return {kPause, {}, ms, 0}; }
  static TPeerStep ReadUntil(std::string text) { return {kReadUntil, std::move(text), 0, 0}; }
  static TPeerStep ReadCount(std::size_t count) { return {kReadCount, {}, 0, count}; }
  static TPeerStep Close() { return {kClose, {}, 0, 0}; }
  static TPeerStep Reset() { return {kReset, {}, 0, 0}; }
  static TPeerStep Hold() { return {kHold, {}, 0, 0}; }
  static TPeerStep Trickle(std::string bytes, int ms) {
    return {kTrickle, std::move(bytes), ms, 0};
  }
  static TPeerStep Split(std::string bytes, int ms) { return {kSplit, std::move(bytes), ms, 0}; }
  static TPeerStep Repeat(std::string bytes, std::size_t count = 0) {
    return {kRepeat, std::move(bytes), 0, count};
  }
  static TPeerStep Fin() { return {kFin, {}, 0, 0}; }
};
// A script that runs out without kClose/kReset/kHold closes the connection.
using TPeerScript = std::vector<TPeerStep>;

// Common listener: accepts on 127.0.0.1, one thread per connection. A read
// that waits longer than kReadLimitMs gives up, so a broken test ends.
class TLoopbackServer {
 public:
  static constexpr int kReadLimitMs = 5000;

  virtual ~TLoopbackServer();
  TLoopbackServer(const TLoopbackServer&) = delete;
  TLoopbackServer& operator=(const TLoopbackServer&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }

  // Number of connections accepted so far.
  std::size_t Connections() const;
  // Waits until at least count connections have finished their script (or
  // relay); false after timeoutMs.
  bool WaitFinished(std::size_t count, int timeoutMs = kReadLimitMs) const;
  // What the client sent on connection index (0-based), as far as read.
  std::string Received(std::size_t index) const;

  // Stops accepting, ends every connection and joins the threads. Idempotent.
  void Stop();

 protected:
  // Starts listening; throws std::runtime_error when it cannot.
  TLoopbackServer();
  // Derived constructors call this last, once they are ready to serve.
  void Start();
  // Serves one accepted connection (own thread). fd is closed afterwards.
  virtual void Serve(int fd, std::size_t index) = 0;

  // Helpers for Serve.
  bool Stopping() const { return stopping_; }
  // Sleeps up to ms; false when the server stops meanwhile.
  bool PauseMs(int ms) const;
  void Record(std::size_t index, const std::string& bytes);
  void MarkFinished();
  // Wakes WaitFor; call after changing state under lock_.
  void NotifyChanged() { changed_.notify_all(); }
  // Waits (with lock_ held by guard) until ready() or timeoutMs have passed.
  template <typename TReady>
  bool WaitFor(std::unique_lock<std::mutex>& guard, int timeoutMs, TReady ready) const {
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), ready);
  }

  mutable std::mutex lock_;

 private:
  void AcceptLoop();

  int listenFd_ = -1;
  int stopFd_ = -1;  // eventfd, readable once stopping
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::vector<std::thread> connectionThreads_;  // guarded by lock_
  std::vector<int> openFds_;                    // guarded by lock_
  std::vector<std::string> received_;           // guarded by lock_
  std::size_t finished_ = 0;                    // guarded by lock_
  mutable std::condition_variable changed_;
};

// Plays scripts[i] on connection i (the last script for any later one).
class TScriptedTcpPeer : public TLoopbackServer {
 public:
  explicit TScriptedTcpPeer(std::vector<TPeerScript> scripts);
  ~TScriptedTcpPeer() override;

 protected:
  void Serve(int fd, std::size_t index) override;

 private:
  std::vector<TPeerScript> scripts_;
};

struct TTlsPeerOptions {
  std::string certFile = DemoPkiFile("server.cer");
  std::string keyFile = DemoPkiFile("server.key");
  // Protocol bounds, e.g. TLS1_VERSION; 0 = the library's default.
  int minVersion = 0;
  int maxVersion = 0;
  // Cipher list for TLS 1.2 and below; empty = the library's default.
  std::string cipherList;
  // OpenSSL security level; -1 = the library's default. TLS 1.0 needs 0.
  int securityLevel = -1;
};

// What the TLS server saw of one connection's handshake.
struct TTlsPeerHandshake {
  bool done = false;       // the handshake has ended (either way)
  bool ok = false;         // it succeeded
  std::string version;     // e.g. "TLSv1.3"
  std::string cipher;      // e.g. "TLS_AES_256_GCM_SHA384"
  std::string serverName;  // the SNI name the client sent, or empty
  bool serverNameSent = false;
};

// A TLS server that plays scripts over the encrypted connection.
class TTlsPeer : public TLoopbackServer {
 public:
  TTlsPeer(TTlsPeerOptions options, std::vector<TPeerScript> scripts);
  ~TTlsPeer() override;

  // What the server saw of connection index's handshake; waits until that
  // handshake has ended (done = false after the read limit).
  TTlsPeerHandshake Handshake(std::size_t index) const;

 protected:
  void Serve(int fd, std::size_t index) override;

 private:
  TTlsPeerOptions options_;
  std::vector<TPeerScript> scripts_;
  void* context_ = nullptr;                    // SSL_CTX
  std::vector<TTlsPeerHandshake> handshakes_;  // guarded by lock_
};

// An HTTP proxy that understands CONNECT. It reads the request header (up to
// the blank line), records it, sends reply as given, and when the reply's
// status is 2xx connects to the requested port on 127.0.0.1 (never anywhere
// else) and relays both ways until either side closes. Otherwise it closes
// after the reply.
class TConnectProxy : public TLoopbackServer {
 public:
  explicit TConnectProxy(std::string reply = "HTTP/1.0 200 Connection established\r\n\r\n");
  ~TConnectProxy() override;

  // The request header of connection index, exactly as received.
  std::string Request(std::size_t index) const;

 protected:
  void Serve(int fd, std::size_t index) override;

 private:
  std::string reply_;
  std::vector<std::string> requests_;  // guarded by lock_
};

}  // namespace mervo

// The OpenSSL binding (initialisation, version text) and the TLS client
// plug-in: context per handshake, cipher list, verification against a CA file,
// a handshake whose waits are bounded, encrypted reads and writes, peer information.
#include "net/tls_openssl.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "net/line_split.h"
#include "net/tcp_socket.h"

namespace mervo {

namespace {

// Built on first use, so the lock exists before any caller needs it; it guards gOpenSslLoaded in
// LoadOpenSsl, OpenSslLoaded and UnloadOpenSsl.
std::mutex& OpenSslLock() {
  static std::mutex lock;
  return lock;
}

// Set by the first successful OPENSSL_init_ssl and cleared only by UnloadOpenSsl; while it is set,
// LoadOpenSsl returns at once.
bool gOpenSslLoaded = false;  // guarded by OpenSslLock()

// The socket under a TLS connection is read and written through this BIO
// rather than a plain descriptor BIO: sends use MSG_NOSIGNAL, so a peer that
// has gone away gives an error instead of SIGPIPE (which would end the
// launcher, and which a process-wide ignore would pass on to the billing
// program it starts).
struct TSocketBioState {
  // The descriptor that sends and receives go to; -1 until NewSocketBio fills it in.
  int fd = -1;
  // Set when recv returns 0, and reported through BIO_CTRL_EOF.
  bool eof = false;
  // Bytes read from the socket before TLS started; read before the socket.
  std::string early;
  // How many bytes of early have already been given to OpenSSL; it and early are reset together
  // once all are taken.
  std::size_t earlyTaken = 0;
};

// Retry flags are cleared first so a stale flag from an earlier call cannot turn a real error into
// "want write". EINTR is retried, and EAGAIN sets the retry flag, so SSL_get_error reports
// SSL_ERROR_WANT_WRITE and the caller waits through WaitForSocket. Any other failure returns -1.
int SocketBioWrite(BIO* bio, const char* data, int length) {
  auto* state = static_cast<TSocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (data == nullptr || length <= 0) return 0;
  ssize_t r;
  do {
    r = ::send(state->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(r);
}

int SocketBioRead(BIO* bio, char* data, int length) {
  auto* state = static_cast<TSocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (data == nullptr || length <= 0) return 0;
  // Early bytes are served before the socket and never mixed with socket bytes in one call. With
  // 10 early bytes and length 4, three calls return 4, 4 and 2, and the fourth goes to recv.
  if (state->earlyTaken < state->early.size()) {
    const std::size_t count =
        std::min(state->early.size() - state->earlyTaken, static_cast<std::size_t>(length));
    std::memcpy(data, state->early.data() + state->earlyTaken, count);
    state->earlyTaken += count;
    if (state->earlyTaken == state->early.size()) {
      // Swapping with an empty string releases the buffer's memory, which clear() alone would
      // keep.
      std::string().swap(state->early);
      state->earlyTaken = 0;
    }
    return static_cast<int>(count);
  }
  ssize_t r;
  do {
    r = ::recv(state->fd, data, static_cast<size_t>(length), 0);
  } while (r < 0 && errno == EINTR);
  // A return of 0 is the peer's end of TCP; OpenSSL sees 0 and can ask BIO_CTRL_EOF.
  if (r == 0) state->eof = true;
  // A non-blocking socket with nothing to read becomes SSL_ERROR_WANT_READ for the caller.
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(r);
}

int SocketBioPuts(BIO* bio, const char* text) {
  return SocketBioWrite(bio, text, static_cast<int>(std::strlen(text)));
}

// Only the descriptor query, flush and end-of-file are answered. Flush returns 1 because nothing
// is buffered here, and every other command answers 0 as unsupported.
long SocketBioCtrl(BIO* bio, int command, long /*number*/, void* pointer) {
  auto* state = static_cast<TSocketBioState*>(BIO_get_data(bio));
  switch (command) {
    case BIO_C_GET_FD:
      if (state == nullptr) return -1;
      if (pointer != nullptr) *static_cast<int*>(pointer) = state->fd;
      return state->fd;
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return state != nullptr && state->eof ? 1 : 0;
    default:
      return 0;
  }
}

// The state's lifetime is the BIO's: it is allocated here and deleted in SocketBioDestroy, which
// OpenSSL calls when the BIO is freed.
int SocketBioCreate(BIO* bio) {
  BIO_set_data(bio, new TSocketBioState);
  BIO_set_init(bio, 1);
  return 1;
}

int SocketBioDestroy(BIO* bio) {
  delete static_cast<TSocketBioState*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

// Created once; lives for the whole program.
BIO_METHOD* SocketBioMethod() {
  // The static initialiser runs once, even with several threads. If BIO_meth_new fails, nullptr is
  // kept, so every later NewSocketBio fails too.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "mervo socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, SocketBioWrite);
    BIO_meth_set_read(m, SocketBioRead);
    BIO_meth_set_puts(m, SocketBioPuts);
    BIO_meth_set_ctrl(m, SocketBioCtrl);
    BIO_meth_set_create(m, SocketBioCreate);
    BIO_meth_set_destroy(m, SocketBioDestroy);
    return m;
  }();
  return method;
}

// early: what the socket had already received for the TLS stream.
BIO* NewSocketBio(int fd, std::string early) {
  BIO_METHOD* method = SocketBioMethod();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio != nullptr) {
    // The state was made by SocketBioCreate inside BIO_new; it is filled in only after that
    // succeeds.
    auto* state = static_cast<TSocketBioState*>(BIO_get_data(bio));
    state->fd = fd;
    state->early = std::move(early);
  }
  return bio;
}

bool SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  // When O_NONBLOCK is already set, the second fcntl is skipped. The result is false when either
  // call fails.
  return flags >= 0 && ((flags & O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}

// Copies the key password into OpenSSL's buffer, cut to fit.
int PasswordCallback(char* buffer, int size, int /*rwflag*/, void* userData) {
  // userData is the plug-in, registered in PrepareTls. Example: a 300-character password with size
  // 256 copies 255 characters plus the terminator and returns 255.
  const auto* owner = static_cast<const TCustomSSL*>(userData);
  if (owner == nullptr || buffer == nullptr || size <= 0) return 0;
  const int length = std::min(static_cast<int>(owner->KeyPassword.size()), size - 1);
  std::memcpy(buffer, owner->KeyPassword.data(), static_cast<size_t>(length));
  buffer[length] = '\0';
  return length;
}

// Gives access to a peer certificate for the length of one call.
struct TPeerCertificate {
  // SSL_get1_peer_certificate takes a reference that the destructor drops. Copying is deleted so
  // that reference is dropped exactly once.
  explicit TPeerCertificate(SSL* connection)
      : cert(connection != nullptr ? SSL_get1_peer_certificate(connection) : nullptr) {}
  ~TPeerCertificate() { X509_free(cert); }
  TPeerCertificate(const TPeerCertificate&) = delete;
  TPeerCertificate& operator=(const TPeerCertificate&) = delete;
  X509* cert;
};

// X509_NAME_oneline gives the slash-separated form ("/C=.../CN=..."), which PeerName parses. A
// name longer than the buffer is cut.
std::string NameText(X509_NAME* name) {
  if (name == nullptr) return {};
  char buffer[4096] = {};
  if (X509_NAME_oneline(name, buffer, sizeof(buffer)) == nullptr) return {};
  return buffer;
}

}  // namespace

// ---------------------------------------------------------------------------
// Binding

bool LoadOpenSsl() {
  {
    // Only the call that sets the flag runs the initialisation; later calls return true inside the
    // lock.
    std::lock_guard<std::mutex> guard(OpenSslLock());
    if (gOpenSslLoaded) return true;
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) != 1)
      return false;
    gOpenSslLoaded = true;
  }
  // Runs outside the lock and only after a fresh load. From then on, sockets constructed later get
  // a TSSLOpenSSL through CurrentTlsClass().
  SetCurrentTlsClass(&TSSLOpenSSL::Create);
  return true;
}

bool OpenSslLoaded() {
  std::lock_guard<std::mutex> guard(OpenSslLock());
  return gOpenSslLoaded;
}

std::string OpenSslVersionText() {
  // Empty when OpenSSL cannot be initialised.
  if (!LoadOpenSsl()) return {};
  const char* text = OpenSSL_version(OPENSSL_VERSION);
  return text != nullptr ? text : "";
}

// An empty text is accepted. Otherwise the text is upper-cased and must contain "OPENSSL <major>."
// of the compiled headers: with major 3, "OpenSSL 3.0.2" fits and "OpenSSL 1.1.1" does not.
bool TlsVersionFits(const std::string& versionText) {
  if (versionText.empty()) return true;
  std::string upper = versionText;
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  std::string series = "OPENSSL ";
  series += std::to_string(OPENSSL_VERSION_MAJOR);
  series += '.';
  return upper.find(series) != std::string::npos;
}

// "V" followed by the compiled major version, e.g. "V3".
std::string RequiredTlsName() {
  std::string name = "V";
  name += std::to_string(OPENSSL_VERSION_MAJOR);
  return name;
}

// Only the flag is cleared. OpenSSL itself stays initialised, and the registered TLS class is
// unchanged.
void UnloadOpenSsl() {
  std::lock_guard<std::mutex> guard(OpenSslLock());
  gOpenSslLoaded = false;
}

// ---------------------------------------------------------------------------
// TSSLOpenSSL

TSSLOpenSSL::TSSLOpenSSL(TTCPBlockSocket& owner) : TCustomSSL(owner) {
  // Handed to SSL_CTX_set_cipher_list in PrepareTls.
  Ciphers = "DEFAULT";
}

TSSLOpenSSL::~TSSLOpenSSL() {
  ReleaseTls();
}

std::unique_ptr<TCustomSSL> TSSLOpenSSL::Create(TTCPBlockSocket& owner) {
  return std::make_unique<TSSLOpenSSL>(owner);
}

std::string TSSLOpenSSL::LibraryVersion() {
  return OpenSslVersionText();
}

// The oldest queued error is kept and the rest discarded. A nonzero code whose int conversion is 0
// is stored as -1, so TlsErrorCode still shows failure. With an empty queue, both code and text
// end up cleared.
void TSSLOpenSSL::CollectError() {
  tlsErrorText_.clear();
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  tlsErrorCode_ = static_cast<int>(code);
  if (code != 0 && tlsErrorCode_ == 0) tlsErrorCode_ = -1;
  if (code != 0) {
    char buffer[256] = {};
    ERR_error_string_n(code, buffer, sizeof(buffer));
    tlsErrorText_ = buffer;
  }
}

void TSSLOpenSSL::ReleaseTls() {
  // SSL_free also frees the BIO attached by SSL_set_bio, and with it the TSocketBioState and any
  // early bytes not yet read.
  if (connection_ != nullptr) SSL_free(connection_);
  connection_ = nullptr;
  if (context_ != nullptr) SSL_CTX_free(context_);
  context_ = nullptr;
  established_ = false;
}

bool TSSLOpenSSL::PrepareTls() {
  // Each handshake starts with a fresh context and connection.
  ReleaseTls();
  tlsErrorText_.clear();
  tlsErrorCode_ = 0;
  if (!LoadOpenSsl()) {
    SetNotCompiled();
    return false;
  }
  // Errors left over from unrelated calls on this thread must not be taken
  // for this handshake's.
  ERR_clear_error();

  int minVersion = 0;
  int maxVersion = 0;
  bool lowestSecurity = false;
  // LT_all leaves both version bounds at OpenSSL's defaults (0 means no bound). Any other unlisted
  // SSLType fails with no error code or text set.
  switch (SSLType) {
    case LT_all:
      break;
    case LT_SSLv3:
      minVersion = maxVersion = SSL3_VERSION;
      lowestSecurity = true;
      break;
    case LT_TLSv1:
      // TLS 1.0 and everything newer: a TLS 1.0-only server still works and a
      // current one negotiates TLS 1.2 or 1.3. OpenSSL 3 allows TLS 1.0 only
      // at security level 0.
      minVersion = TLS1_VERSION;
      lowestSecurity = true;
      break;
    default:
      return false;
  }

  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ == nullptr) {
    CollectError();
    return false;
  }
  if ((minVersion != 0 && SSL_CTX_set_min_proto_version(context_, minVersion) != 1) ||
      (maxVersion != 0 && SSL_CTX_set_max_proto_version(context_, maxVersion) != 1)) {
    CollectError();
    ReleaseTls();
    return false;
  }
  SSL_CTX_set_cipher_list(context_, Ciphers.c_str());
  // SSLv3 and TLS 1.0 both need security level 0 to be negotiable.
  if (lowestSecurity) SSL_CTX_set_security_level(context_, 0);
  // With SSL_VERIFY_PEER, a chain that fails to verify ends the handshake itself; ClientHandshake
  // also checks VerifyResult afterwards.
  SSL_CTX_set_verify(context_, VerifyCert ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  // Must be set before LoadKeys, because loading an encrypted private key calls it.
  SSL_CTX_set_default_passwd_cb(context_, PasswordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(context_, this);

  if (!LoadKeys()) {
    ReleaseTls();
    return false;
  }
  // Created after the keys are loaded, so the connection takes the context's certificate, key and
  // verification settings.
  connection_ = SSL_new(context_);
  if (connection_ == nullptr) {
    CollectError();
    ReleaseTls();
    return false;
  }
  return true;
}

// The certificate is tried as a chain, then as PEM, then as DER. After a success, ERR_clear_error
// drops the errors of the attempts that failed first. The final CollectError normally finds an
// empty queue and resets the code to 0.
bool TSSLOpenSSL::LoadKeys() {
  if (!CertificateFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(context_, CertificateFile.c_str()) != 1 &&
        SSL_CTX_use_certificate_file(context_, CertificateFile.c_str(), SSL_FILETYPE_PEM) != 1 &&
        SSL_CTX_use_certificate_file(context_, CertificateFile.c_str(), SSL_FILETYPE_ASN1) != 1) {
      CollectError();
      return false;
    }
    ERR_clear_error();
  }
  if (!PrivateKeyFile.empty()) {
    if (SSL_CTX_use_PrivateKey_file(context_, PrivateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 &&
        SSL_CTX_use_PrivateKey_file(context_, PrivateKeyFile.c_str(), SSL_FILETYPE_ASN1) != 1) {
      CollectError();
      return false;
    }
    ERR_clear_error();
  }
  if (!CertCAFile.empty()) {
    if (SSL_CTX_load_verify_locations(context_, CertCAFile.c_str(), nullptr) != 1) {
      CollectError();
      return false;
    }
  }
  CollectError();
  return true;
}

// A want-write waits for the socket to become writable; anything else waits for it to become
// readable, each bounded by Timeout. On failure, timedOut_ is true only when the socket recorded
// no error of its own, which StartTls turns into 10060.
bool TSSLOpenSSL::WaitForSocket(int error) {
  TTCPBlockSocket& socket = Owner();
  const bool ready =
      error == SSL_ERROR_WANT_WRITE ? socket.WaitWritable(Timeout) : socket.WaitReadable(Timeout);
  if (!ready) {
    timedOut_ = socket.LastErrorCode() == 0;
    tlsErrorCode_ = error;
  }
  return ready;
}

bool TSSLOpenSSL::ClientHandshake() {
  timedOut_ = false;
  closeNotified_ = false;
  const int fd = Owner().Handle();
  // No descriptor: false with no error code, so StartTls reports 10091.
  if (fd < 0) return false;
  if (!PrepareTls()) return false;
  // OpenSSL never waits itself: it answers "want read/write" and the wait is
  // the socket's, with Timeout.
  if (!SetNonBlocking(fd)) {
    tlsErrorCode_ = -1;
    tlsErrorText_ = std::strerror(errno);
    return false;
  }
  // The bytes the socket had already read go in as the BIO's early data. handedOver_ is cleared
  // because a moved-from string's contents are unspecified.
  BIO* bio = NewSocketBio(fd, std::move(handedOver_));
  handedOver_.clear();
  if (bio == nullptr) {
    CollectError();
    return false;
  }
  SSL_set_bio(connection_, bio, bio);
  const std::string& host = Owner().TargetHostName();
  // The server-name extension carries host names only, so IPv4 and IPv6 literals are not sent.
  if (!host.empty() && !IsIP4Literal(host) && !IsIP6Literal(host))
    SSL_set_tlsext_host_name(connection_, host.c_str());

  int r;
  // Each want-read or want-write waits on the socket and retries. Any other error, or a failed
  // wait, ends the loop with r < 1.
  while (true) {
    r = SSL_connect(connection_);
    if (r == 1) break;
    const int error = SSL_get_error(connection_, r);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) break;
    if (!WaitForSocket(error)) break;
  }
  if (OnLog) OnLog("SSL CONNECT : " + std::to_string(r));
  if (r < 1) {
    // On a time-out, the error queue and text are dropped. This leaves the SSL error from
    // WaitForSocket, with no text, so the reported error is 10060.
    if (timedOut_) {
      ERR_clear_error();
      tlsErrorText_.clear();
      return false;
    }
    CollectError();
    return false;
  }
  if (VerifyCert) {
    const int verify = VerifyResult();
    if (OnLog) OnLog("SSL CONNECT [verifiy cert] : " + std::to_string(verify));
    // A failed verification returns false with established_ unset; the connection stays allocated
    // until the next ReleaseTls.
    if (verify != 0) return false;
  }
  // From here a read that only processes protocol records returns instead of
  // blocking for application data (see TlsRead).
  SSL_clear_mode(connection_, SSL_MODE_AUTO_RETRY);
  established_ = true;
  return true;
}

// Sends close_notify once without waiting for the peer's alert; any errors are discarded, and the
// result is always true.
bool TSSLOpenSSL::CloseTls() {
  if (connection_ != nullptr) SSL_shutdown(connection_);
  ERR_clear_error();
  ReleaseTls();
  return true;
}

bool TSSLOpenSSL::ShutdownTls() {
  // A return of 0 means our alert is sent but the peer's has not arrived yet. The TCP write side
  // is then half-closed and SSL_shutdown called again to take in the peer's alert.
  if (connection_ != nullptr && SSL_shutdown(connection_) == 0) {
    ::shutdown(Owner().Handle(), SHUT_WR);
    SSL_shutdown(connection_);
  }
  ERR_clear_error();
  ReleaseTls();
  return true;
}

// Each call starts with cleared error, text and time-out state. A peer's close alert returns 0
// with closeNotified_ set, which SendPiece reports as 10054. Other failures return SSL_write's
// result, with the SSL error kind in tlsErrorCode_.
int TSSLOpenSSL::TlsWrite(const void* buffer, int length) {
  tlsErrorCode_ = 0;
  tlsErrorText_.clear();
  timedOut_ = false;
  if (connection_ == nullptr) {
    tlsErrorCode_ = SSL_ERROR_SSL;
    return -1;
  }
  while (true) {
    const int r = SSL_write(connection_, buffer, length);
    const int error = SSL_get_error(connection_, r);
    if (error == SSL_ERROR_NONE) return r;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (!WaitForSocket(error)) return -1;
      continue;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
      closeNotified_ = true;
      return 0;
    }
    tlsErrorCode_ = error;
    ERR_clear_error();
    return r;
  }
}

// Unlike TlsWrite, want-read returns 0 at once with no error. RecvRaw passes that on, so the
// caller's own timed wait decides what happens next. A want-write still waits here.
int TSSLOpenSSL::TlsRead(void* buffer, int length) {
  tlsErrorCode_ = 0;
  tlsErrorText_.clear();
  timedOut_ = false;
  if (connection_ == nullptr) {
    tlsErrorCode_ = SSL_ERROR_SSL;
    return -1;
  }
  while (true) {
    const int r = SSL_read(connection_, buffer, length);
    const int error = SSL_get_error(connection_, r);
    if (error == SSL_ERROR_NONE) return r;
    // Part of a record, or only protocol records: nothing for the caller
    // yet, whose own wait (with its time-out) comes next.
    if (error == SSL_ERROR_WANT_READ) return 0;
    if (error == SSL_ERROR_WANT_WRITE) {
      if (!WaitForSocket(error)) return -1;
      continue;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
      // RecvRaw turns this into 10054 with closedByPeer_ set; a bare TCP end does not set it.
      closeNotified_ = true;
      return 0;
    }
    tlsErrorCode_ = error;
    ERR_clear_error();
    return r;
  }
}

// Decrypted bytes held inside the SSL object that a read can return without touching the socket;
// PendingBytes caps the figure at 65536.
int TSSLOpenSSL::TlsPending() {
  return connection_ != nullptr ? SSL_pending(connection_) : 0;
}

std::string TSSLOpenSSL::ProtocolVersion() {
  return connection_ != nullptr ? SSL_get_version(connection_) : "";
}

std::string TSSLOpenSSL::PeerSubject() {
  TPeerCertificate peer(connection_);
  return peer.cert != nullptr ? NameText(X509_get_subject_name(peer.cert)) : "";
}

std::string TSSLOpenSSL::PeerIssuer() {
  TPeerCertificate peer(connection_);
  return peer.cert != nullptr ? NameText(X509_get_issuer_name(peer.cert)) : "";
}

// Takes the first "/CN=" field of the subject text, up to the next '/', with spaces trimmed.
// Example: "/C=DE/CN= example.host /O=X" gives "example.host". No CN field, or one of spaces only,
// gives an empty string.
std::string TSSLOpenSSL::PeerName() {
  const std::string subject = PeerSubject();
  const std::size_t start = subject.find("/CN=");
  if (start == std::string::npos) return {};
  std::string name = subject.substr(start + 4);
  name = name.substr(0, name.find('/'));
  const std::size_t first = name.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return name.substr(first, name.find_last_not_of(' ') - first + 1);
}

// The 16 raw MD5 bytes of the certificate, not hex text; empty when there is no certificate or the
// digest fails.
std::string TSSLOpenSSL::PeerFingerprint() {
  TPeerCertificate peer(connection_);
  if (peer.cert == nullptr) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(peer.cert, EVP_md5(), digest, &length) != 1) {
    ERR_clear_error();
    return {};
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string TSSLOpenSSL::CertificateText() {
  TPeerCertificate peer(connection_);
  if (peer.cert == nullptr) return {};
  BIO* memory = BIO_new(BIO_s_mem());
  if (memory == nullptr) return {};
  std::string text;
  // Each '\n' of X509_print's text becomes "\r\n". The data pointer belongs to the memory BIO, so
  // it is copied before BIO_free_all.
  if (X509_print(memory, peer.cert) == 1) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(memory, &data);
    for (long i = 0; i < length; ++i) {
      if (data[i] == '\n') text += '\r';
      text += data[i];
    }
  }
  BIO_free_all(memory);
  return text;
}

std::string TSSLOpenSSL::CipherName() {
  if (connection_ == nullptr) return {};
  const SSL_CIPHER* cipher = SSL_get_current_cipher(connection_);
  return cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "";
}

int TSSLOpenSSL::CipherBits() {
  if (connection_ == nullptr) return 0;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(connection_);
  // The cipher's effective secret bits; CipherAlgBits returns the algorithm's bits through
  // SSL_CIPHER_get_bits' out-parameter.
  return cipher != nullptr ? SSL_CIPHER_get_bits(cipher, nullptr) : 0;
}

int TSSLOpenSSL::CipherAlgBits() {
  if (connection_ == nullptr) return 0;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(connection_);
  int bits = 0;
  if (cipher != nullptr) SSL_CIPHER_get_bits(cipher, &bits);
  return bits;
}

int TSSLOpenSSL::VerifyResult() {
  // 0 is the verify-OK value; without a connection, 1 is returned so the result reads as a
  // failure.
  if (connection_ == nullptr) return 1;
  return static_cast<int>(SSL_get_verify_result(connection_));
}

}  // namespace mervo

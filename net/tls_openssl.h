// The TLS plug-in over the linked OpenSSL 3 library, and the process-wide
// OpenSSL binding: loading (initialisation), the loaded flag and the version
// text the start-up sequence checks.
#pragma once

#include <memory>
#include <string>

#include "net/tls_plugin.h"

struct ssl_ctx_st;
struct ssl_st;

namespace mervo {

// Initialises OpenSSL when needed and makes TSSLOpenSSL the current TLS class
// for every TCP socket created afterwards. True when the library is ready.
// Thread-safe (one process-wide lock).
bool LoadOpenSsl();
// The loaded flag, without loading.
bool OpenSslLoaded();
// OpenSSL's version line ("OpenSSL 3.0.x <date>"), or empty when the library
// cannot be loaded.
std::string OpenSslVersionText();
// True when a TLS library version line names the series this program was
// built against (a build on OpenSSL 3.x wants "OPENSSL 3." in the line, in
// any letter case). An empty line (nothing to judge) passes.
bool TlsVersionFits(const std::string& versionText);
// The built-against series as the start-up message names it: "V3".
std::string RequiredTlsName();
// Clears the loaded flag. The linked library stays usable; the next call that
// needs it loads it again.
void UnloadOpenSsl();

// A TLS client on the owner socket's connection.
//  - A fresh context for every handshake, on the socket made non-blocking; Ciphers (initially
//  "DEFAULT") is the
//    OpenSSL cipher list for TLS 1.2 and below; VerifyCert asks OpenSSL to
//    verify the server's chain against CertCAFile (PEM), failing the handshake
//    when it does not verify.
//  - SSLType: LT_all = any version the library allows; LT_TLSv1 = TLS 1.0 up
//    to the highest version, at security level 0 so that a TLS 1.0-only
//    server still works; LT_SSLv3 = SSL 3.0 only (refused by current
//    libraries); LT_SSLv2, LT_TLSv1_1, LT_SSHv2 fail at once without an error
//    text.
//  - The server name is sent (SNI) when the socket's target host is a name,
//    not an address.
//  - OnLog receives "SSL CONNECT : " + the handshake result and, with
//    VerifyCert, "SSL CONNECT [verifiy cert] : " + the verification result.
//  - Set-up failures leave OpenSSL's error code and text in TlsErrorCode and
//    TlsErrorText; read and write failures leave the SSL_get_error value in
//    TlsErrorCode with an empty text.
// Writes and reads never raise SIGPIPE. One socket, one thread at a time.
class TSSLOpenSSL : public TCustomSSL {
 public:
  explicit TSSLOpenSSL(TTCPBlockSocket& owner);
  ~TSSLOpenSSL() override;
  static std::unique_ptr<TCustomSSL> Create(TTCPBlockSocket& owner);

  std::string LibraryVersion() override;
  std::string LibraryName() override { return "ssl_openssl"; }
  bool ClientHandshake() override;
  bool CloseTls() override;
  bool ShutdownTls() override;
  void ReleaseTls() override;
  // The socket is non-blocking: when OpenSSL must wait, the socket waits up
  // to Timeout (the heartbeat beating), and a silent server fails the call
  // with TimedOut() set. A read that finds no complete record (or only
  // protocol records such as TLS 1.3 session tickets) returns 0 without
  // error, so the caller's time-out governs the next wait. 0 also when the
  // peer sent its close alert (CloseNotified() then set).
  int TlsWrite(const void* buffer, int length) override;
  int TlsRead(void* buffer, int length) override;
  int TlsPending() override;
  std::string ProtocolVersion() override;
  // Slash form, e.g. "/O=Example/CN=localhost".
  std::string PeerSubject() override;
  std::string PeerIssuer() override;
  // The CN of the subject.
  std::string PeerName() override;
  // The raw 16 bytes of the MD5 digest of the peer certificate.
  std::string PeerFingerprint() override;
  // The certificate printed as text, with CR LF line ends.
  std::string CertificateText() override;
  std::string CipherName() override;
  int CipherBits() override;
  int CipherAlgBits() override;
  // SSL_get_verify_result; 1 when there is no connection.
  int VerifyResult() override;

 private:
  bool PrepareTls();
  // Waits for the socket as OpenSSL asked (SSL_ERROR_WANT_READ/WRITE); false
  // on a time-out or a socket error.
  bool WaitForSocket(int error);
  bool LoadKeys();
  void CollectError();

  ssl_ctx_st* context_ = nullptr;
  ssl_st* connection_ = nullptr;
};

}  // namespace mervo

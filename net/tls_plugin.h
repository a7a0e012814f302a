// The TLS plug-in interface every TCP socket carries: the base class with its
// settings and operations, the plug-in without TLS, and the process-wide choice
// of the plug-in class that new sockets instantiate.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace mervo {

class TTCPBlockSocket;

// Receives one diagnostic text line (handshake log lines, HTTP log lines).
using TLogHook = std::function<void(const std::string& line)>;

enum TSSLType { LT_all, LT_SSLv2, LT_SSLv3, LT_TLSv1, LT_TLSv1_1, LT_SSHv2 };

// Base of the plug-ins. Every operation that does work fails here: it sets
// TlsErrorCode -1 and TlsErrorText "SSL/TLS support is not compiled!" and
// returns false, -1 (read, write) or 0; information operations return empty
// text or 0, and VerifyResult returns 1 (never "verified").
// A plug-in belongs to one socket and is used from one thread at a time; it
// never raises.
class TCustomSSL {
 public:
  // owner is the socket whose OS handle the TLS connection uses; not owned,
  // and it must outlive the plug-in (the socket owns its plug-in).
  explicit TCustomSSL(TTCPBlockSocket& owner);
  virtual ~TCustomSSL();
  TCustomSSL(const TCustomSSL&) = delete;
  TCustomSSL& operator=(const TCustomSSL&) = delete;

  // Settings.
  TLogHook OnLog;
  TSSLType SSLType = LT_all;
  bool VerifyCert = false;
  std::string Ciphers;
  std::string CertCAFile;
  // Longest silence (ms) of the server that one wait inside a handshake, a
  // read or a write accepts; -1 = no limit.
  int Timeout = -1;
  // Own identity for server use; kept and copied, not used by the client.
  std::string CertificateFile, PrivateKeyFile, Certificate, PrivateKey, PFXfile, PFX, KeyPassword;
  // Kept and copied, not used by the plug-ins here.
  std::string Username, Password, TrustCertificate, TrustCertificateFile, CertCA, SSHChannelType,
      SSHChannelArg1, SSHChannelArg2;

  bool Established() const { return established_; }
  int TlsErrorCode() const { return tlsErrorCode_; }
  const std::string& TlsErrorText() const { return tlsErrorText_; }
  // The last failed operation failed because the server stayed silent for
  // longer than Timeout.
  bool TimedOut() const { return timedOut_; }
  // The server has sent its close alert: the TLS stream ended in order.
  bool CloseNotified() const { return closeNotified_; }

  // Bytes that arrived on the connection before TLS started (what a proxy
  // sent right after its CONNECT reply): the next handshake reads them before
  // anything from the socket.
  void HandOver(std::string bytes) { handedOver_ = std::move(bytes); }

  // Copies every setting (not the connection state) from another plug-in.
  virtual void Assign(const TCustomSSL& source);

  virtual std::string LibraryVersion();
  virtual std::string LibraryName();
  // Runs the client handshake on the owner socket's connection.
  virtual bool ClientHandshake();
  virtual bool ServerHandshake();
  // Ends the TLS connection (one close alert) and frees it.
  virtual bool CloseTls();
  virtual bool ShutdownTls();
  // Frees the TLS connection without a close alert (the socket is being
  // aborted); Established becomes false.
  virtual void ReleaseTls();
  // Encrypted write/read of up to length bytes; see the plug-in for retries.
  virtual int TlsWrite(const void* buffer, int length);
  virtual int TlsRead(void* buffer, int length);
  // Decrypted bytes readable without touching the socket.
  virtual int TlsPending();
  virtual std::string ProtocolVersion();
  virtual std::string PeerSubject();
  virtual std::string PeerIssuer();
  virtual std::string PeerName();
  virtual std::string PeerFingerprint();
  virtual std::string CertificateText();
  virtual std::string CipherName();
  virtual int CipherBits();
  virtual int CipherAlgBits();
  virtual int VerifyResult();

 protected:
  TTCPBlockSocket& Owner() const { return owner_; }
  void SetNotCompiled();

  bool established_ = false;
  bool timedOut_ = false;
  bool closeNotified_ = false;
  int tlsErrorCode_ = 0;
  std::string tlsErrorText_;
  std::string handedOver_;

 private:
  TTCPBlockSocket& owner_;
};

// The plug-in without TLS: names itself, fails every handshake.
class TSSLNone : public TCustomSSL {
 public:
  using TCustomSSL::TCustomSSL;
  std::string LibraryVersion() override { return "Without SSL support"; }
  std::string LibraryName() override { return "ssl_none"; }
  static std::unique_ptr<TCustomSSL> Create(TTCPBlockSocket& owner);
};

// A plug-in class: creates a plug-in for a socket.
using TTlsClass = std::unique_ptr<TCustomSSL> (*)(TTCPBlockSocket& owner);

// The class every new TTCPBlockSocket instantiates as its TlsLayer: TSSLNone
// until LoadOpenSsl succeeds, then TSSLOpenSSL. Thread-safe.
TTlsClass CurrentTlsClass();
void SetCurrentTlsClass(TTlsClass tlsClass);

}  // namespace mervo

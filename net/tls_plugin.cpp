// The base TLS plug-in (every operation fails), the plug-in without TLS and the
// process-wide plug-in class.
#include "net/tls_plugin.h"

#include <atomic>

namespace mervo {

namespace {

// The process-wide plug-in class starts as TSSLNone::Create, so sockets created before any TLS
// class is set get a plug-in that fails every handshake; it is atomic so CurrentTlsClass and
// SetCurrentTlsClass can run on different threads.
std::atomic<TTlsClass> gCurrentTlsClass{&TSSLNone::Create};

}  // namespace

TCustomSSL::TCustomSSL(TTCPBlockSocket& owner) : owner_(owner) {}

TCustomSSL::~TCustomSSL() = default;

// Every failing base operation goes through here, so a caller sees the same code and text pair
// after any of them; established_, timedOut_ and closeNotified_ are left untouched.
void TCustomSSL::SetNotCompiled() {
  tlsErrorCode_ = -1;
  tlsErrorText_ = "SSL/TLS support is not compiled!";
}

// Only settings are copied; established_, the error fields, timedOut_, closeNotified_, handedOver_
// and the owner stay with this plug-in. A new setting must be added here too, or Assign silently
// drops it.
void TCustomSSL::Assign(const TCustomSSL& source) {
  OnLog = source.OnLog;
  SSLType = source.SSLType;
  VerifyCert = source.VerifyCert;
  Ciphers = source.Ciphers;
  CertCAFile = source.CertCAFile;
  Timeout = source.Timeout;
  CertificateFile = source.CertificateFile;
  PrivateKeyFile = source.PrivateKeyFile;
  Certificate = source.Certificate;
  PrivateKey = source.PrivateKey;
  PFXfile = source.PFXfile;
  PFX = source.PFX;
  KeyPassword = source.KeyPassword;
  Username = source.Username;
  Password = source.Password;
  TrustCertificate = source.TrustCertificate;
  TrustCertificateFile = source.TrustCertificateFile;
  CertCA = source.CertCA;
  SSHChannelType = source.SSHChannelType;
  SSHChannelArg1 = source.SSHChannelArg1;
  SSHChannelArg2 = source.SSHChannelArg2;
}

std::string TCustomSSL::LibraryVersion() {
  return {};
}
std::string TCustomSSL::LibraryName() {
  return {};
}

bool TCustomSSL::ClientHandshake() {
  SetNotCompiled();
  return false;
}

bool TCustomSSL::ServerHandshake() {
  SetNotCompiled();
  return false;
}

bool TCustomSSL::CloseTls() {
  SetNotCompiled();
  return false;
}

bool TCustomSSL::ShutdownTls() {
  SetNotCompiled();
  return false;
}

// The base holds no connection to free, so only the established flag changes.
void TCustomSSL::ReleaseTls() {
  established_ = false;
}

int TCustomSSL::TlsWrite(const void*, int) {
  SetNotCompiled();
  return -1;
}

int TCustomSSL::TlsRead(void*, int) {
  SetNotCompiled();
  return -1;
}

// The base keeps no decrypted bytes, so nothing is ever pending.
int TCustomSSL::TlsPending() {
  return 0;
}
std::string TCustomSSL::ProtocolVersion() {
  return {};
}
std::string TCustomSSL::PeerSubject() {
  return {};
}
std::string TCustomSSL::PeerIssuer() {
  return {};
}
std::string TCustomSSL::PeerName() {
  return {};
}
std::string TCustomSSL::PeerFingerprint() {
  return {};
}
std::string TCustomSSL::CertificateText() {
  return {};
}
std::string TCustomSSL::CipherName() {
  return {};
}
int TCustomSSL::CipherBits() {
  return 0;
}
int TCustomSSL::CipherAlgBits() {
  return 0;
}
// 1 rather than 0 because 0 is X509_V_OK in OpenSSL's verify codes, so the base never reports a
// verified peer.
int TCustomSSL::VerifyResult() {
  return 1;
}

// Its signature matches TTlsClass, so its address can be stored as the current class.
std::unique_ptr<TCustomSSL> TSSLNone::Create(TTCPBlockSocket& owner) {
  return std::make_unique<TSSLNone>(owner);
}

TTlsClass CurrentTlsClass() {
  return gCurrentTlsClass.load();
}

// A null class falls back to TSSLNone::Create, so CurrentTlsClass never returns null and callers
// may invoke its result without checking.
void SetCurrentTlsClass(TTlsClass tlsClass) {
  gCurrentTlsClass.store(tlsClass != nullptr ? tlsClass : &TSSLNone::Create);
}

}  // namespace mervo

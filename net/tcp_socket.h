// The TCP stream socket: a direct connection or one through an HTTP proxy's
// CONNECT tunnel (its whole reply bounded in time and size), and the hand-off
// to the TLS plug-in, through which reads and writes go once a handshake has
// run. Bytes the proxy sent after its reply are handed to TLS first.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/blocksock.h"
#include "net/tls_plugin.h"
#include "platform/clock.h"

namespace mervo {

// A TCP stream socket with the optional CONNECT tunnel and a TLS plug-in.
// Every connection sends without delay (TCP_NODELAY): a request leaves in
// several sends, none of which may wait for the peer's delayed acknowledgement.
class TTCPBlockSocket : public TBlockSocket {
 public:
  explicit TTCPBlockSocket(IClock& clock = SystemClock());
  ~TTCPBlockSocket() override;

  // The proxy to tunnel through; empty HTTPTunnelIP = connect directly.
  std::string HTTPTunnelIP, HTTPTunnelPort, HTTPTunnelUser, HTTPTunnelPass;
  // Time-out of the proxy's whole reply to CONNECT (ms). Its lines obey the
  // HTTP reply limits (64 KiB a line, 1 MiB in all); beyond them, 10055.
  int HTTPTunnelTimeout = 30000;
  // Fired after a successful ConnectTo.
  std::function<void(TTCPBlockSocket& sender)> OnAfterConnect;

  // The plug-in created from CurrentTlsClass() at construction; owned by the
  // socket.
  TCustomSSL& TlsLayer() { return *tlsLayer_; }
  bool TunnelActive() const { return tunnelActive_; }
  // The host given to the last ConnectTo (the tunnel's far end when
  // tunnelling); the TLS plug-in names it to the server.
  const std::string& TargetHostName() const { return targetHost_; }

  // Directly, or through the tunnel when HTTPTunnelIP is set. A proxy that
  // does not answer with a 2xx status line leaves code 10091.
  void ConnectTo(const std::string& host, const std::string& port) override;
  // Runs the TLS client handshake on the connection (reading first what
  // arrived after the proxy's reply), each wait bounded by the plug-in's
  // Timeout; failure gives 10091 with the plug-in's error text when it has
  // one, or 10060 when the server stayed silent too long.
  void StartTls();
  void CloseConnection() override;
  void AbortSocket() override;
  int RecvRaw(void* buffer, int length) override;
  int PendingBytes() override;
  std::string GetErrorDescEx() override;
  std::string RemoteAddressText() override;
  int RemotePort() override;

 protected:
  int SendPiece(const char* data, int length) override;
  void NoteEndOfStream() override;

 private:
  void ConnectViaTunnel(const std::string& host, const std::string& port);

  std::unique_ptr<TCustomSSL> tlsLayer_;
  bool tunnelActive_ = false;
  std::string targetHost_;
  std::string tunnelHost_, tunnelPort_;
};

}  // namespace mervo

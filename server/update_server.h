// The update service over HTTPS: registration, the configuration document and
// archive downloads, each one POST of a form body through its own HTTP client.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "codec/xml/xml.h"
#include "net/tls_plugin.h"
#include "platform/clock.h"
#include "server/delta_service.h"
#include "server/update_service.h"

namespace mervo {

class THTTPSend;
struct TPieceRule;

// Every request creates its own client with the same set-up: the log hook on
// the client (and, for Register and GetConfig, on its TLS plug-in), Timeout
// per network operation, the proxy values, the Basic credentials, and TLS
// from 1.0 up with the cipher list "HIGH", verifying the server against the
// context's caFile. The TLS plug-in is whatever class new sockets get
// (LoadOpenSsl must have run for HTTPS to work).
//
// Not thread-safe: one thread (the launcher's) uses an object at a time, and
// each call blocks it for the whole exchange.
class TUpdateServer : public IUpdateService, public IDeltaService {
 public:
  using TTextHook = std::function<void(const std::string& text)>;

  // The requests time their waits on the system's monotonic clock, not on
  // clock. showError shows a text in an error box (GetConfig uses it for a
  // declined request that carries a body). log receives one line at the
  // start of each request and the client's and TLS plug-in's diagnostic
  // lines; the launcher passes its diagnostic log's hook. Empty hooks are
  // allowed.
  TUpdateServer(IClock& clock, TTextHook showError, TLogHook log);
  ~TUpdateServer() override;

  // Milliseconds each network wait of a request may take (connect, TLS
  // handshake, each read and write); a reply must also bring 1 KiB in every
  // such window. Replies to Register and GetConfig are capped at 8 MiB.
  // Every wait calls the context's heartbeat at least every 100 ms.
  int Timeout = 180000;

  int Register(const TRequestContext& context, const std::string& mitraId,
               const std::string& userId, TRegistrationReply& reply) override;

  // GetConfig into XmlDoc(), then ReadConfigDocument (config_document.h).
  // Also throws EXMLError for the one malformed input the reader raises on.
  std::unique_ptr<TAppRec> ParseConfig(const TRequestContext& context) override;

  // Fetches the configuration document into document. True when status 200
  // came with a content type starting "text/xml"; the body is then parsed
  // into document whether or not it is well-formed (the nodes read before an
  // error stay). False otherwise; a status 201..299 with a body first shows
  // the body in an error box.
  bool GetConfig(const TRequestContext& context, IXMLDocument& document);

  // One download as TArchiveDownload (archive_download.h) states its files,
  // its resume rules and what it accepts: the partial is created before any
  // network traffic; a kept partial is asked for with "Range: bytes=N-",
  // and a server that cannot serve that range is asked once more without
  // one; without a partial the request is exactly the plain one. Every
  // failure is logged with its reason.
  TDownloadOutcome GetFile(const TRequestContext& context, const TDownloadTarget& target,
                           const TDownloadProgress& progress) override;

  // Delivery in pieces (delta_service.h): the manifest from
  // context.manifestUrl and patches from context.patchUrl with the form
  // fields of a download (a patch adds "patch=HEX"), ranges from
  // context.downloadUrl with "Range: bytes=FIRST-LAST".
  TPieceStatus GetManifest(const TRequestContext& context, const std::string& fileId,
                           const TManifestRef& ref, std::string& bytes) override;
  TPieceStatus GetPatch(const TRequestContext& context, const std::string& fileId,
                        const std::string& sha256, std::uint64_t size,
                        const TPieceWriter& write) override;
  TPieceStatus GetRange(const TRequestContext& context, const std::string& fileId,
                        std::uint64_t first, std::uint64_t last, std::uint64_t archiveSize,
                        const TPieceWriter& write) override;

  // The window's configuration document, held for the object's life.
  IXMLDocument& XmlDoc() { return *xmlDoc_; }

 private:
  std::unique_ptr<THTTPSend> NewClient(const TRequestContext& context, bool logTls) const;
  void Log(const std::string& line) const;
  TPieceStatus FetchPiece(const TRequestContext& context, const std::string& url,
                          const std::string& body, const std::string& range, TPieceRule rule,
                          const TPieceWriter& write);

  TTextHook showError_;
  TLogHook log_;
  IXMLDocumentPtr xmlDoc_;
};

}  // namespace mervo

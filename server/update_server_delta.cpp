// The requests of delivery in pieces over THTTPSend: FileManifest, FilePatch
// and ranges of FileDownload, each checked as it arrives.
#include <openssl/evp.h>

#include <memory>

#include "net/http_send.h"
#include "server/delta_manifest.h"
#include "server/request_rules.h"
#include "server/update_server.h"

namespace mervo {

// What one piece must be: its status, its exact length, and its digest or
// range when they are known.
struct TPieceRule {
  // Every log line of a piece reads "Get " followed by this text, so it names which piece failed.
  std::string what;           // "manifest", "patch HEX", "range F-L"
  // The only status Start accepts; any other status except 404 is refused.
  std::int32_t status = 200;  // 200, or 206 for a range
  // Serves both as the Content-Length a head must declare and as the cap Write enforces; for a
  // range F-L it is L-F+1.
  std::uint64_t size = 0;     // exact number of body bytes
  // Compared letter for letter with the lower-case hex text of DigestHex.
  std::string sha256;         // empty = not checked here
  // For a 206, each of these must equal the Content-Range fields exactly, e.g. "bytes
  // 100-199/1000" for first 100, last 199, total 1000.
  std::uint64_t first = 0;    // for a 206: the range and the archive's size
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};

namespace {

// substr clamps to the text's length, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Checks a reply against its rule as it arrives and passes the body on.
class TPieceSink : public IBodySink {
 public:
  // write_ and log_ are held by reference, so both must outlive the sink. If EVP_MD_CTX_new fails,
  // nothing is hashed and DigestHex gives empty text, which fails any rule with a sha256.
  TPieceSink(TPieceRule rule, const TPieceWriter& write, const TLogHook& log)
      : rule_(std::move(rule)), write_(write), log_(log), digest_(EVP_MD_CTX_new()) {
    if (digest_ != nullptr) EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr);
  }

  // Judges the head before any body byte arrives; false declines the body.
  bool Start(const THttpResponseReader& head) override {
    status_ = head.ResultCode();
    // A 404 declines without a refusal, so Finish can report kAbsent rather than kFailed.
    if (status_ == 404) return false;
    if (status_ != rule_.status) return Refuse("status " + std::to_string(status_));
    if (!StartsWith(head.MimeType(), "application/octet-stream")) {
      return Refuse("content type [" + PrintableText(head.MimeType()) + "]");
    }
    // Only a declared length is checked here; a body without one is bounded by Write and counted
    // in Finish.
    if (head.BodyMode() == TBodyMode::ByLength &&
        static_cast<std::uint64_t>(head.DownloadSize()) != rule_.size) {
      return Refuse("length " + std::to_string(head.DownloadSize()) + " instead of " +
                    std::to_string(rule_.size));
    }
    std::string value;
    if (rule_.status == 206) {
      std::int64_t first = 0, last = 0, total = 0;
      // total is tested for a negative value before the unsigned cast, which would otherwise turn
      // it into a huge number.
      if (!HeaderValue(head.Headers(), "content-range:", value) ||
          !ParseContentRange(value, first, last, total) ||
          static_cast<std::uint64_t>(first) != rule_.first ||
          static_cast<std::uint64_t>(last) != rule_.last || total < 0 ||
          static_cast<std::uint64_t>(total) != rule_.total) {
        return Refuse("a range other than the one asked for");
      }
    }
    // Finish treats a reply whose head never got this far as failed.
    started_ = true;
    return true;
  }

  bool Write(std::string_view data) override {
    // received_ never exceeds size because this test comes before the addition, so the subtraction
    // cannot wrap. E.g. size 10 with 8 received refuses a 3-byte chunk.
    if (data.size() > rule_.size - received_) return Refuse("more bytes than announced");
    received_ += data.size();
    if (digest_ != nullptr) EVP_DigestUpdate(digest_.get(), data.data(), data.size());
    // An empty writer is allowed; the bytes are then only counted and hashed.
    if (write_ && !write_(data)) return Refuse("the bytes could not be used");
    return true;
  }

  // The checks run in a fixed order: absence, refusal (already logged), transport failure, length,
  // then digest. DigestHex finalises the context, so this is meant to be called once.
  TPieceStatus Finish(bool ok, const THTTPSend& http) {
    if (status_ == 404) {
      Log("Get " + rule_.what + ": the server has none (404)");
      return TPieceStatus::kAbsent;
    }
    if (refused_) return TPieceStatus::kFailed;
    // Also covers a request that failed before any head arrived, where ResultCode and ReplyError
    // tell why.
    if (!started_ || !ok) {
      Log("Get " + rule_.what + " failed: status " + std::to_string(http.ResultCode) + ", error " +
          std::to_string(http.ReplyError));
      return TPieceStatus::kFailed;
    }
    if (received_ != rule_.size) {
      Log("Get " + rule_.what + " failed: " + std::to_string(received_) + " bytes instead of " +
          std::to_string(rule_.size));
      return TPieceStatus::kFailed;
    }
    if (!rule_.sha256.empty() && DigestHex() != rule_.sha256) {
      Log("Get " + rule_.what + " failed: its SHA-256 differs");
      return TPieceStatus::kFailed;
    }
    return TPieceStatus::kOk;
  }

 private:
  bool Refuse(const std::string& why) {
    // Only the first reason is logged; later refusals just return false.
    if (!refused_) Log("Get " + rule_.what + " refused: " + why);
    refused_ = true;
    return false;
  }
  void Log(const std::string& line) const {
    if (log_) log_(line);
  }
  std::string DigestHex() {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (digest_ == nullptr || EVP_DigestFinal_ex(digest_.get(), value, &length) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
      // High nibble first: the byte 0xa5 gives "a5", so SHA-256's 32 bytes become 64 digits.
      hex += kHex[value[i] >> 4];
      hex += kHex[value[i] & 15];
    }
    return hex;
  }

  struct TDigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };

  TPieceRule rule_;
  const TPieceWriter& write_;
  const TLogHook& log_;
  std::unique_ptr<EVP_MD_CTX, TDigestFree> digest_;
  // Stays 0 when no head arrived.
  std::int32_t status_ = 0;
  std::uint64_t received_ = 0;
  bool started_ = false;
  bool refused_ = false;
};

}  // namespace

// Each piece gets its own client without TLS logging and its own sink on this stack frame, which
// lives through the whole request. The range header is added only when one is given.
TPieceStatus TUpdateServer::FetchPiece(const TRequestContext& context, const std::string& url,
                                       const std::string& body, const std::string& range,
                                       TPieceRule rule, const TPieceWriter& write) {
  std::unique_ptr<THTTPSend> http = NewClient(context, false);
  http->Document.Data = body;
  if (!range.empty()) http->Headers.push_back(range);
  TPieceSink sink(std::move(rule), write, log_);
  http->BodySink = &sink;
  const bool ok = http->PerformRequest("POST", url);
  return sink.Finish(ok, *http);
}

TPieceStatus TUpdateServer::GetManifest(const TRequestContext& context, const std::string& fileId,
                                        const TManifestRef& ref, std::string& bytes) {
  Log("Get Manifest.");
  // bytes is cleared first and replaced only on kOk, so a failed or cut-off fetch leaves it empty.
  bytes.clear();
  TPieceRule rule;
  rule.what = "manifest";
  rule.size = ref.Size;
  rule.sha256 = ref.Sha256;
  // Nothing beyond the announced size is read, and an announcement beyond
  // what a manifest may be is no manifest.
  if (ref.Sha256.empty() || ref.Size > kManifestMaxBytes) return TPieceStatus::kFailed;
  std::string received;
  const TPieceWriter write = [&received](std::string_view data) {
    received.append(data);
    return true;
  };
  const TPieceStatus status =
      FetchPiece(context, context.manifestUrl,
                 DownloadBody(context.appId, context.mitraId, context.launcherVersion, fileId), {},
                 std::move(rule), write);
  if (status == TPieceStatus::kOk) bytes = std::move(received);
  return status;
}

TPieceStatus TUpdateServer::GetPatch(const TRequestContext& context, const std::string& fileId,
                                     const std::string& sha256, std::uint64_t size,
                                     const TPieceWriter& write) {
  TPieceRule rule;
  rule.what = "patch " + sha256;
  rule.size = size;
  rule.sha256 = sha256;
  // Without a digest a patch could not be verified, so it is refused before any request.
  if (sha256.empty()) return TPieceStatus::kFailed;
  return FetchPiece(context, context.patchUrl,
                    DownloadBody(context.appId, context.mitraId, context.launcherVersion, fileId) +
                        "&patch=" + sha256,
                    {}, std::move(rule), write);
}

// E.g. first 100, last 199, archiveSize 1000 gives size 100, the header "Range: bytes=100-199",
// and requires Content-Range "bytes 100-199/1000".
TPieceStatus TUpdateServer::GetRange(const TRequestContext& context, const std::string& fileId,
                                     std::uint64_t first, std::uint64_t last,
                                     std::uint64_t archiveSize, const TPieceWriter& write) {
  const std::string range = std::to_string(first) + "-" + std::to_string(last);
  TPieceRule rule;
  rule.what = "range " + range;
  // last < first would make size wrap around, and a last at or beyond the archive's size cannot be
  // served.
  if (last < first || last >= archiveSize) return TPieceStatus::kFailed;
  rule.status = 206;
  rule.size = last - first + 1;
  rule.first = first;
  rule.last = last;
  rule.total = archiveSize;
  return FetchPiece(context, context.downloadUrl,
                    DownloadBody(context.appId, context.mitraId, context.launcherVersion, fileId),
                    "Range: bytes=" + range, std::move(rule), write);
}

}  // namespace mervo

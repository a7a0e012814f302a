// Register, GetConfig and GetFile over THTTPSend, and ParseConfig on top.
#include "server/update_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "codec/datetime.h"
#include "net/http_send.h"
#include "server/archive_download.h"
#include "server/config_document.h"
#include "server/request_rules.h"

namespace mervo {
namespace {

constexpr const char* kFormMimeType = "application/x-www-form-urlencoded";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The configuration document and the registration reply are small; a reply
// beyond this is no answer the launcher can use.
constexpr std::int64_t kMaxReplyBody = 8 << 20;

}  // namespace

TUpdateServer::TUpdateServer(IClock& /*clock*/, TTextHook showError, TLogHook log)
    : showError_(std::move(showError)), log_(std::move(log)), xmlDoc_(NewXMLDocument()) {}

TUpdateServer::~TUpdateServer() = default;

void TUpdateServer::Log(const std::string& line) const {
  if (log_) log_(line);
}

std::unique_ptr<THTTPSend> TUpdateServer::NewClient(const TRequestContext& context,
                                                    bool logTls) const {
  auto http = std::make_unique<THTTPSend>();
  http->OnLog = log_;
  http->Timeout = Timeout;
  http->ProxyHost = context.proxyHost;
  http->ProxyPort = context.proxyPort;
  http->ProxyUser = context.proxyUser;
  http->ProxyPass = context.proxyPassword;
  http->UserName = context.serverUser;
  http->Password = context.serverPassword;
  TCustomSSL& tls = http->Sock().TlsLayer();
  if (logTls) tls.OnLog = log_;
  tls.SSLType = LT_TLSv1;
  tls.CertCAFile = context.caFile;
  tls.VerifyCert = true;
  tls.Ciphers = "HIGH";
  http->MimeType = kFormMimeType;
  if (context.heartbeat) {
    const std::function<void()> heartbeat = context.heartbeat;
    http->Sock().OnStatus = [heartbeat](TBlockSocket&, THookSocketReason reason,
                                        const std::string&) {
      if (reason == HR_Wait) heartbeat();
    };
  }
  return http;
}

int TUpdateServer::Register(const TRequestContext& context, const std::string& mitraId,
                            const std::string& userId, TRegistrationReply& reply) {
  Log("Register");
  reply.serverMessage.clear();
  std::unique_ptr<THTTPSend> http = NewClient(context, true);
  http->MaxBodySize = kMaxReplyBody;
  http->Document.Data = RegisterBody(context.appId, mitraId, userId, context.launcherVersion);
  const bool ok = http->PerformRequest("POST", context.registerUrl);

  if (ok && http->ResultCode == 200) {
    const std::vector<std::string> lines = SplitLines(http->Document.Data);
    // Only the first line counts; an empty body is a reply without pairs.
    const TReplyPairs pairs = ParseReplyPairs(lines.empty() ? std::string() : lines.front());
    // A reply for another partner (or the same ID in other letters) is no
    // enrolment of this one.
    if (pairs.Value("mitraID") != mitraId) return 200;
    // Each value is stored before it is checked, so a reply that stops early
    // leaves what it did carry.
    struct TField {
      const char* name;
      std::string TRegistrationReply::*output;
    };
    static constexpr TField kFields[] = {
        {"TID", &TRegistrationReply::tid},
        {"MID", &TRegistrationReply::mid},
        {"regDate", &TRegistrationReply::regDate},
        {"mitraName", &TRegistrationReply::mitraName},
        {"mitraAddr", &TRegistrationReply::mitraAddr},
        {"invNo", &TRegistrationReply::invNo},
    };
    for (const TField& field : kFields) {
      reply.*field.output = pairs.Value(field.name);
      if ((reply.*field.output).empty()) return 200;
    }
    return 0;
  }

  // No usable status line at all reads as -1, never as success.
  const int result = http->ResultCode == 0 ? -1 : http->ResultCode;
  if (result > 200 && result < 300) {
    const std::vector<std::string> lines = SplitLines(http->Document.Data);
    if (!lines.empty()) reply.serverMessage = LinesText(lines);
  }
  return result;
}

bool TUpdateServer::GetConfig(const TRequestContext& context, IXMLDocument& document) {
  Log("Get Config");
  std::unique_ptr<THTTPSend> http = NewClient(context, true);
  http->MaxBodySize = kMaxReplyBody;
  http->Document.Data = ConfigBody(context.appId, context.mitraId, context.launcherVersion);
  const bool ok = http->PerformRequest("POST", context.configUrl);

  if (ok && http->ResultCode == 200 && StartsWith(http->MimeType, "text/xml")) {
    // A malformed document still keeps what was read before the error; the
    // caller judges the tree.
    document.ParseStream(std::string_view(http->Document.Data));
    return true;
  }
  const int code = http->ResultCode;
  const std::vector<std::string> lines = SplitLines(http->Document.Data);
  http.reset();  // no connection stays open while the box is up
  if (code > 200 && code < 300 && !lines.empty() && showError_) showError_(LinesText(lines));
  return false;
}

std::unique_ptr<TAppRec> TUpdateServer::ParseConfig(const TRequestContext& context) {
  if (!GetConfig(context, *xmlDoc_)) return nullptr;
  return ReadConfigDocument(*xmlDoc_);
}

TDownloadOutcome TUpdateServer::GetFile(const TRequestContext& context,
                                        const TDownloadTarget& target,
                                        const TDownloadProgress& progress) {
  Log("Get File.");
  // The partial file exists before any traffic, so that a directory that
  // cannot take the archive fails the download before the server is
  // bothered.
  TDownloadOutcome outcome;
  TArchiveDownload archive(target, outcome.fileName, log_, progress, context.heartbeat);
  // A kept partial is asked for by range; a server that cannot serve it is
  // asked once more for the whole archive.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<THTTPSend> http = NewClient(context, false);
    http->Document.Data =
        DownloadBody(context.appId, context.mitraId, context.launcherVersion, target.fileId);
    const std::int64_t from = archive.Kept();
    http->RangeStart = from;
    archive.BeginAttempt(from);
    http->BodySink = &archive;
    const bool ok = http->PerformRequest("POST", context.downloadUrl);
    if (archive.WantsRestart() && attempt == 0) {
      Log("Get File: the server cannot resume after " + std::to_string(from) +
          " bytes; asking for the whole archive");
      continue;
    }
    outcome.ok = archive.Finish(ok, *http);
    return outcome;
  }
}

}  // namespace mervo

// Register, GetConfig and GetFile over THTTPSend, and ParseConfig on top.
#include "server/update_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "codec/datetime.h"
#include "net/http_send.h"
#include "server/config_document.h"
#include "server/request_rules.h"

namespace mervo {
namespace {

constexpr const char* kFormMimeType = "application/x-www-form-urlencoded";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string ErrnoText(int error) {
  return std::strerror(error);
}

// The download's temporary file: open from creation until Close, removed by
// the destructor unless Keep was called (after the rename).
class TTempFile {
 public:
  explicit TTempFile(std::string path) : path_(std::move(path)) {
    // Replaces any file of that name, as a new download must start empty.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      const int error = errno;
      throw EDownloadFileError("Cannot create file \"" + path_ + "\". " + ErrnoText(error));
    }
  }
  ~TTempFile() {
    Close();
    if (!kept_) ::unlink(path_.c_str());
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;

  const std::string& Path() const { return path_; }

  // Writes everything and flushes it to the disk, so that the renamed archive
  // is complete even after a crash.
  void WriteAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        throw EDownloadFileError("Cannot write file \"" + path_ + "\". " + ErrnoText(error));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd_) != 0) {
      const int error = errno;
      throw EDownloadFileError("Cannot write file \"" + path_ + "\". " + ErrnoText(error));
    }
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace

TUpdateServer::TUpdateServer(IClock& clock, TTextHook showError, TLogHook log)
    : clock_(clock),
      showError_(std::move(showError)),
      log_(std::move(log)),
      xmlDoc_(NewXMLDocument()) {}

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
  return http;
}

int TUpdateServer::Register(const TRequestContext& context, const std::string& mitraId,
                            const std::string& userId, TRegistrationReply& reply) {
  Log("Register");
  reply.serverMessage.clear();
  std::unique_ptr<THTTPSend> http = NewClient(context, true);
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

bool TUpdateServer::GetFile(const TRequestContext& context, const TDownloadTarget& target,
                            std::string& fileName, const TDownloadProgress& /*progress*/) {
  Log("Get File.");
  const std::string fileId = target.fileId;
  const std::string targetDir = target.path.substr(0, target.path.rfind('/') + 1);
  // Created before any traffic, so that a directory that cannot take the
  // archive fails the download before the server is bothered.
  TTempFile temp(targetDir + FormatDateTime("yyyymmddhhnnss", clock_.NowLocal()) + ".bin");

  std::unique_ptr<THTTPSend> http = NewClient(context, false);
  http->Document.Data =
      DownloadBody(context.appId, context.mitraId, context.launcherVersion, fileId);
  const bool ok = http->PerformRequest("POST", context.downloadUrl);

  if (!ok || http->ResultCode != 200 || !StartsWith(http->MimeType, "application/octet-stream") ||
      http->Document.Data.empty()) {
    // Say why in the log: the person only sees that the download failed.
    Log("Get File: no archive (request " + std::string(ok ? "completed" : "failed") + ", status " +
        std::to_string(http->ResultCode) + ", type [" + PrintableText(http->MimeType) + "], " +
        std::to_string(http->Document.Data.size()) + " bytes)");
    return false;
  }
  // The server may omit the file name header; then there is nothing to store.
  if (!FileNameFromHeaders(http->Headers, fileName)) {
    Log("Get File: no file name header");
    return false;
  }
  if (!IsSafeServerFileName(fileName)) {
    // A name with a path in it would put the archive outside the directory.
    Log("Get File: refused file name [" + PrintableText(fileName) + "]");
    return false;
  }

  temp.WriteAll(http->Document.Data);
  temp.Close();
  http.reset();

  // rename replaces an older archive of that name in one step, so a crash
  // leaves either the old archive or the new one, never neither.
  if (::rename(temp.Path().c_str(), target.path.c_str()) != 0) {
    const int error = errno;
    throw EDownloadFileError("Cannot rename \"" + temp.Path() + "\" to \"" + target.path + "\". " +
                             ErrnoText(error));
  }
  temp.Keep();
  return true;
}

}  // namespace mervo

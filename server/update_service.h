// The three requests to the update server as the launcher's steps see them.
// The real implementation (TUpdateServer) speaks HTTPS; tests of the steps may
// hand the launcher a scripted one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "server/records.h"

namespace mervo {

// What every request needs from the launcher window: URLs, credentials, proxy
// values and identities. Filled by the start-up sequence.
struct TRequestContext {
  std::string registerUrl;
  std::string configUrl;
  std::string downloadUrl;
  std::string manifestUrl;  // delivery in pieces (delta_service.h)
  std::string patchUrl;
  std::string launcherVersion;
  std::string serverUser;
  std::string serverPassword;
  std::string proxyHost;  // empty for a direct connection
  std::string proxyPort;
  std::string proxyUser;
  std::string proxyPassword;
  std::string caFile;   // trusted roots in PEM (root.cer)
  std::string appId;    // sent as regID
  std::string mitraId;  // the enrolled partner, sent by GetConfig and GetFile
  // Called during every network wait, at least every 100 ms, so a window can
  // handle its events while a request runs. Empty = nothing to call.
  std::function<void()> heartbeat;
};

// One archive to download: which record it belongs to and where it goes.
struct TDownloadTarget {
  std::string fileId;     // sent as fileid; empty = the main application
  std::string hash;       // the record's Hash as published
  std::int64_t size = 0;  // the record's Size; 0 or less = unknown
  std::string path;       // where the archive is stored; one path per record
};

// Bytes of the archive received so far, and the whole size: the reply's
// length, else the record's Size when it is positive, else -1. The service
// applies that fallback; a listener shows the values as they come.
using TDownloadProgress = std::function<void(std::int64_t received, std::int64_t total)>;

// What a download came to: ok when the archive is stored at the target's
// path; fileName is the name the server gave it (shown to the person), set
// as soon as an acceptable reply named it, so a failure may carry it too.
struct TDownloadOutcome {
  bool ok = false;
  std::string fileName;
};

// A local file problem of a download: the partial file cannot be created or
// written, or the archive cannot be put in place. what() names the file.
class EDownloadFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The values a registration reply carries, written as they are read.
struct TRegistrationReply {
  std::string regDate;
  std::string mitraName;
  std::string mitraAddr;
  std::string tid;
  std::string mid;
  std::string invNo;
  std::string serverMessage;  // the body of a declined registration
};

// All calls block the calling thread for the whole exchange. None throws for a
// failure on the server's side; local file problems of GetFile throw
// EDownloadFileError.
class IUpdateService {
 public:
  virtual ~IUpdateService() = default;

  // 0 when enrolment succeeded; otherwise the HTTP status, 500 when no
  // connection was made, or -1 when no usable status line arrived. reply's
  // serverMessage is cleared first; the six values are written as read.
  // The partner and user IDs are the ones typed in the registration dialog.
  virtual int Register(const TRequestContext& context, const std::string& mitraId,
                       const std::string& userId, TRegistrationReply& reply) = 0;

  // Fetches and reads the configuration document. A new record owned by the
  // caller, or nullptr when no usable configuration came. Conversion errors in
  // the document (a status, size or date that is not a number or date) throw
  // EConvertError.
  virtual std::unique_ptr<TAppRec> ParseConfig(const TRequestContext& context) = 0;

  // Downloads one archive to target.path (its directory must exist), resuming
  // a partial kept from an earlier attempt (archive_download.h states when).
  // progress, when set, hears of the bytes as they arrive. Throws
  // EDownloadFileError for local file errors.
  virtual TDownloadOutcome GetFile(const TRequestContext& context, const TDownloadTarget& target,
                                   const TDownloadProgress& progress) = 0;
};

}  // namespace mervo

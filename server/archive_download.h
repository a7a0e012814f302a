// The file side of one archive download: the partial file kept beside the
// record's path together with the record's identity, resumed or restarted,
// written as the body arrives (never held in memory), bounded, verified
// against a published SHA-256 digest, and finally put in place.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_send.h"
#include "net/tls_plugin.h"
#include "server/update_service.h"

namespace mervo {

// One download of target into target.path. Not thread-safe. These are the
// download rules; the service's GetFile and the launcher refer to them here.
//
// Files (names from patch_files.h): PartialPath(target.path) holds the bytes
// received so far, and PartialIdPath(target.path) the record's identity (id,
// hash, size) and the partial's own device and inode, written before the
// first body byte. A
// partial is used only when both are plain files of this user with one link
// each, the identity names the record and that very partial; neither is
// ever opened through a symbolic link or waited on. Anything else at either
// name (a link, a FIFO, a directory with all it holds, a hard-linked or
// foreign file) is removed, or renamed aside when it cannot be, and the
// download starts afresh.
//
// Resuming: a kept partial is asked for from its end ("Range: bytes=N-").
// A 206 whose range starts there is appended; a 200 starts over; a 416, or
// a 206 that does not fit what is kept, empties the partial and asks to be
// asked again without a range (WantsRestart). A 206 completes the archive
// only when it ends at the total its Content-Range names (else the record's
// size): one that stops short fails the download and keeps what arrived, one
// that brings more than its range fails it and keeps only what was kept
// before it.
//
// Accepted: status 200 (or that fitting 206), a content type starting
// "application/octet-stream", a non-empty archive, a "Filename" header
// naming a plain file (IsSafeServerFileName; a refused name is logged), at
// most DownloadSizeLimit(target.size) bytes, and, for a hash "sha256:" + 64
// hex digits, that digest. A refused reply or a local write error (a full
// disk) removes the partial; a transfer that ends early keeps it. The whole
// archive is synced and renamed over target.path.
class TArchiveDownload : public IBodySink {
 public:
  // Keeps a partial of the same record (same identity, not larger than the
  // record's size) or starts a new one. Throws EDownloadFileError when the
  // partial or its identity cannot be created (before any traffic).
  // fileName receives the server's file name as soon as an acceptable reply
  // names it; log receives the reason of every refusal; heartbeat (may be
  // empty) is called while a kept partial is read back for its digest.
  TArchiveDownload(const TDownloadTarget& target, std::string& fileName, TLogHook log,
                   TDownloadProgress progress, std::function<void()> heartbeat = {});
  ~TArchiveDownload() override;
  TArchiveDownload(const TArchiveDownload&) = delete;
  TArchiveDownload& operator=(const TArchiveDownload&) = delete;

  // Bytes kept so far: the N of "Range: bytes=N-" (0 = ask for everything).
  std::int64_t Kept() const { return kept_; }
  // Before each request: the range start asked for (0 = none).
  void BeginAttempt(std::int64_t rangeStart);
  // The reply asked for a plain request (416, or a 206 that does not fit
  // what is kept): the partial has been emptied; ask again without a range.
  bool WantsRestart() const { return restart_; }

  bool Start(const THttpResponseReader& head) override;
  bool Write(std::string_view data) override;

  // After the request (ok: PerformRequest's answer). True when the complete
  // archive is at target.path. Otherwise logs why; a refused reply removes
  // the partial, a transfer that ended early keeps what arrived. Throws
  // EDownloadFileError when the finished archive cannot be put in place.
  bool Finish(bool ok, const THTTPSend& http);

 private:
  void Log(const std::string& line) const;
  void Refuse(const std::string& why);
  void OpenOrCreate();
  void CreateFresh();
  bool TruncateToZero();
  bool HashPrefix();
  void RemoveFiles();
  std::string DigestHex();

  TDownloadTarget target_;
  std::string& fileName_;
  TLogHook log_;
  TDownloadProgress progress_;
  std::function<void()> heartbeat_;
  std::string partPath_;
  std::string idPath_;
  std::string identity_;
  std::string expectedDigest_;  // empty = the hash is only a change marker
  // Bytes handed to the disk's writeback so far, and how often to do so.
  static constexpr std::int64_t kWritebackStep = 8 << 20;
  std::int64_t flushed_ = 0;
  std::int64_t limit_;
  int fd_ = -1;
  struct TDigestFree {
    void operator()(EVP_MD_CTX* context) const;
  };
  std::unique_ptr<EVP_MD_CTX, TDigestFree> digest_;  // only for a sha256 hash
  std::int64_t kept_ = 0;
  std::int64_t rangeAsked_ = 0;
  std::int64_t total_ = -1;
  std::int64_t announced_ = -1;  // the reply's Content-Length, -1 = none
  // For a 206: where its range ends (last byte + 1) and the archive's whole
  // size it must then reach; -1 for any other reply.
  std::int64_t rangeEnd_ = -1;
  std::int64_t rangeTotal_ = -1;
  bool headSeen_ = false;
  bool accepted_ = false;
  bool refused_ = false;  // the reply must not be kept
  bool logged_ = false;   // the reason is in the log already
  bool restart_ = false;
  int status_ = 0;
  std::string mimeType_;
};

// Removes the partial downloads in dir (a directory path ending in "/"):
// every "NAME.part" and "NAME.part.id" that no download of targets would
// resume (a record no longer listed or not to be downloaded, an earlier
// version of a record, a file that is not the launcher's own). Each removal
// is logged.
void RemoveAbandonedPartials(const std::string& dir, const std::vector<TDownloadTarget>& targets,
                             const TLogHook& log);

}  // namespace mervo

// The partial file, its identity, the checks on a download reply, and the
// final verification and rename of an archive download.
#include "server/archive_download.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/durable_file.h"
#include "server/download_limits.h"
#include "server/patch_files.h"
#include "server/request_rules.h"
#include "server/update_server.h"

namespace mervo {
namespace {

constexpr std::size_t kPiece = 65536;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string ErrnoText(int error) {
  return std::strerror(error);
}

// The identity text is small; anything longer is not one the launcher wrote.
constexpr off_t kMaxIdentity = 4096;

// Opens a file the launcher itself made in the download directory: never
// through a link, never waiting on a FIFO or opening a device, and only a
// plain file of this user with one link (a hard link would let a write reach
// a file elsewhere). info receives its status. -1 when the name holds
// anything else; why then says what was found (empty when nothing was).
int OpenOwnFile(const std::string& path, int flags, struct stat& info, std::string& why) {
  why.clear();
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno != ENOENT) why = "cannot be examined: " + ErrnoText(errno);
    return -1;
  }
  if (!S_ISREG(named.st_mode)) {
    why = "not a plain file";
    return -1;
  }
  const int fd = OpenRegularFile(path, flags, false, &info);
  if (fd < 0) {
    why = errno == EINVAL || errno == EISDIR ? "replaced while it was opened"
                                             : "cannot be opened: " + ErrnoText(errno);
    return -1;
  }
  if (info.st_dev != named.st_dev || info.st_ino != named.st_ino) {
    why = "replaced while it was opened";
  } else if (info.st_nlink != 1) {
    why = "a file with " + std::to_string(info.st_nlink) + " links";
  } else if (info.st_uid != ::geteuid()) {
    why = "a file of user " + std::to_string(info.st_uid);
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

// The identity beside a partial, read through OpenOwnFile; false when it is
// missing, not the launcher's own file or larger than an identity can be.
bool ReadIdentity(const std::string& path, std::string& text, std::string& why) {
  struct stat info {};
  const int fd = OpenOwnFile(path, O_RDONLY, info, why);
  if (fd < 0) return false;
  TFd owned(fd);
  if (info.st_size > kMaxIdentity) {
    why = "larger than an identity";
    return false;
  }
  if (!ReadAll(fd, text, static_cast<std::size_t>(kMaxIdentity))) {
    why = errno == EFBIG ? "larger than an identity" : "cannot be read: " + ErrnoText(errno);
    return false;
  }
  return true;
}

// The identity of a partial names the file it belongs to as well, so an
// identity is good only for the very file the launcher created beside it.
std::string FileTag(const struct stat& info) {
  return "device=" + std::to_string(static_cast<std::uint64_t>(info.st_dev)) +
         "\ninode=" + std::to_string(static_cast<std::uint64_t>(info.st_ino)) + "\n";
}

// What a kept partial of a record must be before it is used: the
// launcher's own plain file, its identity equal to the record's and naming
// that file, not empty and not larger than the record. The open descriptor
// (read and write) or -1; info receives the partial's status, why the reason
// a partial that is there cannot be used.
int OpenKeptPartial(const std::string& partPath, const std::string& idPath,
                    const std::string& identity, std::int64_t size, struct stat& info,
                    std::string& why) {
  const int fd = OpenOwnFile(partPath, O_RDWR, info, why);
  if (fd < 0) return -1;
  std::string text, idWhy;
  const bool sameFile = ReadIdentity(idPath, text, idWhy) && text == identity + FileTag(info);
  // A partial as large as the download cap could never be completed.
  const bool fits =
      info.st_size > 0 && (size <= 0 || info.st_size <= size) && info.st_size < kMaxDownloadBytes;
  if (sameFile && fits) return fd;
  // Another record's partial, or one that cannot be told apart from a
  // stranger's file: it is no partial of this record.
  if (!idWhy.empty()) why = "its identity is " + idWhy;
  ::close(fd);
  return -1;
}

// Frees the name path for a new file, whatever is there: a file, a FIFO or a
// link (the link itself, never what it points to) is removed, a directory
// with everything in it (links inside are removed, not followed). What
// cannot be removed is renamed aside in the same directory. Every
// removal of something that was not a plain file is logged. False when the
// name is still taken.
bool FreeName(const std::string& path, const TLogHook& log) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  const bool plain = S_ISREG(info.st_mode);
  std::error_code error;
  if (S_ISDIR(info.st_mode)) {
    // remove_all looks at each entry without following links.
    std::filesystem::remove_all(path, error);
  } else if (::unlink(path.c_str()) != 0) {
    error.assign(errno, std::generic_category());
  }
  if (!error) {
    if (!plain && log) log("Get File: removed what was not a plain file at \"" + path + "\"");
    return true;
  }
  for (int n = 1; n <= 100; ++n) {
    const std::string aside = path + ".aside-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      if (log) {
        log("Get File: cannot remove \"" + path + "\" (" + error.message() + "); moved it to \"" +
            aside + "\"");
      }
      return true;
    }
    if (errno != EEXIST) break;
  }
  if (log) log("Get File: cannot remove \"" + path + "\" (" + error.message() + ")");
  return false;
}

}  // namespace

TArchiveDownload::TArchiveDownload(const TDownloadTarget& target, std::string& fileName,
                                   TLogHook log, TDownloadProgress progress,
                                   std::function<void()> heartbeat)
    : target_(target),
      fileName_(fileName),
      log_(std::move(log)),
      progress_(std::move(progress)),
      heartbeat_(std::move(heartbeat)),
      partPath_(PartialPath(target.path)),
      idPath_(PartialIdPath(target.path)),
      identity_(DownloadIdentity(target.fileId, target.hash, target.size)),
      expectedDigest_(Sha256FromHash(target.hash)),
      limit_(DownloadSizeLimit(target.size)) {
  if (!expectedDigest_.empty()) digest_.reset(EVP_MD_CTX_new());
  OpenOrCreate();
}

TArchiveDownload::~TArchiveDownload() {
  if (fd_ >= 0) ::close(fd_);
}

void TArchiveDownload::TDigestFree::operator()(EVP_MD_CTX* context) const {
  EVP_MD_CTX_free(context);
}

void TArchiveDownload::Log(const std::string& line) const {
  if (log_) log_(line);
}

void TArchiveDownload::RemoveFiles() {
  FreeName(partPath_, log_);
  FreeName(idPath_, log_);
}

void TArchiveDownload::OpenOrCreate() {
  struct stat info {};
  std::string why;
  fd_ = OpenKeptPartial(partPath_, idPath_, identity_, target_.size, info, why);
  if (fd_ >= 0) {
    kept_ = info.st_size;
    flushed_ = kept_;
    // The digest covers the whole archive: the kept part is read back.
    if (HashPrefix() && ::lseek(fd_, kept_, SEEK_SET) == kept_) {
      Log("Get File: resuming after " + std::to_string(kept_) + " bytes");
      return;
    }
    ::close(fd_);
    fd_ = -1;
    kept_ = 0;
    flushed_ = 0;
  } else if (!why.empty()) {
    Log("Get File: not resuming \"" + partPath_ + "\": " + why);
  }
  CreateFresh();
}

void TArchiveDownload::CreateFresh() {
  RemoveFiles();
  kept_ = 0;
  flushed_ = 0;
  if (digest_ != nullptr) EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr);
  fd_ = ::open(partPath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  struct stat info {};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) {
    const int error = errno;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    throw EDownloadFileError("Cannot create file \"" + partPath_ + "\". " + ErrnoText(error));
  }
  const int idFd =
      ::open(idPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  int error = 0;
  if (idFd < 0) {
    error = errno;
  } else {
    if (!WriteAll(idFd, identity_ + FileTag(info)) || ::fsync(idFd) != 0) error = errno;
    ::close(idFd);
  }
  if (error != 0) {
    ::close(fd_);
    fd_ = -1;
    RemoveFiles();
    throw EDownloadFileError("Cannot create file \"" + idPath_ + "\". " + ErrnoText(error));
  }
  SyncDirectoryOf(partPath_);
}

bool TArchiveDownload::HashPrefix() {
  if (digest_ == nullptr) return true;
  EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr);
  if (::lseek(fd_, 0, SEEK_SET) != 0) return false;
  std::string buffer(kPiece, '\0');
  std::int64_t left = kept_;
  int pieces = 0;
  while (left > 0) {
    // A large partial takes a while to read: the window stays alive.
    if (heartbeat_ && ++pieces % 16 == 0) heartbeat_();
    const ssize_t n =
        ::read(fd_, buffer.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, kPiece)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    EVP_DigestUpdate(digest_.get(), buffer.data(), static_cast<std::size_t>(n));
    left -= n;
  }
  return true;
}

bool TArchiveDownload::TruncateToZero() {
  if (digest_ != nullptr) EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr);
  kept_ = 0;
  flushed_ = 0;
  return ::ftruncate(fd_, 0) == 0 && ::lseek(fd_, 0, SEEK_SET) == 0;
}

void TArchiveDownload::BeginAttempt(std::int64_t rangeStart) {
  rangeAsked_ = rangeStart;
  restart_ = false;
  headSeen_ = false;
  accepted_ = false;
  refused_ = false;
  logged_ = false;
  status_ = 0;
  mimeType_.clear();
  announced_ = -1;
  rangeEnd_ = -1;
  rangeTotal_ = -1;
}

void TArchiveDownload::Refuse(const std::string& why) {
  refused_ = true;
  logged_ = true;
  Log("Get File: " + why);
}

bool TArchiveDownload::Start(const THttpResponseReader& head) {
  headSeen_ = true;
  status_ = head.ResultCode();
  mimeType_ = head.MimeType();
  announced_ = head.BodyMode() == TBodyMode::ByLength ? head.DownloadSize() : -1;
  if (status_ == 416 && rangeAsked_ > 0) {
    // What is kept is no prefix of the archive the server has now.
    restart_ = TruncateToZero();
    return false;
  }
  // Other statuses are the server's trouble, not a refused archive: what is
  // kept stays for the next try.
  if (status_ != 200 && status_ != 206) return false;
  if (!StartsWith(mimeType_, "application/octet-stream")) {
    refused_ = true;
    return false;
  }
  // The server may omit the file name header; then there is nothing to store.
  std::string name;
  if (!FileNameFromHeaders(head.Headers(), name)) {
    Refuse("no file name header");
    return false;
  }
  fileName_ = name;
  if (!IsSafeServerFileName(name)) {
    // A name with a path in it would put the archive outside the directory.
    Refuse("refused file name [" + PrintableText(name) + "]");
    return false;
  }
  std::int64_t whole = -1;
  if (status_ == 206) {
    std::string value;
    std::int64_t first = 0, last = 0, total = 0;
    const bool fits = rangeAsked_ > 0 && rangeAsked_ == kept_ &&
                      HeaderValue(head.Headers(), "content-range:", value) &&
                      ParseContentRange(value, first, last, total) && first == kept_ &&
                      (total < 0 || target_.size <= 0 || total == target_.size) &&
                      (announced_ < 0 || announced_ == last - first + 1);
    if (!fits) {
      if (rangeAsked_ > 0) {
        restart_ = TruncateToZero();
      } else {
        Refuse("partial reply that was not asked for");
      }
      return false;
    }
    // The reply brings what is missing up to its last byte; the download is
    // complete only when that byte is the archive's last one (checked when
    // the reply has ended).
    rangeEnd_ = last + 1;
    rangeTotal_ = total >= 0 ? total : (target_.size > 0 ? target_.size : rangeEnd_);
    whole = rangeTotal_;
  } else {
    // A whole archive: whatever is kept goes.
    if (kept_ > 0 && !TruncateToZero()) {
      const int error = errno;
      Refuse("cannot write \"" + partPath_ + "\": " + ErrnoText(error));
      return false;
    }
    whole = announced_;
  }
  if (whole > limit_) {
    Refuse("archive of " + std::to_string(whole) + " bytes is over the limit of " +
           std::to_string(limit_) + " bytes");
    return false;
  }
  total_ = whole >= 0 ? whole : (target_.size > 0 ? target_.size : -1);
  accepted_ = true;
  if (progress_) progress_(kept_, total_);
  return true;
}

bool TArchiveDownload::Write(std::string_view data) {
  if (kept_ + static_cast<std::int64_t>(data.size()) > limit_) {
    Refuse("archive grew over the limit of " + std::to_string(limit_) + " bytes");
    return false;
  }
  if (rangeEnd_ >= 0 && kept_ + static_cast<std::int64_t>(data.size()) > rangeEnd_) {
    // More bytes than the range the reply named: none of them can be placed
    // with certainty. What was kept before the reply stays for the next try.
    logged_ = true;
    Log("Get File: partial reply longer than its range (ends at " + std::to_string(rangeEnd_) +
        ")");
    if (::ftruncate(fd_, rangeAsked_) == 0) {
      kept_ = rangeAsked_;
      flushed_ = std::min(flushed_, kept_);
    } else {
      refused_ = true;
    }
    return false;
  }
  if (!WriteAll(fd_, data)) {
    // A full disk (or a file size limit) ends the download here.
    Refuse("cannot write \"" + partPath_ + "\": " + ErrnoText(errno));
    return false;
  }
  if (digest_ != nullptr) EVP_DigestUpdate(digest_.get(), data.data(), data.size());
  kept_ += static_cast<std::int64_t>(data.size());
  if (kept_ - flushed_ >= kWritebackStep) {
    // Start writing the bytes so far to the disk while the rest arrives, so
    // the fsync that ends the download has little left to do.
    ::sync_file_range(fd_, flushed_, kept_ - flushed_, SYNC_FILE_RANGE_WRITE);
    flushed_ = kept_;
  }
  if (progress_) progress_(kept_, total_);
  return true;
}

std::string TArchiveDownload::DigestHex() {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest_.get(), value, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[value[i] >> 4];
    hex += kHex[value[i] & 15];
  }
  return hex;
}

bool TArchiveDownload::Finish(bool ok, const THTTPSend& http) {
  bool complete = ok && accepted_ && !refused_ && kept_ > 0;
  if (complete && rangeEnd_ >= 0 && (kept_ != rangeEnd_ || kept_ != rangeTotal_)) {
    // A partial reply that stopped short of the archive's end (or of its own
    // range): what arrived is good, the rest comes at the next start.
    complete = false;
    logged_ = true;
    Log("Get File: partial reply ended at " + std::to_string(kept_) + " of " +
        std::to_string(rangeTotal_) + " bytes");
  }
  if (!complete) {
    // Say why in the log: the person only sees that the download failed.
    // The reply's type and length only when a reply came.
    if (logged_) {
    } else if (!headSeen_) {
      Log("Get File: no archive (request failed, no reply, code " +
          std::to_string(http.ReplyError) + ")");
    } else {
      Log("Get File: no archive (request " + std::string(ok ? "completed" : "failed") +
          ", status " + std::to_string(status_) + ", type [" + PrintableText(mimeType_) +
          "], length " + (announced_ >= 0 ? std::to_string(announced_) : "none") + ", " +
          std::to_string(kept_) + " bytes kept, code " + std::to_string(http.ReplyError) + ")");
    }
    if (refused_ || kept_ == 0) {
      // Nothing worth keeping, or a reply that must not be resumed.
      ::close(fd_);
      fd_ = -1;
      RemoveFiles();
    } else {
      // Ended early: what arrived stays, on the disk, for the next start.
      ::fdatasync(fd_);
    }
    return false;
  }
  if (digest_ != nullptr) {
    const std::string got = DigestHex();
    if (got != expectedDigest_) {
      Log("Get File: digest mismatch (expected sha256:" + expectedDigest_ +
          ", received sha256:" + got + ")");
      ::close(fd_);
      fd_ = -1;
      RemoveFiles();
      return false;
    }
  }
  // The whole archive reaches the disk before its name replaces the old
  // archive, so a crash leaves either the old archive or the new one.
  if (::fsync(fd_) != 0) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    RemoveFiles();
    throw EDownloadFileError("Cannot write file \"" + partPath_ + "\". " + ErrnoText(error));
  }
  ::close(fd_);
  fd_ = -1;
  if (::rename(partPath_.c_str(), target_.path.c_str()) != 0) {
    const int error = errno;
    RemoveFiles();
    throw EDownloadFileError("Cannot rename \"" + partPath_ + "\" to \"" + target_.path + "\". " +
                             ErrnoText(error));
  }
  ::unlink(idPath_.c_str());
  SyncDirectoryOf(target_.path);
  return true;
}

void RemoveAbandonedPartials(const std::string& dir, const std::vector<TDownloadTarget>& targets,
                             const TLogHook& log) {
  std::vector<std::string> names;
  if (DIR* listing = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
    ::closedir(listing);
  }
  for (const std::string& name : names) {
    const std::string base = PartialArchiveName(name);
    if (base.empty()) continue;
    const std::string archive = dir + base;
    const auto target = std::find_if(targets.begin(), targets.end(),
                                     [&](const TDownloadTarget& t) { return t.path == archive; });
    if (target != targets.end()) {
      struct stat info {};
      std::string why;
      const int fd = OpenKeptPartial(PartialPath(archive), PartialIdPath(archive),
                                     DownloadIdentity(target->fileId, target->hash, target->size),
                                     target->size, info, why);
      if (fd >= 0) {
        ::close(fd);
        continue;
      }
    }
    if (FreeName(dir + name, log) && log) {
      log("Removed the abandoned partial download \"" + dir + name + "\"");
    }
  }
}

}  // namespace mervo

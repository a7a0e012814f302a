// Files that survive a kill or a power cut, and files read or opened safely:
// the descriptor holder, write-all, directory sync, opening without following
// links or waiting on a FIFO, bounded whole-file reads and atomic writes. The
// fsync, no-follow, regular-file and size rules of the launcher are decided
// here and nowhere else.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace mervo {

// Owns one file descriptor and closes it once. Linux closes a descriptor even
// when close reports EINTR, so a close is never retried.
class TFd {
 public:
  explicit TFd(int fd = -1) : fd_(fd) {}
  ~TFd() { Reset(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  TFd(TFd&& other) noexcept : fd_(other.Release()) {}
  TFd& operator=(TFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  int Get() const { return fd_; }
  bool Ok() const { return fd_ >= 0; }
  // Closes what is held (errno kept) and holds fd instead.
  void Reset(int fd = -1);
  // Hands the descriptor over without closing it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor and reports the result of close (errno set): the
  // last place a delayed write error of the file system shows.
  bool Close();

 private:
  int fd_;
};

// Writes all of data, going on after EINTR and short writes; false (errno
// set) when a write fails.
bool WriteAll(int fd, std::string_view data);

// Reads what fd holds up to its end, at most maxBytes bytes; false when a
// read fails (errno set) or there is more (errno EFBIG). data is left as it
// was on failure.
bool ReadAll(int fd, std::string& data, std::size_t maxBytes);

// Makes a directory's own entry list durable (a created, renamed or removed
// name survives a power cut). Some file systems refuse fsync on a directory;
// false (errno set) then, which callers may ignore: the names are in place.
bool SyncDirectory(const std::string& dir);
// The same for the directory that holds path ("." for a bare name).
bool SyncDirectoryOf(const std::string& path);

// The directory part of path without its trailing "/": "." for a bare name,
// "/" for a name in the root.
std::string ParentDirectory(const std::string& path);

// Opens path with flags (O_CREAT takes mode), never following a link in the
// last component, never becoming the controlling terminal, close-on-exec.
// -1 with errno set on failure.
int OpenNoFollow(const std::string& path, int flags, mode_t mode = 0600);

// Opens a regular file only: the open never waits (a FIFO in the file's place
// would wait for a writer) and anything else (a FIFO, a directory, a device)
// is refused with errno EINVAL or EISDIR. A link in the last component is
// followed only when followLinks. The descriptor is blocking again once
// returned; info receives its status when given. O_CREAT makes a missing file
// with mode 0600. -1 with errno set on failure.
int OpenRegularFile(const std::string& path, int flags, bool followLinks,
                    struct stat* info = nullptr);

// The default bound of ReadWholeFile: enough for any small file of ours.
inline constexpr std::size_t kDefaultReadCap = 1 << 20;

// Reads a whole regular file (or a link to one) of at most maxBytes bytes;
// false when it cannot be read, data then left as it was. Anything else (a
// FIFO, a directory, a device) counts as unreadable (errno EINVAL or EISDIR)
// and is never waited on; so does a file larger than maxBytes (errno EFBIG),
// which is never read into memory. Each kind of file passes the bound that
// fits what it can hold.
bool ReadWholeFile(const std::string& path, std::string& data,
                   std::size_t maxBytes = kDefaultReadCap);

// Writes data to path atomically: a temporary file in the same directory,
// fsync, rename over path. Returns false (errno kept) when any step fails; the
// temporary file is removed then and path is left as it was.
bool WriteFileAtomic(const std::string& path, const std::string& data);

// True when path names a regular file (or a link to one). Nothing is opened,
// so a FIFO or a device there can never make the caller wait.
bool FileExists(const std::string& path);

// True when path names anything but a directory (a link is followed): the
// rule for a name a new file must not take over.
bool ExistsNotDirectory(const std::string& path);

// True when path names a directory (or a link to one).
bool DirectoryExists(const std::string& path);

// The process umask, read without changing it.
mode_t ProcessUmask();

}  // namespace mervo

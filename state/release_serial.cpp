// The accepted release serial file.
#include "state/release_serial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mervo {
namespace {

// "a/b" gives "a", "b" gives ".", "/b" gives "/". The temporary file goes in this directory, so
// the rename stays within one file system.
std::string DirectoryPart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Reason(const std::string& path, const char* what, int err) {
  return path + ": " + what + ": " + std::strerror(err);
}

}  // namespace

// A missing file is no error: out becomes an absent serial and the call succeeds. O_NOFOLLOW makes
// a symbolic link fail with ELOOP.
bool ReadReleaseSerial(const std::string& path, TReleaseSerial* out, std::string* error) {
  // O_NONBLOCK: a FIFO at the name must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      *out = TReleaseSerial{};
      return true;
    }
    *error = Reason(path, errno == ELOOP ? "is a symbolic link" : "cannot open", errno);
    return false;
  }
  // One byte beyond the limit, so a file that is too long is detected by actually reading that
  // extra byte.
  char buffer[kReleaseSerialMaxBytes + 1];
  std::size_t length = 0;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    *error = Reason(path, "cannot examine", errno);
  } else if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    ok = false;
  }
  // Reads until the buffer is full or end of file, retrying reads that a signal interrupted.
  while (ok && length < sizeof buffer) {
    const ssize_t n = ::read(fd, buffer + length, sizeof buffer - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = Reason(path, "cannot read", errno);
      ok = false;
    }
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok) return false;
  if (length > kReleaseSerialMaxBytes) {
    *error = path + ": longer than " + std::to_string(kReleaseSerialMaxBytes) + " bytes";
    return false;
  }
  std::string_view text(buffer, length);
  // One trailing newline is dropped, which is the form WriteReleaseSerial writes.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::uint64_t value = 0;
  // A leading '0' is rejected, so "0" itself is no serial; at most 20 digits are allowed.
  bool number = !text.empty() && text.size() <= 20 && text[0] != '0';
  for (const char c : text) {
    if (!number) break;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test keeps value*10+digit within 64 bits: "18446744073709551615" passes, while
    // "18446744073709551616" fails at its last digit.
    number = c >= '0' && c <= '9' && value <= (UINT64_MAX - digit) / 10;
    value = value * 10 + digit;
  }
  if (!number) {
    *error = path + ": not a release serial";
    return false;
  }
  out->Present = true;
  out->Serial = value;
  return true;
}

// Writes a temporary file, sets mode 0644, flushes and closes it, then renames it over path, so
// readers see either the old serial or the new one in full.
bool WriteReleaseSerial(const std::string& path, std::uint64_t serial, std::string* error) {
  const std::string dir = DirectoryPart(path);
  std::string temp = dir + "/.mervo-tmp-XXXXXX";
  // mkostemp opens with O_CREAT | O_EXCL, mode 0600.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = Reason(path, "cannot create a temporary file", errno);
    return false;
  }
  const std::string text = std::to_string(serial) + "\n";
  const char* failed = nullptr;
  // errno is captured at the failing step, because the later close and unlink calls may overwrite
  // it.
  int err = 0;
  const auto fail = [&](const char* what) {
    failed = what;
    err = errno;
  };
  std::size_t written = 0;
  while (failed == nullptr && written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, so the loop cannot spin.
    if (n <= 0) {
      fail("cannot write");
    } else {
      written += static_cast<std::size_t>(n);
    }
  }
  if (failed == nullptr && ::fchmod(fd, 0644) != 0) fail("cannot set the mode");
  if (failed == nullptr && ::fsync(fd) != 0) fail("cannot flush");
  // The descriptor is closed even after an earlier failure.
  if (::close(fd) != 0 && failed == nullptr) fail("cannot close");
  if (failed == nullptr && ::rename(temp.c_str(), path.c_str()) != 0) fail("cannot rename");
  if (failed != nullptr) {
    ::unlink(temp.c_str());
    *error = Reason(path, failed, err);
    return false;
  }
  // Make the rename durable; a file system that refuses fsync on a directory
  // has the new file in place all the same.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

}  // namespace mervo

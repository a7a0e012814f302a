// The record of installed files: its text, bounded reading, stamps and hashing.
#include "launcher/installed_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "launcher/sha256.h"

namespace mervo {
namespace {

// The record's first line; ParseInstalledFiles refuses any other first line.
constexpr std::string_view kHeader = "MERVO-INSTALLED 1";
// Also sets how often HashOpenFile calls the heartbeat: once per 256 KiB read.
constexpr std::size_t kReadChunk = 256 * 1024;

// Owns one descriptor and closes it on destruction; copying is deleted so it is closed exactly
// once. A negative value means there is none.
class TFd {
 public:
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Opens a file for reading without following a link at its name and without
// waiting for a writer (a FIFO); the platform's whole-file reader follows
// links and has no size cap, so this unit keeps its own.
int OpenForReading(const std::string& path) {
  // O_NOFOLLOW makes a link at the name fail, and O_NONBLOCK keeps the open from waiting on a
  // FIFO. Callers still check S_ISREG through fstat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    // Regular files ignore O_NONBLOCK; clear it anyway so reads never return EAGAIN.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
}

// Two equal stamps mean the same inode on the same device, with the same size, mtime and ctime. A
// replacement (new inode) or a write (new mtime and ctime) shows as a difference.
TFileStamp StampFromStat(const struct stat& info) {
  TFileStamp stamp;
  stamp.known = true;
  stamp.device = static_cast<std::uint64_t>(info.st_dev);
  stamp.inode = static_cast<std::uint64_t>(info.st_ino);
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  // Nanoseconds since the epoch: tv_sec 2 and tv_nsec 5 give 2000000005.
  stamp.mtimeNs =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  stamp.ctimeNs =
      static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
  return stamp;
}

bool ParseUnsigned(std::string_view text, std::uint64_t& value) {
  // Only the canonical spelling passes: no empty text, no leading zero except "0" itself, and at
  // most 20 digits, the length of the largest 64-bit value. Each number therefore has exactly one
  // accepted form.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit fits exactly when value <= (max - digit) / 10. Example: with value
    // 1844674407370955161, digit 5 gives a bound of 1844674407370955161 and passes (the result is
    // the maximum), while digit 6 gives a bound of 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

bool ParseSigned(std::string_view text, std::int64_t& value) {
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  std::uint64_t magnitude = 0;
  if (!ParseUnsigned(text, magnitude)) return false;
  // The magnitude must fit the positive range, so the most negative 64-bit value is refused too.
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return false;
  // "-0" is refused so zero keeps its single spelling "0".
  if (negative && magnitude == 0) return false;
  value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

// Splits on every single space: "a  b" gives "a", "", "b", and the empty field then fails parsing.
// An empty line gives one empty field.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = line.find(' ', start);
    fields.push_back(
        line.substr(start, space == std::string_view::npos ? line.npos : space - start));
    if (space == std::string_view::npos) return fields;
    start = space + 1;
  }
}

// Exactly eight fields: "file", the encoded name, size, SHA-256, then device, inode, mtime and
// ctime, or four dashes for an unknown stamp.
bool ParseFileLine(std::string_view line, std::string& name, TInstalledFile& file) {
  const std::vector<std::string_view> f = Fields(line);
  if (f.size() != 8 || f[0] != "file") return false;
  if (!DecodeManifestName(f[1], name) || !IsInstallName(name)) return false;
  if (!ParseUnsigned(f[2], file.size) || !IsSha256Hex(f[3])) return false;
  file.sha256 = std::string(f[3]);
  if (f[4] == "-" && f[5] == "-" && f[6] == "-" && f[7] == "-") {
    file.stamp = TFileStamp();
    return true;
  }
  file.stamp.known = true;
  // The line stores no separate stamp size, so the recorded file size stands in for it.
  file.stamp.size = file.size;
  return ParseUnsigned(f[4], file.stamp.device) && ParseUnsigned(f[5], file.stamp.inode) &&
         ParseSigned(f[6], file.stamp.mtimeNs) && ParseSigned(f[7], file.stamp.ctimeNs);
}

// Hashes an open regular file; none when it cannot be read or changes while
// it is read.
std::optional<std::string> HashOpenFile(int fd, TFileStamp& stamp, const THeartbeat& heartbeat,
                                        std::uint64_t* bytesRead) {
  // The stat taken before reading becomes the returned stamp, so the stamp describes the file as
  // it was when hashing began.
  struct stat before {};
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  TSha256 hash;
  std::vector<char> buffer(kReadChunk);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    hash.Update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
    if (heartbeat) heartbeat();
  }
  // Bytes read are counted even when the file then proves to have changed and no hash is returned.
  if (bytesRead != nullptr) *bytesRead += total;
  struct stat after {};
  if (::fstat(fd, &after) != 0) return std::nullopt;
  stamp = StampFromStat(before);
  // Example: the file was 1000 bytes at the first fstat, but an append let 1200 be read; total no
  // longer equals stamp.size, so there is no hash.
  if (!(StampFromStat(after) == stamp) || total != stamp.size) return std::nullopt;
  return hash.FinalHex();
}

std::optional<std::string> HashFile(const std::string& dir, const std::string& name,
                                    const THeartbeat& heartbeat, std::uint64_t* bytesRead) {
  // The name is validated before it is joined to dir.
  if (!IsInstallName(name)) return std::nullopt;
  TFd fd(OpenForReading(dir + name));
  if (fd.Get() < 0) return std::nullopt;
  TFileStamp stamp;
  return HashOpenFile(fd.Get(), stamp, heartbeat, bytesRead);
}

}  // namespace

// Lines follow the iteration order of TInstalledFiles, and every line ends with a line feed, which
// ParseInstalledFiles requires. An empty record is the header line alone.
std::string InstalledFilesText(const TInstalledFiles& files) {
  std::string text = std::string(kHeader) + "\n";
  for (const auto& [name, file] : files) {
    text +=
        "file " + EncodeManifestName(name) + " " + std::to_string(file.size) + " " + file.sha256;
    if (file.stamp.known) {
      text += " " + std::to_string(file.stamp.device) + " " + std::to_string(file.stamp.inode) +
              " " + std::to_string(file.stamp.mtimeNs) + " " + std::to_string(file.stamp.ctimeNs) +
              "\n";
    } else {
      text += " - - - -\n";
    }
  }
  return text;
}

bool ParseInstalledFiles(std::string_view text, TInstalledFiles& files, std::string& reason) {
  files.clear();
  if (text.size() > kInstalledFilesMaxBytes) {
    reason = "larger than " + std::to_string(kInstalledFilesMaxBytes) + " bytes";
    return false;
  }
  // A write cut off in the middle of a line lacks the final line feed and is refused here.
  if (text.empty() || text.back() != '\n') {
    reason = "does not end with a line feed";
    return false;
  }
  TInstalledFiles parsed;
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    // Because the text ends with a line feed, find always succeeds here and end is never npos.
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (number == 1) {
      if (line != kHeader) {
        reason = "line 1: not a record of version 1";
        return false;
      }
      continue;
    }
    std::string name;
    TInstalledFile file;
    if (!ParseFileLine(line, name, file)) {
      reason = "line " + std::to_string(number) + ": not a file line";
      return false;
    }
    // Checked before inserting, so the record never holds more than kInstalledFilesMaxCount files.
    if (parsed.size() >= kInstalledFilesMaxCount) {
      reason = "line " + std::to_string(number) + ": too many files";
      return false;
    }
    if (!parsed.emplace(std::move(name), std::move(file)).second) {
      reason = "line " + std::to_string(number) + ": a file recorded twice";
      return false;
    }
  }
  // files is filled only on success; on failure it stays as cleared above.
  files = std::move(parsed);
  reason.clear();
  return true;
}

TRecordState ReadInstalledFiles(const std::string& path, TInstalledFiles& files,
                                std::string& reason) {
  files.clear();
  TFd fd(OpenForReading(path));
  if (fd.Get() < 0) {
    // A missing record is its own state, distinct from one that exists but cannot be used.
    if (errno == ENOENT) return TRecordState::kMissing;
    reason = std::string("cannot open: ") + std::strerror(errno);
    return TRecordState::kUnusable;
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    reason = "not a regular file";
    return TRecordState::kUnusable;
  }
  // fstat's size is checked first, so an oversized file is refused without reading it.
  if (static_cast<std::uint64_t>(info.st_size) > kInstalledFilesMaxBytes) {
    reason = "larger than " + std::to_string(kInstalledFilesMaxBytes) + " bytes";
    return TRecordState::kUnusable;
  }
  // Read one byte past the cap, so a file that grew after fstat is caught.
  std::string text;
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason = std::string("cannot read: ") + std::strerror(errno);
      return TRecordState::kUnusable;
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    if (text.size() > kInstalledFilesMaxBytes) {
      reason = "larger than " + std::to_string(kInstalledFilesMaxBytes) + " bytes";
      return TRecordState::kUnusable;
    }
  }
  return ParseInstalledFiles(text, files, reason) ? TRecordState::kRead : TRecordState::kUnusable;
}

// lstat does not follow links, so a link, a non-regular file or an invalid name gives the default,
// unknown stamp.
TFileStamp StampOf(const std::string& dir, const std::string& name) {
  struct stat info {};
  if (!IsInstallName(name) || ::lstat((dir + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return {};
  return StampFromStat(info);
}

TInstalledFiles RecordAfterInstall(
    const TInstalledFiles& previous, const std::vector<TRecordedContent>& planned,
    const std::function<TFileStamp(const std::string& name)>& stampOf) {
  // Earlier entries stay and planned files overwrite or add theirs. A stamp is kept only when it
  // is known and its size equals the planned size. Otherwise it is unknown, so later checks hash
  // the file.
  TInstalledFiles record = previous;
  for (const TRecordedContent& file : planned) {
    TInstalledFile& entry = record[file.name];
    entry.size = file.size;
    entry.sha256 = file.sha256;
    entry.stamp = stampOf(file.name);
    // Example: planned size 4096 but 4000 bytes on disk at stamping; the stamp is dropped.
    if (!entry.stamp.known || entry.stamp.size != file.size) entry.stamp = TFileStamp();
  }
  return record;
}

std::string RenderInstalledFiles(const TInstalledFiles& previous,
                                 const std::vector<TRecordedContent>& planned,
                                 const std::string& dir) {
  return InstalledFilesText(RecordAfterInstall(
      previous, planned, [&dir](const std::string& name) { return StampOf(dir, name); }));
}

std::optional<std::string> HashInstalledFile(const std::string& dir, const std::string& name,
                                             const THeartbeat& heartbeat) {
  return HashFile(dir, name, heartbeat, nullptr);
}

std::optional<std::string> RecordedSha256(const std::string& dir, const std::string& name,
                                          const TInstalledFile& recorded,
                                          const THeartbeat& heartbeat) {
  // Fast path: an unchanged stamp means the recorded hash is returned without reading. Otherwise
  // the file is hashed again and returned only if it still matches.
  if (recorded.stamp.known && StampOf(dir, name) == recorded.stamp) return recorded.sha256;
  std::optional<std::string> now = HashInstalledFile(dir, name, heartbeat);
  if (now && *now == recorded.sha256) return now;
  return std::nullopt;
}

TBaseLookup FindInstalledBases(const std::string& dir, const TInstalledFiles* record,
                               const TDeltaManifest& manifest, const THeartbeat& heartbeat) {
  TBaseLookup lookup;
  for (const TManifestEntry& entry : manifest.entries) {
    // Without a record the default iterator is never used; the record != nullptr test below guards
    // it.
    const auto known =
        record != nullptr ? record->find(entry.name) : TInstalledFiles::const_iterator();
    if (record != nullptr && known != record->end()) {
      const TInstalledFile& recorded = known->second;
      const bool untouched = recorded.stamp.known && StampOf(dir, entry.name) == recorded.stamp;
      if (untouched) {
        lookup.sha256[entry.name] = recorded.sha256;
        continue;
      }
      ++lookup.hashedFiles;
      const std::optional<std::string> now =
          HashFile(dir, entry.name, heartbeat, &lookup.hashedBytes);
      if (now && *now == recorded.sha256) {
        lookup.sha256[entry.name] = *now;
      } else if (StampOf(dir, entry.name).known) {
        ++lookup.modifiedFiles;  // still there, but not what we installed
      }
      continue;
    }
    // Not recorded: the file counts only when its content is one the
    // manifest names for this entry.
    if (!StampOf(dir, entry.name).known) continue;
    ++lookup.hashedFiles;
    const std::optional<std::string> now =
        HashFile(dir, entry.name, heartbeat, &lookup.hashedBytes);
    if (!now) continue;
    // An unrecorded file is a usable base when its content is the entry's target content or any
    // base one of its patches applies to.
    bool listed = *now == entry.sha256;
    for (const TManifestPatch& patch : entry.patches) listed = listed || *now == patch.baseSha256;
    if (listed) lookup.sha256[entry.name] = *now;
  }
  return lookup;
}

}  // namespace mervo

// SHA-256 digests of the release's archives, computed by reading each file
// through a small buffer and kept per file version, so that a large archive is
// hashed once rather than on every configuration request.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tools/update-server/release.h"

namespace mervo::refserver {

// What tells one version of a file from the next: writing, truncating or
// replacing the file (by a rename) changes at least one of these.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;  // modification time, nanoseconds since 1970
  std::int64_t ctimeNs = 0;  // status change time, nanoseconds since 1970

  bool operator==(const FileVersion&) const = default;
};

// Lower-case hex SHA-256 of the file at path, read in 64 KiB pieces. The
// version the file had while it was read goes to *version; *stable is false
// when the file changed under the reader (the digest may then be of no
// version at all). Throws ReleaseError when the file cannot be read.
std::string Sha256HexOfFile(const std::filesystem::path& path, FileVersion* version = nullptr,
                            bool* stable = nullptr);

// Digests by path, reused while the file keeps its version. Safe to use from
// several threads at once; callers asking for the same file wait for the one
// digest being computed instead of each reading the file.
class DigestCache {
 public:
  // Lower-case hex SHA-256 of the file at path, from the cache when the file
  // still has the version it was hashed at. Throws ReleaseError.
  std::string Sha256Hex(const std::filesystem::path& path);

  // How many times a file was read and hashed (not answered from the cache).
  std::uint64_t FilesHashed() const { return filesHashed_; }

 private:
  struct Slot {
    std::mutex mutex;  // held while the file is hashed
    bool valid = false;
    FileVersion version;
    std::string hex;
  };

  std::shared_ptr<Slot> SlotFor(const std::string& path);

  std::mutex mutex_;  // guards slots_
  std::map<std::string, std::shared_ptr<Slot>> slots_;
  std::atomic<std::uint64_t> filesHashed_{0};
};

}  // namespace mervo::refserver

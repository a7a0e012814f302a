// Streaming SHA-256 of archive files and the per-version digest cache.
#include "tools/update-server/digest_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace mervo::refserver {
namespace {

// Old release files are never removed from the cache one by one; past this
// many paths it starts afresh.
constexpr std::size_t kMaxSlots = 4096;
constexpr std::size_t kReadBuffer = 64 * 1024;
// A file modified this recently may be written again within the same tick of
// the file system's clock (up to 2 s on some file systems) without its
// modification time changing: its digest is not kept until it is older.
constexpr std::int64_t kRacyWindowNs = 2'000'000'000;

std::int64_t Nanoseconds(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

FileVersion VersionOf(const struct stat& st) {
  FileVersion v;
  v.device = st.st_dev;
  v.inode = st.st_ino;
  v.size = st.st_size;
  v.mtimeNs = Nanoseconds(st.st_mtim);
  v.ctimeNs = Nanoseconds(st.st_ctim);
  return v;
}

std::int64_t WallClockNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Nanoseconds(ts);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct DigestContext {
  DigestContext() : ctx(EVP_MD_CTX_new()) {}
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  EVP_MD_CTX* ctx;
};

std::string Hex(const unsigned char* digest, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace

std::string Sha256HexOfFile(const std::filesystem::path& path, FileVersion* version, bool* stable) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw ReleaseError(path.string() + ": cannot open: " + std::strerror(errno));
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) {
    throw ReleaseError(path.string() + ": " + std::strerror(errno));
  }
  const DigestContext digest;
  if (digest.ctx == nullptr || EVP_DigestInit_ex(digest.ctx, EVP_sha256(), nullptr) != 1) {
    throw ReleaseError("SHA-256 is not available from the crypto library");
  }
  std::vector<unsigned char> buffer(kReadBuffer);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ReleaseError(path.string() + ": cannot read: " + std::strerror(errno));
    if (n == 0) break;
    if (EVP_DigestUpdate(digest.ctx, buffer.data(), static_cast<std::size_t>(n)) != 1) {
      throw ReleaseError("SHA-256 is not available from the crypto library");
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest.ctx, md, &length) != 1) {
    throw ReleaseError("SHA-256 is not available from the crypto library");
  }
  struct stat after {};
  const bool same = ::fstat(fd.get(), &after) == 0 && VersionOf(after) == VersionOf(before);
  if (version != nullptr) *version = VersionOf(before);
  if (stable != nullptr) *stable = same;
  return Hex(md, length);
}

std::shared_ptr<DigestCache::Slot> DigestCache::SlotFor(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(path);
  if (it != slots_.end()) return it->second;
  if (slots_.size() >= kMaxSlots) slots_.clear();  // slots in use live on in their holders
  return slots_.emplace(path, std::make_shared<Slot>()).first->second;
}

std::string DigestCache::Sha256Hex(const std::filesystem::path& path) {
  const std::shared_ptr<Slot> slot = SlotFor(path.string());
  std::lock_guard lock(slot->mutex);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw ReleaseError(path.string() + ": " + std::strerror(errno));
  }
  if (slot->valid && slot->version == VersionOf(st)) return slot->hex;

  const std::int64_t started = WallClockNs();
  FileVersion version;
  bool stable = false;
  std::string hex = Sha256HexOfFile(path, &version, &stable);
  ++filesHashed_;
  // Keep only a digest that belongs to one settled version of the file.
  slot->valid = stable && version.mtimeNs <= started - kRacyWindowNs;
  if (slot->valid) {
    slot->version = version;
    slot->hex = hex;
  }
  return hex;
}

}  // namespace mervo::refserver

// The history of each record's archives, their manifests and the patches
// between versions of their entries.
#include "tools/update-server/delta_release.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tools/update-server/release.h"
#include "tools/update-server/zip_layout.h"
#include "tools/update-server/zstd_patch.h"

namespace mervo::refserver {
namespace {

// Lives in each record's history directory and lists one kept archive digest per line, oldest
// first.
constexpr const char* kVersionsFile = "versions";
constexpr const char* kPatchesDir = "patches";
// Temporary files start with this prefix so that RefreshRecord can find and remove any left behind
// by a run that stopped midway.
constexpr const char* kTempPrefix = ".tmp-";
constexpr std::size_t kChunk = 64 * 1024;

// Owns one descriptor and closes it on destruction; a negative value, as from a failed open, holds
// nothing.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Retries reads interrupted by EINTR and stops early at end of file. A short file therefore still
// returns true with a shorter out, so callers must compare the size themselves.
bool PreadAll(int fd, std::uint64_t offset, std::size_t length, std::string* out) {
  out->resize(length);
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n =
        ::pread(fd, out->data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out->resize(got);
  return true;
}

// The constructor throws ReleaseError when SHA-256 cannot be set up. Hex finalises the digest, so
// each object hashes one stream.
class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
      throw ReleaseError("SHA-256 is not available from the crypto library");
    }
  }
  ~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(const char* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
  // Produces lowercase hex, 64 characters for SHA-256, which is the form IsHexDigest and the
  // versions file expect.
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest, &length);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
      hex += kDigits[digest[i] >> 4];
      hex += kDigits[digest[i] & 0x0F];
    }
    return hex;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Streams the content of entry (stored or raw deflate) to sink in pieces and
// checks that it has the size and CRC the central directory gives.
bool StreamEntry(int fd, const DeltaEntry& entry,
                 const std::function<void(const char*, std::size_t)>& sink, std::string* error) {
  const auto fail = [&](const std::string& what) {
    *error = "entry " + entry.name + ": " + what;
    return false;
  };
  std::uint64_t produced = 0;
  // crc32 called with a null buffer returns zlib's starting CRC value.
  std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, nullptr, 0));
  // Size and CRC are counted on exactly the bytes handed to sink, so the checks at the end cover
  // what the caller received.
  const auto emit = [&](const char* data, std::size_t size) {
    produced += size;
    crc = static_cast<std::uint32_t>(
        ::crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
    sink(data, size);
  };
  std::string in;
  std::uint64_t offset = entry.dataOffset;
  std::uint64_t left = entry.compressedSize;
  if (entry.method == 0) {
    // A stored entry is copied byte for byte, so its two sizes must agree.
    if (entry.compressedSize != entry.size) return fail("stored with two different sizes");
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
      // A short read here means the file ends before the data the central directory points at.
      if (!PreadAll(fd, offset, want, &in) || in.size() != want) return fail("cannot be read");
      emit(in.data(), in.size());
      offset += want;
      left -= want;
    }
  } else {
    z_stream z{};
    // A negative window size tells zlib to expect raw deflate with no zlib header, which is how
    // zip entries store it.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("cannot start inflating");
    struct End {
      z_stream* z;
      ~End() { inflateEnd(z); }
    } end{&z};
    std::string out(kChunk, '\0');
    int status = Z_OK;
    while (status != Z_STREAM_END) {
      // Input is refilled only once inflate has used all of the previous chunk.
      if (z.avail_in == 0) {
        if (left == 0) return fail("deflated data ends early");
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
        if (!PreadAll(fd, offset, want, &in) || in.size() != want) return fail("cannot be read");
        offset += want;
        left -= want;
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
      }
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      status = inflate(&z, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END) return fail("deflated data is damaged");
      emit(out.data(), out.size() - z.avail_out);
      // Stops as soon as output passes the declared size, so an entry that inflates far beyond it
      // is not expanded to the end.
      if (produced > entry.size) return fail("holds more than its size");
    }
    // Compressed bytes left unused after the stream's end mean compressedSize does not match the
    // deflate data.
    if (left != 0 || z.avail_in != 0) return fail("deflated data ends before its stored size");
  }
  if (produced != entry.size) return fail("holds fewer bytes than its size");
  if (crc != entry.crc32) return fail("CRC does not match");
  return true;
}

// Keeps only the last path component. For example, "a/b\\c.txt" gives "c.txt", while "dir/", "."
// and ".." give an empty name, which callers skip.
std::string FlattenedName(const std::string& raw) {
  const std::size_t cut = raw.find_last_of("/\\");
  std::string base = cut == std::string::npos ? raw : raw.substr(cut + 1);
  if (base == "." || base == "..") return {};
  return base;
}

// A missing or unreadable file gives an empty string, which the callers treat as "nothing there".
std::string ReadSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes bytes to dir/name through a temporary file and a rename, so that a
// file of that name is always whole. Throws ReleaseError.
void WriteAtomically(const std::filesystem::path& dir, const std::string& name,
                     std::string_view bytes) {
  // The temporary file sits in the target directory, so the rename stays on one file system.
  std::string temp = (dir / (std::string(kTempPrefix) + "XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw ReleaseError(temp + ": " + std::strerror(errno));
  Fd guard(fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string reason = std::strerror(errno);
      ::unlink(temp.c_str());
      throw ReleaseError((dir / name).string() + ": cannot write: " + reason);
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, 0644);
  // The data is flushed before the rename, so the name never points at a file whose bytes are not
  // yet on disk.
  if (::fsync(fd) != 0 || ::rename(temp.c_str(), (dir / name).c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(temp.c_str());
    throw ReleaseError((dir / name).string() + ": cannot write: " + reason);
  }
}

// Copies from to dir/name the same way, hashing what it copies: the copy's
// SHA-256. Throws ReleaseError.
std::string CopyAtomically(const std::filesystem::path& from, const std::filesystem::path& dir,
                           const std::string& name) {
  // Like WriteAtomically, but the digest is computed from the bytes actually copied, so the caller
  // can tell whether the source changed under it.
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) throw ReleaseError(from.string() + ": " + std::strerror(errno));
  std::string temp = (dir / (std::string(kTempPrefix) + "XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw ReleaseError(temp + ": " + std::strerror(errno));
  Fd out(fd);
  Sha256Stream sha;
  std::vector<char> buffer(kChunk);
  const auto fail = [&](const std::string& what) {
    const std::string reason = std::strerror(errno);
    ::unlink(temp.c_str());
    throw ReleaseError(what + ": " + reason);
  };
  for (;;) {
    const ssize_t n = ::read(in.Get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // fail throws, so the loop does not continue after a read or write error.
    if (n < 0) fail(from.string() + ": cannot read");
    if (n == 0) break;
    sha.Update(buffer.data(), static_cast<std::size_t>(n));
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) fail((dir / name).string() + ": cannot write");
      done += w;
    }
  }
  ::fchmod(fd, 0644);
  if (::fsync(fd) != 0 || ::rename(temp.c_str(), (dir / name).c_str()) != 0) {
    fail((dir / name).string() + ": cannot write");
  }
  return sha.Hex();
}

// Only lowercase digests match, as Hex writes them.
bool IsHexDigest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The archives kept, oldest first: one digest a line.
std::vector<std::string> ReadVersions(const std::filesystem::path& dir) {
  // Skips malformed lines, repeated digests and digests whose zip is gone, so a damaged versions
  // file lists only archives that exist.
  std::vector<std::string> versions;
  std::istringstream lines(ReadSmallFile(dir / kVersionsFile));
  for (std::string line; std::getline(lines, line);) {
    if (IsHexDigest(line) && std::find(versions.begin(), versions.end(), line) == versions.end() &&
        std::filesystem::is_regular_file(dir / (line + ".zip"))) {
      versions.push_back(line);
    }
  }
  return versions;
}

// The empty id is the main archive; modules get their own directory.
std::string RecordDirName(const std::string& id) {
  return id.empty() ? "main" : "module-" + id;
}

std::string Count(std::size_t n, const char* one, const char* more) {
  return std::to_string(n) + " " + (n == 1 ? one : more);
}

}  // namespace

bool ListArchive(const std::filesystem::path& path, ArchiveListing* listing, std::string* error) {
  *listing = ArchiveListing{};
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Opens first and then checks the open descriptor, so the file that is read is the one that was
  // checked.
  struct stat st {};
  if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path.string() + ": " + std::strerror(errno);
    return false;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::vector<ZipEntryLayout> layout;
  if (!ReadZipLayout(
          size,
          [&fd](std::uint64_t offset, std::size_t length, std::string* out) {
            return PreadAll(fd.Get(), offset, length, out);
          },
          &layout, error)) {
    return false;
  }
  std::vector<DeltaEntry> entries;
  std::map<std::string, std::size_t> byName;
  for (const ZipEntryLayout& z : layout) {
    DeltaEntry entry;
    entry.name = FlattenedName(z.name);
    if (entry.name.empty()) continue;  // a folder, "." or ".."
    // For archives made on Unix, the high 16 bits of the external attributes hold st_mode.
    if (z.madeBySystem == 3) {         // Unix: the mode lies in the high half
      const auto stored = z.externalAttributes >> 16;
      if (S_ISDIR(stored)) continue;
      // Entries with a file type set but not regular, such as symbolic links, are skipped. Entries
      // with no type bits count as files.
      if ((stored & S_IFMT) != 0 && !S_ISREG(stored)) continue;  // links and the like
      // A mode is recorded only when some permission bit is set; otherwise the manifest writes
      // "-".
      if ((stored & 07777) != 0) entry.mode = stored & 07777;
    }
    if (entry.name.find('\0') != std::string::npos) {
      *error = "an entry name holds a NUL byte";
      return false;
    }
    // Bit 0 of the general purpose flags marks an encrypted entry.
    if ((z.flags & 1) != 0) {
      *error = "entry " + entry.name + " is encrypted";
      return false;
    }
    // Only stored (0) and deflate (8) are accepted, the two methods StreamEntry can read.
    if (z.method != 0 && z.method != 8) {
      *error = "entry " + entry.name + " is compressed with method " + std::to_string(z.method);
      return false;
    }
    entry.size = z.size;
    entry.headerOffset = z.headerOffset;
    entry.dataOffset = z.dataOffset;
    entry.compressedSize = z.compressedSize;
    entry.method = z.method;
    entry.crc32 = z.crc32;
    // A later entry of the same name is what the installer leaves in place.
    if (auto found = byName.find(entry.name); found != byName.end()) {
      entries[found->second].name.clear();
    }
    byName[entry.name] = entries.size();
    entries.push_back(std::move(entry));
  }
  std::erase_if(entries, [](const DeltaEntry& e) { return e.name.empty(); });
  // The limit is applied after duplicates and skipped entries are gone.
  if (entries.size() > kMaxManifestEntries) {
    *error = "more than " + std::to_string(kMaxManifestEntries) + " files";
    return false;
  }
  // Every entry is fully decompressed and CRC-checked while it is hashed, so a listing exists only
  // for an archive whose entries all read back whole.
  for (DeltaEntry& entry : entries) {
    Sha256Stream sha;
    if (!StreamEntry(
            fd.Get(), entry, [&sha](const char* data, std::size_t n) { sha.Update(data, n); },
            error)) {
      return false;
    }
    entry.sha256 = sha.Hex();
  }
  listing->size = size;
  // The whole file is hashed as a separate pass; Listing compares this digest with the one the
  // file is kept under.
  listing->sha256 = Sha256HexOfFile(path);
  listing->entries = std::move(entries);
  return true;
}

bool ReadEntryContent(const std::filesystem::path& path, const DeltaEntry& entry,
                      std::uint64_t maxSize, std::string* content, std::string* error) {
  content->clear();
  // The size limit is checked before anything is read, so an oversized entry is never buffered.
  if (entry.size > maxSize) {
    *error = "entry " + entry.name + " is too large";
    return false;
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    *error = path.string() + ": " + std::strerror(errno);
    return false;
  }
  content->reserve(static_cast<std::size_t>(entry.size));
  return StreamEntry(
      fd.Get(), entry, [content](const char* data, std::size_t n) { content->append(data, n); },
      error);
}

// Printable ASCII stays as it is, except '%'. Spaces, control bytes, non-ASCII bytes and '%'
// become %XX in uppercase, so a name never splits a space-separated manifest line. For example, "a
// b%" gives "a%20b%25".
std::string EncodeManifestName(std::string_view name) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= '!' && byte <= '~' && c != '%') {
      out += c;
    } else {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0x0F];
    }
  }
  return out;
}

// Lines appear in a fixed order: the header, one archive line, the entries in listing order, then
// the patches in the order found.
std::string FormatDeltaManifest(const ArchiveListing& listing,
                                const std::vector<DeltaPatch>& patches) {
  std::string text = "MERVO-MANIFEST 1\n";
  text += "archive " + std::to_string(listing.size) + " " + listing.sha256 + "\n";
  for (const DeltaEntry& e : listing.entries) {
    // Permissions are written in octal without a leading zero, for example 0755 as "755"; "-"
    // means no mode was recorded.
    char mode[16] = "-";
    if (e.mode) std::snprintf(mode, sizeof mode, "%o", *e.mode);
    text += "entry " + EncodeManifestName(e.name) + " " + std::to_string(e.size) + " " + e.sha256 +
            " " + std::to_string(e.headerOffset) + " " + std::to_string(e.dataOffset) + " " +
            std::to_string(e.compressedSize) + " " + std::to_string(e.method) + " " + mode + "\n";
  }
  for (const DeltaPatch& p : patches) {
    text += "patch " + EncodeManifestName(p.name) + " " + p.baseSha256 + " " +
            std::to_string(p.size) + " " + p.sha256 + "\n";
  }
  return text;
}

// The history directory defaults to kHistoryDir under the release root. keepVersions is clamped so
// at least one version and at most kMaxKeepVersions are kept.
DeltaStore::DeltaStore(DeltaSettings settings) : settings_(std::move(settings)) {
  if (settings_.history.empty()) settings_.history = settings_.root / kHistoryDir;
  settings_.keepVersions = std::clamp(settings_.keepVersions, 1, kMaxKeepVersions);
}

DeltaStore::~DeltaStore() {
  Stop();
}

void DeltaStore::Log(const std::string& line) const {
  if (settings_.log) settings_.log(line);
}

// Stopping first joins any previous worker before a new one starts. The worker refreshes once at
// once and then once per interval.
void DeltaStore::Start(std::chrono::milliseconds interval) {
  Stop();
  {
    const std::lock_guard<std::mutex> lock(stopMutex_);
    stop_ = false;
  }
  worker_ = std::thread([this, interval] {
    std::unique_lock<std::mutex> lock(stopMutex_);
    while (!stop_) {
      lock.unlock();
      Refresh(true);
      lock.lock();
      // The predicate lets Stop wake the worker at once instead of waiting out the interval.
      stopSignal_.wait_for(lock, interval, [this] { return stop_; });
    }
  });
}

void DeltaStore::Stop() {
  {
    const std::lock_guard<std::mutex> lock(stopMutex_);
    stop_ = true;
  }
  // Set before the join so that a refresh in progress gives up on making patches instead of
  // finishing them.
  stopping_ = true;
  stopSignal_.notify_all();
  if (worker_.joinable()) worker_.join();
  stopping_ = false;
}

// A manifest is returned only while it describes the archive digest the caller names; an older or
// newer one gives nullptr.
std::shared_ptr<const ReadyManifest> DeltaStore::Find(const std::string& id,
                                                      const std::string& archiveSha256) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = records_.find(id);
  if (found == records_.end() || found->second.ready == nullptr ||
      found->second.ready->archiveSha256 != archiveSha256) {
    return nullptr;
  }
  return found->second.ready;
}

void DeltaStore::Refresh(bool computePatches) {
  // workMutex_ lets only one refresh run at a time, whether started by the worker or by another
  // caller.
  const std::lock_guard<std::mutex> work(workMutex_);
  Manifest release;
  try {
    release = ReadManifest(settings_.root);
  } catch (const ReleaseError&) {
    return;  // the servlets report a broken release; it is looked at again next time
  }
  RefreshRecord("", "main " + release.main.version, settings_.root / release.main.file,
                computePatches);
  for (const ArchiveEntry& module : release.modules) {
    RefreshRecord(module.id, module.id + " " + module.version, settings_.root / module.file,
                  computePatches);
  }
}

// Caches listings by archive digest. It is called from RefreshRecord, which Refresh runs holding
// workMutex_; listings_ takes no other lock.
std::shared_ptr<const ArchiveListing> DeltaStore::Listing(const std::filesystem::path& zip,
                                                          const std::string& sha256,
                                                          std::string* error) {
  if (const auto found = listings_.find(sha256); found != listings_.end()) return found->second;
  auto listing = std::make_shared<ArchiveListing>();
  if (!ListArchive(zip, listing.get(), error)) return nullptr;
  // A different digest means the file under this name was changed after it was kept; it is not
  // cached.
  if (listing->sha256 != sha256) {
    *error = zip.string() + " no longer holds the archive it was kept as";
    return nullptr;
  }
  listings_[sha256] = listing;
  return listing;
}

void DeltaStore::RefreshRecord(const std::string& id, const std::string& label,
                               const std::filesystem::path& archive, bool computePatches) {
  std::string sha;
  try {
    sha = digests_.Sha256Hex(archive);
  } catch (const ReleaseError&) {
    return;  // a missing archive: the configuration reply says so
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const Record& record = records_[id];
    // Nothing is redone for a digest that already has a manifest or already failed. A failure is
    // retried only once the published archive changes.
    if ((record.ready != nullptr && record.ready->archiveSha256 == sha) ||
        record.failedSha256 == sha) {
      return;
    }
  }
  // Records the failure against this digest under mutex_, so Find keeps returning the previous
  // manifest, if it still matches, and the digest is skipped next time.
  const auto failed = [&](const std::string& reason) {
    Log("delta: " + label + ": no manifest: " + reason);
    const std::lock_guard<std::mutex> lock(mutex_);
    records_[id].failedSha256 = sha;
  };
  try {
    const std::filesystem::path dir = settings_.history / RecordDirName(id);
    const std::filesystem::path patchDir = dir / kPatchesDir;
    std::filesystem::create_directories(patchDir);
    std::vector<std::string> versions = ReadVersions(dir);
    bool changed = false;
    // The published archive is copied into the history under its digest's name and counts as the
    // newest version.
    if (std::find(versions.begin(), versions.end(), sha) == versions.end()) {
      const std::string copied = CopyAtomically(archive, dir, sha + ".zip");
      if (copied != sha) {
        // Replaced while it was read: looked at again next time.
        std::filesystem::remove(dir / (sha + ".zip"));
        return;
      }
      versions.push_back(sha);
      changed = true;
    } else if (versions.back() != sha) {
      std::erase(versions, sha);  // an earlier archive published again: the newest now
      versions.push_back(sha);
      changed = true;
    }
    // Worked example: with keepVersions 3 and four kept, the oldest zip is deleted and its cached
    // listing dropped.
    while (versions.size() > static_cast<std::size_t>(settings_.keepVersions)) {
      std::filesystem::remove(dir / (versions.front() + ".zip"));
      listings_.erase(versions.front());
      versions.erase(versions.begin());
      changed = true;
    }
    if (changed) {
      std::string text;
      for (const std::string& v : versions) text += v + "\n";
      WriteAtomically(dir, kVersionsFile, text);
    }
    // Left-overs of a run that stopped midway.
    for (const std::filesystem::path& d : {dir, patchDir}) {
      for (const auto& f : std::filesystem::directory_iterator(d)) {
        if (f.path().filename().string().rfind(kTempPrefix, 0) == 0) {
          std::filesystem::remove(f.path());
        }
      }
    }

    std::string error;
    const std::shared_ptr<const ArchiveListing> current =
        Listing(dir / (sha + ".zip"), sha, &error);
    if (current == nullptr) return failed(error);
    // Earlier versions that cannot be listed are left out without failing the record; they just
    // offer no patch bases.
    std::vector<std::shared_ptr<const ArchiveListing>> earlier;  // newest first
    for (auto v = versions.rbegin(); v != versions.rend(); ++v) {
      if (*v == sha) continue;
      std::string why;
      if (auto listing = Listing(dir / (*v + ".zip"), *v, &why)) earlier.push_back(listing);
    }

    std::vector<DeltaPatch> patches;
    std::map<std::string, std::filesystem::path> files;
    std::set<std::string> keep;  // names under patches/ this manifest uses
    std::size_t made = 0;
    // For each current entry, bases are earlier contents under the same name that differ from the
    // current content. Each distinct base is taken once, at most kMaxPatchesPerEntry, starting
    // with the newest version.
    for (const DeltaEntry& entry : current->entries) {
      std::vector<std::string> bases;
      for (const auto& old : earlier) {
        for (const DeltaEntry& o : old->entries) {
          if (o.name != entry.name || o.sha256 == entry.sha256 ||
              std::find(bases.begin(), bases.end(), o.sha256) != bases.end() ||
              bases.size() >= kMaxPatchesPerEntry) {
            continue;
          }
          bases.push_back(o.sha256);
          // Patch files are named "base-target". A .zst file holds the patch, and an empty .none
          // file records that no patch is worth keeping for that pair.
          const std::string stem = o.sha256 + "-" + entry.sha256;
          const std::filesystem::path zst = patchDir / (stem + ".zst");
          const std::filesystem::path none = patchDir / (stem + ".none");
          // Both names are kept even when the pair is skipped below, so the cleanup at the end
          // does not delete a marker or a cached patch still in use.
          keep.insert(stem + ".zst");
          keep.insert(stem + ".none");
          // A .none marker skips the pair for good, without reading either entry.
          if (std::filesystem::exists(none)) continue;
          if (!PatchWindowLog(o.size, entry.size)) continue;
          std::string base, target;
          if (!ReadEntryContent(dir / (old->sha256 + ".zip"), o, kMaxPatchFile, &base, &error) ||
              !ReadEntryContent(dir / (sha + ".zip"), entry, kMaxPatchFile, &target, &error)) {
            return failed(error);
          }
          std::string patch = ReadSmallFile(zst);
          std::string result;
          // A cached patch is used only if it applies to the base and reproduces the target's
          // digest; otherwise it is treated as absent.
          const bool cachedGood = !patch.empty() &&
                                  ApplyPatch(base, patch, entry.size, &result, &error) &&
                                  Sha256Hex(result) == entry.sha256;
          if (!cachedGood) {
            // Returning here records no failure and leaves the record as it was, so a later run
            // can finish it.
            if (!computePatches || stopping_) return;  // the worker makes it (next run)
            auto fresh = MakePatch(base, target, settings_.level, &error);
            if (!fresh || !ApplyPatch(base, *fresh, entry.size, &result, &error) ||
                Sha256Hex(result) != entry.sha256) {
              return failed("patch for " + entry.name + ": " + error);
            }
            patch = std::move(*fresh);
            ++made;
            // A patch is worth keeping only when smaller than patchShare times the entry's
            // compressed size. For example, with patchShare 0.5 and compressedSize 10000, a patch
            // of 5000 bytes or more gets a .none marker instead.
            if (static_cast<double>(patch.size()) >=
                settings_.patchShare * static_cast<double>(entry.compressedSize)) {
              WriteAtomically(patchDir, stem + ".none", "");
              std::filesystem::remove(zst);
              continue;
            }
            WriteAtomically(patchDir, stem + ".zst", patch);
          }
          // The same test is applied to cached patches, so a lower patchShare also drops patches
          // made before.
          if (static_cast<double>(patch.size()) >=
              settings_.patchShare * static_cast<double>(entry.compressedSize)) {
            continue;
          }
          DeltaPatch p{entry.name, o.sha256, patch.size(), Sha256Hex(patch)};
          // Files are keyed by patch digest, so a request for a patch can be answered from its
          // digest alone.
          files[p.sha256] = zst;
          patches.push_back(std::move(p));
        }
      }
    }

    auto ready = std::make_shared<ReadyManifest>();
    ready->archiveSha256 = sha;
    ready->archiveSize = current->size;
    ready->text = FormatDeltaManifest(*current, patches);
    if (ready->text.size() > kMaxManifestBytes) {
      return failed("larger than " + std::to_string(kMaxManifestBytes) + " bytes");
    }
    // The manifest's own digest is what Find's callers announce for it.
    ready->sha256 = Sha256Hex(ready->text);
    ready->patches = std::move(files);
    // Patches no manifest of this record lists any more.
    for (const auto& f : std::filesystem::directory_iterator(patchDir)) {
      if (keep.count(f.path().filename().string()) == 0) std::filesystem::remove(f.path());
    }
    {
      // The new manifest replaces the old one in one step under mutex_, so Find returns either the
      // old or the new manifest.
      const std::lock_guard<std::mutex> lock(mutex_);
      Record& record = records_[id];
      record.ready = ready;
      record.failedSha256.clear();
    }
    Log("delta: " + label + ": manifest ready (" +
        Count(current->entries.size(), "entry", "entries") + ", " +
        Count(patches.size(), "patch", "patches") + ", " + std::to_string(ready->text.size()) +
        " bytes" + (made > 0 ? ", " + std::to_string(made) + " made now" : std::string()) + ")");
  } catch (const std::exception& e) {
    // Any exception, such as a filesystem error or ReleaseError, counts as a failure for this
    // digest.
    failed(e.what());
  }
}

}  // namespace mervo::refserver

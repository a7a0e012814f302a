// TZipUnpacker over libzip.
#include "launcher/zip_unpacker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace mervo {
namespace {

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileCloser>;

ZipHandle OpenArchive(const std::string& path) {
  int error = 0;
  // ZIP_CHECKCONS asks libzip for extra consistency checks when opening; on failure libzip's error
  // code is turned into text for the EZipError.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    zip_error_t details;
    zip_error_init_with_code(&details, error);
    std::string text = "Cannot open archive " + path + ": " + zip_error_strerror(&details);
    zip_error_fini(&details);
    throw EZipError(text);
  }
  return ZipHandle(archive);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  // A separator is added only when dir lacks one: "out" and "a" give "out/a", "out/" gives
  // "out/a", and an empty dir gives "a".
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Removes the temporary file unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(std::string pattern) : path_(std::move(pattern)) {
    // mkstemp replaces the trailing XXXXXX in path_ in place and opens the file; it gives -1 on
    // failure, which Ok reports.
    fd_ = mkstemp(path_.data());
  }
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (!committed_) unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  bool CloseAndRename(const std::string& target) {
    // fd_ is set to -1 first so the destructor never closes the descriptor a second time; when a
    // step fails, committed_ stays false and the destructor unlinks the temporary file.
    int fd = fd_;
    fd_ = -1;
    // Syncing before the rename means the target name only ever points at complete, durable
    // content.
    bool synced = fsync(fd) == 0;
    if (close(fd) != 0 || !synced) return false;
    if (rename(path_.c_str(), target.c_str()) != 0) return false;
    committed_ = true;
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

bool WriteAll(int fd, const char* data, size_t size) {
  // write may take fewer bytes than asked; the loop continues from where it stopped and retries
  // calls interrupted by a signal.
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

std::string FlattenedEntryName(const std::string& entryName) {
  // "bin/app.exe" gives "app.exe", "dir/" gives an empty name (skipped), and "a\\.." gives an
  // empty name.
  size_t cut = entryName.find_last_of("/\\");
  std::string base = cut == std::string::npos ? entryName : entryName.substr(cut + 1);
  if (base == "." || base == "..") return {};
  return base;
}

int TZipUnpacker::GetCount() const {
  // The archive is opened afresh for the count and closed again when the handle goes out of scope.
  ZipHandle archive = OpenArchive(zipFileName_);
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) throw EZipError("Cannot read the entries of " + zipFileName_);
  return static_cast<int>(count);
}

int TZipUnpacker::Extract() const {
  ZipHandle archive = OpenArchive(zipFileName_);
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) throw EZipError("Cannot read the entries of " + zipFileName_);
  int written = 0;
  std::vector<char> buffer(64 * 1024);
  for (zip_int64_t index = 0; index < count; ++index) {
    auto entry = static_cast<zip_uint64_t>(index);
    const char* rawName = zip_get_name(archive.get(), entry, ZIP_FL_ENC_RAW);
    if (rawName == nullptr) throw EZipError("Damaged entry in " + zipFileName_);
    std::string name = FlattenedEntryName(rawName);
    if (name.empty()) continue;

    // Without Unix attributes the file gets 0644; with them the upper 16 bits hold the stored
    // st_mode, so 0100755 << 16 gives mode 0755.
    mode_t mode = 0644;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), entry, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      mode_t stored = static_cast<mode_t>(attributes >> 16);
      if (S_ISLNK(stored) || S_ISDIR(stored)) continue;
      // A stored mode with no permission bits at all keeps the 0644 default.
      if ((stored & 0777) != 0) mode = stored & 0777;  // no set-id or sticky bits
    }

    std::string target = JoinPath(baseDirectory_, name);
    // Without overwriting, an existing target means the entry is skipped and does not count as
    // written.
    if (!overwrite_ && access(target.c_str(), F_OK) == 0) continue;

    ZipFileHandle file(zip_fopen_index(archive.get(), entry, 0));
    if (!file) throw EZipError("Cannot read " + std::string(rawName) + " in " + zipFileName_);
    // The temporary name sits in the target's own directory, so the rename stays on one file
    // system.
    TempFile temp(JoinPath(baseDirectory_, "." + name + ".part-XXXXXX"));
    if (!temp.Ok())
      throw EZipError("Cannot create a file in " + baseDirectory_ + ": " + strerror(errno));
    for (;;) {
      zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
      if (got < 0) {
        throw EZipError("Damaged entry " + std::string(rawName) + " in " + zipFileName_ + ": " +
                        zip_file_strerror(file.get()));
      }
      if (got == 0) break;
      if (!WriteAll(temp.Fd(), buffer.data(), static_cast<size_t>(got))) {
        throw EZipError("Cannot write " + target + ": " + strerror(errno));
      }
    }
    // The mode is set before the rename, so the file appears under its name already with its final
    // permissions.
    if (fchmod(temp.Fd(), mode) != 0 || !temp.CloseAndRename(target)) {
      throw EZipError("Cannot write " + target + ": " + strerror(errno));
    }
    ++written;
  }
  return written;
}

bool UnpackArchive(const std::string& archivePath, const std::string& targetDir) {
  // The archive is opened twice, once for the count and once for the extraction; true is returned
  // even when every entry was skipped and nothing was written.
  TZipUnpacker zipper;
  zipper.SetZipFileName(archivePath);
  try {
    if (zipper.GetCount() == 0) return false;
    zipper.SetBaseDirectory(targetDir);
    zipper.SetOverwrite(true);
    zipper.Extract();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace mervo

// Unpacking of downloaded zip archives into the launcher's directory. Folder
// names stored in the archive are not recreated: every file lands directly in
// the target directory, replacing a file of the same name.
#pragma once

#include <stdexcept>
#include <string>

namespace mervo {

// Raised for any failure to read the archive or to write an entry; what()
// names the archive or the entry.
class EZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The zip component. Each call opens the archive afresh; nothing stays open
// between calls. Not thread-safe.
class TZipUnpacker {
 public:
  void SetZipFileName(const std::string& path) { zipFileName_ = path; }
  const std::string& ZipFileName() const { return zipFileName_; }
  void SetBaseDirectory(const std::string& dir) { baseDirectory_ = dir; }
  void SetOverwrite(bool overwrite) { overwrite_ = overwrite; }

  // Number of entries in the archive. Throws EZipError when it cannot be read.
  int GetCount() const;

  // Writes every file entry into the base directory under its base name (the
  // part after the last "/" or "\"). Entries whose base name is empty, "." or
  // ".." (folders among them) and symbolic links are skipped. Each file is
  // written to a temporary name, synced and renamed over the target, so a
  // crash never leaves a half-written program file; Unix permission bits
  // stored in the archive are restored. An existing file is kept (the entry
  // skipped) unless overwriting is on. Returns the number of files written.
  // Throws EZipError on the first failure (a damaged entry, a checksum
  // mismatch, a file that cannot be written); files written before it stay.
  int Extract() const;

 private:
  std::string zipFileName_;
  std::string baseDirectory_;
  bool overwrite_ = false;
};

// Unpacks archivePath into targetDir with overwriting on. True when the
// archive listed at least one entry and the extraction raised no error; any
// failure gives false and is not reported further.
bool UnpackArchive(const std::string& archivePath, const std::string& targetDir);

// The name under which an archive entry is written, or empty when the entry
// is skipped: the part after the last "/" or "\", unless that is "." or "..".
std::string FlattenedEntryName(const std::string& entryName);

}  // namespace mervo

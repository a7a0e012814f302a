// Delivery in pieces: the manifest of a record's current archive (what each
// entry installs as, its content digest and where its bytes lie) and patches
// from the entries of earlier versions, made from a history of the last K
// archives of each record kept under the release directory. The text formats
// are in docs/delta-delivery.md.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/update-server/digest_cache.h"

namespace mervo::refserver {

// Bounds a reader of the manifest holds it to.
inline constexpr std::size_t kMaxManifestEntries = 10000;
inline constexpr std::size_t kMaxPatchesPerEntry = 4;
inline constexpr std::size_t kMaxManifestBytes = 4 * 1024 * 1024;
// The most versions of a record kept (the current one and four earlier: one
// patch from each, at most kMaxPatchesPerEntry).
inline constexpr int kMaxKeepVersions = 5;
inline constexpr const char* kHistoryDir = "history";

// One file an archive installs.
struct DeltaEntry {
  std::string name;  // the installed name (after the last "/" or "\"), raw bytes
  std::uint64_t size = 0;
  std::string sha256;  // of the content, lower-case hex
  std::uint64_t headerOffset = 0;
  std::uint64_t dataOffset = 0;
  std::uint64_t compressedSize = 0;
  int method = 0;                     // 0 stored, 8 deflated
  std::optional<std::uint32_t> mode;  // Unix mode bits (07777) when the archive stores them
  std::uint32_t crc32 = 0;
};

struct ArchiveListing {
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<DeltaEntry> entries;  // archive order, one per installed name
};

struct DeltaPatch {
  std::string name;        // the entry it makes
  std::string baseSha256;  // the content it starts from
  std::uint64_t size = 0;
  std::string sha256;  // of the patch's bytes
};

// The entries of the archive at path as the launcher's installer takes them:
// folders, entries whose name ends in "/" or "\" or is "." or "..", and Unix
// entries that are not plain files are left out; of two entries that install
// under one name the later counts. Each content is read, checked against its
// size and CRC, and hashed. False with the reason in *error for an archive
// that is not a plain zip, an entry that is encrypted or neither stored nor
// deflated, damaged data, a name holding NUL, or more than
// kMaxManifestEntries files.
bool ListArchive(const std::filesystem::path& path, ArchiveListing* listing, std::string* error);

// The content of one entry of the archive at path (checked as above); false
// with a reason, or when it holds more than maxSize bytes.
bool ReadEntryContent(const std::filesystem::path& path, const DeltaEntry& entry,
                      std::uint64_t maxSize, std::string* content, std::string* error);

// A name as the manifest writes it: bytes outside "!".."~", and "%", as "%XX".
std::string EncodeManifestName(std::string_view name);

// The manifest text: header, archive line, one entry line per entry, then the
// patch lines in the order given.
std::string FormatDeltaManifest(const ArchiveListing& listing,
                                const std::vector<DeltaPatch>& patches);

// A manifest the servlets may hand out, with the patches it lists.
struct ReadyManifest {
  std::string archiveSha256;
  std::uint64_t archiveSize = 0;
  std::string text;
  std::string sha256;                                    // of text
  std::map<std::string, std::filesystem::path> patches;  // by the patch's SHA-256
};

struct DeltaSettings {
  std::filesystem::path root;     // the release directory
  std::filesystem::path history;  // kept archives and patches; empty = root/history
  int keepVersions = 3;           // 1 .. kMaxKeepVersions, the current one included
  int level = 19;                 // zstd level of the patches
  // A patch is offered when it is smaller than this share of the entry's
  // stored bytes.
  double patchShare = 0.9;
  std::function<void(const std::string&)> log;  // one line each; may be empty
};

// Keeps the history of each record's archives and makes the manifests. One
// thread at a time runs Refresh (the worker's, or a caller's while no worker
// runs); Find may be called from any thread at any time.
//
// On disk, per record (main = "main", a module = "module-ID"): the archives
// kept, as SHA256.zip, a file "versions" listing their digests oldest first,
// and patches/ with BASE-TARGET.zst (the patch between two contents) or
// BASE-TARGET.none (a patch that was not worth offering).
class DeltaStore {
 public:
  explicit DeltaStore(DeltaSettings settings);
  ~DeltaStore();
  DeltaStore(const DeltaStore&) = delete;
  DeltaStore& operator=(const DeltaStore&) = delete;

  // Looks at the release once. A record whose archive the history does not
  // hold yet gets it kept (the oldest beyond K dropped); a record whose
  // archive has no manifest yet gets one, made with its patches and then
  // published. With computePatches false, a record that needs a patch not
  // yet on disk is left for a later call. Faults are logged, never thrown.
  void Refresh(bool computePatches = true);

  // Runs Refresh on a thread of its own now and then every interval, until
  // Stop (or the destructor), which ends a Refresh between two patches.
  void Start(std::chrono::milliseconds interval);
  void Stop();

  // The published manifest of record id ("" = the main application) when it
  // describes the archive with this SHA-256; otherwise nullptr.
  std::shared_ptr<const ReadyManifest> Find(const std::string& id,
                                            const std::string& archiveSha256) const;

  const std::filesystem::path& HistoryDir() const { return settings_.history; }

 private:
  struct Record {
    std::shared_ptr<const ReadyManifest> ready;
    std::string failedSha256;  // an archive whose manifest cannot be made
  };

  void RefreshRecord(const std::string& id, const std::string& label,
                     const std::filesystem::path& archive, bool computePatches);
  std::shared_ptr<const ArchiveListing> Listing(const std::filesystem::path& zip,
                                                const std::string& sha256, std::string* error);
  void Log(const std::string& line) const;

  DeltaSettings settings_;
  DigestCache digests_;
  std::map<std::string, std::shared_ptr<const ArchiveListing>> listings_;  // by archive digest

  mutable std::mutex mutex_;  // guards records_
  std::map<std::string, Record> records_;

  std::mutex workMutex_;  // held while Refresh runs
  std::mutex stopMutex_;
  std::condition_variable stopSignal_;
  bool stop_ = false;
  std::atomic<bool> stopping_{false};  // Refresh gives up between patches
  std::thread worker_;
};

}  // namespace mervo::refserver

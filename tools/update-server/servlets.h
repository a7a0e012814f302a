// The three servlets of the update server as plain functions from a parsed
// form body to a reply, apart from HTTP and TLS so that tests can call them
// directly. UpdateService may be used from several threads at once; it reads
// the release directory on every call and keeps only the archives' digests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/update-server/delta_release.h"
#include "tools/update-server/digest_cache.h"
#include "tools/update-server/form.h"
#include "tools/update-server/release.h"

namespace mervo::refserver {

// An archive opened for sending. It stays readable, as it was when opened,
// until the last holder lets it go, even when the release replaces it on disk.
// Reading is safe from several threads at once.
class ArchiveFile {
 public:
  // nullptr, with the reason in *error, when path cannot be opened as a file.
  static std::shared_ptr<const ArchiveFile> Open(const std::filesystem::path& path,
                                                 std::string* error);
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  std::uint64_t Size() const { return size_; }
  // Reads up to length bytes from offset into buffer: the count read, 0 at
  // the end of the file, -1 on a read error.
  long long ReadAt(std::uint64_t offset, char* buffer, std::size_t length) const;

 private:
  ArchiveFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

// What a servlet answers. contentType and body go out as they stand; headers
// are added to the reply (the download's "Filename", "Content-Range").
struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string note;  // extra words for the request log line; never sent
  // When set, the body is instead bytes fileOffset .. fileOffset + fileLength
  // of this archive, read from disk as they are sent.
  std::shared_ptr<const ArchiveFile> file;
  std::uint64_t fileOffset = 0;
  std::uint64_t fileLength = 0;
};

// Failure drills: a status other than 0 makes that servlet answer with it and
// kDrillMessage instead of doing its work. The others shape how a download's
// bytes go out.
struct Drills {
  int failRegister = 0;
  int failConfig = 0;
  int failDownload = 0;
  // Cut the connection once the archive's bytes up to this offset have gone
  // out, in whichever reply: bytes, or percent of the archive; -1 = off. A
  // download resumed at or beyond that point goes through.
  long long dropDownloadAfter = -1;
  double dropDownloadPercent = -1;
  long long paceDownload = 0;  // bytes per second of a download's body; 0 = no pacing
};

// The archive offset at which the drills cut a download of an archive of
// size bytes; none when no drop drill is on or the archive ends before it.
std::optional<std::uint64_t> DropOffset(const Drills& drills, std::uint64_t size);

inline constexpr std::string_view kDrillMessage =
    "Layanan tidak tersedia untuk sementara (uji kegagalan).";

// A record's delivery manifest as the configuration announces it.
struct ManifestAnnouncement {
  std::string sha256;  // lower-case hex
  std::uint64_t size = 0;
};

// The configuration document of a completed release (every date, size and
// hash filled in): <response> with <status>0</status>, <appmain> and one
// <appmodule> per module in manifest order, values as element text. A record
// whose id ("" = main) has an announcement gets it as its last child,
// <manifest><sha256>HEX</sha256><size>N</size></manifest>.
std::string BuildConfigDocument(const Manifest& release,
                                const std::map<std::string, ManifestAnnouncement>& manifests = {});

// The registration reply line: mitraID, TID, MID, regDate, mitraName,
// mitraAddr and invNo as name=value pairs joined by "&", then CR LF.
std::string BuildRegisterReply(const Partner& partner, std::string_view regDate);

// text with every byte outside printable ASCII written as \xNN, cut to
// maxLength characters (then "..."), fit for a log line or a one-line message.
std::string Printable(std::string_view text, std::size_t maxLength = 80);

class UpdateService {
 public:
  // today gives the local date as "dd/mm/yyyy" for the registration reply.
  // deltas, when given, has the manifests and patches of the release.
  UpdateService(std::filesystem::path root, Drills drills, std::function<std::string()> today,
                std::shared_ptr<const DeltaStore> deltas = nullptr);

  // The release on disk with every date, size and hash filled in, digests
  // from the cache. Throws ReleaseError.
  Manifest CurrentRelease() const;

  Reply RegisterApp(const FormValues& form) const;
  Reply FileConfig(const FormValues& form) const;
  // range is the request's Range header (empty when it had none): a single
  // byte range gets 206 with that part, one beyond the end 416.
  Reply FileDownload(const FormValues& form, std::string_view range = {}) const;
  // The manifest of the record's current archive (form fields as for a
  // download), 404 when there is none (yet), as from a server without them.
  Reply FileManifest(const FormValues& form) const;
  // The patch with the SHA-256 of form field "patch" that the record's
  // current manifest lists, read from disk as it is sent; 404 for any other.
  Reply FilePatch(const FormValues& form) const;

  // The cache of archive digests the configuration replies use.
  const DigestCache& Digests() const { return *digests_; }

 private:
  // The refusal of a request that a drill fails, that lacks regID or that
  // names no known partner; none when the request may go on, with the
  // partner stored in *partner.
  std::optional<Reply> Refusal(const FormValues& form, int drill, Partner* partner) const;
  // The completed record that form's fileid names in *found, or the refusal.
  std::optional<Reply> FindRecord(const FormValues& form, ArchiveEntry* found) const;
  // The ready manifest of entry's archive when it agrees with what the
  // configuration publishes for it (size, and a sha256: hash); else nullptr.
  std::shared_ptr<const ReadyManifest> ManifestOf(const ArchiveEntry& entry) const;

  std::filesystem::path root_;
  Drills drills_;
  std::function<std::string()> today_;
  std::shared_ptr<DigestCache> digests_;
  std::shared_ptr<const DeltaStore> deltas_;
};

}  // namespace mervo::refserver

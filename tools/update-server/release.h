// The release that the update server publishes and the partners it knows:
// the two INI files of the release directory, read into plain records.
// Parsers are pure; the loaders read the directory on every call (archives
// are hashed unless a digest cache still holds their version), so a release
// replaced on disk is served without a restart. All functions are safe to
// call from several threads at once.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mervo::refserver {

// A release or partners file that cannot be read or is not valid. The message
// names the file and, for a parse error, the line.
class ReleaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kManifestFile = "release.ini";
inline constexpr const char* kPartnersFile = "partners.ini";

// One published archive: the main application (empty id) or a module.
struct ArchiveEntry {
  std::string id;       // module ID (section name); empty for the main application
  std::string name;     // module display name; empty for the main application
  std::string file;     // archive file name in the release directory
  std::string version;  // any text; the launcher only compares it for equality
  std::string date;     // "dd/mm/yyyy"; empty in a manifest = the archive's modification date
  std::optional<std::int32_t> size;  // bytes; absent in a manifest = the archive's size
  std::string hash;  // change marker; empty in a manifest = kSha256Prefix + SHA-256 of the archive
};

// The hash the server publishes for an archive whose manifest declares none:
// this prefix and the archive's SHA-256 in 64 lower-case hex digits, a form the
// launcher can check the downloaded bytes against.
inline constexpr std::string_view kSha256Prefix = "sha256:";

class DigestCache;

// The release as declared: section [MAIN] and one section per module, in file order.
struct Manifest {
  ArchiveEntry main;
  std::vector<ArchiveEntry> modules;
  // The bytes of the release's signed statement file as they stand (made
  // offline by the release tool, never read or checked here); empty when the
  // release has none.
  std::string signedRelease;
};

// The signed statement file of a release directory, and how large it may be.
inline constexpr const char* kSignedReleaseFile = "release.signed";
inline constexpr std::size_t kMaxSignedReleaseBytes = 64 * 1024;

struct Partner {
  std::string mitraId;  // section name: "0"-"9" and "A"-"Z" only, as the launcher lets a user type
  std::string name;
  std::string address;
  std::string tid;
  std::string mid;
  std::string invNo;
};

// Parse the text of release.ini / partners.ini. Throw ReleaseError naming
// fileName and the line of the first fault.
Manifest ParseManifest(std::string_view text, std::string_view fileName = kManifestFile);
std::vector<Partner> ParsePartners(std::string_view text,
                                   std::string_view fileName = kPartnersFile);

// Reads dir/release.ini as declared, without looking at the archives.
// Throws ReleaseError.
Manifest ReadManifest(const std::filesystem::path& dir);
// Reads dir/release.ini and fills in every date, size and hash the manifest
// leaves out from the archive files, which must exist in dir. Digests come
// from digests when given (and are kept there), else each archive is read.
// Throws ReleaseError.
Manifest LoadRelease(const std::filesystem::path& dir, DigestCache* digests = nullptr);
// The bytes of dir/release.signed; empty when there is none. Throws
// ReleaseError for a file that cannot be read or is larger than
// kMaxSignedReleaseBytes.
std::string ReadSignedRelease(const std::filesystem::path& dir);
// Reads dir/partners.ini. Throws ReleaseError.
std::vector<Partner> LoadPartners(const std::filesystem::path& dir);

// The partner with exactly this Mitra ID, or nullptr.
const Partner* FindPartner(const std::vector<Partner>& partners, std::string_view mitraId);

// Lower-case hex SHA-256 of bytes.
std::string Sha256Hex(std::string_view bytes);

// The local calendar date of t as "dd/mm/yyyy".
std::string FormatDayDate(std::time_t t);

// True for "dd/mm/yyyy" (two-digit day and month, four-digit year) naming a
// real calendar date.
bool IsDayDate(std::string_view text);

}  // namespace mervo::refserver

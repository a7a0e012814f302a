// The release manifest of an archive, read from its bytes: what each entry of
// the archive installs as, where its bytes lie, and the patches that turn an
// earlier version of a file into it (docs/delta-delivery.md). No I/O here: the
// caller fetches the bytes and checks their digest against the announcement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mervo {

// Bounds a manifest never exceeds; anything beyond them is refused.
inline constexpr std::size_t kManifestMaxBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kManifestMaxEntries = 10000;
inline constexpr std::size_t kManifestMaxPatchesPerEntry = 4;
// Every size and offset is below 2^48, so sums over a whole manifest never
// overflow 64 bits.
inline constexpr std::uint64_t kManifestMaxNumber = (std::uint64_t{1} << 48) - 1;

// A patch from one earlier version of an entry's file to this release's.
struct TManifestPatch {
  std::string baseSha256;  // the installed file it starts from (64 lower-case hex digits)
  std::uint64_t size = 0;  // the patch's own bytes
  std::string sha256;      // the patch's own digest; also its name on FilePatch
};

struct TManifestEntry {
  std::string name;  // decoded; passes IsInstallName
  std::uint64_t size = 0;
  std::string sha256;  // of the installed content
  std::uint64_t headerOffset = 0;
  std::uint64_t dataOffset = 0;
  std::uint64_t compressedSize = 0;
  int method = 0;                     // 0 stored, 8 raw deflate
  std::optional<std::uint32_t> mode;  // Unix mode bits (at most 07777), none = keep the old file's
  std::vector<TManifestPatch> patches;
};

struct TDeltaManifest {
  std::uint64_t archiveSize = 0;
  std::string archiveSha256;
  std::vector<TManifestEntry> entries;  // archive order: offsets rise, bytes never overlap
};

// The install name rule: false for an empty name, ".", "..", or a name that
// holds "/", "\" or NUL.
bool IsInstallName(std::string_view name);

// True for 64 lower-case hexadecimal digits.
bool IsSha256Hex(std::string_view text);

// Reads a whole manifest. On success fills manifest and returns true; on
// anything outside the format or its bounds returns false with reason set
// ("line N: ...") and manifest left empty. Never throws (but std::bad_alloc).
// Checked beyond the line syntax: names unique and passing IsInstallName,
// entries in archive order with their bytes inside the archive, a stored
// entry's compressed size equal to its size, every patch naming an entry,
// at most kManifestMaxPatchesPerEntry patches per entry and no two with the
// same base.
bool ParseDeltaManifest(std::string_view bytes, TDeltaManifest& manifest, std::string& reason);

// The percent-encoding of names in the manifest (and in the launcher's record
// of installed files): bytes outside "!".."~" and "%" itself become "%XX"
// with upper-case hex digits.
std::string EncodeManifestName(std::string_view name);
// The reverse; false for a raw byte outside "!".."~", a "%" not followed by
// two upper-case hex digits, or an empty text.
bool DecodeManifestName(std::string_view text, std::string& name);

}  // namespace mervo

// Where the entries of a zip archive lie: the central directory, each entry's
// local header checked against it, and the offset of its stored bytes. A pure
// reader over a read function, so that tests can hand in bytes; safe to call
// from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mervo::refserver {

struct ZipEntryLayout {
  std::string name;  // the stored name, raw bytes
  std::uint64_t headerOffset = 0;
  std::uint64_t dataOffset = 0;  // first byte of the stored (compressed) data
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;  // uncompressed
  std::uint16_t method = 0;
  std::uint16_t flags = 0;  // general purpose bits; bit 0 = encrypted
  std::uint32_t crc32 = 0;
  std::uint8_t madeBySystem = 0;  // high byte of "version made by": 3 = Unix
  std::uint32_t externalAttributes = 0;
};

// Reads length bytes at offset into *out (resized to what was read); false on
// a read error. Reading past the end gives fewer bytes, not an error.
using ReadAtFunction =
    std::function<bool(std::uint64_t offset, std::size_t length, std::string* out)>;

// At most this many entries are read; a larger archive is refused.
inline constexpr std::uint64_t kMaxZipEntries = 65535 * 4;

// The entries of the archive of archiveSize bytes, in central-directory order
// (zip64 sizes and offsets included). False with the reason in *error for an
// archive that is not one plain zip file: no end record (or one followed by
// anything but its comment), several disks, a central directory or data that
// do not lie inside the archive, a local header whose name or method differs
// from the central directory's. *entries is left empty then.
bool ReadZipLayout(std::uint64_t archiveSize, const ReadAtFunction& read,
                   std::vector<ZipEntryLayout>* entries, std::string* error);

}  // namespace mervo::refserver

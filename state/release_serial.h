// The highest release serial this installation has accepted, kept in a small
// file of the launcher's own (kReleaseSerialFile in its directory) so that a
// statement older than one already used is refused on every later start.
// Not thread-safe: the launcher reads and writes it from its one thread.
#pragma once

#include <cstdint>
#include <string>

namespace mervo {

inline constexpr const char* kReleaseSerialFile = "release.serial";
// The file holds one decimal number and a line break; anything longer is not ours.
inline constexpr std::size_t kReleaseSerialMaxBytes = 64;

// What ReadReleaseSerial found.
struct TReleaseSerial {
  bool Present = false;      // the file exists: a signed statement was accepted before
  std::uint64_t Serial = 0;  // its serial when Present
};

// Reads path without following a link. A missing file is Present = false
// (true result). False with the reason in *error, *out untouched, for a link,
// anything but a regular file, more than kReleaseSerialMaxBytes, a read
// error or a text that is not a decimal number from 1 to 2^64-1 with an
// optional final line break.
bool ReadReleaseSerial(const std::string& path, TReleaseSerial* out, std::string* error);

// Replaces path with serial: a temporary file beside it (".mervo-tmp-XXXXXX",
// which start-up removes after a kill), written, flushed to disk, renamed over
// path (a link there is replaced, never followed), then the directory synced.
// False with the reason in *error; the old file is then unchanged.
bool WriteReleaseSerial(const std::string& path, std::uint64_t serial, std::string* error);

}  // namespace mervo

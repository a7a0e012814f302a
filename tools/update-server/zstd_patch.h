// Per-file patches: a zstd frame that turns one version of a file into the
// next, made with the old file as a raw prefix and long-distance matching, so
// that a rebuilt file costs about what changed in it. Safe to call from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mervo::refserver {

// The largest window a patch may ask its reader for (2^27 bytes, what a zstd
// decoder accepts without being told more); a base or target larger than
// this gets no patch.
inline constexpr int kMaxPatchWindowLog = 27;
inline constexpr std::uint64_t kMaxPatchFile = std::uint64_t{1} << kMaxPatchWindowLog;

// The window log a patch from base to target is made with: enough to reach
// back over the whole base from the target's end (base + target bytes), at
// least zstd's smallest, at most kMaxPatchWindowLog. None when either file is
// larger than kMaxPatchFile.
std::optional<int> PatchWindowLog(std::uint64_t baseSize, std::uint64_t targetSize);

// One zstd frame (content size and checksum included) that turns base into
// target when decoded with base as its raw prefix; none when either file is
// too large or the library fails (reason in *error).
std::optional<std::string> MakePatch(std::string_view base, std::string_view target, int level,
                                     std::string* error);

// Decodes patch with base as raw prefix into *out; false with a reason when
// the patch is not one whole frame, asks for a window beyond
// kMaxPatchWindowLog, or would give more than maxSize bytes.
bool ApplyPatch(std::string_view base, std::string_view patch, std::uint64_t maxSize,
                std::string* out, std::string* error);

}  // namespace mervo::refserver

// Deciding how each entry of a new release reaches the launcher's directory:
// already there, patched from the installed file, or fetched as the entry's
// own bytes by range from the archive, with neighbouring ranges joined into
// one request. Pure: no I/O; the caller hands in what is installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "server/delta_manifest.h"

namespace mervo {

struct TPlanBounds {
  // Two ranges are joined into one request when at most this many bytes lie
  // between them (the next entry's local header, a small skipped entry).
  std::uint64_t coalesceGap = 4096;
  // What one more request costs, in bytes, when the plan is weighed against
  // the whole archive (request and reply headers, a round trip).
  std::uint64_t requestBytes = 1024;
};

enum class TPieceKind {
  kUnchanged,  // the installed file already has the entry's content
  kPatch,      // the entry's patch `patch` applies to the installed file
  kRange,      // the entry's bytes come from ranges[`range`]; none for an entry without bytes
};

struct TEntryPlan {
  TPieceKind kind = TPieceKind::kRange;
  std::size_t patch = 0;  // index into the entry's patches (kPatch)
  static constexpr std::size_t kNoRange = static_cast<std::size_t>(-1);
  std::size_t range = kNoRange;  // index into TDeltaPlan::ranges (kRange)
};

// One request for archive bytes: first to last inclusive, as a Range header
// names them, holding the data of entries (manifest indexes, in order).
struct TRangePlan {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::vector<std::size_t> entries;
  std::uint64_t Bytes() const { return last - first + 1; }
};

struct TDeltaPlan {
  std::vector<TEntryPlan> entries;  // one per manifest entry, in its order
  std::vector<TRangePlan> ranges;   // in archive order, never overlapping
  std::size_t unchangedCount = 0;
  std::size_t patchCount = 0;
  std::size_t rangeCount = 0;        // entries fetched by range
  std::uint64_t unchangedBytes = 0;  // content bytes that need not move
  std::uint64_t patchBytes = 0;      // bytes of the patches to fetch
  std::uint64_t rangeBytes = 0;      // bytes of the ranges to fetch (gaps included)
  std::uint64_t archiveBytes = 0;    // what the whole archive costs
  // True when the pieces, with a request's cost each, cost at least as much
  // as the whole archive: then the whole archive is the better download.
  bool wholeArchiveCheaper = false;
  std::uint64_t DeltaBytes() const { return patchBytes + rangeBytes; }
};

// Plans the update from manifest given installed (entry name -> SHA-256 of
// the installed file that may serve as a base; a name missing has none). Per
// entry: unchanged when the installed digest is the entry's; a patch when one
// starts from the installed digest and is smaller than the entry's
// compressed bytes; else its range.
TDeltaPlan PlanDelta(const TDeltaManifest& manifest,
                     const std::map<std::string, std::string>& installed,
                     const TPlanBounds& bounds = {});

}  // namespace mervo

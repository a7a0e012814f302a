// Per-entry decisions and range coalescing for a delta update.
#include "launcher/delta_plan.h"

namespace mervo {

TDeltaPlan PlanDelta(const TDeltaManifest& manifest,
                     const std::map<std::string, std::string>& installed,
                     const TPlanBounds& bounds) {
  TDeltaPlan plan;
  plan.archiveBytes = manifest.archiveSize;
  plan.entries.resize(manifest.entries.size());
  // The end (exclusive) of the last range, to join the next one onto it.
  std::uint64_t rangeEnd = 0;
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const TManifestEntry& entry = manifest.entries[i];
    TEntryPlan& step = plan.entries[i];
    const auto have = installed.find(entry.name);
    if (have != installed.end() && have->second == entry.sha256) {
      step.kind = TPieceKind::kUnchanged;
      ++plan.unchangedCount;
      plan.unchangedBytes += entry.size;
      continue;
    }
    if (have != installed.end()) {
      for (std::size_t p = 0; p < entry.patches.size(); ++p) {
        const TManifestPatch& patch = entry.patches[p];
        if (patch.baseSha256 == have->second && patch.size < entry.compressedSize) {
          step.kind = TPieceKind::kPatch;
          step.patch = p;
          break;
        }
      }
      if (step.kind == TPieceKind::kPatch) {
        ++plan.patchCount;
        plan.patchBytes += entry.patches[step.patch].size;
        continue;
      }
    }
    step.kind = TPieceKind::kRange;
    ++plan.rangeCount;
    if (entry.compressedSize == 0) continue;  // an empty stored file: nothing to fetch
    // Entries come in archive order, so a range only ever grows forward.
    const std::uint64_t first = entry.dataOffset;
    const std::uint64_t end = entry.dataOffset + entry.compressedSize;
    if (!plan.ranges.empty() && first - rangeEnd <= bounds.coalesceGap) {
      TRangePlan& range = plan.ranges.back();
      plan.rangeBytes += end - rangeEnd;
      range.last = end - 1;
      range.entries.push_back(i);
    } else {
      plan.ranges.push_back({first, end - 1, {i}});
      plan.rangeBytes += end - first;
    }
    rangeEnd = end;
    step.range = plan.ranges.size() - 1;
  }
  const std::uint64_t requests = plan.patchCount + plan.ranges.size();
  plan.wholeArchiveCheaper =
      requests > 0 && plan.DeltaBytes() + requests * bounds.requestBytes >= plan.archiveBytes;
  return plan;
}

}  // namespace mervo

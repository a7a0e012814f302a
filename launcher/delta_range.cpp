// Splitting a coalesced range into its entries' contents.
#include "launcher/delta_range.h"

namespace mervo {

TRangeSplitter::TRangeSplitter(const TDeltaManifest& manifest, const TRangePlan& range,
                               std::function<int(std::size_t entry)> open)
    : manifest_(manifest), range_(range), open_(std::move(open)), position_(range.first) {}

TRangeSplitter::~TRangeSplitter() = default;

// Only the first reason is kept, so a later failure cannot hide the cause. Resetting the inflater
// drops the entry under way, and every later Write returns false.
bool TRangeSplitter::Fail(const std::string& why) {
  if (!failed_) reason_ = why;
  failed_ = true;
  inflater_.reset();
  return false;
}

// Runs when position_ reaches the end of the current entry's data. next_ advances only when the
// inflated size and SHA-256 both match the manifest, and the next entry then gets a fresh
// inflater.
bool TRangeSplitter::EndEntry() {
  const TManifestEntry& entry = manifest_.entries[range_.entries[next_]];
  TPieceResult result;
  if (!inflater_->Finish(result)) return Fail(entry.name + ": " + inflater_->Reason());
  inflater_.reset();
  if (result.size != entry.size || result.sha256 != entry.sha256) {
    return Fail(entry.name + ": the content differs from the manifest");
  }
  ++next_;
  return true;
}

bool TRangeSplitter::Write(std::string_view data) {
  if (failed_) return false;
  while (!data.empty()) {
    if (position_ > range_.last) return Fail("more bytes than the range holds");
    // What lies past the last entry's data (nothing, in a plan) is skipped.
    if (next_ == range_.entries.size()) {
      // Bytes after the last entry's data are counted and dropped, but never past range_.last.
      // Anything beyond that is caught at the top of the loop.
      const std::uint64_t skip = std::min<std::uint64_t>(data.size(), range_.last + 1 - position_);
      position_ += skip;
      data.remove_prefix(skip);
      continue;
    }
    const TManifestEntry& entry = manifest_.entries[range_.entries[next_]];
    // The gap before the entry's data (its local header, or an entry left out of the range) is
    // skipped without being fed anywhere.
    if (position_ < entry.dataOffset) {
      const std::uint64_t skip = std::min<std::uint64_t>(data.size(), entry.dataOffset - position_);
      position_ += skip;
      data.remove_prefix(skip);
      continue;
    }
    const std::uint64_t end = entry.dataOffset + entry.compressedSize;
    // The file is opened lazily, once per entry, when its first data byte arrives. A missing
    // opener counts as -1.
    if (inflater_ == nullptr) {
      const int fd = open_ ? open_(range_.entries[next_]) : -1;
      if (fd < 0) return Fail(entry.name + ": no file to write it to");
      inflater_ = std::make_unique<TEntryInflater>(entry.method, fd, entry.size);
    }
    // take is clipped to the entry's end so that one chunk can span entries. For example, with
    // data at 100..199, position_ 150 and an 80-byte chunk, 50 bytes are fed and the remaining 30
    // go round the loop to the gap or the next entry.
    const std::uint64_t take = std::min<std::uint64_t>(data.size(), end - position_);
    if (!inflater_->Feed(data.substr(0, take))) {
      return Fail(entry.name + ": " + inflater_->Reason());
    }
    position_ += take;
    data.remove_prefix(take);
    if (position_ == end && !EndEntry()) return false;
  }
  return true;
}

bool TRangeSplitter::Finish() {
  if (failed_) return false;
  // The whole range must have arrived, exactly up to last + 1. A clean end between entries still
  // fails if some entry was never finished.
  if (position_ != range_.last + 1) return Fail("the range ended early");
  if (next_ != range_.entries.size()) return Fail("the range ended inside an entry");
  return true;
}

}  // namespace mervo

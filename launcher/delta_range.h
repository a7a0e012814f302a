// One coalesced range of an archive turned into the files of the entries it
// holds: the bytes between entries (local headers, skipped entries) are
// passed over, each entry's stored or deflated data is inflated into the file
// its opener gives, and each result is checked against the manifest (size
// and SHA-256) as soon as its data ends.
//
// Errors: nothing throws (but std::bad_alloc); the first failure stops the
// splitter and Reason() tells it. Threading: one object belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "launcher/delta_patch.h"
#include "launcher/delta_plan.h"
#include "server/delta_manifest.h"

namespace mervo {

class TRangeSplitter {
 public:
  // open(entry) gives the descriptor the manifest entry's content is written
  // to (the caller owns it), or -1 to stop. manifest and range must outlive
  // the object.
  TRangeSplitter(const TDeltaManifest& manifest, const TRangePlan& range,
                 std::function<int(std::size_t entry)> open);
  ~TRangeSplitter();
  TRangeSplitter(const TRangeSplitter&) = delete;
  TRangeSplitter& operator=(const TRangeSplitter&) = delete;

  // The range's next bytes, in order. False once anything failed: more bytes
  // than the range holds, an entry whose data does not inflate, or whose
  // result differs from the manifest.
  bool Write(std::string_view data);
  // True when the whole range arrived and every entry in it was checked.
  bool Finish();
  const std::string& Reason() const { return reason_; }

 private:
  bool Fail(const std::string& why);
  bool EndEntry();

  const TDeltaManifest& manifest_;
  const TRangePlan& range_;
  std::function<int(std::size_t)> open_;
  std::uint64_t position_;  // archive offset of the next byte
  std::size_t next_ = 0;    // index into range_.entries of the entry under way
  std::unique_ptr<TEntryInflater> inflater_;
  bool failed_ = false;
  std::string reason_;
};

}  // namespace mervo

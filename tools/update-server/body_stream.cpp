// A download body sent piece by piece from disk.
#include "tools/update-server/body_stream.h"

#include <algorithm>
#include <thread>

namespace mervo::refserver {

// Uses the steady clock, so changes to the wall clock do not shift a paced body's schedule; the
// sleep blocks the calling thread.
PaceClock PaceClock::Real() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
}

BodyStream::BodyStream(std::shared_ptr<const ArchiveFile> file, std::uint64_t fileOffset,
                       std::uint64_t length, std::optional<std::uint64_t> dropAt, long long pace,
                       const std::atomic<bool>* stopping, PaceClock clock)
    : file_(std::move(file)),
      fileOffset_(fileOffset),
      length_(length),
      dropAt_(dropAt),
      pace_(pace),
      stopping_(stopping),
      clock_(std::move(clock)) {
  // A part that starts at or past the cut is what a resumed download asks
  // for after it: it goes through.
  if (dropAt_ && fileOffset_ >= *dropAt_) dropAt_.reset();
}

bool BodyStream::SendNext(std::uint64_t bodyOffset, std::uint64_t want,
                          const std::function<bool(const char*, std::size_t)>& write) {
  // Checked before any piece goes out and again on each turn of the pacing wait, so a stopping
  // server ends even a slow body within one wait step.
  const auto stopping = [&] { return stopping_ != nullptr && stopping_->load(); };
  if (stopping()) {
    ending_ = "server stopping";
    return false;
  }
  // Clamps want to what is left of the body. For example, with length_ 100 and bodyOffset 100 it
  // becomes 0, and the call ends below with "nothing left to send".
  want = std::min(want, length_ > bodyOffset ? length_ - bodyOffset : 0);
  const std::uint64_t position = fileOffset_ + bodyOffset;
  if (dropAt_ && position >= *dropAt_) {
    ending_ = "dropped after " + std::to_string(sent_) + " bytes";
    return false;
  }
  std::uint64_t piece = std::min<std::uint64_t>(want, kPiece);
  // Trims the piece so that it ends exactly at the cut. For example, at position 1000 with dropAt_
  // 1010 the piece is 10 bytes, and the next call, at 1010, reports the drop.
  if (dropAt_) piece = std::min(piece, *dropAt_ - position);
  if (pace_ > 0) {
    // Each paced piece holds at most a twentieth of a second's bytes. At 100000 bytes a second
    // that is 5000; at 10 a second max keeps it at 1 byte rather than 0.
    piece = std::min<std::uint64_t>(piece, std::max<long long>(1, pace_ / 20));
    // Byte bodyOffset is due bodyOffset / pace seconds after the first one.
    const auto now = clock_.now();
    if (!start_) start_ = now;
    // The schedule counts from the first paced call. At pace 100000, bodyOffset 50000 is due 0.5 s
    // after start_, however long earlier writes took.
    const auto due = *start_ + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                   static_cast<long double>(bodyOffset) * 1e9L / pace_));
    for (auto t = now;; t = clock_.now()) {
      if (stopping()) {
        ending_ = "server stopping";
        return false;
      }
      if (t >= due) break;
      // Each sleep lasts at most 100 ms, so the stopping check at the top of the loop runs at
      // least that often.
      clock_.sleep(std::min<std::chrono::nanoseconds>(due - t, std::chrono::milliseconds(100)));
    }
  }
  if (piece == 0) {
    ending_ = "nothing left to send";
    return false;
  }
  // The buffer grows once to a full kPiece and is reused, so memory does not grow with the
  // archive.
  if (buffer_.size() < piece) buffer_.resize(kPiece);
  const long long n = file_->ReadAt(position, buffer_.data(), static_cast<std::size_t>(piece));
  if (n <= 0) {
    ending_ = n < 0 ? "archive read failed" : "archive ended early";
    return false;
  }
  // A failed write leaves ending_ as it was. sent_ grows by n, which may be less than the piece
  // when the read came back short.
  if (!write(buffer_.data(), static_cast<std::size_t>(n))) return false;
  sent_ += static_cast<std::uint64_t>(n);
  return true;
}

}  // namespace mervo::refserver

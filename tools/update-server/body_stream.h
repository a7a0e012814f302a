// Sending a download's body: the archive's bytes read from disk piece by
// piece as the connection takes them (memory does not grow with the archive),
// optionally at a paced rate and cut off at a drill's offset. Apart from HTTP,
// with the clock handed in, so that tests can drive it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/update-server/servlets.h"

namespace mervo::refserver {

// The time source and the wait of a paced body.
struct PaceClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
  static PaceClock Real();
};

// One body: used by one thread at a time.
class BodyStream {
 public:
  // Bytes fileOffset .. fileOffset + length of file. dropAt: the archive
  // offset at which to stop and have the connection cut. pace: bytes per
  // second, 0 for as fast as the connection goes. stopping (may be null):
  // the server is ending, so a paced body stops waiting.
  BodyStream(std::shared_ptr<const ArchiveFile> file, std::uint64_t fileOffset,
             std::uint64_t length, std::optional<std::uint64_t> dropAt, long long pace,
             const std::atomic<bool>* stopping, PaceClock clock = PaceClock::Real());

  // Hands the next piece, from bodyOffset (the body bytes already sent) on
  // and at most want bytes, to write, after waiting for its time when paced.
  // True when it went out; false when the body must end here: write failed,
  // the drill cuts it, the archive could not be read or the server stops
  // (Ending() says which, except for a failed write).
  bool SendNext(std::uint64_t bodyOffset, std::uint64_t want,
                const std::function<bool(const char*, std::size_t)>& write);

  std::uint64_t Sent() const { return sent_; }  // body bytes write took
  const std::string& Ending() const { return ending_; }

  // Pieces are at most this large; paced, at most a twentieth of a second's worth.
  static constexpr std::size_t kPiece = 32 * 1024;

 private:
  std::shared_ptr<const ArchiveFile> file_;
  std::uint64_t fileOffset_;
  std::uint64_t length_;
  std::optional<std::uint64_t> dropAt_;
  long long pace_;
  const std::atomic<bool>* stopping_;
  PaceClock clock_;
  std::optional<std::chrono::steady_clock::time_point> start_;
  std::vector<char> buffer_;
  std::uint64_t sent_ = 0;
  std::string ending_;
};

}  // namespace mervo::refserver

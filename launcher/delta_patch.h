// The pieces of a delta update turned into files: a zstd patch applied to the
// installed file, or an archive entry's stored or deflated bytes fetched by
// range. Each piece streams into a file descriptor, never beyond a cap (the
// entry's size from the manifest), and its SHA-256 is computed as it is
// written, so the caller checks the result against the manifest without
// reading it again.
//
// Errors: every call reports failure by its result and a reason; nothing
// throws. After a failure the output holds at most cap bytes of garbage that
// the caller discards.
//
// Threading: one object belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "launcher/sha256.h"

struct ZSTD_DCtx_s;
struct z_stream_s;

namespace mervo {

// The decoder's window is bounded to 2^27 bytes (128 MiB): a patch that asks
// for more is refused, so a hostile patch cannot make us allocate more.
inline constexpr int kPatchWindowLogMax = 27;

// What a finished piece wrote.
struct TPieceResult {
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex of the bytes written
};

// Bytes written to fd, at most cap in total, hashed on the way.
class TPieceOutput {
 public:
  TPieceOutput(int fd, std::uint64_t cap) : fd_(fd), cap_(cap) {}
  // False (with reason) when the bytes would pass the cap (nothing of them
  // is written then) or the write fails.
  bool Write(const void* data, std::size_t size, std::string& reason);
  TPieceResult Result();
  std::uint64_t Cap() const { return cap_; }

 private:
  int fd_;
  std::uint64_t cap_;
  std::uint64_t written_ = 0;
  TSha256 hash_;
};

// Applies one patch (a single zstd frame made with the base file as raw
// prefix) to the installed file open on baseFd, which is mapped read-only for
// the time of the object, never copied. Feed the patch's bytes in any pieces,
// then Finish.
class TPatchApplier {
 public:
  TPatchApplier(int baseFd, int outFd, std::uint64_t cap);
  ~TPatchApplier();
  TPatchApplier(const TPatchApplier&) = delete;
  TPatchApplier& operator=(const TPatchApplier&) = delete;

  // False once anything failed (a damaged frame, a window beyond
  // kPatchWindowLogMax, a declared or decoded size beyond the cap, bytes
  // after the frame, a failed write); reason says what.
  bool Feed(std::string_view bytes);
  // True when the frame ended, with the result filled.
  bool Finish(TPieceResult& result);
  const std::string& Reason() const { return reason_; }

 private:
  bool Fail(const std::string& why);

  TPieceOutput out_;
  void* base_ = nullptr;
  std::size_t baseSize_ = 0;
  ZSTD_DCtx_s* context_ = nullptr;
  std::string head_;  // the first bytes, until the frame header is read
  bool headerChecked_ = false;
  bool done_ = false;
  bool failed_ = false;
  std::string reason_;
};

// Turns an entry's stored bytes (method 0) or raw deflate stream (method 8)
// into its content. Feed the bytes in any pieces, then Finish.
class TEntryInflater {
 public:
  TEntryInflater(int method, int outFd, std::uint64_t cap);
  ~TEntryInflater();
  TEntryInflater(const TEntryInflater&) = delete;
  TEntryInflater& operator=(const TEntryInflater&) = delete;

  // False once anything failed (an unknown method, damaged deflate data,
  // output beyond the cap, bytes after the end of the stream, a failed write).
  bool Feed(std::string_view bytes);
  // True when the data was complete (the deflate stream ended), with the
  // result filled.
  bool Finish(TPieceResult& result);
  const std::string& Reason() const { return reason_; }

 private:
  bool Fail(const std::string& why);

  int method_;
  TPieceOutput out_;
  std::unique_ptr<z_stream_s> stream_;
  bool done_ = false;
  bool failed_ = false;
  std::string reason_;
};

// One-shot forms over a buffer.
bool ApplyPatch(int baseFd, std::string_view patch, int outFd, std::uint64_t cap,
                TPieceResult& result, std::string& reason);
bool InflateEntry(int method, std::string_view data, int outFd, std::uint64_t cap,
                  TPieceResult& result, std::string& reason);

}  // namespace mervo

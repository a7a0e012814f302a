// zstd patches against the installed file, and stored or deflated entries.
#include "launcher/delta_patch.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
// For the frame header reader, part of the library's advanced interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace mervo {
namespace {

// Output block for one inflate call; larger entries take several passes of the loop in Feed.
constexpr std::size_t kInflateChunk = 64 * 1024;

}  // namespace

bool TPieceOutput::Write(const void* data, std::size_t size, std::string& reason) {
  // Comparing against cap_ - written_ cannot overflow because written_ never exceeds cap_; a
  // refused block is neither written nor hashed.
  if (size > cap_ - written_) {
    reason = "result larger than " + std::to_string(cap_) + " bytes";
    return false;
  }
  const char* at = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    const ssize_t n = ::write(fd_, at, left);
    // An interrupted write is retried and a short write continues with the rest; a zero return
    // counts as failure so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reason =
          std::string("cannot write the result: ") + (n < 0 ? std::strerror(errno) : "no progress");
      return false;
    }
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  // Hashing only after the whole block is written keeps the hash equal to the file's bytes
  // whenever Write returns true.
  hash_.Update(std::string_view(static_cast<const char*>(data), size));
  written_ += size;
  return true;
}

TPieceResult TPieceOutput::Result() {
  return {written_, hash_.FinalHex()};
}

// Setup failures are recorded through Fail rather than thrown, so Feed then returns false at once
// with that reason.
TPatchApplier::TPatchApplier(int baseFd, int outFd, std::uint64_t cap) : out_(outFd, cap) {
  struct stat info {};
  if (::fstat(baseFd, &info) != 0 || !S_ISREG(info.st_mode)) {
    Fail("the installed file cannot be read");
    return;
  }
  baseSize_ = static_cast<std::size_t>(info.st_size);
  // An empty file is not mapped, as mmap refuses a zero length; base_ stays null and the prefix is
  // empty.
  if (baseSize_ > 0) {
    void* map = ::mmap(nullptr, baseSize_, PROT_READ, MAP_PRIVATE, baseFd, 0);
    if (map == MAP_FAILED) {
      baseSize_ = 0;
      Fail(std::string("the installed file cannot be mapped: ") + std::strerror(errno));
      return;
    }
    base_ = map;
  }
  // The window limit makes frames that need a larger window fail while decoding; the prefix is
  // referenced, not copied, so the mapping must last until the destructor.
  context_ = ZSTD_createDCtx();
  if (context_ == nullptr ||
      ZSTD_isError(ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, kPatchWindowLogMax)) ||
      ZSTD_isError(ZSTD_DCtx_refPrefix(context_, base_, baseSize_))) {
    Fail("the patch decoder cannot be set up");
  }
}

TPatchApplier::~TPatchApplier() {
  // ZSTD_freeDCtx accepts a null context, so an applier whose setup failed is destroyed the same
  // way.
  ZSTD_freeDCtx(context_);
  if (base_ != nullptr) ::munmap(base_, baseSize_);
}

// Only the first reason is kept, so a later failure cannot hide what went wrong first.
bool TPatchApplier::Fail(const std::string& why) {
  if (!failed_) reason_ = why;
  failed_ = true;
  return false;
}

bool TPatchApplier::Feed(std::string_view bytes) {
  if (failed_) return false;
  if (bytes.empty()) return true;
  // done_ is set once the frame ended; any further non-empty input is an error.
  if (done_) return Fail("bytes after the end of the patch");
  try {
    if (!headerChecked_) {
      // Refuse a frame whose declared result passes the cap before the
      // decoder sizes its buffers for it.
      head_.append(bytes.substr(0, ZSTD_FRAMEHEADERSIZE_MAX - head_.size()));
      ZSTD_frameHeader header{};
      const std::size_t need = ZSTD_getFrameHeader(&header, head_.data(), head_.size());
      if (ZSTD_isError(need)) return Fail("not a patch");
      // A positive need means the header is still incomplete, and the check resumes on the next
      // Feed with more bytes appended; a skippable frame is refused.
      if (need == 0) {
        headerChecked_ = true;
        head_.clear();
        if (header.frameType != ZSTD_frame) return Fail("not a patch");
        // An unknown content size passes here; the cap is then enforced by TPieceOutput::Write as
        // bytes come out.
        if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN &&
            header.frameContentSize > out_.Cap()) {
          return Fail("result larger than " + std::to_string(out_.Cap()) + " bytes");
        }
      }
    }
    std::vector<char> buffer(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    for (;;) {
      ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
      const std::size_t left = ZSTD_decompressStream(context_, &out, &in);
      if (ZSTD_isError(left)) return Fail(std::string("damaged patch: ") + ZSTD_getErrorName(left));
      // Write stores its reason in reason_, and Fail keeps it because failed_ was still false.
      if (out.pos > 0 && !out_.Write(buffer.data(), out.pos, reason_)) return Fail(reason_);
      // A zero result means the frame is complete and fully flushed.
      if (left == 0) {
        done_ = true;
        // Bytes after the frame in this same piece fail here; in a later piece they fail at the
        // done_ check.
        if (in.pos < in.size) return Fail("bytes after the end of the patch");
        break;
      }
      // A full output buffer may leave decoded bytes inside the decoder.
      if (in.pos == in.size && out.pos < out.size) break;
    }
    return true;
  } catch (...) {
    return Fail("out of memory");
  }
}

bool TPatchApplier::Finish(TPieceResult& result) {
  if (failed_) return false;
  // A patch that never reached the end of its frame fails here rather than yielding a truncated
  // file.
  if (!done_) return Fail("the patch ends early");
  result = out_.Result();
  return true;
}

TEntryInflater::TEntryInflater(int method, int outFd, std::uint64_t cap)
    : method_(method), out_(outFd, cap) {
  // Stored entries need no stream: Feed copies their bytes straight to the output.
  if (method == 0) return;
  if (method != 8) {
    Fail("unknown compression method " + std::to_string(method));
    return;
  }
  stream_ = std::make_unique<z_stream_s>();
  // Zeroing leaves zalloc, zfree and opaque null, so zlib uses its default allocator.
  std::memset(stream_.get(), 0, sizeof(z_stream_s));
  // Negative window bits: a raw deflate stream, as a zip entry stores it.
  if (inflateInit2(stream_.get(), -MAX_WBITS) != Z_OK) {
    stream_.reset();
    Fail("the inflater cannot be set up");
  }
}

TEntryInflater::~TEntryInflater() {
  // stream_ exists only when inflateInit2 succeeded.
  if (stream_) inflateEnd(stream_.get());
}

bool TEntryInflater::Fail(const std::string& why) {
  if (!failed_) reason_ = why;
  failed_ = true;
  return false;
}

bool TEntryInflater::Feed(std::string_view bytes) {
  if (failed_) return false;
  if (bytes.empty()) return true;
  // Stored bytes are written as given; Fail(reason_) keeps Write's reason and returns false.
  if (method_ == 0) return out_.Write(bytes.data(), bytes.size(), reason_) || Fail(reason_);
  if (done_) return Fail("bytes after the end of the entry");
  try {
    std::vector<unsigned char> buffer(kInflateChunk);
    z_stream_s& z = *stream_;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    // avail_in starts at 0 so the first pass hands over the first piece; next_in moves through the
    // whole buffer as zlib consumes it.
    z.avail_in = 0;
    std::size_t left = bytes.size();
    for (;;) {
      if (z.avail_in == 0 && left > 0) {
        // avail_in is 32 bits wide: hand the input over in pieces.
        const auto piece = static_cast<uInt>(std::min<std::size_t>(left, std::size_t{1} << 30));
        z.avail_in = piece;
        left -= piece;
      }
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      const int status = inflate(&z, Z_NO_FLUSH);
      const std::size_t produced = buffer.size() - z.avail_out;
      if (produced > 0 && !out_.Write(buffer.data(), produced, reason_)) return Fail(reason_);
      if (status == Z_STREAM_END) {
        done_ = true;
        // Unread input, whether in this piece or in pieces not yet handed over, means trailing
        // bytes after the stream's end.
        if (z.avail_in > 0 || left > 0) return Fail("bytes after the end of the entry");
        break;
      }
      // Z_BUF_ERROR only reports that no progress was possible with the input given; it does not
      // mean damaged data.
      if (status != Z_OK && status != Z_BUF_ERROR) {
        return Fail(std::string("damaged entry data: ") +
                    (z.msg != nullptr ? z.msg : "inflate failed"));
      }
      // A full output buffer may leave inflated bytes inside the inflater.
      if (z.avail_in == 0 && left == 0 && z.avail_out > 0) break;
    }
    return true;
  } catch (...) {
    return Fail("out of memory");
  }
}

bool TEntryInflater::Finish(TPieceResult& result) {
  if (failed_) return false;
  // Stored data has no end marker, so method 0 finishes whenever nothing failed; a deflate stream
  // must have reached Z_STREAM_END.
  if (method_ == 8 && !done_) return Fail("the entry data ends early");
  result = out_.Result();
  return true;
}

bool ApplyPatch(int baseFd, std::string_view patch, int outFd, std::uint64_t cap,
                TPieceResult& result, std::string& reason) {
  TPatchApplier applier(baseFd, outFd, cap);
  // Finish runs only when Feed succeeded; on either failure the first recorded reason is reported.
  const bool ok = applier.Feed(patch) && applier.Finish(result);
  if (!ok) reason = applier.Reason();
  return ok;
}

bool InflateEntry(int method, std::string_view data, int outFd, std::uint64_t cap,
                  TPieceResult& result, std::string& reason) {
  TEntryInflater inflater(method, outFd, cap);
  const bool ok = inflater.Feed(data) && inflater.Finish(result);
  if (!ok) reason = inflater.Reason();
  return ok;
}

}  // namespace mervo

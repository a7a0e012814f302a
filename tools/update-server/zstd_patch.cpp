// Making and checking zstd patches with libzstd.
#include "tools/update-server/zstd_patch.h"

#include <zstd.h>

#include <memory>

namespace mervo::refserver {
namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

bool Ok(std::size_t code, const char* what, std::string* error) {
  if (!ZSTD_isError(code)) return true;
  *error = std::string(what) + ": " + ZSTD_getErrorName(code);
  return false;
}

}  // namespace

std::optional<int> PatchWindowLog(std::uint64_t baseSize, std::uint64_t targetSize) {
  if (baseSize > kMaxPatchFile || targetSize > kMaxPatchFile) return std::nullopt;
  const std::uint64_t reach = baseSize + targetSize;
  int log = 10;  // zstd's smallest window
  while (log < kMaxPatchWindowLog && (std::uint64_t{1} << log) < reach) ++log;
  return log;
}

std::optional<std::string> MakePatch(std::string_view base, std::string_view target, int level,
                                     std::string* error) {
  const std::optional<int> windowLog = PatchWindowLog(base.size(), target.size());
  if (!windowLog) {
    *error = "larger than a patch window reaches";
    return std::nullopt;
  }
  const std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (cctx == nullptr) {
    *error = "out of memory";
    return std::nullopt;
  }
  ZSTD_CCtx* c = cctx.get();
  if (!Ok(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level), "level", error) ||
      !Ok(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, *windowLog), "window", error) ||
      !Ok(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1), "long matching",
          error) ||
      !Ok(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1), "checksum", error) ||
      !Ok(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1), "content size", error) ||
      !Ok(ZSTD_CCtx_setPledgedSrcSize(c, target.size()), "size", error) ||
      !Ok(ZSTD_CCtx_refPrefix(c, base.data(), base.size()), "prefix", error)) {
    return std::nullopt;
  }
  std::string patch(ZSTD_compressBound(target.size()), '\0');
  const std::size_t n = ZSTD_compress2(c, patch.data(), patch.size(), target.data(), target.size());
  if (!Ok(n, "compress", error)) return std::nullopt;
  patch.resize(n);
  return patch;
}

bool ApplyPatch(std::string_view base, std::string_view patch, std::uint64_t maxSize,
                std::string* out, std::string* error) {
  out->clear();
  const unsigned long long size = ZSTD_getFrameContentSize(patch.data(), patch.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
    *error = "not a zstd frame with its content size";
    return false;
  }
  if (size > maxSize) {
    *error = "the patch gives more bytes than allowed";
    return false;
  }
  const std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (dctx == nullptr) {
    *error = "out of memory";
    return false;
  }
  if (!Ok(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kMaxPatchWindowLog), "window",
          error) ||
      !Ok(ZSTD_DCtx_refPrefix(dctx.get(), base.data(), base.size()), "prefix", error)) {
    return false;
  }
  out->resize(static_cast<std::size_t>(size));
  ZSTD_inBuffer in{patch.data(), patch.size(), 0};
  ZSTD_outBuffer to{out->data(), out->size(), 0};
  std::size_t left = 1;
  while (left != 0 && in.pos < in.size) {
    const std::size_t before = in.pos + to.pos;
    left = ZSTD_decompressStream(dctx.get(), &to, &in);
    if (!Ok(left, "decompress", error)) return false;
    if (in.pos + to.pos == before) break;  // no progress: the output is full
  }
  if (left != 0 || in.pos != in.size || to.pos != to.size) {
    *error = "the patch is not one whole frame of its announced size";
    out->clear();
    return false;
  }
  return true;
}

}  // namespace mervo::refserver

// The requests of delivery in pieces (docs/delta-delivery.md) as the
// launcher's steps see them: a record's release manifest, a patch by its
// digest, and a byte range of the record's archive. Every answer is checked
// against what the caller already knows (the announced digest and size, the
// patch's digest and size, the exact range) before it counts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "server/records.h"
#include "server/update_service.h"

namespace mervo {

// How a request for a piece ended.
enum class TPieceStatus {
  kOk,      // the whole piece arrived and passed its checks
  kAbsent,  // the server answered 404: it has no such piece (an older server)
  kFailed,  // anything else: no connection, another status, a refused or broken reply
};

// Receives a piece's bytes as they arrive; false stops the request (it then
// fails).
using TPieceWriter = std::function<bool(std::string_view data)>;

// All calls block the calling thread for the whole exchange and never throw
// (but std::bad_alloc). Each failure is logged with its reason.
class IDeltaService {
 public:
  virtual ~IDeltaService() = default;

  // The manifest of the archive of record fileId (empty = the main
  // application), asked with the same form fields as the archive itself.
  // kOk only when exactly ref.Size bytes came (never more are read) with
  // SHA-256 ref.Sha256; bytes then holds them, else it is empty.
  virtual TPieceStatus GetManifest(const TRequestContext& context, const std::string& fileId,
                                   const TManifestRef& ref, std::string& bytes) = 0;

  // The patch whose own SHA-256 is sha256, of size bytes, streamed to write.
  // kOk only when exactly size bytes came (never more are passed on) and
  // their digest is sha256; after anything else the writer's output is
  // garbage the caller discards.
  virtual TPieceStatus GetPatch(const TRequestContext& context, const std::string& fileId,
                                const std::string& sha256, std::uint64_t size,
                                const TPieceWriter& write) = 0;

  // Bytes first..last (inclusive) of the record's archive of archiveSize
  // bytes, streamed to write. kOk only for a 206 whose Content-Range names
  // exactly that range (and that total) and brings all of it; kAbsent for a
  // 404; a whole archive (200) or any other range is refused at once.
  virtual TPieceStatus GetRange(const TRequestContext& context, const std::string& fileId,
                                std::uint64_t first, std::uint64_t last, std::uint64_t archiveSize,
                                const TPieceWriter& write) = 0;
};

}  // namespace mervo

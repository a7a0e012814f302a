// The operator's side of signed releases: Ed25519 key pairs, the statement of
// a release directory (read as the update server reads it, every archive
// measured and hashed), signing it offline and writing DIR/release.signed.
// The program (main.cpp) is a thin command line over these. Errors come back
// as false with a one-line reason; nothing here keeps global state.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/release_statement.h"
#include "tools/update-server/release.h"

namespace mervo::releasetool {

inline constexpr const char* kSignedFile = refserver::kSignedReleaseFile;
// A private key file larger than this is not one of ours.
inline constexpr std::size_t kMaxKeyFileBytes = 16 * 1024;

// An Ed25519 private key held in memory.
class PrivateKey {
 public:
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  // A fresh key from the system's random source; nullptr with a reason.
  static std::unique_ptr<PrivateKey> Generate(std::string* error);
  // Reads a PKCS#8 PEM file (as keygen writes it). nullptr with a reason for
  // a link, anything but a regular file, more than kMaxKeyFileBytes, or a key
  // that is not Ed25519. *openToOthers tells whether group or others may
  // read the file (the caller warns).
  static std::unique_ptr<PrivateKey> Load(const std::filesystem::path& path, bool* openToOthers,
                                          std::string* error);

  const TReleaseKey& Public() const { return public_; }
  std::string Pem() const;
  // The Ed25519 signature of message; false with a reason.
  bool Sign(std::string_view message, std::array<unsigned char, 64>* signature,
            std::string* error) const;

 private:
  explicit PrivateKey(void* pkey);
  void* pkey_;  // EVP_PKEY
  TReleaseKey public_{};
};

// Writes a new file with the given bytes and mode; never replaces or follows
// anything already at path. False with a reason.
bool WriteNewFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                  std::string* error);
// Replaces path atomically (temporary file beside it, flushed, renamed, the
// directory synced), mode 0644. False with a reason; path is then unchanged.
bool ReplaceFile(const std::filesystem::path& path, std::string_view bytes, std::string* error);

// The digest of the delivery manifest the update server announces for a
// record whose archive has this SHA-256; empty when it announces none.
using ManifestDigestFn = std::function<std::string(const refserver::ArchiveEntry& entry,
                                                   const std::string& archiveSha256)>;

// The statement of the release in dir: release.ini read as the server reads
// it, each archive measured and hashed. A record whose declared size or hash
// is not its archive's own (the server would publish a record the launcher
// refuses) fails with a reason naming it. Manifest digests come from
// manifestDigest when given (see the note in main.cpp), else none.
bool StatementOfRelease(const std::filesystem::path& dir, std::uint64_t serial, std::int64_t issued,
                        std::int64_t expires, const ManifestDigestFn& manifestDigest,
                        TReleaseStatement* out, std::string* error);

// The signed file of statement: its text, checked by reading it back, signed
// by key, and the signature verified once more. False with a reason.
bool SignStatement(const TReleaseStatement& statement, const PrivateKey& key, std::string* file,
                   std::string* error);

// The expiry an operator names: a number of days from now (1 to 3650), a
// date "yyyy-mm-dd" (midnight UTC) or a time "yyyy-mm-ddThh:nn:ssZ". It must
// lie after now. False with a reason.
bool ParseExpiry(std::string_view text, std::int64_t now, std::int64_t* expires,
                 std::string* error);

// A file of public keys (one 64-hex-digit key per line, "#" comments) or a
// key list as the build takes it. False with a reason.
bool ReadPublicKeys(std::string_view text, std::vector<TReleaseKey>* keys, std::string* error);

}  // namespace mervo::releasetool

// Keys, the statement of a release directory, and signing it.
#include "tools/release-tool/signing.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/update-server/digest_cache.h"

namespace mervo::releasetool {
namespace {

// pkey_ is held as void*; this casts it back for the library calls.
EVP_PKEY* Key(void* pkey) {
  return static_cast<EVP_PKEY*>(pkey);
}

std::string Reason(const std::filesystem::path& path, const char* what, int err) {
  return path.string() + ": " + what + ": " + std::strerror(err);
}

// Loops until every byte is written, retrying a call interrupted by EINTR. A return of zero, or
// any other error, fails.
bool WriteAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Takes ownership of pkey, which the destructor frees, and caches the raw public key. length
// starts as the array's size, the buffer's capacity.
PrivateKey::PrivateKey(void* pkey) : pkey_(pkey) {
  std::size_t length = public_.size();
  EVP_PKEY_get_raw_public_key(Key(pkey_), public_.data(), &length);
}

PrivateKey::~PrivateKey() {
  EVP_PKEY_free(Key(pkey_));
}

std::unique_ptr<PrivateKey> PrivateKey::Generate(std::string* error) {
  EVP_PKEY* pkey = nullptr;
  // Ed25519 keys need no parameters: an init and a keygen call on a fresh context are enough. The
  // context is freed on every path.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  const bool ok =
      ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &pkey) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    *error = "the crypto library cannot make an Ed25519 key";
    return nullptr;
  }
  return std::unique_ptr<PrivateKey>(new PrivateKey(pkey));
}

std::unique_ptr<PrivateKey> PrivateKey::Load(const std::filesystem::path& path, bool* openToOthers,
                                             std::string* error) {
  // O_NOFOLLOW makes a link at the path fail with ELOOP, reported as a symbolic link. O_NONBLOCK
  // keeps the open from hanging on a FIFO, which fstat then rejects as not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = Reason(path, errno == ELOOP ? "is a symbolic link" : "cannot open", errno);
    return nullptr;
  }
  struct stat st {};
  std::string text, fault;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    fault = path.string() + ": not a regular file";
  } else if (st.st_size > static_cast<off_t>(kMaxKeyFileBytes)) {
    fault = path.string() + ": larger than a private key file";
  } else {
    text.resize(static_cast<std::size_t>(st.st_size));
    // One read must return the whole size; a short read counts as a failure.
    const ssize_t n = ::read(fd, text.data(), text.size());
    if (n != static_cast<ssize_t>(text.size())) fault = path.string() + ": cannot read";
  }
  ::close(fd);
  if (!fault.empty()) {
    *error = fault;
    return nullptr;
  }
  *openToOthers = (st.st_mode & 077) != 0;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  // The PEM is parsed from memory with no password callback.
  EVP_PKEY* pkey =
      bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (pkey == nullptr) {
    *error = path.string() + ": not a PEM private key";
    return nullptr;
  }
  if (EVP_PKEY_id(pkey) != EVP_PKEY_ED25519) {
    // Nothing owns pkey yet, so it is freed here.
    EVP_PKEY_free(pkey);
    *error = path.string() + ": not an Ed25519 key";
    return nullptr;
  }
  return std::unique_ptr<PrivateKey>(new PrivateKey(pkey));
}

// Writes the key as unencrypted PEM. An empty string means the library failed.
std::string PrivateKey::Pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pem;
  if (bio != nullptr &&
      PEM_write_bio_PrivateKey(bio, Key(pkey_), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<std::size_t>(length));
  }
  BIO_free(bio);
  return pem;
}

bool PrivateKey::Sign(std::string_view message, std::array<unsigned char, 64>* signature,
                      std::string* error) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t length = signature->size();
  // Ed25519 signs the message itself, so no digest is named at init. The result must fill exactly
  // 64 bytes.
  const bool ok =
      ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, Key(pkey_)) == 1 &&
      EVP_DigestSign(ctx, signature->data(), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
      length == signature->size();
  EVP_MD_CTX_free(ctx);
  if (!ok) *error = "the crypto library cannot sign with this key";
  return ok;
}

bool WriteNewFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                  std::string* error) {
  // O_EXCL refuses an existing file and O_NOFOLLOW a link, so nothing already at the path is
  // overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) {
    *error = Reason(path, errno == EEXIST ? "already exists" : "cannot create", errno);
    return false;
  }
  // The mode asked for, whatever the umask.
  bool ok =
      ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && WriteAllTo(fd, bytes) && ::fsync(fd) == 0;
  // errno is saved before close can change it, so the reported reason is the write's.
  const int err = errno;
  ok = ::close(fd) == 0 && ok;
  // A failed write removes the partial file, so a failure leaves nothing behind.
  if (!ok) {
    ::unlink(path.c_str());
    *error = Reason(path, "cannot write", err);
  }
  return ok;
}

bool ReplaceFile(const std::filesystem::path& path, std::string_view bytes, std::string* error) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  // The temporary file sits in the target's directory, so the rename stays on one filesystem and
  // readers see either the old file or the new one whole. mkostemp fills in the XXXXXX.
  std::string temp = (dir / (path.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = Reason(path, "cannot create a temporary file", errno);
    return false;
  }
  // mkostemp creates the file as 0600; the signed file is set to 0644 before it is written.
  bool ok = ::fchmod(fd, 0644) == 0 && WriteAllTo(fd, bytes) && ::fsync(fd) == 0;
  int err = errno;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    *error = Reason(path, "cannot write", err);
    return false;
  }
  // Syncing the directory makes the rename itself durable. A failure here is not reported, since
  // the file is already in place.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

// Builds a statement from the release directory, one record for the main archive and one per
// module. Each record needs a stable hash and a size and hash that match what the release
// declares. Any fault leaves *out untouched.
bool StatementOfRelease(const std::filesystem::path& dir, std::uint64_t serial, std::int64_t issued,
                        std::int64_t expires, const ManifestDigestFn& manifestDigest,
                        TReleaseStatement* out, std::string* error) {
  refserver::Manifest release;
  try {
    release = refserver::LoadRelease(dir);
  } catch (const refserver::ReleaseError& e) {
    *error = e.what();
    return false;
  }
  TReleaseStatement statement;
  statement.Product = std::string(kReleaseProduct);
  statement.Serial = serial;
  statement.Issued = issued;
  statement.Expires = expires;
  // Hashes one archive and checks it against its declaration before filling entry. The first fault
  // sets *error and stops the whole statement.
  const auto entryOf = [&](const refserver::ArchiveEntry& archive, TReleaseEntry* entry) {
    const std::string label = archive.id.empty() ? "[MAIN]" : "[" + archive.id + "]";
    const std::filesystem::path path = dir / archive.file;
    std::string sha;
    refserver::FileVersion version;
    bool stable = false;
    try {
      sha = refserver::Sha256HexOfFile(path, &version, &stable);
    } catch (const refserver::ReleaseError& e) {
      *error = e.what();
      return false;
    }
    if (!stable) {
      *error = path.string() + " changed while it was read: sign once the release is in place";
      return false;
    }
    const auto size = static_cast<std::uint64_t>(version.size);
    // A missing declared size also fails and is printed as -1.
    if (!archive.size || size != static_cast<std::uint64_t>(*archive.size)) {
      *error = label + " declares size " + std::to_string(archive.size.value_or(-1)) + " but " +
               archive.file + " has " + std::to_string(size) +
               " bytes: the launcher would refuse the record";
      return false;
    }
    if (archive.hash != std::string(refserver::kSha256Prefix) + sha) {
      *error = label + " declares hash \"" + archive.hash + "\" but " + archive.file +
               " has sha256:" + sha + ": a signed release publishes the archive's own digest";
      return false;
    }
    entry->Id = archive.id;
    entry->Version = archive.version;
    entry->Date = archive.date;
    entry->Size = size;
    entry->Sha256 = sha;
    // An empty manifestDigest function leaves the record with no manifest digest.
    entry->ManifestSha256 = manifestDigest ? manifestDigest(archive, sha) : std::string();
    return true;
  };
  if (!entryOf(release.main, &statement.Main)) return false;
  for (const refserver::ArchiveEntry& module : release.modules) {
    TReleaseEntry entry;
    if (!entryOf(module, &entry)) return false;
    statement.Modules.push_back(std::move(entry));
  }
  // The main record counts toward the limit, so a maximum of N allows N - 1 modules.
  if (statement.Modules.size() + 1 > kReleaseMaxRecords) {
    *error = "more than " + std::to_string(kReleaseMaxRecords) + " records";
    return false;
  }
  *out = std::move(statement);
  return true;
}

bool SignStatement(const TReleaseStatement& statement, const PrivateKey& key, std::string* file,
                   std::string* error) {
  const std::string text = FormatReleaseStatement(statement);
  TReleaseStatement back;
  std::string why;
  // The text must parse back into the very statement given; otherwise a launcher would read
  // something other than what was signed.
  if (!ParseReleaseStatement(text, &back, &why) || !(back == statement)) {
    *error = "the statement cannot be written as the launcher reads it: " +
             (why.empty() ? std::string("it reads back differently") : why);
    return false;
  }
  std::array<unsigned char, 64> signature{};
  if (!key.Sign(text, &signature, error)) return false;
  // The fresh signature is checked before it is written out.
  if (!VerifyEd25519(text, key.Public(), signature)) {
    *error = "the signature just made does not verify";
    return false;
  }
  *file = FormatSignedRelease(text, key.Public(), signature);
  return true;
}

// One to four digits are a day count: "30" gives now + 2592000. Any other text is a time, or a
// date that gets "T00:00:00Z" appended. The result must lie after now. Four digits cannot overflow
// stoi, and "0" fails the 1..3650 range.
bool ParseExpiry(std::string_view text, std::int64_t now, std::int64_t* expires,
                 std::string* error) {
  std::int64_t value = 0;
  bool days = !text.empty() && text.size() <= 4;
  for (const char c : text) days = days && c >= '0' && c <= '9';
  if (days) {
    const int count = std::stoi(std::string(text));
    if (count < 1 || count > 3650) {
      *error = "--expires: a number of days from 1 to 3650";
      return false;
    }
    value = now + std::int64_t{count} * 86400;
  } else if (!ParseReleaseTime(text, &value) &&
             !ParseReleaseTime(std::string(text) + "T00:00:00Z", &value)) {
    *error = "--expires: days, yyyy-mm-dd or yyyy-mm-ddThh:nn:ssZ expected, not \"" +
             std::string(text) + "\"";
    return false;
  }
  if (value <= now) {
    *error = "--expires: " + std::string(text) + " is not in the future";
    return false;
  }
  *expires = value;
  return true;
}

// Strips everything from "#" to the end of each line and rebuilds the text, with every line, the
// last included, ending in a newline. ParseReleaseKeys then judges what is left.
bool ReadPublicKeys(std::string_view text, std::vector<TReleaseKey>* keys, std::string* error) {
  std::string list;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const std::size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    list += std::string(line) + "\n";
  }
  return ParseReleaseKeys(list, keys, error);
}

}  // namespace mervo::releasetool

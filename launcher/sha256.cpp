// SHA-256 on OpenSSL's EVP interface.
#include "launcher/sha256.h"

#include <openssl/evp.h>

#include <new>

namespace mervo {

void TSha256::TFree::operator()(evp_md_ctx_st* context) const {
  EVP_MD_CTX_free(context);
}

// The context is created and set up for SHA-256 when the object is built, so Update and FinalHex
// never see an unready context; either failure is reported as std::bad_alloc.
TSha256::TSha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
    throw std::bad_alloc();
}

TSha256::~TSha256() = default;

void TSha256::Update(std::string_view bytes) {
  // An empty piece makes no library call and leaves the digest unchanged.
  if (!bytes.empty()) EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

std::string TSha256::FinalHex() {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_.get(), value, &length);
  // Re-initialising right after finishing lets the same object start a new digest.
  EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte becomes two digits, high nibble first (0x3A gives "3a"), so a 32-byte digest gives
    // 64 characters.
    hex += kDigits[value[i] >> 4];
    hex += kDigits[value[i] & 0x0F];
  }
  return hex;
}

std::string Sha256Hex(std::string_view bytes) {
  TSha256 hash;
  hash.Update(bytes);
  return hash.FinalHex();
}

}  // namespace mervo

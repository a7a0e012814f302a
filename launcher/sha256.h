// SHA-256 over bytes that arrive piece by piece, as lower-case hex.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace mervo {

class TSha256 {
 public:
  TSha256();
  ~TSha256();
  TSha256(const TSha256&) = delete;
  TSha256& operator=(const TSha256&) = delete;
  void Update(std::string_view bytes);
  // The digest of everything given so far (64 lower-case hex digits); the
  // hash starts over afterwards.
  std::string FinalHex();

 private:
  struct TFree {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, TFree> context_;
};

// The digest of one buffer.
std::string Sha256Hex(std::string_view bytes);

}  // namespace mervo

// Signed release files from the configuration reply: the Base64 text, the
// envelope and the statement, read the way the launcher's check reads them. A
// statement that reads must write back to exactly its own bytes (one text per
// statement), and the whole check must answer without crashing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/codec.h"
#include "server/release_statement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mervo;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  TReleaseStatement statement;
  std::string error;
  if (ParseReleaseStatement(bytes, &statement, &error)) {
    if (FormatReleaseStatement(statement) != bytes) __builtin_trap();
  } else if (error.empty()) {
    __builtin_trap();
  }
  TSignedRelease envelope;
  if (ParseSignedRelease(bytes, &envelope, &error)) {
    if (FormatSignedRelease(envelope.Statement, envelope.Key, envelope.Signature) != bytes) {
      __builtin_trap();
    }
  }
  std::string file;
  DecodeSignedReleaseText(bytes, &file, &error);

  // The whole check, with the input as the file the element carries.
  static const TReleaseKey keys[2] = {TReleaseKey{1}, TReleaseKey{2}};
  TAppRec records;
  const TReleaseCheck check = CheckSignedRelease(Base64Encode(bytes), keys, 1800000000, 3, records);
  if (check.Ok || check.Reason.empty()) __builtin_trap();
  return 0;
}

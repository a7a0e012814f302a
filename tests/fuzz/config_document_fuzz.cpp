// Parses arbitrary bytes as a configuration document and reads the record the
// way the update check does. Conversion errors are an expected outcome.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/codec.h"
#include "server/config_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mervo;
  IXMLDocumentPtr doc = NewXMLDocument();
  try {
    doc->ParseStream(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const EXMLError&) {
    return 0;  // the one malformed comment opening the reader raises on
  }
  try {
    const auto record = ReadConfigDocument(*doc);
    if (record) {
      for (const auto& module : record->Modules) {
        if (!module || module->Downloaded) __builtin_trap();
      }
    }
  } catch (const EConvertError&) {
  }
  return 0;
}

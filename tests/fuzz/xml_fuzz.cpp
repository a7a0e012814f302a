// Feeds arbitrary bytes to the XML reader, then walks the result with the
// selections the launcher makes and a few that reach the whole tree.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/xml/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mervo;
  IXMLDocumentPtr doc = NewXMLDocument();
  try {
    doc->ParseStream(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const EXMLError&) {
    // "<!-x" is refused with an exception rather than a parse error.
  }
  if (IXMLNodePtr root = doc->RootElement()) {
    (void)Utf16ToUtf8(root->NodeText());
    if (IXMLNodePtr status = root->SelectFirst("status")) (void)status->NodeText();
    IXMLNodeListPtr modules = root->SelectAll("appmodule");
    for (int i = 0; i < modules->NodeCount(); ++i) (void)modules->NodeAt(i)->SelectFirst("id");
  }
  (void)doc->SelectAll("//*[@id]");
  (void)doc->SelectAll("//@*");
  (void)doc->SelectAll("/*/*[2]");
  return 0;
}

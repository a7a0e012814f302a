// Loading, and on the first run creating, the installation's application ID.
#include "state/identity.h"

#include "codec/codec.h"
#include "platform/system.h"

namespace mervo {

std::string ApplicationIdValueName() {
  return HexText("APPID", "");
}

std::string LoadApplicationId(IRegistryStore& store) {
  const std::string stored = store.ReadString(kIdentityKeyPath, ApplicationIdValueName());
  std::string id;
  if (stored.empty()) {
    id = NewGuidText();  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
    store.WriteString(kIdentityKeyPath, ApplicationIdValueName(), Base64Encode(id));
  } else {
    id = Base64Decode(stored);
  }
  if (!id.empty()) id = TrimCharRight('}', TrimCharLeft('{', id));
  return id;
}

}  // namespace mervo

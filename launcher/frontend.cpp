// Input filters of the registration dialog, shared by every front end.
#include "launcher/frontend.h"

namespace mervo {

const char* MessageKindName(TMsgKind kind) {
  switch (kind) {
    case TMsgKind::Error:
      return "error";
    case TMsgKind::Warning:
      return "warning";
    case TMsgKind::Information:
      return "information";
  }
  // Reached only for a value outside the three named kinds.
  return "error";
}

char FilterRegistrationKey(char ch) {
  // Character 8 is backspace, let through so the edit can still delete.
  if (ch == 8 || (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z')) return ch;
  // Lower-case letters map to their upper-case counterparts, e.g. 'k' becomes 'K'.
  if (ch >= 'a' && ch <= 'z') return static_cast<char>(ch - 'a' + 'A');
  return 0;
}

std::string CleanMitraId(const std::string& text) {
  std::string clean;
  clean.reserve(text.size());
  for (char ch : text) {
    if ((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z')) clean.push_back(ch);
  }
  return clean;
}

}  // namespace mervo

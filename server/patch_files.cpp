// The names in the patch folder.
#include "server/patch_files.h"

#include <algorithm>
#include <string_view>

#include "codec/codec.h"

namespace mervo {
namespace {

constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kPartIdSuffix = ".part.id";

// Checks the characters from index from up to, but not including, to; callers check the name's
// length first, so the range stays inside it.
bool AllOf(const std::string& text, size_t from, size_t to, bool (*accept)(char)) {
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                     text.begin() + static_cast<std::ptrdiff_t>(to), accept);
}

bool IsDigit(char ch) {
  return ch >= '0' && ch <= '9';
}
bool IsUpperHex(char ch) {
  return IsDigit(ch) || (ch >= 'A' && ch <= 'F');
}

bool EndsWith(const std::string& text, std::string_view end) {
  // The name must be strictly longer than the suffix, so a name that is only ".part" gives no
  // empty archive name.
  return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::string DownloadPath(const std::string& patchDir, const std::string& fileId) {
  if (fileId.empty()) return patchDir + "main.zip";
  return patchDir + "module-" + HexText(Sha1Digest(fileId)) + ".zip";
}

std::string PartialPath(const std::string& archivePath) {
  return archivePath + std::string(kPartSuffix);
}

std::string PartialIdPath(const std::string& archivePath) {
  return archivePath + std::string(kPartIdSuffix);
}

std::string PartialArchiveName(const std::string& name) {
  // ".part.id" does not end in ".part", so the two tests never both match and their order does not
  // matter.
  if (EndsWith(name, kPartSuffix)) return name.substr(0, name.size() - kPartSuffix.size());
  if (EndsWith(name, kPartIdSuffix)) return name.substr(0, name.size() - kPartIdSuffix.size());
  return {};
}

bool IsDownloadLeftover(const std::string& name) {
  // 18 characters is 14 digits of "yyyymmddhhnnss" plus ".bin"; 51 is "module-" (7) plus the 40
  // hex digits of a SHA-1 plus ".zip" (4).
  if (name.size() == 18 && name.compare(14, 4, ".bin") == 0) return AllOf(name, 0, 14, IsDigit);
  if (name == "main.zip") return true;
  return name.size() == 51 && name.compare(0, 7, "module-") == 0 &&
         name.compare(47, 4, ".zip") == 0 && AllOf(name, 7, 47, IsUpperHex);
}

}  // namespace mervo

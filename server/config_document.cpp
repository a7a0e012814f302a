// Configuration document -> TAppRec.
#include "server/config_document.h"

#include <limits>
#include <string>

#include "codec/codec.h"
#include "server/delta_manifest.h"
#include "server/download_limits.h"

namespace mervo {
namespace {

// The text of the first child element called name, or false when there is none.
bool ChildText(IXMLNode& parent, std::string_view name, std::string& text) {
  const IXMLNodePtr child = parent.SelectFirst(name);
  if (!child) return false;
  text = Utf16ToUtf8(child->NodeText());
  return true;
}

// Positions counted from 0; a part that lies beyond the text is shorter or
// empty, which the integer conversion then refuses.
std::string_view Part(std::string_view text, std::size_t pos, std::size_t length) {
  if (pos >= text.size()) return {};
  return text.substr(pos, length);
}

// "status" and "size" are decimal numbers: the general conversion would also
// read "$400", "0x400" or "x10" as hexadecimal, which a server never means.
// Leading blanks and a sign stay allowed, as for any integer text.
int DecimalToInt(std::string_view text) {
  for (const char c : text) {
    if (c != ' ' && c != '+' && c != '-' && (c < '0' || c > '9')) {
      throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
    }
  }
  return TextToInt(text);
}

// The optional <manifest><sha256>HEX</sha256><size>N</size></manifest> of a
// record. Anything unusable means no manifest: the record itself stays valid
// and installs as a whole archive.
TManifestRef ReadManifestRef(IXMLNode& record) {
  const IXMLNodePtr node = record.SelectFirst("manifest");
  std::string sha256, size;
  if (!node || !ChildText(*node, "sha256", sha256) || !ChildText(*node, "size", size)) return {};
  if (!IsSha256Hex(sha256) || size.empty() || size.size() > 8) return {};
  std::uint64_t bytes = 0;
  for (const char c : size) {
    if (c < '0' || c > '9') return {};
    bytes = bytes * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (bytes == 0 || bytes > kManifestMaxBytes) return {};
  return {sha256, bytes};
}

// A record's size: a decimal number within kMaxStatedSize.
std::int64_t StatedSize(std::string_view text) {
  static_assert(kMaxStatedSize == std::numeric_limits<int>::max(),
                "the conversion refuses what lies beyond the stated-size limit");
  return DecimalToInt(text);
}

}  // namespace

TDateTime ParseDayDate(std::string_view text) {
  TSystemTime date;
  // Decimal parts only: "$0C" or "0x7E" are no day, month or year.
  date.day = DecimalToInt(Part(text, 0, 2));
  date.month = DecimalToInt(Part(text, 3, 2));
  date.year = DecimalToInt(Part(text, 6, 4));
  return EncodeDateTime(date);
}

std::unique_ptr<TAppRec> ReadConfigDocument(IXMLDocument& document) {
  // A document that broke off inside its root is not a whole configuration,
  // however much of it was read.
  const IXMLNodePtr root = document.RootElement();
  if (!root || !document.RootElementClosed() || root->NodeName() != u"response" ||
      !root->HasChildren())
    return nullptr;

  std::string text;
  if (!ChildText(*root, "status", text)) return nullptr;
  if (DecimalToInt(text) != 0) return nullptr;

  auto record = std::make_unique<TAppRec>();

  const IXMLNodePtr appMain = root->SelectFirst("appmain");
  if (appMain && appMain->HasChildren()) {
    // All four or nothing: a main entry with a missing part leaves the whole
    // record empty, so the caller never mixes a new version with an old hash.
    std::string version, date, size, hash;
    if (!ChildText(*appMain, "version", version)) return record;
    if (!ChildText(*appMain, "date", date)) return record;
    const TDateTime day = ParseDayDate(date);
    if (!ChildText(*appMain, "size", size)) return record;
    const std::int64_t bytes = StatedSize(size);
    if (!ChildText(*appMain, "hash", hash)) return record;
    record->Version = version;
    record->Date = day;
    record->Size = bytes;
    record->Hash = hash;
    record->Manifest = ReadManifestRef(*appMain);
  }

  const IXMLNodeListPtr modules = root->SelectAll("appmodule");
  if (!modules) return record;
  if (modules->NodeCount() > kMaxModuleRecords) return nullptr;
  for (int i = 0; i < modules->NodeCount(); ++i) {
    const IXMLNodePtr node = modules->NodeAt(i);
    if (!node) break;
    auto module = std::make_unique<TModuleRec>();
    std::string date, size;
    if (!ChildText(*node, "id", module->Id)) break;
    if (!ChildText(*node, "name", module->Name)) break;
    if (!ChildText(*node, "version", module->Version)) break;
    if (!ChildText(*node, "date", date)) break;
    module->Date = ParseDayDate(date);
    if (!ChildText(*node, "size", size)) break;
    module->Size = StatedSize(size);
    if (!ChildText(*node, "hash", module->Hash)) break;
    module->Manifest = ReadManifestRef(*node);
    record->Modules.push_back(std::move(module));
  }
  return record;
}

}  // namespace mervo

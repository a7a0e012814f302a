// The node classes of the XML document model, the error-message table and the
// UTF-16/UTF-8 conversions used at the XML boundary.
#include "codec/xml/xml_dom.h"

#include <array>

namespace mervo {

namespace {

// Fixed names of the kinds that carry no name of their own. Constructors keep only a pointer to
// these, so static storage is what keeps the pointer valid for every node.
const std::u16string kTextName = u"#text";
const std::u16string kCDATAName = u"#cdata-section";
const std::u16string kCommentName = u"#comment";
const std::u16string kDocumentName = u"#document";
const std::u16string kDocTypeName = u"#doctype";
const std::u16string kFragmentName = u"#document-fragment";

// One message per error code, in the order MERVO_XML_ERRORS lists them, so XMLErrorMessage can
// index this array directly.
constexpr std::array<std::string_view, kXMLErrorCount> kMessages = {
#define MERVO_XML_ERROR_TEXT(code, name, text) text,
    MERVO_XML_ERRORS(MERVO_XML_ERROR_TEXT)
#undef MERVO_XML_ERROR_TEXT
};

// The codes run 0, 1, 2, ... without a gap, so a code is its index.
constexpr bool CodesAreIndices() {
  // Each listed code must equal its position, and at the end expected must equal the array size
  // kXMLErrorCount.
  int expected = 0;
#define MERVO_XML_ERROR_CHECK(code, name, text) \
  if (code != expected++) return false;
  MERVO_XML_ERRORS(MERVO_XML_ERROR_CHECK)
#undef MERVO_XML_ERROR_CHECK
  return expected == kXMLErrorCount;
}
// A skipped or reordered code stops the build, instead of XMLErrorMessage returning another code's
// text.
static_assert(CodesAreIndices(), "the XML error table must list codes 0..131 in order");

bool IsXMLWhiteSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

}  // namespace

std::string_view XMLErrorMessage(int code) {
  if (code < 0 || code >= kXMLErrorCount) return {};
  return kMessages[static_cast<size_t>(code)];
}

std::string FormatXMLError(int code, const std::vector<std::string>& args) {
  std::string_view message = XMLErrorMessage(code);
  // An out-of-range code, or one whose text is empty, gives for example "Unknown error: 200.".
  if (message.empty()) return "Unknown error: " + std::to_string(code) + ".";
  std::string out;
  size_t next = 0;
  // Each "%s" takes the next argument in order, and any other "%" is copied. With message "a %s b
  // %s" and args {"X"} the result is "a X b ".
  for (size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '%' && i + 1 < message.size() && message[i + 1] == 's') {
      if (next < args.size()) out += args[next];
      // next advances even when the arguments are used up, so a later "%s" prints nothing rather
      // than repeating an argument.
      ++next;
      ++i;
    } else {
      out += message[i];
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  // Every code unit yields at least one byte, so the input size is a lower bound for the output.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    // A high surrogate followed by a low one is one code point. D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600, and both units are consumed.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    // UTF-8 lengths are one byte below 0x80, two below 0x800, three below 0x10000, and four above.
    // Pairs reach at most 0x10FFFF, so a lead byte is at most F4.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

void NormaliseLineEnds(std::u16string& text) {
  // Text without a carriage return is left untouched, with no rewrite.
  if (text.find(u'\r') == std::u16string::npos) return;
  // Compacts in place: each step reads one or two units and writes one, so out never passes i.
  // "a\r\nb\rc" becomes "a\nb\nc".
  size_t out = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\r') {
      text[out++] = u'\n';
      if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    } else {
      text[out++] = text[i];
    }
  }
  text.resize(out);
}

std::u16string_view TrimXMLWhiteSpace(std::u16string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsXMLWhiteSpace(text[begin])) ++begin;
  while (end > begin && IsXMLWhiteSpace(text[end - 1])) --end;
  // The result is a view into text, so it must not outlive the string it came from.
  return text.substr(begin, end - begin);
}

IXMLNodePtr TXMLCustomList::NodeAt(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= items_.size()) return nullptr;
  return items_[static_cast<size_t>(index)];
}

const TXMLNode* TXMLNamedNodeMap::Find(std::u16string_view name) const {
  for (const TXMLNodeRef& item : Items()) {
    // A linear scan with exact code-unit comparison, so the first attribute of that name wins.
    if (item->NodeName() == name) return item.get();
  }
  return nullptr;
}

// For elements, attributes and targets, name is the interned string that hold keeps alive. For
// other kinds it points at a static name and hold stays empty.
TXMLNode::TXMLNode(TXMLNodeKind kind, const std::u16string* name, TXMLName hold)
    : kind_(kind), name_(name), nameHold_(std::move(hold)) {}

void TXMLNode::SetNodeValue(std::u16string_view value) {
  value_.assign(value);
}

void TXMLNode::RefuseValue() const {
  // The kind's class name, as a caller debugging the refusal would look for it.
  const char* type = "TXMLNode";
  switch (kind_) {
    case NK_Element:
      type = "TXMLElement";
      break;
    case NK_ProcessingInstruction:
      type = "TXMLProcessingInstruction";
      break;
    case NK_Document:
      type = "TXMLDocument";
      break;
    default:
      break;
  }
  // The message names the class of the refusing kind. Element, processing-instruction and document
  // SetNodeValue all end here.
  throw EXMLException(XE_InvalidNodeType, FormatXMLError(XE_InvalidNodeType, {type}));
}

void TXMLNode::CollectText(std::u16string& out, bool keepWhiteSpace) const {
  // Depth is bounded by the reader's nesting limit, so recursion is safe here.
  for (const TXMLNodeRef& child : children_.Items()) child->CollectText(out, keepWhiteSpace);
  if (ValueIsText()) {
    if (keepWhiteSpace) {
      out += value_;
    } else {
      out += TrimXMLWhiteSpace(value_);
    }
  }
}

std::u16string TXMLNode::NodeText() const {
  bool keep = true;
  // A node whose document is gone keeps white space, the default.
  if (std::shared_ptr<TXMLDocument> owner = owner_.lock()) keep = owner->KeepWhiteSpace();
  std::u16string out;
  CollectText(out, keep);
  return out;
}

void TXMLNode::SetNodeText(std::u16string_view text) {
  if (kind_ != NK_Element && kind_ != NK_Document && kind_ != NK_DocumentFragment) {
    // Here the kind's own SetNodeValue decides: CDATA keeps line ends, and processing instructions
    // throw.
    SetNodeValue(text);
    return;
  }
  // The old children lose their parent before the single new text node, owned by this node's
  // document, takes their place.
  DetachChildren();
  if (text.empty()) return;
  auto node = std::make_shared<TXMLText>();
  node->SetOwner(owner_);
  node->SetNodeValue(text);
  AppendChild(node);
}

IXMLNodeListPtr TXMLNode::ChildNodes() {
  // Aliasing constructor: the list handle shares this node's ownership, so the embedded children_
  // stays valid as long as the handle lives.
  return IXMLNodeListPtr(Self(), &children_);
}

std::u16string TXMLNode::AttributeValue(std::u16string_view) const {
  return {};
}

IXMLNodePtr TXMLNode::ParentNode() const {
  return parent_.lock();
}

IXMLDocumentPtr TXMLNode::OwnerDocument() const {
  return owner_.lock();
}

void TXMLNode::AppendChild(const TXMLNodeRef& child) {
  // The parent link is weak, and the child list alone owns the child. A previous parent's list is
  // not touched.
  child->parent_ = Self();
  children_.Add(child);
}

void TXMLNode::DetachChildren() {
  // Parents are cleared first, so detached nodes that are still held report no parent.
  for (const TXMLNodeRef& child : children_.Items()) child->parent_.reset();
  children_.Items().clear();
}

IXMLNodeListPtr TXMLElement::Attributes() {
  return IXMLNodeListPtr(Self(), &attributes_);
}

std::u16string TXMLElement::AttributeValue(std::u16string_view name) const {
  const TXMLNode* attribute = FindAttribute(name);
  return attribute ? attribute->NodeValue() : std::u16string();
}

void TXMLElement::AppendAttribute(const TXMLNodeRef& attribute) {
  // As in the DOM, an attribute has no parent node.
  attributes_.Add(attribute);
}

void TXMLCharacterData::SetNodeValue(std::u16string_view value) {
  value_.assign(value);
  // Line ends are normalised after storing, so stored text holds line feeds only.
  NormaliseLineEnds(value_);
}

TXMLText::TXMLText() : TXMLCharacterData(NK_Text, &kTextName) {}
TXMLComment::TXMLComment() : TXMLCharacterData(NK_Comment, &kCommentName) {}
TXMLCDATASection::TXMLCDATASection() : TXMLText(NK_CDATASection, &kCDATAName) {}
TXMLDocumentType::TXMLDocumentType() : TXMLText(NK_DocumentType, &kDocTypeName) {}
TXMLDocumentFragment::TXMLDocumentFragment() : TXMLNode(NK_DocumentFragment, &kFragmentName) {}

TXMLDocument::TXMLDocument() : TXMLNode(NK_Document, &kDocumentName) {}

IXMLNodePtr TXMLDocument::RootElement() const {
  if (const std::vector<TXMLNodeRef>* children = Children()) {
    for (const TXMLNodeRef& child : *children) {
      // The first element child wins, skipping processing instructions, comments and the document
      // type.
      if (child->NodeKind() == NK_Element) return child;
    }
  }
  return nullptr;
}

TXMLName TXMLDocument::Intern(const std::u16string& name) {
  // A known name returns the stored copy. The map key is a separate string, and the mapped value
  // is shared with the nodes.
  auto found = names_.find(name);
  if (found != names_.end()) return found->second;
  auto stored = std::make_shared<const std::u16string>(name);
  names_.emplace(name, stored);
  return stored;
}

IXMLDocumentPtr NewXMLDocument() {
  auto document = std::make_shared<TXMLDocument>();
  // The document points to itself only weakly, so there is no cycle. This must follow make_shared,
  // because a weak pointer needs the shared control block.
  document->SetOwner(std::static_pointer_cast<TXMLDocument>(document));
  return document;
}

}  // namespace mervo

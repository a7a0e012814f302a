// The node classes behind the XML interfaces, shared by the reader and the
// path selection. Not for callers outside codec/xml: they use xml.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codec/xml/xml.h"

namespace mervo {

class TXMLNode;
class TXMLDocument;
using TXMLNodeRef = std::shared_ptr<TXMLNode>;
// An interned name: one stored copy per document, shared by every node that
// carries it (and kept alive by them after the document is gone).
using TXMLName = std::shared_ptr<const std::u16string>;

// Base of the node lists: an ordered vector of nodes.
class TXMLCustomList : public IXMLNodeList {
 public:
  int NodeCount() const override { return static_cast<int>(items_.size()); }
  IXMLNodePtr NodeAt(int index) const override;
  void Add(TXMLNodeRef node) { items_.push_back(std::move(node)); }
  const std::vector<TXMLNodeRef>& Items() const { return items_; }
  std::vector<TXMLNodeRef>& Items() { return items_; }

 private:
  std::vector<TXMLNodeRef> items_;
};

class TXMLNodeList : public TXMLCustomList {};

// The attribute list of an element, with lookup by name (the first match).
class TXMLNamedNodeMap : public TXMLCustomList {
 public:
  const TXMLNode* Find(std::u16string_view name) const;
};

class TXMLNode : public virtual IXMLNode {
 public:
  TXMLNode(TXMLNodeKind kind, const std::u16string* name, TXMLName hold = {});

  const std::u16string& NodeName() const override { return *name_; }
  TXMLNodeKind NodeKind() const override { return kind_; }
  const std::u16string& NodeValue() const override { return value_; }
  void SetNodeValue(std::u16string_view value) override;
  std::u16string NodeText() const override;
  void SetNodeText(std::u16string_view text) override;
  bool HasChildren() const override { return !children_.Items().empty(); }
  IXMLNodeListPtr ChildNodes() override;
  IXMLNodeListPtr Attributes() override { return nullptr; }
  std::u16string AttributeValue(std::u16string_view name) const override;
  IXMLNodePtr ParentNode() const override;
  IXMLDocumentPtr OwnerDocument() const override;

  // Used by the reader and the path selection.
  TXMLNodeRef Self() { return TXMLNodeRef(shared_from_this(), this); }
  // The children (never null).
  const std::vector<TXMLNodeRef>* Children() const { return &children_.Items(); }
  // The attributes of an element, or null.
  virtual const std::vector<TXMLNodeRef>* AttributeNodes() const { return nullptr; }
  void AppendChild(const TXMLNodeRef& child);
  // Removes every child; they keep living for whoever holds them, outside the tree.
  void DetachChildren();
  void SetOwner(const std::weak_ptr<TXMLDocument>& owner) { owner_ = owner; }
  const std::weak_ptr<TXMLDocument>& Owner() const { return owner_; }
  // The value without any checks or normalisation, for the reader.
  std::u16string& RawValue() { return value_; }

 protected:
  // Appends the text of this node and its descendants to out.
  void CollectText(std::u16string& out, bool keepWhiteSpace) const;
  // Whether the node's own value is character data that NodeText reports.
  virtual bool ValueIsText() const { return false; }
  [[noreturn]] void RefuseValue() const;

  std::u16string value_;

 private:
  TXMLNodeKind kind_;
  const std::u16string* name_;
  TXMLName nameHold_;
  std::weak_ptr<TXMLNode> parent_;
  std::weak_ptr<TXMLDocument> owner_;
  // Held inside the node: a list handed out shares the node's ownership.
  TXMLNodeList children_;
};

class TXMLElement : public TXMLNode {
 public:
  explicit TXMLElement(TXMLName name) : TXMLNode(NK_Element, name.get(), name) {}
  void SetNodeValue(std::u16string_view) override { RefuseValue(); }
  IXMLNodeListPtr Attributes() override;
  std::u16string AttributeValue(std::u16string_view name) const override;
  const std::vector<TXMLNodeRef>* AttributeNodes() const override { return &attributes_.Items(); }
  void AppendAttribute(const TXMLNodeRef& attribute);
  const TXMLNode* FindAttribute(std::u16string_view name) const { return attributes_.Find(name); }

 private:
  TXMLNamedNodeMap attributes_;
};

class TXMLAttr : public TXMLNode {
 public:
  explicit TXMLAttr(TXMLName name) : TXMLNode(NK_Attribute, name.get(), name) {}

 protected:
  bool ValueIsText() const override { return true; }
};

class TXMLCharacterData : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  // Text, comment and document-type values keep line feeds only.
  void SetNodeValue(std::u16string_view value) override;

 protected:
  bool ValueIsText() const override { return true; }
};

class TXMLText : public TXMLCharacterData {
 public:
  TXMLText();

 protected:
  TXMLText(TXMLNodeKind kind, const std::u16string* name) : TXMLCharacterData(kind, name) {}
};

class TXMLComment : public TXMLCharacterData {
 public:
  TXMLComment();
};

class TXMLCDATASection : public TXMLText {
 public:
  TXMLCDATASection();
  // Stored unchanged, line ends included.
  void SetNodeValue(std::u16string_view value) override { value_.assign(value); }
};

class TXMLDocumentType : public TXMLText {
 public:
  TXMLDocumentType();
};

class TXMLProcessingInstruction : public TXMLNode {
 public:
  explicit TXMLProcessingInstruction(TXMLName target)
      : TXMLNode(NK_ProcessingInstruction, target.get(), target) {}
  void SetNodeValue(std::u16string_view) override { RefuseValue(); }
};

class TXMLDocumentFragment : public TXMLNode {
 public:
  TXMLDocumentFragment();
};

// The parse error record; plain fields written by the document on a failed parse.
class TXMLParseError : public IXMLParseError {
 public:
  int ErrorCode() const override { return errorCode; }
  int64_t FilePos() const override { return filePos; }
  int Line() const override { return line; }
  int LinePos() const override { return linePos; }
  const std::string& Reason() const override { return reason; }
  const std::string& SrcText() const override { return srcText; }
  const std::string& URL() const override { return url; }

  int errorCode = 0;
  int64_t filePos = 0;
  int line = 0;
  int linePos = 0;
  std::string reason;
  std::string srcText;
  std::string url;
};

class TXMLDocument : public TXMLNode, public IXMLDocument {
 public:
  TXMLDocument();

  bool ParseStream(std::istream& stream) override;
  bool ParseStream(std::string_view bytes) override;
  bool ParseFile(const std::string& fileName) override;
  bool ParseText(std::u16string_view text) override;
  IXMLNodePtr RootElement() const override;
  bool RootElementClosed() const override { return rootClosed_; }
  void SetRootElementClosed() { rootClosed_ = true; }
  const IXMLParseError& ParseError() const override { return error_; }
  bool KeepWhiteSpace() const override { return keepWhiteSpace_; }
  void SetKeepWhiteSpace(bool keep) override { keepWhiteSpace_ = keep; }
  void SetNodeValue(std::u16string_view) override { RefuseValue(); }

  // One stored copy of each element, attribute and target name.
  TXMLName Intern(const std::u16string& name);

 private:
  bool Parse(std::string_view bytes, const std::string& url);

  bool keepWhiteSpace_ = true;
  bool rootClosed_ = false;
  std::unordered_map<std::u16string, TXMLName> names_;
  TXMLParseError error_;
};

// Line ends as one line feed: CR LF and a lone CR become LF.
void NormaliseLineEnds(std::u16string& text);
// text without leading and trailing tab, line feed, carriage return and space.
std::u16string_view TrimXMLWhiteSpace(std::u16string_view text);

}  // namespace mervo

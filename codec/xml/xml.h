// In-memory XML documents: a forgiving one-pass reader that turns bytes into a
// tree of reference-counted nodes with UTF-16 names and values, and the path
// selection used to pick elements out of it.
//
// Ownership: documents, nodes and node lists are shared (std::shared_ptr). A
// document owns its children; a node holds its parent and its owner document
// weakly, so a node handed out stays valid after its document is gone (its
// parent and owner then read as none). A child or attribute list handed out
// keeps its node alive. No reference cycles exist.
//
// Errors: the reader reports malformed input through the document's parse
// error record and a false result, never by throwing, except for the one
// malformed comment opening "<!-x", which throws EXMLError("Invalid node ...").
// Path selection throws EXMLXPath. Changing a value on a node kind that has
// none throws EXMLException with code 89.
//
// Threading: a document and its nodes belong to one thread at a time.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "codec/xml/xml_errors.h"

namespace mervo {

// Node kinds, numbered as in the W3C DOM. The reader never creates
// NK_EntityReference, NK_Entity or NK_Notation.
enum TXMLNodeKind : int {
  NK_Element = 1,
  NK_Attribute = 2,
  NK_Text = 3,
  NK_CDATASection = 4,
  NK_EntityReference = 5,
  NK_Entity = 6,
  NK_ProcessingInstruction = 7,
  NK_Comment = 8,
  NK_Document = 9,
  NK_DocumentType = 10,
  NK_DocumentFragment = 11,
  NK_Notation = 12,
};

// General errors of the document model (for example "Invalid node <!-x").
class EXMLError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error with an XML error code; what() is the formatted message (UTF-8).
class EXMLException : public EXMLError {
 public:
  EXMLException(int code, const std::string& reason) : EXMLError(reason), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

// A path expression that cannot be evaluated; what() is one of "Empty element
// at position N", "Invalid syntax at position N", "Invalid predicate [P]",
// "Unsupported predicate [P]".
class EXMLXPath : public EXMLError {
 public:
  using EXMLError::EXMLError;
};

class IXMLNode;
class IXMLNodeList;
class IXMLDocument;
using IXMLNodePtr = std::shared_ptr<IXMLNode>;
using IXMLNodeListPtr = std::shared_ptr<IXMLNodeList>;
using IXMLDocumentPtr = std::shared_ptr<IXMLDocument>;

// An ordered list of nodes (a child list, an attribute list or a selection).
class IXMLNodeList {
 public:
  virtual ~IXMLNodeList() = default;
  virtual int NodeCount() const = 0;
  // Zero-based; none for an index outside the list.
  virtual IXMLNodePtr NodeAt(int index) const = 0;
};

class IXMLNode : public std::enable_shared_from_this<IXMLNode> {
 public:
  virtual ~IXMLNode() = default;

  // The tag or attribute name as written, the processing-instruction target,
  // or "#text", "#cdata-section", "#comment", "#document", "#doctype",
  // "#document-fragment".
  virtual const std::u16string& NodeName() const = 0;
  virtual TXMLNodeKind NodeKind() const = 0;
  // The node's own value: the character data of text, CDATA, comment and
  // document-type nodes, an attribute's value, a processing instruction's
  // data; empty for elements, documents and fragments.
  virtual const std::u16string& NodeValue() const = 0;
  // Throws EXMLException (code 89) on elements, processing instructions and
  // documents. Line ends are normalised for text, comment and document-type nodes.
  virtual void SetNodeValue(std::u16string_view value) = 0;

  // The character data below this node in document order (text, CDATA
  // sections, comments) followed by its own value; an attribute's value.
  virtual std::u16string NodeText() const = 0;
  // On elements, documents and fragments: replaces every child by one text
  // node (by none when text is empty). On other kinds: sets the value.
  virtual void SetNodeText(std::u16string_view text) = 0;

  // True when the node has at least one child node (of any kind).
  virtual bool HasChildren() const = 0;
  // The child list, created on first use; never null.
  virtual IXMLNodeListPtr ChildNodes() = 0;
  // The attribute list of an element; none for other kinds.
  virtual IXMLNodeListPtr Attributes() = 0;
  // The value of the first attribute called name; empty when there is none.
  virtual std::u16string AttributeValue(std::u16string_view name) const = 0;

  // None for a document, a node outside any tree, or a parent that is gone.
  virtual IXMLNodePtr ParentNode() const = 0;
  // None when the document is gone; a document is its own owner.
  virtual IXMLDocumentPtr OwnerDocument() const = 0;

  // Path selection with this node as the context. expression is UTF-8. An
  // empty expression selects nothing. Throws EXMLXPath for a malformed one.
  IXMLNodeListPtr SelectAll(std::string_view expression);
  // The first node SelectAll would give, or none.
  IXMLNodePtr SelectFirst(std::string_view expression);
};

// The parse error record of a document. Written only when a parse fails; it
// keeps its values until the next failure.
class IXMLParseError {
 public:
  virtual ~IXMLParseError() = default;
  virtual int ErrorCode() const = 0;
  // Offset of the input byte just after the character at which the error was
  // found (the byte-order mark included).
  virtual int64_t FilePos() const = 0;
  // Line counted from 1; position of the failing character in it, from 1.
  virtual int Line() const = 0;
  virtual int LinePos() const = 0;
  // The formatted message (UTF-8).
  virtual const std::string& Reason() const = 0;
  // The line in which the error was found, up to the failing character (the
  // last 2048 code units at most); if that is empty, the characters last
  // collected; else the last character read. UTF-8.
  virtual const std::string& SrcText() const = 0;
  // The file name for ParseFile, else empty.
  virtual const std::string& URL() const = 0;
};

class IXMLDocument : public virtual IXMLNode {
 public:
  // Each Parse* discards every current child, reads the whole input (the
  // stream from its beginning) and returns true on success. On malformed input it fills the parse
  // error record and returns false; the nodes built before the error stay in the tree. Only a
  // malformed comment opening throws (EXMLError).
  virtual bool ParseStream(std::istream& stream) = 0;
  virtual bool ParseStream(std::string_view bytes) = 0;
  // A file that cannot be read fails with code 91.
  virtual bool ParseFile(const std::string& fileName) = 0;
  // Reads text as UTF-16 (an encoding named in its declaration is ignored).
  virtual bool ParseText(std::u16string_view text) = 0;

  // The first child of the document that is an element, or none.
  virtual IXMLNodePtr RootElement() const = 0;
  // True when the last parse read the end of the document element (its end
  // tag, or an empty-element tag); an error may still have come after it.
  // False after a parse that stopped inside it or found none.
  virtual bool RootElementClosed() const = 0;
  virtual const IXMLParseError& ParseError() const = 0;

  // On by default: text is kept exactly as read. Off: text values are trimmed
  // of tab, line feed, carriage return and space, and text that becomes
  // empty is dropped.
  virtual bool KeepWhiteSpace() const = 0;
  virtual void SetKeepWhiteSpace(bool keep) = 0;
};

// A new, empty document with KeepWhiteSpace on.
IXMLDocumentPtr NewXMLDocument();

// Elements nested deeper than this fail to parse (code 0), which bounds every
// walk over a tree the reader built.
inline constexpr int kXMLMaxDepth = 256;

// A document with more nodes than this (elements, attributes, texts, comments,
// processing instructions) fails to parse (code 0): each node costs a few
// hundred bytes, so this bounds the memory a document can take.
inline constexpr int kXMLMaxNodes = 100000;

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace mervo

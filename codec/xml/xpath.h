// Path selection over XML documents: a small subset of XPath with child and
// descendant steps, ".", "*", "@name", "@*" and the predicates [n], [@name]
// and [@name=value]. Callers normally use IXMLNode::SelectAll/SelectFirst.
#pragma once

#include <string_view>

#include "codec/xml/xml.h"

namespace mervo {

// One evaluation: the expression, the reading position in it and the
// current node set. Create one per selection.
class TXMLXPathEvaluator {
 public:
  // The nodes that expression selects with context as the starting point, in
  // the order the steps produce them (duplicates kept). Throws EXMLXPath for a
  // malformed expression, whatever the document holds, and EXMLError for a
  // context node that did not come from NewXMLDocument.
  IXMLNodeListPtr SelectAll(IXMLNode& context, std::u16string_view expression);
};

}  // namespace mervo

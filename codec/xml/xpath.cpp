// Evaluation of path expressions over the node tree: the expression is split
// into steps at "/" and checked as a whole first, so a malformed expression
// fails the same way whatever the document holds; then each step maps the
// current node set to the next.
#include "codec/xml/xpath.h"

#include <string>
#include <vector>

#include "codec/xml/xml_dom.h"

namespace mervo {

namespace {

// SK_Self is a "." step, SK_Attribute a name starting with "@", and every other step selects
// elements.
enum TStepKind { SK_Self, SK_Attribute, SK_Element };
enum TPredicateKind { PK_None, PK_Index, PK_HasAttribute, PK_AttributeEquals };

// One parsed step; descendants is set when "//" came before it, and index, attribute and value
// matter only for the predicate kind that uses them.
struct TStep {
  bool descendants = false;
  TStepKind kind = SK_Element;
  bool anyName = false;
  std::u16string name;
  TPredicateKind predicate = PK_None;
  size_t index = 0;
  std::u16string attribute;
  std::u16string value;
};

std::u16string_view Trim(std::u16string_view text) {
  return TrimXMLWhiteSpace(text);
}

[[noreturn]] void Raise(const std::string& message) {
  throw EXMLXPath(message);
}

// An optionally signed run of decimal digits becomes PK_Index and text starting with '@' an
// attribute test; anything else throws EXMLXPath.
void ParsePredicate(std::u16string_view written, TStep& step) {
  std::u16string_view text = Trim(written);
  std::u16string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == u'-' || digits[0] == u'+')) {
    negative = digits[0] == u'-';
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits.find_first_not_of(u"0123456789") == std::u16string_view::npos) {
    size_t value = 0;
    for (char16_t c : digits) {
      // Saturates: an index beyond any list simply selects nothing.
      value = value > 100000000 ? value : value * 10 + static_cast<size_t>(c - u'0');
    }
    // A sign is accepted only to be checked: "-2" and "0" raise, while "+2" selects the second
    // match.
    if (negative || value == 0) Raise("Invalid predicate [" + Utf16ToUtf8(written) + "]");
    step.predicate = PK_Index;
    step.index = value;
    return;
  }
  if (!text.empty() && text[0] == u'@') {
    text.remove_prefix(1);
    size_t equals = text.find(u'=');
    // With no '=', substr(0, npos) takes the whole rest, so "[@id]" gives attribute "id" with
    // PK_HasAttribute.
    step.attribute = Trim(text.substr(0, equals));
    step.predicate = PK_HasAttribute;
    if (equals == std::u16string_view::npos) return;
    std::u16string_view value = Trim(text.substr(equals + 1));
    // "[@id=*]" means the same as "[@id]": the attribute only has to exist.
    if (value == u"*") return;
    // Matching quotes around the value are stripped and an unquoted value is compared as written,
    // so "[@id=a]" and "[@id='a']" select the same nodes.
    if (value.size() >= 2 && (value[0] == u'\'' || value[0] == u'"') && value.back() == value[0]) {
      value = value.substr(1, value.size() - 2);
    }
    step.predicate = PK_AttributeEquals;
    step.value = value;
    return;
  }
  Raise("Unsupported predicate [" + Utf16ToUtf8(written) + "]");
}

// endIndex: the position (from 1) of the "/" that ended the step, or one past
// the expression's end.
TStep ParseStep(std::u16string_view text, size_t endIndex, bool descendants) {
  // An empty step comes from a trailing "/" or three slashes in a row; for "a/" the message names
  // position 3.
  if (text.empty()) Raise("Empty element at position " + std::to_string(endIndex));
  TStep step;
  step.descendants = descendants;
  size_t open = text.find(u'[');
  std::u16string_view name = text;
  if (open == std::u16string_view::npos) {
    // A ']' with no '[' is refused at its position within the step text.
    size_t close = text.find(u']');
    if (close != std::u16string_view::npos) {
      Raise("Invalid syntax at position " + std::to_string(close + 1));
    }
  } else {
    // With a '[' the step must end in ']'; everything between the first '[' and that final ']'
    // becomes the predicate text.
    if (text.back() != u']') {
      Raise("Invalid syntax at position " + std::to_string(endIndex + text.size() - 1));
    }
    name = text.substr(0, open);
  }
  if (name == u".") {
    step.kind = SK_Self;
    return step;  // its predicate is not looked at
  }
  if (open != std::u16string_view::npos) {
    ParsePredicate(text.substr(open + 1, text.size() - open - 2), step);
  }
  // "@*" gives an attribute step with anyName set, so it matches every attribute.
  if (!name.empty() && name[0] == u'@') {
    step.kind = SK_Attribute;
    name.remove_prefix(1);
  }
  step.anyName = name == u"*";
  step.name = name;
  return step;
}

// Needs a non-empty expression, which SelectAll checks before calling it. A leading "/" or "//" is
// consumed here, and SelectAll picks the document as start from expression[0].
std::vector<TStep> ParseExpression(std::u16string_view expression) {
  std::vector<TStep> steps;
  size_t i = 0;
  const size_t n = expression.size();
  bool descendants = false;
  if (expression[0] == u'/') {
    i = 1;
    if (i < n && expression[i] == u'/') {
      descendants = true;
      ++i;
    }
  }
  for (;;) {
    size_t begin = i;
    while (i < n && expression[i] != u'/') ++i;
    // i + 1 is the 1-based position of the '/' that ended this step, or n + 1 at the end of the
    // expression.
    steps.push_back(ParseStep(expression.substr(begin, i - begin), i + 1, descendants));
    if (i >= n) break;
    ++i;
    // Each "//" marks only the step after it: "a//b" gives a as a child step and b as a
    // descendants step.
    descendants = i < n && expression[i] == u'/';
    if (descendants) ++i;
  }
  return steps;
}

bool NameMatches(const TStep& step, const TXMLNode& node) {
  return step.anyName || node.NodeName() == step.name;
}

void CollectAttributes(const TStep& step, const TXMLNode& node, std::vector<TXMLNodeRef>& out) {
  if (const std::vector<TXMLNodeRef>* attributes = node.AttributeNodes()) {
    for (const TXMLNodeRef& attribute : *attributes) {
      if (NameMatches(step, *attribute)) out.push_back(attribute);
    }
  }
}

// Every element below node in document order, without recursion.
template <typename Visit>
void WalkDescendants(const TXMLNode& node, Visit visit) {
  // Each frame holds a child list and the index of its next child; pushing an element's children
  // right after visiting it yields document order.
  struct TFrame {
    const std::vector<TXMLNodeRef>* children;
    size_t next;
  };
  std::vector<TFrame> stack;
  if (const std::vector<TXMLNodeRef>* children = node.Children()) stack.push_back({children, 0});
  while (!stack.empty()) {
    TFrame& frame = stack.back();
    if (frame.next >= frame.children->size()) {
      stack.pop_back();
      continue;
    }
    const TXMLNodeRef& child = (*frame.children)[frame.next++];
    // Non-element children are neither visited nor descended into.
    if (child->NodeKind() != NK_Element) continue;
    visit(child);
    if (const std::vector<TXMLNodeRef>* children = child->Children()) {
      stack.push_back({children, 0});
    }
  }
}

// Appends the matches for one context node; a descendants element step leaves out the node itself,
// while a descendants attribute step includes the node's own attributes.
void Collect(const TStep& step, const TXMLNodeRef& node, std::vector<TXMLNodeRef>& out) {
  switch (step.kind) {
    case SK_Self:
      out.push_back(node);
      return;
    case SK_Attribute:
      CollectAttributes(step, *node, out);
      if (step.descendants) {
        WalkDescendants(
            *node, [&](const TXMLNodeRef& element) { CollectAttributes(step, *element, out); });
      }
      return;
    case SK_Element:
      if (step.descendants) {
        WalkDescendants(*node, [&](const TXMLNodeRef& element) {
          if (NameMatches(step, *element)) out.push_back(element);
        });
      } else if (const std::vector<TXMLNodeRef>* children = node->Children()) {
        for (const TXMLNodeRef& child : *children) {
          if (child->NodeKind() == NK_Element && NameMatches(step, *child)) out.push_back(child);
        }
      }
      return;
  }
}

// Only elements can pass an attribute predicate; PK_AttributeEquals compares the attribute's whole
// value with step.value.
bool Keeps(const TStep& step, const TXMLNode& node) {
  const TXMLElement* element =
      node.NodeKind() == NK_Element ? static_cast<const TXMLElement*>(&node) : nullptr;
  const TXMLNode* attribute = element ? element->FindAttribute(step.attribute) : nullptr;
  if (step.predicate == PK_HasAttribute) return attribute != nullptr;
  return attribute && attribute->NodeValue() == step.value;
}

}  // namespace

// The whole expression is parsed before the context node is examined, so a syntax error throws
// whatever the document holds.
IXMLNodeListPtr TXMLXPathEvaluator::SelectAll(IXMLNode& context, std::u16string_view expression) {
  auto result = std::make_shared<TXMLNodeList>();
  if (expression.empty()) return result;
  std::vector<TStep> steps = ParseExpression(expression);

  auto* contextNode = dynamic_cast<TXMLNode*>(&context);
  if (!contextNode) throw EXMLError("The context node does not belong to an XML document");
  TXMLNodeRef start = contextNode->Self();
  // An absolute expression starts at the owning document; if the owner no longer exists, nothing
  // is selected.
  if (expression[0] == u'/' && start->NodeKind() != NK_Document) {
    start = start->Owner().lock();
    if (!start) return result;
  }

  std::vector<TXMLNodeRef> current{start};
  std::vector<TXMLNodeRef> next;
  std::vector<TXMLNodeRef> collected;
  for (const TStep& step : steps) {
    next.clear();
    for (const TXMLNodeRef& node : current) {
      collected.clear();
      Collect(step, node, collected);
      // A "." step returns from ParseStep before any predicate is parsed, so its matches always
      // pass through unfiltered.
      if (step.kind == SK_Self || step.predicate == PK_None) {
        next.insert(next.end(), collected.begin(), collected.end());
      } else if (step.predicate == PK_Index) {
        // Indexes are 1-based and apply per context node: "a/b[2]" over two a elements can give
        // two nodes. A saturated index exceeds every list and selects nothing.
        if (step.index <= collected.size()) next.push_back(collected[step.index - 1]);
      } else {
        for (const TXMLNodeRef& candidate : collected) {
          if (Keeps(step, *candidate)) next.push_back(candidate);
        }
      }
    }
    // Duplicates are not removed: descendant walks from nested context nodes can each add the same
    // node.
    current.swap(next);
  }
  for (TXMLNodeRef& node : current) result->Add(std::move(node));
  return result;
}

IXMLNodeListPtr IXMLNode::SelectAll(std::string_view expression) {
  TXMLXPathEvaluator evaluator;
  // The UTF-8 expression is converted to UTF-16 and evaluated by a fresh evaluator on each call.
  return evaluator.SelectAll(*this, Utf8ToUtf16(expression));
}

IXMLNodePtr IXMLNode::SelectFirst(std::string_view expression) {
  IXMLNodeListPtr nodes = SelectAll(expression);
  // The full list is built, then only its first node is returned, or null when nothing matched.
  return nodes->NodeCount() > 0 ? nodes->NodeAt(0) : nullptr;
}

}  // namespace mervo

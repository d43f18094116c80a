// The SCL reader's own XML: a strict, non-validating reader of XML 1.0 with namespaces that
// turns a document into an element tree (Parse), lookups on that tree, and the writer that puts
// a tree with kept nodes back into UTF-8 text (Document::Serialize).
//
// Nothing external is ever resolved: only the five predefined entities and character references
// exist, a document type declaration is skipped (and flagged), entity declarations are refused.
//
// Thread safety: Parse keeps no state between calls and may run on any number of threads at
// once. A Document is plain data without synchronisation: one thread at a time, or any number
// of readers while nobody edits it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scl::xmldoc {

// The only failure of Parse. Scanner errors read "<message>: line L, column C"; encoding
// refusals and the refusal of an entity declaration carry no position.
class Error : public std::exception {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Elements nested deeper than this are refused with "element nesting deeper than 1000000
// levels" at the offending start tag, so that a hostile document cannot make the tree (and
// every reader that walks it) arbitrarily deep.
inline constexpr size_t kMaxDepth = 1'000'000;

class Element;

enum class NodeKind : uint8_t { kText = 0, kElement = 1, kComment = 2, kProcInst = 3 };

// One item of an element's content, kept for writing the document back.
struct Node {
  NodeKind kind = NodeKind::kText;
  // kText: the character data; kComment: the text between "<!--" and "-->"; kProcInst: the
  // target.
  std::string text;
  // kProcInst: the instruction's data; empty otherwise.
  std::string data;
  // kElement: the child element, the same object that the parent holds in `children` (not
  // owned here: whoever edits the tree keeps both lists in step).
  Element* elem = nullptr;
};

struct Attr {
  std::string space;   // namespace name of the prefix; empty for an unprefixed attribute
  std::string local;   // local name
  std::string prefix;  // as written; empty exactly when space is empty
  std::string value;   // normalised value, references resolved

  // local when space is empty, else "{" + space + "}" + local.
  std::string Key() const;
};

struct NSDecl {
  std::string prefix;  // empty for the default namespace ("xmlns")
  std::string uri;     // may be empty ("xmlns=''" undeclares the default namespace)
};

// One element. It owns its children; the tree is torn down without recursion, so any depth is
// safe to destroy. Move-only.
class Element {
 public:
  Element() = default;
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;
  Element(Element&&) = default;
  Element& operator=(Element&&) = default;
  ~Element();

  std::string tag;               // local name, never empty
  std::string space;             // namespace name of the element
  std::string prefix;            // as written, empty when unprefixed
  std::vector<Attr> attrs;       // document order, without namespace declarations
  std::vector<NSDecl> ns_decls;  // declarations written on this element
  std::vector<std::unique_ptr<Element>> children;
  std::string text;         // character data before the first child (or the end tag)
  std::string tail;         // character data after the end tag up to the next sibling or parent end
  std::vector<Node> nodes;  // the content in order; filled only when parsed with keep_nodes
  bool has_text = false;    // whether any character data or CDATA section went into text

  // The value of the first attribute named name: an unprefixed attribute by its local name, a
  // namespaced one only by its "{space}local" key. Never fails.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Get's value, or fallback when there is none (an empty value is a value). The result may
  // point at fallback, which must therefore outlive it.
  std::string_view GetOr(std::string_view name, std::string_view fallback) const;
  // The first element that FindAll(path) would give (a path without "/" is one child tag), or
  // nullptr.
  const Element* Find(std::string_view path) const;
  Element* Find(std::string_view path);
  // The elements reached by following the "/"-separated child tags of path from this element,
  // in document order. Only local names are compared; an empty step matches nothing.
  std::vector<const Element*> FindAll(std::string_view path) const;
  std::vector<Element*> FindAll(std::string_view path);
  // The text of Find(path), or nothing when it finds no element.
  std::optional<std::string_view> FindText(std::string_view path) const;
};

struct Document {
  std::unique_ptr<Element> root;  // never null in a document that Parse returns
  std::vector<Node> before;       // comments and processing instructions of the prolog
  std::vector<Node> after;        // comments and processing instructions behind the root
  bool doctype = false;           // the prolog held a document type declaration
  std::string version = "1.0";    // the declared version exactly as written

  // The document as UTF-8 XML: "<?xml version='V' encoding='UTF-8'?>", a line feed, then the
  // kept nodes of before, the root (from its nodes) and after. Never fails; works at any depth.
  std::string Serialize() const;
};

// Parses one document (UTF-8, UTF-16 or a declared single-byte code page). With keep_nodes
// the comments, processing instructions and content order are kept in nodes, before and after.
// Throws Error; nothing of a partial tree is returned.
Document Parse(std::string_view data, bool keep_nodes);

}  // namespace scl::xmldoc

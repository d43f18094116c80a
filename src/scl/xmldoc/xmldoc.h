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
#include <span>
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
class Document;

namespace detail {
class Arena;
struct Extra;
class TreeBuilder;
}  // namespace detail

enum class NodeKind : uint8_t { kText = 0, kElement = 1, kComment = 2, kProcInst = 3 };

// One item of an element's content, kept for writing the document back.
struct Node {
  NodeKind kind = NodeKind::kText;
  // kText: the character data; kComment: the text between "<!--" and "-->"; kProcInst: the
  // target.
  std::string text;
  // kProcInst: the instruction's data; empty otherwise.
  std::string data;
  // kElement: the child element, the same object that the parent lists in `children()`.
  Element* elem = nullptr;
};

// The qualified name of an element or attribute. A document holds one copy of each distinct
// name, which all its elements and attributes of that name share.
struct Name {
  std::string_view local;   // never empty
  std::string_view prefix;  // as written; empty when unprefixed
  std::string_view space;   // namespace name; empty when none
};

class Attr {
 public:
  std::string_view space() const { return name_->space; }    // empty when unprefixed
  std::string_view local() const { return name_->local; }    // local name
  std::string_view prefix() const { return name_->prefix; }  // empty exactly when space is
  std::string_view value() const { return value_; }  // normalised value, references resolved

  // local when space is empty, else "{" + space + "}" + local.
  std::string Key() const;

 private:
  friend class Document;
  friend class detail::TreeBuilder;
  const Name* name_ = nullptr;
  std::string_view value_;
};

struct NSDecl {
  std::string prefix;  // empty for the default namespace ("xmlns")
  std::string uri;     // may be empty ("xmlns=''" undeclares the default namespace)
};

// One element. Elements, their names, attributes and texts live in the storage of the
// Document that made them and end with it (a Document is the only way to make or change one),
// so an element is small and never freed on its own. Every text view stays valid as long as
// the document lives.
class Element {
 public:
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;

  std::string_view tag() const { return name_->local; }      // local name, never empty
  std::string_view space() const { return name_->space; }    // namespace name of the element
  std::string_view prefix() const { return name_->prefix; }  // as written, empty when unprefixed
  // Document order, without namespace declarations.
  std::span<const Attr> attrs() const { return {attrs_, n_attrs_}; }
  // Declarations written on this element.
  std::span<const NSDecl> ns_decls() const;
  std::span<const Element* const> children() const { return {children_, n_children_}; }
  std::span<Element* const> children() { return {children_, n_children_}; }
  // Character data before the first child (or the end tag).
  std::string_view text() const { return text_; }
  // Character data after the end tag up to the next sibling or the parent's end.
  std::string_view tail() const { return tail_; }
  // The content in order; filled only when parsed with keep_nodes.
  const std::vector<Node>& nodes() const;
  // Whether any character data or CDATA section went into text.
  bool has_text() const { return has_text_; }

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

 private:
  friend class Document;
  friend class detail::TreeBuilder;
  Element() = default;

  const Name* name_ = nullptr;
  const Attr* attrs_ = nullptr;
  Element** children_ = nullptr;
  uint32_t n_attrs_ = 0;
  uint32_t n_children_ = 0;
  std::string_view text_;
  std::string_view tail_;
  detail::Extra* extra_ = nullptr;  // declarations and kept nodes, for the few that have them
  bool has_text_ = false;
};

// A parsed document and the storage of all its elements. Move-only; moving keeps every element
// and view where it is.
class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  Element* root = nullptr;      // never null in a document that Parse returns
  std::vector<Node> before;     // comments and processing instructions of the prolog
  std::vector<Node> after;      // comments and processing instructions behind the root
  bool doctype = false;         // the prolog held a document type declaration
  std::string version = "1.0";  // the declared version exactly as written

  // The document as UTF-8 XML: "<?xml version='V' encoding='UTF-8'?>", a line feed, then the
  // kept nodes of before, the root (from its nodes) and after. Never fails; works at any depth.
  std::string Serialize() const;

  // Edits. Texts are copied into the document. A new element belongs to the tree once
  // InsertChild has placed it.
  Element* NewElement(std::string_view tag, std::string_view space = {},
                      std::string_view prefix = {});
  // Appends an attribute (a namespaced one when space is given).
  void AddAttr(Element& e, std::string_view local, std::string_view value,
               std::string_view space = {}, std::string_view prefix = {});
  // Puts child among parent's children before `before` (at the end when null or not a child),
  // and, in a document parsed with kept nodes, into parent's nodes before the node of `before`.
  void InsertChild(Element& parent, Element* child, const Element* before = nullptr);
  // Sets the element's text (and has_text).
  void SetText(Element& e, std::string_view text);
  // The element's kept nodes, for editing.
  std::vector<Node>& Nodes(Element& e);

 private:
  friend class detail::TreeBuilder;
  std::unique_ptr<detail::Arena> arena_;
  bool keep_nodes_ = false;
};

// Parses one document (UTF-8, UTF-16 or a declared single-byte code page). With keep_nodes
// the comments, processing instructions and content order are kept in nodes, before and after.
// Throws Error; nothing of a partial tree is returned.
Document Parse(std::string_view data, bool keep_nodes);

// What Stream hands over of a document's elements, in document order.
class Handler {
 public:
  virtual ~Handler() = default;
  // A start tag; an empty-element tag gives Start and then End. The element has its name and
  // attributes, but no children, text or declarations, and lives until its End returns.
  virtual void Start(const Element& e) = 0;
  // Character data of the innermost open element (its text or a child's tail), in the pieces
  // Parse would join; references and CDATA sections resolved. The view lives during the call.
  virtual void Text(std::string_view text) = 0;
  virtual void End(const Element& e) = 0;
};

// Reads a document with every check of Parse and the same errors, but builds no tree: each
// element is handed to handler and forgotten at its end, so that what Stream holds is the open
// elements only, whatever the document's size. Comments and processing instructions are
// skipped. A start tag of more than max_attributes attributes (namespace declarations
// included) is refused with "too many attributes", so that one tag cannot fill the memory
// either. An exception the handler throws ends the reading and propagates as it is.
void Stream(std::string_view data, Handler& handler, size_t max_attributes);

}  // namespace scl::xmldoc

// Document::Serialize: the kept nodes written back as UTF-8 with one fixed escaping style. The
// tree is walked with an explicit stack, so any depth that the reader accepts can be written.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "scl/xmldoc/xmldoc.h"

namespace scl::xmldoc {
namespace {

using EscapeTable = std::array<std::string_view, 256>;

// An empty entry means that the byte is copied as it is. Bytes from 0x80 up have no entry, so
// multi-byte UTF-8 sequences pass through unchanged.
constexpr EscapeTable MakeEscapes(bool attribute) {
  EscapeTable t{};
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  t['&'] = "&amp;";
  // A raw carriage return would be read back as a line feed by XML's line end handling; the
  // character reference survives.
  t['\r'] = "&#13;";
  // Values are written between double quotes, so that quote must be escaped. A raw line feed or
  // tab in an attribute would be normalised to a space on reading, while in text both can stay
  // raw.
  if (attribute) {
    t['"'] = "&quot;";
    t['\n'] = "&#10;";
    t['\t'] = "&#9;";
  }
  return t;
}

constexpr EscapeTable kTextEscapes = MakeEscapes(false);
constexpr EscapeTable kAttrEscapes = MakeEscapes(true);

// Copies whole runs between escaped bytes instead of single characters. For "a<b" it appends "a",
// then "&lt;", sets run to 2, and the append behind the loop adds "b".
void AppendEscaped(std::string& out, std::string_view s, const EscapeTable& escapes) {
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // char may be signed, so without the cast a byte such as 0xC3 would become a negative number
    // and index outside the table.
    const std::string_view e = escapes[static_cast<unsigned char>(s[i])];
    if (e.empty()) continue;
    out.append(s.data() + run, i - run);
    out += e;
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

void AppendQName(std::string& out, std::string_view prefix, std::string_view local) {
  if (!prefix.empty()) {
    out += prefix;
    out += ':';
  }
  out += local;
}

// Writes the start tag; returns false when the element is empty and was closed with "/>".
bool WriteStartTag(std::string& out, const Element& e) {
  out += '<';
  AppendQName(out, e.prefix(), e.tag());
  for (const NSDecl& d : e.ns_decls()) {
    if (d.prefix.empty()) {
      out += " xmlns=\"";
    } else {
      out += " xmlns:";
      out += d.prefix;
      out += "=\"";
    }
    AppendEscaped(out, d.uri, kAttrEscapes);
    out += '"';
  }
  for (const Attr& a : e.attrs()) {
    out += ' ';
    AppendQName(out, a.prefix(), a.local());
    out += "=\"";
    AppendEscaped(out, a.value(), kAttrEscapes);
    out += '"';
  }
  // Only the kept nodes decide this, not text() or children(). A single text node with an empty
  // string is enough to get "<a></a>" instead of "<a/>".
  if (e.nodes().empty()) {
    out += "/>";
    return false;
  }
  out += '>';
  return true;
}

// Declared ahead because WriteNode and WriteElement call each other. WriteElement passes only
// non-element nodes to WriteNode, so these calls do not nest with the depth of the tree.
void WriteElement(std::string& out, const Element& root);

// One node; the element loop below handles element nodes itself.
void WriteNode(std::string& out, const Node& n) {
  switch (n.kind) {
    case NodeKind::kText:
      AppendEscaped(out, n.text, kTextEscapes);
      break;
    // Comments and processing instructions are written unescaped, since XML recognises no
    // references inside them; an escaped "&" would come back as the literal text "&amp;".
    case NodeKind::kComment:
      out += "<!--";
      out += n.text;
      out += "-->";
      break;
    case NodeKind::kProcInst:
      out += "<?";
      out += n.text;
      if (!n.data.empty()) {
        out += ' ';
        out += n.data;
      }
      out += "?>";
      break;
    case NodeKind::kElement:
      if (n.elem != nullptr) WriteElement(out, *n.elem);
      break;
  }
}

void WriteElement(std::string& out, const Element& root) {
  struct Frame {
    const Element* elem;
    size_t next;
  };
  // One frame for each open element, with the index of its next node to write. An element closed
  // with "/>" never gets a frame.
  std::vector<Frame> stack;
  if (WriteStartTag(out, root)) stack.push_back({&root, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.elem->nodes().size()) {
      out += "</";
      AppendQName(out, top.elem->prefix(), top.elem->tag());
      out += '>';
      stack.pop_back();
      continue;
    }
    // The index moves on before a child is pushed, so the parent resumes behind that child once it
    // is popped. The reference n points into the element's own node list, not into the stack, and
    // stays valid when the stack grows.
    const Node& n = top.elem->nodes()[top.next++];
    if (n.kind != NodeKind::kElement) {
      WriteNode(out, n);
    } else if (n.elem != nullptr && WriteStartTag(out, *n.elem)) {
      stack.push_back({n.elem, 0});  // invalidates top
    }
  }
}

}  // namespace

// Nothing is put between the nodes of the prolog, the root and the nodes after it; the line feed
// behind the declaration is the only layout added here. A document without a root gives just the
// declaration and the outer nodes.
std::string Document::Serialize() const {
  std::string out;
  out += "<?xml version='";
  out += version;
  out += "' encoding='UTF-8'?>\n";
  for (const Node& n : before) WriteNode(out, n);
  if (root != nullptr) WriteElement(out, *root);
  for (const Node& n : after) WriteNode(out, n);
  return out;
}

}  // namespace scl::xmldoc

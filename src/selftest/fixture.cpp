/*
 * Builds the self-test's SCL file by editing a generated lab template as a tree. Fixture hands the
 * template bytes to EditTemplate, which parses them, redirects a data object to a new array type,
 * inserts that type and writes the tree out again. ParseTree reads with the xmldoc reader and
 * Convert copies the result into elements that own their strings and children, so the reader's
 * document can go away before the edit. Comments and processing instructions do not survive this,
 * as the reader is not asked to keep them.
 */
#include "selftest/fixture.h"

#include <fmt/format.h>

#include <cctype>

#include "scl/labtemplate.h"
#include "scl/xmldoc/xmldoc.h"

namespace selftest {

namespace {

// Copies one element and, by recursion, everything below it, so the call depth follows the nesting
// of the document. The namespace checks matter because the copy stores local names only and Write
// puts every element under "ns0": a foreign element would silently change its namespace.
Element Convert(const scl::xmldoc::Element& in) {
  if (in.space() != kSCLNamespace) {
    throw FixtureError(fmt::format("unexpected element {} in the SelfTest template", in.tag()));
  }
  for (const auto& decl : in.ns_decls()) {
    // The default declaration may be repeated on any element and is dropped, because Write
    // declares the namespace itself on the root.
    if (decl.prefix.empty() && decl.uri == kSCLNamespace) continue;
    // A prefixed declaration reads as namespace "xmlns", local name the prefix; the bare one
    // (with another namespace) as no namespace and the local name "xmlns".
    throw FixtureError(fmt::format("unexpected attribute {}:{} in the SelfTest template",
                                   decl.prefix.empty() ? "" : "xmlns",
                                   decl.prefix.empty() ? "xmlns" : decl.prefix));
  }
  Element out;
  out.tag = in.tag();
  for (const auto& a : in.attrs()) {
    if (!a.space().empty()) {
      throw FixtureError(
          fmt::format("unexpected attribute {}:{} in the SelfTest template", a.space(), a.local()));
    }
    out.attrs.emplace_back(std::string(a.local()), std::string(a.value()));
  }
  out.text = in.text();
  out.tail = in.tail();
  out.children.reserve(in.children().size());
  for (const auto* child : in.children()) out.children.push_back(Convert(*child));
  return out;
}

// Searches direct children only. The result points into parent.children and is invalid once that
// vector grows or is shifted; at is written only when a child is found.
Element* FirstChild(Element& parent, std::string_view tag, size_t* at = nullptr) {
  for (size_t i = 0; i < parent.children.size(); ++i) {
    if (parent.children[i].tag == tag) {
      if (at != nullptr) *at = i;
      return &parent.children[i];
    }
  }
  return nullptr;
}

// Whether the bytes hold "<" followed by a character that may begin a name.
bool HasStartTag(std::string_view bytes) {
  // Steps from one "<" to the next; "<?", "<!" and "</" do not count, and a "<" as the last byte
  // ends the search. Bytes from 0x80 up count because names may begin with a non-ASCII letter.
  for (size_t i = bytes.find('<'); i != std::string_view::npos && i + 1 < bytes.size();
       i = bytes.find('<', i + 1)) {
    // std::isalpha is undefined for negative values other than EOF, so the byte must be unsigned
    // first.
    const auto c = static_cast<unsigned char>(bytes[i + 1]);
    if (std::isalpha(c) || c == '_' || c >= 0x80) return true;
  }
  return false;
}

}  // namespace

// Returns a copy, so the result does not depend on later changes to attrs. A missing attribute and
// an empty one look the same to the caller.
std::string Element::Attr(std::string_view name) const {
  for (const auto& [n, v] : attrs) {
    if (n == name) return v;
  }
  return {};
}

// A replaced value keeps its position, so the attribute order in the output does not change.
void Element::Set(std::string_view name, std::string_view value) {
  for (auto& [n, v] : attrs) {
    if (n == name) {
      v = value;
      return;
    }
  }
  attrs.emplace_back(std::string(name), std::string(value));
}

// fn runs before the children are visited, so children it adds to or removes from its own element
// are taken into account. It must not change the child list of an ancestor, which is being
// iterated at that moment.
void Element::Walk(const std::function<void(Element&)>& fn) {
  fn(*this);
  for (auto& child : children) child.Walk(fn);
}

// Each element writes its own tail behind its end tag, so the loop over the children needs no text
// handling between siblings. Attributes get no prefix, which matches Convert's refusal of
// namespaced ones.
void Element::Write(std::string& out, bool is_root) const {
  out += "<ns0:";
  out += tag;
  if (is_root) {
    out += " xmlns:ns0=\"";
    scl::AppendEscaped(out, kSCLNamespace, true);
    out += '"';
  }
  for (const auto& [name, value] : attrs) {
    out += ' ';
    out += name;
    out += "=\"";
    scl::AppendEscaped(out, value, true);
    out += '"';
  }
  if (!text.empty() || !children.empty()) {
    out += '>';
    scl::AppendEscaped(out, text, false);
    for (const auto& child : children) child.Write(out, false);
    out += "</ns0:";
    out += tag;
    out += '>';
  } else {
    out += " />";
  }
  scl::AppendEscaped(out, tail, false);
}

std::string EscapeText(std::string_view text) {
  std::string out;
  scl::AppendEscaped(out, text, false);
  return out;
}

std::string EscapeAttribute(std::string_view text) {
  std::string out;
  scl::AppendEscaped(out, text, true);
  return out;
}

Element ParseTree(std::string_view bytes) {
  scl::xmldoc::Document doc;
  try {
    doc = scl::xmldoc::Parse(bytes, false);
  } catch (const scl::xmldoc::Error& e) {
    // The reader refuses a document without any element; that is the fixture's own refusal.
    // (An unclosed root gives the same reader text and stays the reader's error.)
    if (e.text().starts_with("no element found") && !HasStartTag(bytes)) {
      throw FixtureError("the SelfTest template has no root element");
    }
    // Passes the reader's own exception on unchanged, so callers can tell malformed XML from a
    // template that lacks expected parts.
    throw;
  }
  if (doc.root == nullptr) throw FixtureError("the SelfTest template has no root element");
  // The copy owns all its strings; doc and its views end with this function.
  Element root = Convert(*doc.root);
  root.tail.clear();  // character data after the root is not part of the tree
  return root;
}

std::string Fixture() { return EditTemplate(scl::MakeTemplate("SelfTest")); }

std::string EditTemplate(std::string_view template_bytes) {
  Element root = ParseTree(template_bytes);
  Element* templates = FirstChild(root, "DataTypeTemplates");
  if (templates == nullptr) throw FixtureError("the SelfTest template has no DataTypeTemplates");
  // Reaches every matching DO below DataTypeTemplates, at any depth, and leaves its other
  // attributes alone.
  templates->Walk([](Element& e) {
    if (e.tag == "DO" && e.Attr("name") == "AnIn2") e.Set("type", "SelfTestArray");
  });
  // The new type has the id that the DO elements above now refer to, and its one SDO with count 3
  // makes the array.
  Element array;
  array.tag = "DOType";
  array.attrs = {{"id", "SelfTestArray"}, {"cdc", "MV"}};
  Element samples;
  samples.tag = "SDO";
  samples.attrs = {{"name", "samples"}, {"type", "TavrinMV"}, {"count", "3"}};
  array.children.push_back(std::move(samples));
  size_t at = 0;
  // The SCL schema wants every DOType before the first DAType, so the new type goes right in front
  // of it. With the children LNodeType, DOType, DAType, at is 2 and the new type becomes the third
  // child.
  if (FirstChild(*templates, "DAType", &at) == nullptr) {
    throw FixtureError("the SelfTest template has no DAType");
  }
  // This may move the children of templates to new storage, but templates itself lies in
  // root.children, which is not touched, so the pointer stays valid.
  templates->children.insert(templates->children.begin() + static_cast<ptrdiff_t>(at),
                             std::move(array));
  std::string out;
  root.Write(out, true);
  return out;
}

}  // namespace selftest

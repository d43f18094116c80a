// The SCL file that the built-in self-test imports: the lab template of the IED "SelfTest"
// with its "AnIn2" turned into an array of three measured values, so that one run carries an
// array of sub-objects through import, schema check, model, simulator and an MMS read.
//
// The small element tree here exists for this one document only (it is not an SCL reader): it
// keeps every text and tail, so the template's layout survives, and writes every element with
// the prefix "ns0" declared once on the root.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace selftest {

inline constexpr std::string_view kSCLNamespace = "http://www.iec.ch/61850/2003/SCL";

// A fixture step that cannot go on (a template without the expected parts).
class FixtureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One element: local names only; the tree owns its children.
struct Element {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attrs;  // document order
  std::string text;  // character data before the first child or the end tag
  std::string tail;  // character data after the end tag, up to the next sibling or parent end
  std::vector<Element> children;

  // The first attribute's value with that name; "" when none.
  std::string Attr(std::string_view name) const;
  // Replaces the first attribute's value with that name, or appends the pair.
  void Set(std::string_view name, std::string_view value);
  // Calls fn on this element and then on every descendant, depth first in document order.
  void Walk(const std::function<void(Element&)>& fn);
  // Appends the element's XML text (the root also declares the "ns0" prefix).
  void Write(std::string& out, bool is_root) const;
};

// "&", "<" and ">" escaped in one pass.
std::string EscapeText(std::string_view text);
// Also the double quote, CR, LF and tab ("&#13;", "&#10;", "&#09;").
std::string EscapeAttribute(std::string_view text);

// The tree of a document whose elements all belong to the SCL namespace, declared only as the
// default namespace. Throws FixtureError for a foreign element or attribute or no root, and the
// XML reader's scl::xmldoc::Error for malformed input.
Element ParseTree(std::string_view bytes);

// The edited template's UTF-8 bytes. Throws FixtureError, or what the template generator or the
// reader throws.
std::string Fixture();
// The edit itself on a template's bytes (Fixture's steps after the generator).
std::string EditTemplate(std::string_view template_bytes);

}  // namespace selftest

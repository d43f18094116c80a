// Test helpers: the error text of a parse, and a one-line outline of a parsed tree.
#pragma once

#include <string>
#include <string_view>

#include "scl/xmldoc/xmldoc.h"

namespace scl::xmldoc::testing {

// One row of a case table: an input and the outcome it must give.
struct Case {
  std::string input;
  std::string want;
};

// The error text of Parse, or "ok" when the input parses.
inline std::string ErrorOf(std::string_view input, bool keep_nodes = false) {
  try {
    Parse(input, keep_nodes);
    return "ok";
  } catch (const Error& e) {
    return e.text();
  }
}

// "{space}tag(key=value ...)'text'[child~'tail' ...]": the text only when has_text, the
// attributes only when there are some, the children only when there are some.
inline std::string Outline(const Element& e) {
  std::string out;
  if (!e.space().empty()) out += "{" + std::string(e.space()) + "}";
  out += e.tag();
  if (!e.attrs().empty()) {
    out += "(";
    for (size_t i = 0; i < e.attrs().size(); ++i) {
      out += (i ? " " : "") + e.attrs()[i].Key() + "=" + std::string(e.attrs()[i].value());
    }
    out += ")";
  }
  if (e.has_text()) out += "'" + std::string(e.text()) + "'";
  if (!e.children().empty()) {
    out += "[";
    for (size_t i = 0; i < e.children().size(); ++i) {
      if (i) out += " ";
      out += Outline(*e.children()[i]);
      if (!e.children()[i]->tail().empty()) {
        out += "~'" + std::string(e.children()[i]->tail()) + "'";
      }
    }
    out += "]";
  }
  return out;
}

inline std::string OutlineOf(std::string_view input) {
  try {
    return Outline(*Parse(input, false).root);
  } catch (const Error& e) {
    return "error: " + e.text();
  }
}

}  // namespace scl::xmldoc::testing

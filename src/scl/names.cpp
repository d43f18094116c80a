// The document entry, the name rules and the location prefixes of errors.
#include <unordered_set>

#include "base/random.h"
#include "scl/detail.h"
#include "scl/document.h"
#include "scl/pyrules/pyrules.h"

namespace scl {
namespace {

using detail::IsAsciiDigit;
using detail::IsAsciiLetter;

bool IsWordChar(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_'; }

std::string Checked(std::optional<std::string_view> value, std::string_view subject,
                    bool (*rule)(std::string_view)) {
  if (value && rule(*value)) return std::string(*value);
  std::string message = "Invalid ";
  message += subject;
  message += ": ";
  message += value ? pyrules::Repr(*value) : std::string("None");
  throw apperr::New(std::move(message));
}

apperr::Error WithMessage(const apperr::Error& e, std::string message) {
  apperr::Error out(e.kind(), std::move(message), e.code(), e.details());
  out.WithCause(e.cause());
  return out;
}

}  // namespace

Document ParseDocument(std::string_view source) {
  if (source.size() > kMaxSourceBytes) throw apperr::New("SCL exceeds the 100 MB import limit");
  Document doc;
  try {
    doc = xmldoc::Parse(source, false);
  } catch (const xmldoc::Error& e) {
    throw apperr::New("Invalid or unsafe XML: " + e.text());
  }
  if (doc.root->tag() != "SCL") throw apperr::New("Expected an SCL root element");
  // Every name is checked before any duplicate is looked for, so an invalid name later in the
  // file wins over a repeated one earlier.
  std::vector<std::string_view> names;
  for (const auto& child : doc.root->children()) {
    if (child->tag() != "IED") continue;
    const std::optional<std::string_view> name = child->Get("name");
    Identifier(name, "IED name");
    names.push_back(*name);
  }
  std::unordered_set<std::string_view> seen;
  for (std::string_view name : names) {
    if (!seen.insert(name).second) throw apperr::New("Duplicate IED name in SCL");
  }
  return doc;
}

bool IsIdentifier(std::string_view text) {
  if (text.empty() || !(IsAsciiLetter(text[0]) || text[0] == '_')) return false;
  for (char c : text) {
    if (!IsWordChar(c)) return false;
  }
  return true;
}

bool IsLDInst(std::string_view text) {
  if (IsIdentifier(text)) return true;
  if (text.empty() || text.size() > 64) return false;
  if (!IsAsciiLetter(text[0]) && !IsAsciiDigit(text[0])) return false;
  for (char c : text) {
    if (!IsWordChar(c)) return false;
  }
  return true;
}

std::string Identifier(std::optional<std::string_view> value, std::string_view subject) {
  return Checked(value, subject, IsIdentifier);
}

std::string LDInst(std::optional<std::string_view> value, std::string_view subject) {
  return Checked(value, subject, IsLDInst);
}

std::string LNName(const Element& ln) {
  if (ln.tag() == "LN0") return "LLN0";
  std::string name(ln.GetOr("prefix", ""));
  name += ln.GetOr("lnClass", "");
  name += ln.GetOr("inst", "");
  return name;
}

std::string LDName(const Element& ldevice, std::string_view ied_name) {
  const std::string_view ld_name = ldevice.GetOr("ldName", "");
  if (!ld_name.empty()) return std::string(ld_name);
  std::string name(ied_name);
  name += ldevice.GetOr("inst", "");
  return name;
}

std::string RandomID() { return base::NewUUID(); }

apperr::Error Located(const apperr::Error& e, std::string_view path) {
  if (e.message().starts_with("at ")) return e;
  std::string message = "at ";
  message += path;
  message += ": ";
  message += e.message();
  return WithMessage(e, std::move(message));
}

apperr::Error ForIED(const apperr::Error& e, std::string_view ied_name) {
  std::string message = "IED ";
  message += ied_name;
  message += e.message().starts_with("at ") ? " " : ": ";
  message += e.message();
  return WithMessage(e, std::move(message));
}

}  // namespace scl

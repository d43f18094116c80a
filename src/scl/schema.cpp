// Schema version of an SCL document and its verdict object.
#include "scl/schema.h"

#include "apperr/error.h"
#include "scl/document.h"

namespace scl {
namespace {

pyjson::ObjectPtr VerdictObject(std::string_view status, pyjson::Value schema,
                                const std::vector<SchemaError>& errors) {
  auto list = pyjson::NewList();
  list->reserve(errors.size());
  for (const SchemaError& e : errors) {
    auto item = pyjson::NewObjectSize(2);
    item->Set("line", e.line).Set("message", e.message);
    list->emplace_back(std::move(item));
  }
  auto verdict = pyjson::NewObjectSize(3);
  verdict->Set("status", status).Set("schema", std::move(schema)).Set("errors", std::move(list));
  return verdict;
}

}  // namespace

std::string SchemaVersion(const xmldoc::Element& root) {
  // Element::Get with a plain name reads only attributes without a namespace, the first one.
  const std::optional<std::string_view> version = root.Get("version");
  if (!version || *version == "2003") return "SCL2003";
  if (*version != "2007" || root.Get("revision") != std::string_view("B")) return {};
  const std::optional<std::string_view> release = root.Get("release");
  if (!release || release->empty()) return "SCL2007B";
  if (*release == "4") return "SCL2007B4";
  return {};
}

pyjson::ObjectPtr ValidateSchema(std::string_view source, const xmldoc::Document& doc,
                                 SchemaValidator* validator) {
  const std::string schema = SchemaVersion(*doc.root);
  if (schema.empty()) {
    return VerdictObject("unsupported", nullptr,
                         {{1, "No bundled XSD matches this SCL version/revision/release"}});
  }
  if (doc.doctype) throw apperr::ValueError("DTD declarations are not allowed in SCL");
  if (validator == nullptr) {
    throw apperr::RuntimeError(
        "SCL schema validation is not available: the tavrin_xsd helper is missing. Reinstall "
        "Trevalinor.");
  }
  const SchemaVerdict verdict = validator->Validate(source, schema);
  return VerdictObject(verdict.status, schema, verdict.errors);
}

pyjson::ObjectPtr Validate(std::string_view source, SchemaValidator* validator) {
  const Document doc = ParseDocument(source);
  return ValidateSchema(source, doc, validator);
}

}  // namespace scl

// The XML schema an SCL document must be checked against, the validator interface, and the
// verdict object that imports store. Stateless; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pyjson/value.h"
#include "scl/xmldoc/xmldoc.h"

namespace scl {

// The three schema folders the system ships.
inline constexpr std::array<std::string_view, 3> kSchemaNames = {"SCL2003", "SCL2007B",
                                                                 "SCL2007B4"};

struct SchemaError {
  int64_t line = 0;
  std::string message;
};

struct SchemaVerdict {
  std::string status;               // "valid" or "invalid"
  std::vector<SchemaError> errors;  // in the validator's order, at most 100
};

// The schema validator as the importer and the export see it. Implementations must be safe to
// call from several threads.
class SchemaValidator {
 public:
  virtual ~SchemaValidator() = default;
  // Checks the bytes against one of kSchemaNames; throws on failure (apperr::Error).
  virtual SchemaVerdict Validate(std::string_view source, std::string_view schema) = 0;
};

// The schema name for the document's root, or "" when none of the three fits.
std::string SchemaVersion(const xmldoc::Element& root);

// The verdict object {status, schema, errors} for the source that was parsed into doc. An
// unsupported version gives the "unsupported" verdict without asking the validator. Throws
// kind 1 "DTD declarations are not allowed in SCL", kind 3 when validator is nullptr, or the
// validator's error.
pyjson::ObjectPtr ValidateSchema(std::string_view source, const xmldoc::Document& doc,
                                 SchemaValidator* validator);
// ParseDocument, then ValidateSchema.
pyjson::ObjectPtr Validate(std::string_view source, SchemaValidator* validator);

}  // namespace scl

// The operation validate: one SCL file checked against one XML schema with libxml2, and the
// cache of compiled schemas that survives between requests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Opaque libxml2 types, so that callers need not include the library's headers.
struct _xmlDoc;
struct _xmlSchema;

namespace tavrin_xsd {

// Parse options of every document, source and schema alike: no network access, CDATA sections
// merged into text, compact text nodes and line numbers above 65535. The hello reply reports
// this number. A source is parsed without the library's per-node size limits besides, under the
// worker's own depth limit (validation.cpp).
constexpr int kParseOptions = 4278272;

// The largest source file validated: the engine's SCL limit (100 MiB), so that every file that
// preview and import take is also checked against its schema.
constexpr size_t kMaxSourceBytes = 104'857'600;

// A failure to carry out the check; what() is the error text of the reply. A source that is not
// well formed or not valid is a result, never this error.
class ValidationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The well-formed byte sequences of UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF); a sequence cut off at the end is not well formed.
bool IsWellFormedUtf8(std::string_view bytes);

namespace detail {
// The message of a library error as the worker lists it: "unknown error" for none, one trailing
// line feed removed, and every byte from 0x80 up written as \xhh when the text is not UTF-8.
std::string ErrorMessageText(const char* message);
// A message as a byte-string literal b'...' (the double quote when only single quotes occur),
// with \t, \n, \r, the quote and the backslash escaped and other bytes outside 0x20-0x7E as \xhh.
std::string ByteLiteral(std::string_view message);
}  // namespace detail

// Validates requests one at a time and keeps up to three compiled schemas between them, the least
// recently used one giving way. Not thread safe: the worker has one thread.
class SchemaValidator {
 public:
  static constexpr size_t kSlots = 3;

  SchemaValidator() = default;
  SchemaValidator(const SchemaValidator&) = delete;
  SchemaValidator& operator=(const SchemaValidator&) = delete;
  ~SchemaValidator() { ReleaseSchemaCache(); }

  // The result object's text (compact JSON) for the source file against the schema file.
  // Throws ValidationError with the reply's error text.
  std::string ValidateSource(const std::string& source_path, const std::string& schema_path);

  // Frees every compiled schema and empties the cache.
  void ReleaseSchemaCache();

  // The schema path held by each slot, in slot order (nullopt for an empty slot).
  std::array<std::optional<std::string>, kSlots> CachedPaths() const;

 private:
  struct Slot {
    std::optional<std::string> path;
    _xmlDoc* document = nullptr;  // the copy the compiled schema was built from
    _xmlSchema* schema = nullptr;
    uint64_t stamp = 0;
  };

  _xmlSchema* SchemaFor(const std::string& path);
  static void LoadSchema(Slot& slot, const std::string& path);
  static void Clear(Slot& slot);

  std::array<Slot, kSlots> slots_;
  uint64_t counter_ = 0;
};

}  // namespace tavrin_xsd

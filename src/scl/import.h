// The IED import and what is built on it: the chosen IEDs of an SCL file become IED objects
// (model text, signals, controls, datasets, reports, GOOSE and Sampled Values blocks, station
// address, warnings and the file's schema verdict); the preview and trial import tell before an
// import which IEDs cannot be simulated and why; the export writes an IED's SCL file back with
// edited values and proves the result by importing it again.
//
// Failures are apperr::Error, of kind 0 with the code "validation" unless a function says
// otherwise. An Importer holds no state between calls; any number of threads may use one at
// once (its validator serialises its own work).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pyjson/value.h"
#include "scl/schema.h"
#include "scl/xmldoc/xmldoc.h"

namespace scl {

// Which IEDs of a file to import.
struct Selection {
  bool all = false;    // every IED with a server; names is ignored
  pyjson::List names;  // with all false: the names (texts) of the IEDs to import
};

class Importer {
 public:
  // validator may be null: every file whose version selects a schema is then refused. new_id
  // gives each IED object its `id`; empty means RandomID.
  explicit Importer(std::shared_ptr<SchemaValidator> validator = nullptr,
                    std::function<std::string()> new_id = nullptr);

  // The IED objects of the selected IEDs in document order; throws the first failure (then no
  // object is returned). The objects of one call share their `validation` object.
  std::vector<pyjson::ObjectPtr> ImportNamed(std::string_view source, const pyjson::Value& filename,
                                             const Selection& selection) const;
  std::vector<pyjson::ObjectPtr> Import(std::string_view source, std::string_view filename,
                                        const Selection& selection) const;

  // A fresh IED identifier from new_id, or RandomID when the importer was given none.
  std::string NewID() const;

  // The schema validator given at construction, or null.
  SchemaValidator* validator() const { return validator_.get(); }

  // The SCL text with the overrides (signal reference -> value) written into the `Val` content
  // of the IED's instance elements, checked against its schema and by a second import.
  std::string Export(std::string_view text, std::string_view ied_name,
                     const pyjson::Value& overrides) const;

 private:
  std::shared_ptr<SchemaValidator> validator_;
  std::function<std::string()> new_id_;
};

// ---- Preview and trial import -------------------------------------------------------------------

// IED name -> the message of its trial import's error; only failing IEDs appear. Compiles every
// IED with a station server, in parallel on at most as many threads as the machine has logical
// processors. Never fails.
std::unordered_map<std::string, std::string> ImportFailures(const xmldoc::Document& doc,
                                                            std::string_view source);

// One entry per IED of the file (name, description, manufacturer, type, logical_devices,
// unavailable_reason and, when there is one, access_point_note). Throws the document entry's
// errors and "No IEDs found in SCL".
std::vector<pyjson::ObjectPtr> Preview(std::string_view source);

// IED name -> why it cannot be simulated, for the IEDs of a stored SCL text that cannot be; kept
// in a process-wide cache by the text. Throws the document entry's errors (not cached). The
// value is shared between callers: read-only.
using Unloadable = std::shared_ptr<const std::map<std::string, std::string>>;
Unloadable UnloadableIEDs(std::string_view text);
// The same with a shared text; repeated calls with one text object skip the digest.
Unloadable UnloadableIEDs(const std::shared_ptr<const std::string>& text);

// ---- Value comparison ------------------------------------------------------------------------

// Deep equality of document values where numbers compare by exact value whatever their type
// (false == 0, true == 1 == 1.0, a big integer equals a float of exactly its value), object keys
// in any order, lists in order. A non-finite float equals nothing.
bool PyEqual(const pyjson::Value& a, const pyjson::Value& b);

}  // namespace scl

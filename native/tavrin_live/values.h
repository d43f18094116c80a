// MMS values as the live worker writes them in JSON: one leaf at a time (ValueToJson), or a
// whole tree flattened into an object of paths (FlattenValue). Both are pure and reentrant;
// reads, reports and the GOOSE listener share them.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "mms/data_coding.h"
#include "mms/type_description.h"
#include "mms/value.h"

namespace tavrin_live {

// Every value the MMS decoder lets through is flattened whole: a device may send what it
// decodes, so nothing it sends is cut short and shown as less than it is.
inline constexpr int kFlattenMaxDepth = mms::kMaxNesting;
inline constexpr size_t kFlattenMaxEntries = 100000;

// What one reply of values may still take: octets of its JSON text, every entry charged
// kReplyEntryCharge more for what it holds in memory before it is written. One budget is
// shared by all the attributes of a reply, so that a device's answers cannot build a reply
// above the frame limit, nor the memory on the way there.
inline constexpr size_t kReplyBudget = 8 * 1024 * 1024;
inline constexpr size_t kReplyEntryCharge = 64;
struct ReplyBudget {
  size_t left = kReplyBudget;
  // Takes an entry of `key` and `value` if it fits; false, taking nothing, when not.
  bool Take(const std::string& key, const nlohmann::json& value);
};

// One value by its type: null never (a value is always given), booleans, integers (signed 64
// bits), unsigned (low 32 bits), floats (a non-finite one is written as null), bit strings
// {"be", "bits", "le"}, octet strings {"octets": lower-case hexadecimal}, strings, binary and
// UTC times as milliseconds, access errors {"access_error": n}; any other type (arrays,
// structures, generalized time, BCD, object identifiers) {"unsupported_mms_type": n}.
nlohmann::json ValueToJson(const mms::Value& value);

// Adds the leaves of `value` to `target`, keyed by `path` plus one part per level: "." and
// the component name where `spec` names it, else "#i" for a structure component and "(i)" for
// an array element. `spec` may be nullptr. True when the whole value was added; false when it
// could not be: it nests deeper than kFlattenMaxDepth levels, `target` would hold more than
// kFlattenMaxEntries entries, or, with a `budget` (every leaf is taken from it), a leaf does
// not fit. `target` then holds the leaves before that point, and the caller reports the value
// as not read: a value is never shown as less than it is.
bool FlattenValue(const mms::Value& value, const mms::TypeSpec* spec, const std::string& path,
                  nlohmann::json& target, int depth = 0, ReplyBudget* budget = nullptr);

// The leaves of `value` (as FlattenValue) when all of them fit in `budget`, which is then
// charged for them; nullopt, `budget` untouched, when they do not. The caller marks such a value
// as not read and goes on with the next, which may be small.
std::optional<nlohmann::json> FlattenWithin(const mms::Value& value, const mms::TypeSpec* spec,
                                            const std::string& path, ReplyBudget& budget);

}  // namespace tavrin_live

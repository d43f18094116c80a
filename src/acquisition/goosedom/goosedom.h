// The pure GOOSE rules of live mode: the project's GOOSE declarations, the watch list of a
// run's supervision, the binding of a simulated subscriber's inputs to its data points, the
// typed writes a received frame makes into those inputs and into a subscriber's LGOS node, and
// the small value rules they share.
//
// Every function reads leniently (a missing key, a null and a value of another type count as
// missing; lists contribute only their object entries), never throws for any JSON input and
// never changes its arguments: results are new objects, so shared declarations and IED objects
// may be read from several threads at once. `Binder` is a cache that its one caller owns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pyjson/value.h"

namespace acquisition::goosedom {

using pyjson::List;
using pyjson::ListPtr;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

// ---- Shared value rules --------------------------------------------------------------------

// The value itself when it is a text, else its quoted text form (null reads "None").
std::string TextOf(const Value& v);
// Unless null, false, a zero number, a zero big integer, "", [] or {}.
bool IsSet(const Value& v);
// A text that is equal for two values exactly when they count as the same key: true, 1, 1.0
// and a big 1 share "n1"; texts ("s...") never share one with numbers; null is "z".
std::string DictKey(const Value& v);
// The text of holder[key], or def when holder is not an object or has no such key.
std::string StrOr(const Value& holder, std::string_view key, std::string_view def);
// The object items of the list under key, in order; none for a null object or a non-list.
std::vector<ObjectPtr> Objects(const Object* o, std::string_view key);
std::vector<ObjectPtr> Objects(const List& list);
// The object's keys in ascending byte order; empty for a null object.
std::vector<std::string> SortedKeys(const Object* o);

// ---- Declarations --------------------------------------------------------------------------

struct BlockEntry {
  std::vector<std::string> Key;  // publisher IED, logical device instance, block name
  ObjectPtr Block;               // null when the input held no block object
};

// The GOOSE declarations of a project's SCL files. The objects are those of the input (shared,
// not copied): treat them as read-only.
struct Declarations {
  ObjectPtr IEDs;                  // IED name -> description; never null
  std::vector<BlockEntry> Blocks;  // in input order
  ObjectPtr Subscriptions;         // subscriber name -> list of subscriptions; never null
  ObjectPtr Problems;              // subscriber name -> list of texts; never null
  ObjectPtr Remote;                // subscriber name -> list of remote inputs; never null
};

Declarations DeclarationsFromJSON(const Value& declarations);
// A new list, stably sorted by key (item by item in byte order, a prefix first).
std::vector<BlockEntry> SortedBlocks(const std::vector<BlockEntry>& blocks);

// ---- Watch list ----------------------------------------------------------------------------

// One watch entry per GOOSE control block reference of the IEDs (role "off" skipped; only
// "simulated" IEDs, the default, add their subscriptions), in the order first met.
ObjectPtr WatchList(const List& ieds);
// The entry for the block's key in the watch list, created and stored first when new.
ObjectPtr WatchEntry(Object& watches, const Object& block);
// Whether the GOOSE listener can watch the entry: "key" and "gocb_ref" texts, "app_id" a
// number and "mac" six hexadecimal groups joined by "-". The listener refuses a whole
// subscription list that holds any other entry, so such entries are kept but not sent.
bool Watchable(const Object& entry);

// ---- Input binding -------------------------------------------------------------------------

// One write into a simulated IED's data point.
struct Update {
  std::string Ref;
  pyjson::Value Value;
};

// Reference text -> signal object of one IED.
using RefMap = std::unordered_map<std::string, ObjectPtr>;

// Caches one signal table per IED object (by identity). Not thread-safe; one per preparation.
class Binder {
 public:
  struct Bound {
    std::vector<ObjectPtr> bindings;  // {target, kind, member, path, desc, source_ref}
    std::vector<std::string> problems;
  };
  // Binds every input of one subscription of the IED to a writable data point of it.
  Bound Bind(const ObjectPtr& ied, const Object& subscription);

 private:
  struct SignalTable {
    std::vector<std::string> refs;  // first-seen order, no repeats
    std::unordered_map<std::string, ObjectPtr> by_id;
  };
  const SignalTable& TableFor(const ObjectPtr& ied);
  std::unordered_map<const Object*, std::pair<ObjectPtr, SignalTable>> tables_;
};

// Why a received frame record may not feed inputs; "" accepts it. A member count of 0 accepts
// any number of values.
std::string AcceptFrame(const Object& frame, int64_t member_count);
// The frame value at the member's index (a boolean or 64-bit integer; negative counts from the
// end), or null.
Value MemberValue(const List& values, const Value& member);
// Typed writes for the bindings from one frame's values; publisher_values (may be null) maps
// the publisher's data point references to values for inputs inside a structured member.
std::pair<std::vector<Update>, std::vector<std::string>> InputUpdates(
    const std::vector<ObjectPtr>& bindings, const List& values, const Object* publisher_values);
// The frame values per data point reference of the publisher's block dataset (empty when
// nothing can be mapped).
ObjectPtr DatasetValues(const Object& ied, const Object& block, const Value& values);
// The functional constraint of a dataset member text ("ST" when it has none).
std::string MemberFC(std::string_view member);
// FC -> signal references, in signal order (signals whose fc and ref are both texts).
std::unordered_map<std::string, std::vector<std::string>> SignalsByFC(const List& signals);
// Nested lists opened in place, depth first.
List Flatten(const List& values);

// ---- LGOS ----------------------------------------------------------------------------------

// The writes of one listener report into the subscriber's LGOS node (St, SimSt, LastStNum,
// ConfRevNum, in that order; rows without a signal in refs or without a usable fact are left
// out). refs may be null.
std::vector<Update> LgosUpdates(const Value& lgos, const Object& report, const RefMap* refs);

}  // namespace acquisition::goosedom

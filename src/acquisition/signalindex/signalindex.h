// The signal index of one IED: its signal list made searchable by free text (one case-folded
// corpus with NUL separators and a binary search over the start offsets), by reference, report,
// dataset, logical device, logical node and point kind, with counts by kind and by node, and
// the search that answers one page of it. The cache keeps one index per IED and builds a new
// one when the project hands out a new IED object.
//
// An Index is immutable after Build except for its point-kind tables (two remembered, keyed by
// the identity of the data-class map, guarded by their own mutex that is not held while codes
// are computed) and its logical-node table (made once). Any number of searches may run at once.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apperr/error.h"
#include "pyjson/value.h"

namespace acquisition::signalindex {

using pyjson::List;
using pyjson::ListPtr;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

// Data-object path ("LD/LN.DO[.SDO...]") -> data class. Its identity (the pointer) keys the
// kind tables; null is a map that finds nothing.
using DataClasses = ObjectPtr;

// The point kinds; a code is the place in this list.
inline constexpr std::array<std::string_view, 13> kKindNames = {
    "SP", "DP", "IS", "MV", "CT", "SC", "DC", "SE", "CM", "CF", "TX", "AT", "UN"};
enum KindCode : uint8_t { kSP, kDP, kIS, kMV, kCT, kSC, kDC, kSE, kCM, kCF, kTX, kAT, kUN };

// The point kind of a signal with text fc and kind in a data object of class cls ("" unknown).
KindCode PointKind(std::string_view fc, std::string_view kind, std::string_view cls);
// The data class of a reference: the longest prefix cut at "." that the map holds; "" none.
std::string DataClassOf(std::string_view ref, const Object* classes);
// The logical node of a reference: LD0/XCBR1.Pos.stVal -> LD0/XCBR1.
std::string_view LogicalNodeOf(std::string_view ref);

// Current values by reference.
class ValueReader {
 public:
  virtual ~ValueReader() = default;
  // The value, or nullopt when there is none.
  virtual std::optional<Value> Read(const std::string& ref) = 0;
};

struct Signal {
  ObjectPtr object;
  std::string ref;
  std::string fc;
  bool fc_ok = false;
  std::string kind;
  bool kind_ok = false;
  bool writable = false;
  std::string ld;
  std::string_view haystack;  // into the index's corpus
  Value quality_ref;
  Value time_ref;
};

struct MemberSet {
  std::set<std::string, std::less<>> refs;
  std::vector<size_t> positions;  // ascending
};

class TextIndex {
 public:
  std::string corpus;
  std::vector<size_t> starts;
  // The ascending positions whose haystack holds text; nullopt for a text with a NUL byte.
  std::optional<std::vector<size_t>> Matches(std::string_view text) const;
};

struct NodeTable {
  std::vector<uint32_t> ids;       // per signal
  std::vector<std::string> names;  // in order of first appearance
  std::unordered_map<std::string, uint32_t> index;
};

struct Query;

class Index {
 public:
  // Builds the index of an IED object (null: an empty IED).
  static std::shared_ptr<Index> Build(ObjectPtr ied);

  const ObjectPtr& IED() const { return ied_; }
  const std::vector<Signal>& Signals() const { return signals_; }
  const std::vector<std::string>& Devices() const { return devices_; }
  // The last signal object with that reference, or null.
  ObjectPtr SignalObject(const std::string& ref) const;
  // The reader over the project's stored values ("value" of the last signal with the ref).
  std::shared_ptr<ValueReader> Stored() const;
  // The point-kind code of every signal for the data-class map.
  std::shared_ptr<const std::vector<uint8_t>> Kinds(const DataClasses& classes) const;
  const NodeTable& LogicalNodes() const;
  const TextIndex& Text() const { return text_; }
  // Kind tables built so far (for tests of the identity cache).
  int KindBuilds() const;

  // One page of the search; throws kind 0 "validation" "Unknown report reference", or the
  // query's offset/limit error (kind 1). reader null: the stored values.
  ObjectPtr Search(ValueReader* reader, const Query& query) const;

 private:
  Index() = default;
  std::vector<size_t> Members(const MemberSet& set) const;

  struct KindTable {
    DataClasses classes;
    std::shared_ptr<const std::vector<uint8_t>> codes;
  };

  ObjectPtr ied_;
  std::vector<Signal> signals_;
  std::unordered_map<std::string, std::vector<size_t>> by_ref_;
  std::shared_ptr<std::unordered_map<std::string, ObjectPtr>> last_;
  std::vector<std::string> devices_;
  std::map<std::string, MemberSet, std::less<>> reports_;
  MemberSet in_dataset_;
  TextIndex text_;

  mutable std::mutex kind_mu_;
  mutable std::array<std::optional<KindTable>, 2> kind_tables_;
  mutable int kind_builds_ = 0;

  mutable std::once_flag nodes_once_;
  mutable NodeTable nodes_;
};

using IndexPtr = std::shared_ptr<Index>;

// One index per IED key ("id", or its quoted form), rebuilt for a new IED object; the entries
// of IEDs nobody else holds any more go at the next build. Thread-safe; the lock is not held
// while an index is built.
class Cache {
 public:
  IndexPtr For(const ObjectPtr& ied);

 private:
  struct Entry {
    ObjectPtr ied;
    IndexPtr index;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// ---- Queries ---------------------------------------------------------------------------------

using Args = std::map<std::string, std::vector<std::string>, std::less<>>;

// The raw query text split at "&", each part cut at its first "=" and unquoted (UnquotePlus).
Args ParseArgs(std::string_view raw_query);

struct Query {
  std::string text;  // case-folded
  std::string fc;
  std::optional<std::set<std::string, std::less<>>> kinds;
  bool writable = false;
  std::string report;
  std::string ref;
  std::string ld;
  bool bad_quality = false;
  bool in_dataset = false;
  std::string point_kind;
  bool hide_helpers = false;
  bool kind_counts = false;
  DataClasses classes;  // filled by the caller when NeedsClasses
  std::string ln;
  bool ln_counts = false;
  bool annotate = false;
  std::string near;
  bool has_near = false;
  int64_t offset = 0;
  std::optional<apperr::Error> offset_err;
  int64_t limit = 100;
  std::optional<apperr::Error> limit_err;

  bool NeedsClasses() const { return !point_kind.empty() || kind_counts || annotate; }
  bool NeedsKinds() const { return !point_kind.empty() || hide_helpers || kind_counts || annotate; }
  bool NoFilter() const;
};

// Never throws: number errors travel in the query.
Query ParseQuery(const Args& args);

// The value of a reference for a search item: the reader's value of a text ref, else 0.
Value PointValue(ValueReader& reader, const Value& ref);
// Whether the quality behind quality_ref is bad (null and values equal to 0 are good).
bool BadQuality(ValueReader& reader, const Value& quality_ref);
// Whether word occurs in text as a whole word (letters and digits around it end it).
bool ContainsWord(std::string_view text, std::string_view word);

}  // namespace acquisition::signalindex

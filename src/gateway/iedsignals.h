// An IED's signals as the import holds them: a compact table behind a list that is made into
// signal objects only when someone reads it as a list, and that then stays made in the project's
// IED object for as long as the project is open (tens of MB for one IED of a large station).
// The gateway's readers walk the table's records in place instead, while it is still unmade.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "gateway/values.h"
#include "scl/signals.h"

namespace gateway {

// The table behind an IED's `signals` value while its objects are not made, else null (a plain
// list, one already made, or any other value is read as it is). The pointer keeps the table
// alive while the caller reads it, even if another reader makes the list meanwhile.
std::shared_ptr<const scl::SignalTable> PendingSignals(const Value& signals);

// The reference up to its second "." ("LD0/XCBR1.Pos"), the reference itself without ".".
std::string_view DataObjectOf(std::string_view ref);

// The records of one signal table found by a text of each (its reference, or the data object
// of a described one), in an open-addressing table of four bytes a slot: an index over a large
// IED costs a small part of its records rather than a map node per signal. The table must
// outlive the index.
class SignalIndex {
 public:
  // by_data_object: keyed by the data object ("LD0/XCBR1.Pos") of each record whose
  // description is not blank, the first one kept; else by each non-empty reference, the last
  // one kept.
  SignalIndex(const scl::SignalTable& table, bool by_data_object);
  // The record of that text, or nullopt.
  std::optional<size_t> Find(std::string_view text) const;

 private:
  std::string_view KeyOf(size_t record) const;
  const scl::SignalTable* table_;
  bool by_data_object_;
  std::vector<uint32_t> slots_;  // record + 1, 0 for a free slot
};

}  // namespace gateway

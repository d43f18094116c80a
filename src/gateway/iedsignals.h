// An IED's signals as the import holds them: a compact table behind a list that is made into
// signal objects only when someone reads it as a list, and that then stays made in the project's
// IED object for as long as the project is open (tens of MB for one IED of a large station).
// The gateway's readers walk the table's records in place instead, while it is still unmade.
#pragma once

#include <memory>

#include "gateway/values.h"
#include "scl/signals.h"

namespace gateway {

// The table behind an IED's `signals` value while its objects are not made, else null (a plain
// list, one already made, or any other value is read as it is). The pointer keeps the table
// alive while the caller reads it, even if another reader makes the list meanwhile.
inline std::shared_ptr<const scl::SignalTable> PendingSignals(const Value& signals) {
  const pyjson::LazyListPtr& lazy = signals.LazyListOf();
  if (!lazy) return nullptr;
  return std::dynamic_pointer_cast<const scl::SignalTable>(lazy->Pending());
}

}  // namespace gateway

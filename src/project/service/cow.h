// Copy-on-write helpers for edits of a committed project: an edit copies only the containers
// on the path to the value it changes and shares everything else with the committed document.
#pragma once

#include "pyjson/value.h"

namespace project::service {

// A new object with the same keys in the same order bound to the same (shared) values.
pyjson::ObjectPtr Shallow(const pyjson::Object& object);

// Shallow(project) whose `ieds` is a new list of the same length with every object element
// replaced by its shallow copy. A project without an `ieds` list gets an empty list: appended
// when the key is absent, in place when it holds something else.
pyjson::ObjectPtr Draft(const pyjson::Object& project);

// Puts the project's own IED objects back in place of the copies at the same positions that are
// still equal to them key by key (values Identical). The copies hold copies of the IEDs' SCL
// texts (unless a text is a shared one), which the compactor's digest memo (keyed by a text's
// storage) would not know, so without this a one-field edit would digest every SCL text of the
// project again.
void Reshare(pyjson::List& copies, const pyjson::Object& project);

// The object elements of the project's `ieds` list, in order; empty when there is no list.
pyjson::List IEDList(const pyjson::Object& project);

}  // namespace project::service

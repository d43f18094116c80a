// Restoring a stored project: the stored IEDs are grouped by their SCL text, each group is
// re-imported by the caller and matched back by name, and PrepareRestore puts the stored
// settings on the fresh IED objects, upgrades the diagram of an older storage format, checks
// every section against the restored IEDs, makes the upgrade notice and assigns endpoints.
//
// The caller drives the steps in this order: Expand, StoredIEDs, StoredGroups, then per group
// Names, the SCL import of those names and Assign (with one map shared over all groups), then
// PrepareRestore. The stored document is only read; Assign and PrepareRestore change the
// imported IED objects, which become the restored IEDs. Refusals are apperr::Error kind 0 with
// the code "validation" unless said; value-rule errors pass through unchanged. No state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "project/document.h"
#include "project/gateway/gateway.h"

namespace project {

// IED id -> the imported IED object that becomes the restored IED.
using IEDsByID = std::unordered_map<std::string, ObjectPtr>;

// The stored IEDs of one SCL text and file name, in stored order.
struct StoredGroup {
  Value source;    // the SCL text (the caller refuses a group whose source is not a string)
  Value filename;  // "stored.scd" when a stored IED has none
  std::vector<ObjectPtr> members;

  // The members' names, to re-import. Throws "'name'" (kind 2) for a member without one, the
  // unhashable-type error for a list or object name, and "Project contains too many or
  // duplicate IEDs" for two equal names.
  ListPtr Names() const;
  // Matches the imported IEDs to the members by name: each matched IED gets a deep copy of its
  // own `validation` and is recorded under the member's id. Throws "Stored IED is missing from
  // its source XML".
  void Assign(const List& imported, IEDsByID& by_id) const;
};

// The storage format (1 when absent) and the stored `ieds` list. Throws the integer conversion
// error and "Project must contain a list of at most 500 IEDs".
struct StoredList {
  int64_t format;
  ListPtr ieds;
};
StoredList StoredIEDs(const Object& expanded);

// The stored IEDs grouped by (source, filename), groups in the order of their first member.
// Throws "Invalid stored IED", the TypeError of a non-text id, "Invalid stored IED identifier",
// "'source'" (kind 2), the unhashable-type error, and "Project contains too many or duplicate
// IEDs" for two equal ids.
std::vector<StoredGroup> StoredGroups(const List& ieds);

// The result of a restore: the live document and the upgrade notice {message, details, backup}
// (null when there is nothing to tell).
struct Restored {
  ObjectPtr project;
  ObjectPtr notice;
};

// Keeps a copy of what is being restored and gives its path; called once, only for formats
// below 15 and only after the IED settings and the diagram migration succeeded.
using BackupHook = std::function<std::string()>;
// A fresh project id (32 lower-case hex digits), for a stored project that has none.
using IDMaker = std::function<std::string()>;

// The restored document from the expanded stored document and the imported IEDs of by_id.
// master_points checks the SCADA master's point lists of the gateway section. Throws the first
// failure of the settings, diagram, section, id and endpoint checks (see the header comment);
// a stored IED address that is neither empty nor a normal dotted IPv4 address, or a port
// outside 1 to 65535, is refused as bad stored settings.
Restored PrepareRestore(const Object& document, int64_t format, const IEDsByID& by_id,
                        const BackupHook& backup, const IDMaker& new_id,
                        const gateway::MasterPoints& master_points);

}  // namespace project

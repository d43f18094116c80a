// The substation diagram as the project stores it: the whole check of a diagram (its contract,
// then the cross-check against the project's IEDs and against itself, which normalises each
// symbol's data for its kind), the upgrade of diagrams of older stored formats, the edit of one
// symbol's data, and the single-line drawing built from the substation section of a stored SCL
// text.
//
// Cross-check failures are apperr::Error kind 0 "validation" with the first failing rule's
// message and no details; contract failures are contract::ContractError with every detail. The
// functions keep no state of their own and may run on any thread; a Lookup's Index guards
// itself. Only CrossCheck changes its argument (the data objects of the diagram it is given).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "goosemsg/goosemsg.h"
#include "project/document.h"
#include "project/lookup.h"

namespace project {

// The scope of a cross-check: the node positions (0-based places in `nodes`) to normalise, and
// whether only those are judged as well.
struct SettleSet {
  std::unordered_set<size_t> positions;
  bool only = false;
};

// The contract and the cross-check against these IEDs, through a throw-away Index. Returns the
// new, normalised diagram; throws ContractError or the cross-check's Error.
ObjectPtr ValidateDiagram(const Value& diagram, const ListPtr& ieds);
// The same against a caller's Lookup (the project service keeps one Index for all its calls).
ObjectPtr ValidateDiagramWith(const Value& diagram, const Lookup& lookup);

// The cross-check alone, of a diagram that has passed the contract (every node an object with an
// object `data`). Changes the data objects of the diagram in place and returns the same object;
// the whole-diagram rules (identifiers, wires, one IED component per IED) always cover every
// node, the node rules and the normalisation follow the scope (none: every node). On failure
// the data of nodes before the failing one may already be normalised: drop the diagram then.
ObjectPtr CrossCheck(const ObjectPtr& diagram, const Lookup& lookup,
                     const SettleSet* settle = nullptr);

// The GOOSE link rule of one symbol's data: passes when `goose_link` is missing or null, else
// the link must suit the kind and name a message of an IED of the lookup. Throws the refusal.
void CheckGooseLink(const Object& data, std::string_view kind, const Lookup& lookup);

// Where CheckGooseLink takes a publisher's message catalogue (goosemsg::For by default). Returns
// the previous source; an empty function restores the standard one. For tests; not while checks
// run.
using GooseCatalogSource =
    std::function<std::shared_ptr<const goosemsg::Catalog>(const ObjectPtr& ied)>;
GooseCatalogSource SetGooseCatalogSource(GooseCatalogSource source);

// A stored diagram upgraded to the present rules, and one sentence per change for the user.
struct MigratedDiagram {
  Value diagram;
  std::vector<std::string> notes;
};
// Upgrades a diagram stored in the given project format (1 to 15) against the restored IEDs.
// The stored value is not changed. Throws the value rules' errors (pyval::Error) on a stored
// diagram of the wrong shape.
MigratedDiagram MigrateDiagram(const Value& stored, const List& ieds, int64_t format);

// A new diagram in which every node with that id has the new data merged into its own and is
// re-checked: the contract for those nodes (ContractError with the details of all of them), then
// the cross-check with those nodes normalised and, when same_ieds (the IEDs are the ones the
// diagram was last fully checked against), only those judged. The given diagram is not changed.
ObjectPtr NodeDataDiagram(const Object& diagram, std::string_view node_id, const Object& data,
                          const Lookup& lookup, bool same_ieds);

// One entry {id, filename, ieds, substations, equipment} per stored SCL source of the project,
// in the order of StoredSources. Throws the first source's read error.
ListPtr SubstationSources(const Object& project);

// The preview {diagram, revision, layout, drawn, skipped, unbound, diagnostics, already_present,
// removed} of the single-line drawing of one stored source, in place of the present diagram
// (mode "replace") or beside it ("beside"), its switches bound to the project's IEDs and the
// result validated. Changes nothing in the project.
ObjectPtr PreviewDiagram(const Object& project, int64_t revision, std::string_view source_id,
                         std::string_view mode);

}  // namespace project

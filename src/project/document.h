// The project document: one Object whose sections are read and written by key. This header
// fixes the start-up limits and texts of the package, makes a new project, finds IEDs by id,
// and offers the two lenient readers that the document rules use throughout.
//
// Live document keys, in order: id, name, ieds, diagram, sources, scenarios, test_panel,
// network, gateway and, once the SNMP service has saved it, snmp. A committed document is never
// changed in place: an edit works on copies and commits a new document, so readers may use a
// committed document, and every list and object inside it, without a lock. None of these
// functions changes the document it is given; all may run on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pyjson/value.h"

namespace project {

using pyjson::List;
using pyjson::ListPtr;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

// At most this many IEDs per project.
inline constexpr size_t kIEDLimit = 500;
static_assert(kIEDLimit == 500, "the limit texts below print the limit");
// An SCL import request that names no IED or more than the limit.
inline constexpr std::string_view kSelectIEDsMessage = "Select between 1 and 500 IEDs";
// An import that would take the project past the limit.
inline constexpr std::string_view kTooManyIEDsMessage =
    "This release supports up to 500 IEDs per project";
// A stored project whose IED list is missing or too long.
inline constexpr std::string_view kStoredIEDsMessage =
    "Project must contain a list of at most 500 IEDs";
// A bulk removal that names no IED, too many, or one twice.
inline constexpr std::string_view kBulkRemoveMessage = "Select 1 to 500 unique IEDs";

// The IED keys that the stored form keeps, in their stored order.
inline constexpr std::string_view kStoredFields[] = {
    "id",   "name",   "filename",      "ip",        "port",         "role",
    "live", "lab_ip", "goose_publish", "test_mode", "scd_deadbands"};

// Short names of the diagram's drawing-point kinds in messages, and why such a point cannot
// carry a state or a GOOSE link.
struct KindText {
  std::string_view kind;
  std::string_view text;
};
inline constexpr KindText kShortKindNames[] = {{"JUNCTION", "A junction"}, {"INFEED", "An infeed"}};
inline constexpr KindText kDrawingPointTexts[] = {
    {"JUNCTION", "A junction is a drawing point"},
    {"INFEED", "An infeed is a drawing point"},
    {"POINT_PANEL", "A point panel sends GOOSE through its own points"},
    {"IED", "An IED component sends its messages from its own sheet"}};

// Whether text is 32 lower-case hexadecimal characters (project and IED ids).
bool IsHexID(std::string_view text);
// Whether v is a text of 1 to 64 ASCII letters, digits, underscores or hyphens (ids of
// scenarios, steps and saved controls).
bool IsIdentifier(const Value& v);

// A new project document with the given id (32 random lower-case hexadecimal characters, drawn
// by the caller): name "Untitled substation", no IEDs, an empty diagram, no sources, scenarios
// or saved controls, the default network and gateway sections, no snmp.
ObjectPtr NewProject(std::string_view id);

// The first IED of the project whose `id` (read with Text) equals id: the entry itself, not a
// copy. Throws apperr::Error kind 0 "Unknown IED" with the code "not_found".
ObjectPtr FindIED(const Object& project, std::string_view id);

// The string under key, or the empty text when the object is null, the key is absent or the
// value is not a string. Never fails.
const std::string& Text(const Object* o, std::string_view key);
inline const std::string& Text(const Object& o, std::string_view key) { return Text(&o, key); }
inline const std::string& Text(const Value& v, std::string_view key) {
  return Text(v.GetObject(), key);
}

// The first object of the list whose `ref` (read with Text) equals ref; nullptr when the value
// is not a list or no entry matches. A linear search.
Object* FindByRef(const Value& list, std::string_view ref);
// The first object element of the list value whose `ref` equals ref, or null. A compact table
// (an imported IED's signals) is searched in its records and only that element is made, fresh:
// the table stays compact.
ObjectPtr EntryByRef(const Value& list, std::string_view ref);
Object* FindByRef(const List& list, std::string_view ref);

// The elements of the project's `ieds` list (an empty list when absent or not a list). The list
// returned is the document's own when there is one.
ListPtr ProjectIEDs(const Object& project);

}  // namespace project

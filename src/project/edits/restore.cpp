/*
 * Turns a stored project document back into a working project, checking stored values on the way.
 * StoredIEDs reads the format and the IED list, and StoredGroups gathers the IEDs that share a
 * source and file name. Assign then matches the IEDs imported from a group's source by name and
 * files them in by_id under their stored ids. PrepareRestore needs that map complete: it writes
 * the stored settings onto those IED objects in place, migrates the diagram, validates the other
 * sections and returns the project with an optional notice.
 */
#include "project/edits/restore.h"

#include <unordered_set>

#include "apperr/error.h"
#include "project/diagram/diagram.h"
#include "project/netset/netset.h"
#include "project/pyval/pyval.h"
#include "project/scenarios.h"
#include "project/settings.h"
#include "project/sources.h"

namespace project {
namespace {

namespace pv = project::pyval;

// Documents below this format are backed up and get an upgrade notice. When the number is raised,
// the previous format needs its own text in UpgradeMessage, or it gets the general one at the end.
constexpr int64_t kCurrentFormat = 15;
constexpr size_t kMaxNameChars = 100;
constexpr std::string_view kDuplicateIEDs = "Project contains too many or duplicate IEDs";
constexpr std::string_view kMissingFromSource = "Stored IED is missing from its source XML";
constexpr std::string_view kGooseNotice =
    "GOOSE now stays inside Trevalinor by default. Before, a lab-network project also sent its "
    "GOOSE to the network. To keep doing that, open Settings > Network & GOOSE and switch on "
    "\"Also share with the network\".";

[[noreturn]] void Refuse(std::string_view message) { throw apperr::New(std::string(message)); }

// Runs a check and gives its own refusals (kind 0 or 1) the code "validation" behind prefix;
// every other failure passes unchanged.
template <typename F>
auto Prefixed(const std::string& prefix, F&& check) {
  try {
    return check();
  } catch (const apperr::Error& e) {
    // The bare throw passes on the original exception with its type. A refusal "M" behind "Stored
    // gateway settings: " becomes a new error reading "Stored gateway settings: M".
    if (e.kind() != apperr::Kind::kCoded && e.kind() != apperr::Kind::kInvalid) throw;
    throw apperr::New(prefix + e.message());
  }
}

Value FieldOrEmptyList(const Object& o, std::string_view key) {
  // Only an absent key gives the empty list; a stored null is passed on for the validator to
  // judge.
  const Value* v = o.Find(key);
  return v ? *v : Value(pyjson::NewList());
}

// Whether any two of the values are Equal (all hashable).
bool AnyEqual(const List& values) {
  // Compares each pair once, in quadratic time; StoredIEDs has already limited how many IEDs a
  // document may hold.
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (pv::Equal(values[i], values[j])) return true;
    }
  }
  return false;
}

// The stored address and port of an IED, in the form a restored IED may run with: an address
// that is empty (assigned later) or a dotted IPv4 device address, and a port from 1 to 65535.
// A stored project may come from anywhere; neither value is taken unchecked.
std::string SafeAddress(const Value& ip) { return netset::CheckedIPv4(ip, "IP address", true); }

ObjectPtr Notice(std::string message, ListPtr details, std::string backup) {
  ObjectPtr notice = pyjson::NewObjectSize(3);
  notice->Set("message", message).Set("details", Value(details)).Set("backup", backup);
  return notice;
}

// The changed flag matters for formats 11 and 12 only. Format 14 and the formats below 9 end with
// the same sentence.
std::string UpgradeMessage(int64_t format, bool changed) {
  std::string message = "Project upgraded to format " + std::to_string(kCurrentFormat);
  constexpr std::string_view kStandard = ". Every command follows standard IEC 61850.";
  if (format == 14) return message + std::string(kStandard);
  if (format == 13) {
    return message +
           ": the gateway tool can now also act as SCADA master. Every command follows standard "
           "IEC 61850.";
  }
  if (format == 11 || format == 12) {
    return message +
           (changed ? ". See the details for what changed." : ". Nothing in your diagram changed.");
  }
  if (format == 10) {
    return message +
           ": network settings were added. Every IED is still simulated on this PC only, exactly "
           "as before.";
  }
  if (format == 9) return message + ": push buttons no longer accept wires.";
  return message + std::string(kStandard);
}

ObjectPtr MigrationNotice(int64_t format, const std::vector<std::string>& notes,
                          const std::string& backup, bool lab) {
  ListPtr details = pyjson::NewList();
  // A current document gives no notice at all unless the GOOSE default affects it, and then the
  // backup path is empty because no backup was made.
  if (format >= kCurrentFormat) {
    if (!lab) return nullptr;
    details->emplace_back(kGooseNotice);
    return Notice("GOOSE now stays inside Trevalinor unless you share it.", details, "");
  }
  for (const auto& note : notes) details->emplace_back(note);
  // Without notes the details still get one line: formats up to 10 speak of the controls, 11 to 14
  // of the equipment.
  if (notes.empty()) {
    details->emplace_back(format <= 10 ? "Existing controls remain in standard IEC 61850 mode."
                                       : "No equipment was changed.");
  }
  // Comes after the notes and does not count as a change in the message, which looks at the notes
  // alone.
  if (lab) details->emplace_back(kGooseNotice);
  return Notice(UpgradeMessage(format, !notes.empty()), details, backup);
}

ObjectPtr RestoredProject(const Object& stored, const Value& diagram, const ListPtr& ieds,
                          const IDMaker& new_id, const gateway::MasterPoints& master_points) {
  // Diagram, sources, scenarios and panel are checked against the restored IEDs, so that list must
  // be complete before this call.
  ObjectPtr checked_diagram = ValidateDiagram(diagram, ieds);
  ListPtr sources = ValidateSources(FieldOrEmptyList(stored, "sources"), *ieds);
  ListPtr scenarios = ValidateScenarios(FieldOrEmptyList(stored, "scenarios"), *ieds);
  ListPtr panel = ValidatePanel(FieldOrEmptyList(stored, "test_panel"), *ieds);
  ObjectPtr network = Prefixed("Stored network settings: ", [&] {
    return netset::ValidateNetwork(pv::Field(stored, "network"));
  });
  // The gateway check takes over the point lists it is given; the stored document stays as it is.
  const Value gateway_copy = pv::DeepCopy(pv::Field(stored, "gateway"));
  ObjectPtr gateway = Prefixed("Stored gateway settings: ", [&] {
    return gateway::NormalizeGateway(gateway_copy, master_points);
  });

  // Only an absent id is replaced by a new one; an id that is present but not a hex text, null
  // included, is refused.
  const Value id = stored.Has("id") ? *stored.Find("id") : Value(new_id());
  if (!id.IsString() || !IsHexID(id.AsString())) Refuse("Invalid stored project identifier");
  const Value* name = stored.Find("name");
  const std::string name_text = name ? pv::TextOrRepr(*name) : "Imported substation";

  ObjectPtr out = pyjson::NewObjectSize(10);
  out->Set("id", id)
      .Set("name", pv::FirstChars(name_text, kMaxNameChars))
      .Set("ieds", Value(ieds))
      .Set("diagram", Value(checked_diagram))
      .Set("sources", Value(sources))
      .Set("scenarios", Value(scenarios))
      .Set("test_panel", Value(panel))
      .Set("network", Value(network))
      .Set("gateway", Value(gateway));
  // An snmp value that is not an object is dropped, and the project then has no such key. The deep
  // copy keeps later edits of the project out of the stored document.
  if (const Value* snmp = stored.Find("snmp"); snmp && snmp->IsObject()) {
    out->Set("snmp", pv::DeepCopy(*snmp));
  }
  return out;
}

}  // namespace

StoredList StoredIEDs(const Object& expanded) {
  // A document without a format counts as format 1.
  const Value format = pv::Int(pv::FieldOr(expanded, "format", 1));
  int64_t number = 0;
  if (const int64_t* i = format.GetInt()) {
    number = *i;
  } else {
    // Beyond any format; Expand refuses such a document before it comes here.
    number = format.AsBigInt() > 0 ? INT64_MAX : INT64_MIN;
  }
  const Value* ieds = expanded.Find("ieds");
  if (ieds == nullptr || !ieds->IsList() || ieds->AsList()->size() > kIEDLimit) {
    Refuse(kStoredIEDsMessage);
  }
  return {number, ieds->AsList()};
}

std::vector<StoredGroup> StoredGroups(const List& ieds) {
  std::vector<StoredGroup> groups;
  std::unordered_set<std::string> ids;
  for (const Value& entry : ieds) {
    const ObjectPtr* ied = std::get_if<ObjectPtr>(&entry.variant());
    if (ied == nullptr) Refuse("Invalid stored IED");
    const Value id = pv::FieldOr(**ied, "id", "");
    if (!id.IsString()) {
      // An id of another type raises a TypeError, while a text that is not a hex id gets an
      // ordinary refusal below.
      throw pv::Error("TypeError", std::string("expected string or bytes-like object, got '") +
                                       pv::TypeName(id) + "'");
    }
    if (!IsHexID(id.AsString())) Refuse("Invalid stored IED identifier");
    const Value* source = (*ied)->Find("source");
    if (source == nullptr) throw apperr::KeyError("source");
    const Value filename = pv::FieldOr(**ied, "filename", "stored.scd");
    // Checked before the search, so that an unhashable value fails even for the first IED, when
    // there is no group yet to compare it with.
    pv::CheckHashable(*source);
    pv::CheckHashable(filename);
    ids.insert(id.AsString());
    StoredGroup* group = nullptr;
    // Groups keep the order in which they first appear. IEDs 1, 2 and 3 from sources a, b and a,
    // all under one file name, give the groups {1, 3} and {2}; the same source under two file
    // names gives two groups.
    for (auto& g : groups) {
      if (pv::Equal(g.source, *source) && pv::Equal(g.filename, filename)) {
        group = &g;
        break;
      }
    }
    if (group == nullptr) group = &groups.emplace_back(StoredGroup{*source, filename, {}});
    group->members.push_back(*ied);
  }
  // Two entries with one id leave the set smaller than the list, 1 against 2.
  if (ids.size() != ieds.size()) Refuse(kDuplicateIEDs);
  return groups;
}

ListPtr StoredGroup::Names() const {
  ListPtr names = pyjson::NewList();
  for (const ObjectPtr& member : members) {
    const Value* name = member->Find("name");
    if (name == nullptr) throw apperr::KeyError("name");
    names->push_back(*name);
  }
  for (const Value& name : *names) pv::CheckHashable(name);
  // Covers this group only; a name repeated across groups is caught in PrepareRestore.
  if (AnyEqual(*names)) Refuse(kDuplicateIEDs);
  return names;
}

void StoredGroup::Assign(const List& imported, IEDsByID& by_id) const {
  std::unordered_map<std::string, ObjectPtr> by_name;
  for (const Value& v : imported) {
    if (const ObjectPtr* ied = std::get_if<ObjectPtr>(&v.variant()); ied && *ied) {
      // If the import holds a name twice, the later IED wins.
      by_name[Text(**ied, "name")] = *ied;
    }
  }
  for (const ObjectPtr& member : members) {
    const Value& name = pv::Field(*member, "name");
    auto found = name.IsString() ? by_name.find(name.AsString()) : by_name.end();
    if (found == by_name.end()) Refuse(kMissingFromSource);
    // One import shares its `validation` object among its IEDs; each restored IED gets its own.
    Object& ied = *found->second;
    ied.Set("validation", pv::DeepCopy(pv::Field(ied, "validation")));
    // The map holds the imported object itself, not a copy, so PrepareRestore changes that same
    // IED.
    by_id[Text(*member, "id")] = found->second;
  }
}

Restored PrepareRestore(const Object& document, int64_t format, const IEDsByID& by_id,
                        const BackupHook& backup, const IDMaker& new_id,
                        const gateway::MasterPoints& master_points) {
  ListPtr restored = pyjson::NewList();
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> ids;
  if (const List* stored_ieds = pv::ListField(document, "ieds")) {
    for (const Value& entry : *stored_ieds) {
      if (!entry.IsObject()) Refuse("Invalid stored IED");
      const Object& stored = *entry.GetObject();
      const std::string& id = Text(stored, "id");
      auto found = by_id.find(id);
      // Each stored id must already be in the map, so Assign has to run for all groups first.
      if (found == by_id.end() || !found->second) Refuse(kMissingFromSource);
      Object& ied = *found->second;

      const std::string prefix =
          "Stored settings for IED " + pv::TextOrRepr(pv::Field(stored, "name")) + ": ";
      // Converted outside Prefixed, so a failure of the conversion itself does not carry the name
      // of the IED.
      const Value port = pv::Int(pv::FieldOr(stored, "port", 102));
      const std::string ip =
          Prefixed(prefix, [&] { return SafeAddress(pv::FieldOr(stored, "ip", "")); });
      // Called for its refusal alone; the port set below is the converted value from above.
      Prefixed(prefix, [&] { return netset::CheckedPort(port, "Port"); });
      // The stored id, address and port replace what the import gave the IED; the validated
      // settings follow and overwrite keys of the same name.
      ied.Set("id", pv::Field(stored, "id")).Set("ip", ip).Set("port", port);
      ObjectPtr settings = Prefixed(prefix, [&] { return netset::ValidateIEDSettings(stored); });
      for (const auto& e : settings->entries()) ied.Set(e.key, e.value);
      // Only a stored true is carried over; any other value leaves the IED as the import made it.
      if (const Value* deadbands = stored.Find("scd_deadbands");
          deadbands && deadbands->IsBool() && deadbands->AsBool()) {
        ied.Set("scd_deadbands", true);
      }
      names.insert(pv::TextOrRepr(pv::Field(ied, "name")));
      ids.insert(Text(ied, "id"));
      restored->emplace_back(found->second);
    }
  }
  // Catches what the checks by group cannot: two sources that each contain a BayA pass on their
  // own, but give 1 name for 2 IEDs here.
  if (ids.size() != restored->size() || names.size() != restored->size()) Refuse(kDuplicateIEDs);

  const Value stored_diagram = pv::FieldOr(document, "diagram", Value(pyjson::NewObject()));
  MigratedDiagram migrated = MigrateDiagram(stored_diagram, *restored, format);
  std::string backup_path;
  // Made only once the IEDs are accepted and the diagram is migrated. The remaining sections are
  // checked afterwards, so a restore can still be refused when the backup already exists.
  if (format < kCurrentFormat) backup_path = backup();

  ObjectPtr project = RestoredProject(document, migrated.diagram, restored, new_id, master_points);
  const bool lab =
      netset::LabNotice(pv::Field(document, "network"), *project->Find("network")->AsObject());
  ObjectPtr notice = MigrationNotice(format, migrated.notes, backup_path, lab);
  // The project holds these same IED objects, so what is assigned here reaches it too.
  AssignEndpoints(*restored);
  return {project, notice};
}

}  // namespace project

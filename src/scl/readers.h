// Readers of whole SCL texts for the project model and live mode: the GOOSE declarations across
// all SCL texts of a project, the substation section with its single-line coordinates, and the
// GOOSE and report flow between the IEDs of one file.
//
// Each reader parses its own copy of the texts and keeps no state; only the document entry's
// errors (apperr::Error, kind 0, "validation") make one fail, everything odd in a text shows up
// in the result. Safe on any number of threads at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pyjson/value.h"
#include "scl/xmldoc/xmldoc.h"

namespace scl {

// ---- GOOSE declarations across SCL texts
// ----------------------------------------------------------

struct GooseDocument {
  std::string_view text;            // one SCL text; must outlive the call
  std::vector<std::string> loaded;  // names of the IEDs of that text that the project holds
};

// The object {ieds, blocks, subscriptions, problems, remote}. An IED name declared in several
// texts belongs to the first text that lists it as loaded, else to the first that declares it.
pyjson::ObjectPtr ReadGooseSources(const std::vector<GooseDocument>& documents);

// The hint of a packed intAddr "<ldInst>|<IED>|<index>|<MAC>|<value type>[|...]" as the object
// {ld_inst, publisher, index, mac, value_type, vendor}, or null when the text is none.
pyjson::ObjectPtr PackedInputHint(std::string_view int_addr);

// ---- Substation topology
// --------------------------------------------------------------------------

// The namespace of the single-line drawing extension of SSD files (attributes x and y).
inline constexpr std::string_view kSingleLineNamespace = "https://transpower.co.nz/SCL/SSD/SLD/v0";

struct LNode {
  std::string ied_name, ld_inst, prefix, ln_class, ln_inst;
};

struct Equipment {
  std::string path;  // substation/voltage level/bay/name
  std::string name;
  std::string type;
  int level = 0;  // position of its voltage level within its substation
  int bay = 0;    // position of its bay within that voltage level
  std::string bay_name;
  std::optional<std::pair<double, double>> esld;  // single-line x, y
  std::vector<LNode> lnodes;
  std::vector<std::string> terminals;  // node paths, "grounded", or "" for a cut terminal
};

struct ConnectivityNode {
  std::string path;
  std::string name;
  int level = 0;
  int bay = 0;
  std::string bay_name;
  std::optional<double> bus_y;  // the smallest single-line y of its bus sections
};

struct OtherItem {
  std::string path;
  std::string element;  // "PowerTransformer" or "GeneralEquipment"
  std::string type;
};

using DomainKey = std::pair<std::string, std::string>;  // IED name, logical-device inst

struct Topology {
  std::vector<std::string> substations;
  std::vector<Equipment> equipment;
  std::map<std::string, ConnectivityNode> nodes;
  std::vector<std::string> node_order;
  std::vector<OtherItem> other;
  std::map<DomainKey, std::string> domains;  // the MMS domain name of every logical device
  std::vector<DomainKey> domain_order;
  std::vector<std::string> diagnostics;
};

Topology ReadSubstation(std::string_view text);

// ---- Signal flow of one file
// ----------------------------------------------------------------------

struct FlowSubscriptions {
  std::vector<pyjson::ObjectPtr> subscriptions;
  std::vector<std::string> problems;  // diagnostics, then the inputs from outside the file
};

struct Flow {
  std::vector<pyjson::ObjectPtr> ieds;   // {name, desc, manufacturer}, in document order
  std::vector<pyjson::ObjectPtr> gocbs;  // publishable GOOSE blocks with their member texts
  std::map<std::string, FlowSubscriptions> subscriptions;  // one entry per IED of the file
  std::vector<pyjson::ObjectPtr> reports;                  // report blocks of every IED
};

Flow ReadFlow(std::string_view text);

// "<ldInst>/<prefix><lnClass><lnInst>.<doName>.<daName> [<fc>]" of an FCDA, empty names left out.
std::string MemberText(const xmldoc::Element& fcda);

}  // namespace scl

// The control blocks of an IED: datasets and report control blocks, GOOSE control blocks and
// the GOOSE publisher catalogue with the subscriptions of an IED, and Sampled Values control
// blocks. Each compiles into JSON objects (and, for datasets, reports and GOOSE, model-text
// lines); a block that cannot be used becomes a warning and the rest of the IED goes on.
//
// Failures (reports and datasets only) are apperr::Error: kind 0 with the code "validation",
// the integer literal texts kind 1. Pure functions over a parsed document, safe on any thread.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pyjson/value.h"
#include "scl/comm.h"
#include "scl/model.h"
#include "scl/signals.h"
#include "scl/xmldoc/xmldoc.h"

namespace scl {

using xmldoc::Element;

// ---- Datasets and report control blocks --------------------------------------------------------

struct NodeReports {
  std::vector<pyjson::ObjectPtr> datasets;
  std::vector<pyjson::ObjectPtr> reports;
};

// Compiles the DataSet and ReportControl children of one logical node (after its data
// objects): appends "DS("/"DE(" blocks and "RC(" lines to text and warnings to warnings.
NodeReports CompileReports(const Element& ln, std::string_view ld_inst, ModelText& text,
                           std::vector<std::string>& warnings);
// The ReportControl children whose trimmed name is not empty.
std::vector<const Element*> UsableReports(const Element& ln);
// The first FCDA without a (non-empty) doName, or nullptr.
const Element* MissingDoName(const Element& dataset);
// The names of the DataSet children that hold a member without doName.
std::unordered_set<std::string> UnusableDatasets(const Element& ln);
// Links the datasets and reports of one IED to its signals (once, after all logical devices
// are compiled): sets `ref`, `signal_refs`, `unresolved`, `fcda_refs` and the report keys.
void EnrichReports(const Element& server, std::string_view ied_name,
                   const std::vector<pyjson::ObjectPtr>& datasets,
                   const std::vector<pyjson::ObjectPtr>& reports, const SignalTable& signals);

// ---- GOOSE control blocks ----------------------------------------------------------------------

// The namespace of the vendor-private attributes read on control blocks (`Function`, `Label`).
inline constexpr std::string_view kVendorNamespace = "http://www.trevalinor.local/scl/private";

struct GooseScope {
  const Element& ln0;
  std::string_view ld_name;
  std::string_view ld_inst;
  std::string_view ied_name;
  const std::vector<pyjson::ObjectPtr>& addresses;            // the IED's GOOSE address objects
  const std::vector<pyjson::ObjectPtr>& datasets;             // this LN0's dataset objects
  std::vector<std::string>* notes = nullptr;                  // refusal notes, or dropped
  const BlockSet* refused = nullptr;                          // GSE entries already warned about
  const std::unordered_set<std::string>* unusable = nullptr;  // datasets left out
};

// The publishable GOOSE blocks of one LN0, in the order of its GSEControl children; every other
// block is left out with one note. Never fails.
std::vector<pyjson::ObjectPtr> GooseControls(const GooseScope& scope);
// The "GC(", "PA(" and "}" lines of a block object.
std::array<std::string, 3> GooseCfgLines(const pyjson::Object& block);
// Whether a goID fits the model text and the simulator: 1 to 129 characters, no white space,
// none of "();{}".
bool UsableGoID(std::string_view go_id);
// "enabled", "disabled" or "" from the vendor-private `Function` switch of a block.
std::string VendorFunction(const Element& e);

// ---- GOOSE publishers and subscriptions --------------------------------------------------------

struct Publisher {
  std::array<std::string, 3> key;     // IED name, logical-device inst, block name
  pyjson::ObjectPtr control;          // the block object without `members`, plus `publisher`
  std::vector<const Element*> fcdas;  // the FCDA elements of the block's dataset
};

// The publishable GOOSE blocks of every IED of a document. Built once, then only read.
class Catalogue {
 public:
  void Add(Publisher p);
  const Publisher* Find(std::string_view ied, std::string_view ld_inst,
                        std::string_view name) const;
  const std::vector<Publisher>& entries() const { return entries_; }
  // Positions of the entries published by one IED, in catalogue order.
  const std::vector<size_t>& Of(std::string_view ied) const;

 private:
  std::vector<Publisher> entries_;
  std::unordered_map<std::string, size_t> index_;
  std::unordered_map<std::string, std::vector<size_t>> by_ied_;
};

Catalogue PublisherCatalogue(const Element& root);

struct Subscriptions {
  std::vector<pyjson::ObjectPtr> subscribes;
  std::vector<std::string> diagnostics;
};

// The GOOSE subscriptions of one IED against the catalogue. Never fails.
Subscriptions GooseSubscriptions(const Element& root, const Element& ied, const Catalogue& cat);
// Whether an ExtRef takes data of the FCDA.
bool Matches(const Element& ext_ref, const Element& fcda);
// The position of the first FCDA the ExtRef matches (nullopt: none) and the path below it.
std::pair<std::optional<size_t>, std::string> Member(const Element& ext_ref,
                                                     const std::vector<const Element*>& fcdas);
// Block reference -> the path of the LGOS node supervising it.
std::unordered_map<std::string, std::string> LgosTargets(const Element& root, const Element& ied);
// "A/LLN0.B" -> "A/LLN0$GO$B"; "" for anything else.
std::string GocbMMSRef(std::string_view ref);
// "<iedName>/<ldInst>/<prefix><lnClass><lnInst>.<doName>[.<daName>]" of an ExtRef.
std::string RemoteSource(const Element& ext_ref, std::string_view publisher);
// Calls f on e and every element below it with the tag, parents first, in document order.
void IterTag(const Element& e, std::string_view tag, const std::function<void(const Element&)>& f);

// A stored subscription with its member positions read again from the IED object's `source`
// when they are missing; throws "'source'", "'name'", "'gocb_ref'" (kind 0, "validation") or
// the document entry's error.
pyjson::ObjectPtr SubscriptionMembers(const pyjson::Object& ied, const pyjson::ObjectPtr& sub);
// Whether every input of the subscription has `member` and it has `member_count`.
bool Complete(const pyjson::Object& sub);

// ---- Sampled Values control blocks -------------------------------------------------------------

// The Sampled Values blocks of one LN0 that can be listened to; warnings for the others.
std::vector<pyjson::ObjectPtr> SvControls(const Element& ln0, std::string_view ld_name,
                                          std::string_view ld_inst,
                                          const std::vector<pyjson::ObjectPtr>& addresses,
                                          std::vector<std::string>& warnings,
                                          std::string_view ied_name, const BlockSet& refused);

struct SvChannels {
  std::vector<std::string> names;
  std::vector<double> scales;
};
// The 9-2 LE channels of a dataset's FCDA elements, or two empty lists.
SvChannels SvChannelsOf(const std::vector<const Element*>& fcdas);

}  // namespace scl

// The project's IEDs as the add-points tools see them: each IED once per request with its
// signals by reference and its controls (the listed ones, then the typed ones the SCL model
// gives), the index of those views, which signals and controls fit a gateway point kind, the
// offered candidates, and how a typed reference is completed, described and named. Views are
// built per request from the project's objects, used by one thread at a time, and never fail:
// missing keys and values of the wrong type read as empty. A view refers to the IED objects it
// was made from, which must outlive it unchanged. A view reads the IED's signals only when
// asked, so that a request costs what it reads of them, not what the station holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gateway/iedsignals.h"
#include "gateway/values.h"

namespace gateway::addpoints {
// The text under the key when it is a string, else "".
std::string TextOf(const Object* o, std::string_view key);
std::string TextOf(const Value& v, std::string_view key);

class IED {
 public:
  // Reads the id, name, role and controls; the signals are read on first use.
  explicit IED(const Object& ied);

  const std::string& ID() const { return id_; }
  const std::string& Name() const { return name_; }
  const std::string& Role() const { return role_; }  // "simulated" when empty
  // Every signal object. An imported IED's signals still in their compact table are made here
  // for this view alone, so the project's IED object never keeps them made.
  const std::vector<ObjectPtr>& Signals() const;
  const std::vector<ObjectPtr>& Controls() const { return controls_; }

  // The signal with exactly that reference (the last one listed), or nullptr.
  const Object* Signal(std::string_view ref) const;
  // The first control with exactly that reference, or nullptr.
  const Object* Control(std::string_view ref) const;
  // The trimmed reference when the IED knows it (among controls with command), else with the
  // IED's name put in front unless it begins with it.
  std::string FullRef(std::string_view ref, bool command) const;
  // The signal's description, else (for a control) its status's, else the first description of
  // a signal of the same data object; "" when none. Each reference is followed once.
  std::string Description(std::string_view ref) const;
  struct Status {
    std::string ref, kind;  // both empty when the control has no usable status
  };
  Status StatusOf(const Object& control) const;

 private:
  // Keys view the "ref" texts of the listed objects or of the table's records, which nothing
  // changes while the view lives. The lookups are made on first use (a view is used by one
  // thread at a time); a view costs what its callers read of it.
  using ByRef = std::unordered_map<std::string_view, const Object*>;
  const ByRef& SignalsByRef() const;
  const ByRef& DescribedByDataObject() const;
  const SignalIndex& RecordsOf(bool described_by_data_object) const;
  // The object of the table's record i, made once for this view.
  const Object* Made(size_t i) const;

  std::string id_, name_, role_;
  std::shared_ptr<const scl::SignalTable> table_;  // while the IED's signals are unmade
  Value signals_value_;                            // else the IED's "signals" as they are
  std::vector<ObjectPtr> controls_;
  mutable std::optional<std::vector<ObjectPtr>> signals_;
  mutable std::optional<ByRef> by_ref_;
  mutable std::optional<ByRef> by_data_object_;  // the first described signal of each
  ByRef control_by_ref_;                         // the first control of each reference
  mutable std::optional<SignalIndex> records_by_ref_, described_records_;
  mutable std::unordered_map<size_t, ObjectPtr> made_;
};

class Index {
 public:
  explicit Index(const List& ieds);
  const std::vector<IED>& List() const { return list_; }
  // The view with exactly that id (the last of that id), or nullptr.
  const IED* ByID(std::string_view id) const;
  // By the trimmed text as id, else the first whose name equals it caselessly.
  const IED* Find(std::string_view text) const;

 private:
  std::vector<IED> list_;
  std::unordered_map<std::string, size_t> by_id_;
  std::vector<std::string> lower_names_;
};

// "LD0/XCBR1.Pos.stVal" is "XCBR1 Pos": the part after the first "/" and of it the first two
// "."-separated pieces joined by a blank (the part itself when it has fewer).
std::string ShortName(std::string_view ref);
// A reference's data object: DataObjectOf of the gateway package (iedsignals.h).

// The gateway kinds a basic type may feed (BOOLEAN single, Dbpos double, FLOAT* float, INT* and
// Enum float and integer).
bool Allowed(std::string_view basic_type, std::string_view kind);
// Whether an ST or MX signal may feed a monitored point of the kind (never a step position).
bool Fits(const Object& signal, std::string_view kind);
// Whether a control may be operated by a command point of the kind, by its cdc.
bool CommandFits(const Object& control, std::string_view kind);

struct Candidate {
  std::string ref, name, description, value_kind, fc, cdc, status_ref;
  bool taken = false;
  bool suggested = false;
  ObjectPtr JSON() const;  // "cdc" and "status_ref" only when not empty
};
struct Candidates {
  std::vector<Candidate> list;  // at most 300, suggested first
  size_t total = 0;             // the matches before the cut
};
inline constexpr size_t kMaxCandidates = 300;
// The IED's signals (monitored kinds) or controls (command kinds) that fit the kind and hold
// every word of the filter in their reference or description.
Candidates CandidatesOf(const IED& ied, std::string_view kind, std::string_view filter,
                        const std::unordered_set<std::string>& taken);
// The references of every fitting signal or control, in list order.
std::vector<std::string> FittingRefs(const IED& ied, std::string_view kind);
// The keys a point list uses: each point's id, else its ied:ref:kind when it has an ied.
std::unordered_set<std::string> TakenIDs(const Value& points);

}  // namespace gateway::addpoints

// The reads that tell how a real IED is doing, run on its session's live worker: one read of a
// list of data attributes split into values and errors (ReadItems), the modes of its logical
// devices (ReadMode), its health (GOOSE control blocks, modes and report blocks, ReadHealth)
// and the check of how its controls are set up against the SCL (ReadControlCheck). ModeViews
// keeps the light per-IED copy that the mode and health rules work on.
//
// The reads run on the caller's thread and share no state; a worker failure passes through
// unchanged (apperr::Error of kind 3 from the worker channel). ModeViews is thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "acquisition/deps.h"

namespace acquisition {

// Every "read" waits this long for its reply.
inline constexpr std::chrono::milliseconds kReadTimeout{30'000};
// The text of a device that answered nothing (kind 3).
inline constexpr std::string_view kSilentDevice =
    "The device did not answer a read (no reply in time)";

// Whether every item of a read reply failed with a no-answer error (1, 3 or 20); a reply
// without items is not silent.
bool SilentAnswer(const Value& answer);

struct ReadSplit {
  ObjectPtr values;
  ObjectPtr errors;
};
// One "read" of the items (nothing sent for none): the values and the per-item errors. Throws
// the worker's failure, or kind 3 kSilentDevice for a silent reply.
ReadSplit ReadItems(Worker& worker, const ListPtr& items);

// IED id -> the IED's mode view (the IED object without "source" and "cfg", its "signals"
// cut to the mode signals), rebuilt when the project holds another object for the id.
class ModeViews {
 public:
  ObjectPtr View(const ObjectPtr& ied);
  // Drops the views of every IED id not in keep.
  void Forget(const std::set<std::string>& keep);
  size_t Size();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::pair<ObjectPtr, ObjectPtr>> entries_;
};

// {"values", "errors", "checked_at", "source": "mms_read"} of the IED's Mod, Beh and Sim states.
ObjectPtr ReadMode(Worker& worker, const ObjectPtr& ied, ModeViews& views, const Deps& deps);
// {"rcbs", "gocbs", "mode"}: "rcbs" holds the report-block states only for access
// "auto_reports" (null otherwise).
ObjectPtr ReadHealth(Worker& worker, const ObjectPtr& ied, const ObjectPtr& blocks,
                     const std::string& access, ModeViews& views, const Deps& deps);

// ---- Control checks --------------------------------------------------------------------------

// At most this many controls are checked in one read.
inline constexpr size_t kMaxCheckedControls = 500;

// The IED's controls followed by its typed controls from the SCL (none when that reading
// fails): objects with a non-empty "ref", the first of each reference kept.
std::vector<ObjectPtr> CheckedControls(const Object& ied);
// The Loc switches of the controls' logical nodes and devices that the IED's signals hold with
// fc "ST", each once, in signal order.
std::vector<std::string> LocRefs(const Object& ied, const std::vector<ObjectPtr>& controls);
// ctlModel (and sboTimeout for select-before-operate) of each control, then each Loc switch.
ListPtr ControlCheckItems(const std::vector<ObjectPtr>& controls,
                          const std::vector<std::string>& locs);
// One row of the check.
ObjectPtr CompareControl(const Object& control, const Object& values, const Object& errors);
// {"summary", "rows", "local", "loc_unreadable"}.
ObjectPtr CompareControls(const std::vector<ObjectPtr>& controls,
                          const std::vector<std::string>& locs, const Object& values,
                          const Object& errors);
// The whole check with "limited", "checked_at" and "source"; throws the read's failure.
ObjectPtr ReadControlCheck(Worker& worker, const Object& ied,
                           const std::function<std::chrono::system_clock::time_point()>& now);

}  // namespace acquisition

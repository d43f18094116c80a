// The undo history of a project: steps that remember which top-level keys a change touched with
// their values before and after it, the join of rapid edits of the same keys from the same
// source into one step, a limit of 20 steps and of 64 MiB of what the steps' changes made, and
// the test that the project still matches the newest step before it is applied. Steps share the
// project's values (never copies): committed values are never changed in place. No lock of its
// own: the store uses it under its edit lock.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "pyjson/value.h"

namespace project::history {

// A value in the history; nullopt is the marker of an absent key.
using Slot = std::optional<pyjson::Value>;
// A key test for the fields of objects; empty = none skipped.
using SkipFunc = std::function<bool(std::string_view key)>;

// The cheap sameness test: nulls, the same list storage, the very same object, or equal scalars
// of the same type (an integer and a float never are).
bool Identical(const pyjson::Value& a, const pyjson::Value& b);
bool Identical(const Slot& a, const Slot& b);
// Structural equality down to depth, identity below it; skip passes over fields of the objects
// compared at this level (and of objects that are list elements at this level).
bool Equal(const pyjson::Value& a, const pyjson::Value& b, unsigned depth,
           const SkipFunc& skip = nullptr);

// An estimate of the memory that `after` holds and `before` does not share with it: what a
// change made. Storage shared with `before` (the same object, list or text at the same key or
// among the same list's items) counts nothing; lazy lists are not made to count them.
size_t MadeBytes(const Slot& after, const Slot& before);

class Rules {
 public:
  virtual ~Rules() = default;
  // The value to put back under key when restored replaces current.
  virtual Slot Keep(std::string_view key, const Slot& restored, const Slot& current) const = 0;
  virtual bool Same(std::string_view key, const Slot& a, const Slot& b) const = 0;
  // Whether the key is left out of the history altogether.
  virtual bool Skip(std::string_view key) const = 0;
};

// What one undo or redo puts back; a nullopt value removes its key.
struct Plan {
  std::vector<std::string> keys;
  std::vector<Slot> values;
};

class History {
 public:
  static constexpr size_t kLimit = 20;
  // The steps hold at most this many bytes of what their changes made (MadeBytes), the oldest
  // dropped first; the newest step always stays, however large.
  static constexpr size_t kByteBudget = size_t{64} << 20;
  static constexpr std::chrono::nanoseconds kJoinWithin = std::chrono::seconds(1);

  // rules and clock must outlive the history.
  History(const Rules& rules, const base::Clock& clock) : rules_(rules), clock_(clock) {}

  // Records the change from before to after; nothing at all when no key changed.
  void Record(const pyjson::Object& before, const pyjson::Object& after, const Slot& source);
  // The plan of the newest undo (or redo) step for the current project, or nullopt when the
  // list is empty or the project has moved on since the step (the list is emptied then).
  std::optional<Plan> Next(bool undo, const pyjson::Object& current);
  // Moves the newest step of that list to the other one, its time cleared. The list is not empty.
  void Done(bool undo);
  // The keys of the newest step of that list, or none.
  std::vector<std::string> Keys(bool undo) const;
  void Clear();
  size_t Size(bool undo) const { return (undo ? undo_ : redo_).size(); }
  // The bytes the steps of both lists hold by MadeBytes.
  size_t Bytes() const;

  // The value under key, or nullopt.
  static Slot ValueOf(const pyjson::Object& project, std::string_view key);

 private:
  struct Step {
    std::vector<std::string> keys;
    std::vector<Slot> before;
    std::vector<Slot> after;
    Slot source;
    base::Clock::WallTime at;
    size_t bytes = 0;  // MadeBytes of the step's values
  };
  static size_t StepBytes(const Step& step);
  std::vector<std::string> Changed(const pyjson::Object& before, const pyjson::Object& after) const;
  bool Joins(const Step& newest, const Step& next) const;

  const Rules& rules_;
  const base::Clock& clock_;
  std::vector<Step> undo_;  // oldest first
  std::vector<Step> redo_;  // oldest first
};

}  // namespace project::history

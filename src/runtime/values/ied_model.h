// The runtime's read-only model of one project IED for one run (its identity, role and signals
// with an index by reference), and the lenient readers of the project document that the whole
// runtime shares. A missing key or a value of the wrong kind reads as empty; nothing here fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pyjson/value.h"
#include "runtime/signal/signal.h"

namespace scl {
class SignalTable;
}

namespace runtime {

// The mode points of an IED, filled once on first use by the test-mode code of the signal
// simulation (which owns their content) under `once`.
struct ModeDevice {
  std::string mod;                                       // the ".Mod.stVal" reference
  std::vector<std::pair<std::string, std::string>> beh;  // reference pairs of ".Beh.stVal"
};
struct ModeCache {
  std::once_flag once;
  std::map<std::string, ModeDevice> devices;  // by logical-device name
  std::vector<std::string> simulation;        // ".Sim.stVal" references
};

// Built once from an IED object of an immutable project state, then only read (from any
// thread, without a lock); only `modes` changes, under its own once flag, and the companions
// found for a signal are kept in atomics. Holds the project's
// IED object itself, never a copy, and never writes through it.
class IedModel {
 public:
  using LookupFunc = std::function<std::pair<const signal::Signal&, bool>(std::string_view)>;

  explicit IedModel(pyjson::ObjectPtr ied);

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& role() const { return role_; }
  const pyjson::ObjectPtr& raw() const { return raw_; }
  // One record per object entry of "signals", in order.
  const std::vector<signal::Signal>& signals() const { return signals_; }
  // The object entry of signals()[i]: the project's own object, or, while the IED's signal
  // list is still in its compact table form, a fresh object equal to the one the list makes.
  pyjson::ObjectPtr SignalObject(size_t i) const;
  // Key of signals()[i]'s object entry (null when it has none), read without making the object.
  pyjson::Value SignalKey(size_t i, std::string_view key) const;
  ModeCache& modes() const { return modes_; }

  // The signal of a reference (the last of several with it) and true; an empty signal and
  // false when there is none.
  std::pair<const signal::Signal&, bool> Lookup(std::string_view ref) const;
  // The position of a reference's signal in signals(), or -1.
  int32_t Position(std::string_view ref) const;
  // signal::FindCompanions of the signal at pos in signals() (which must be valid), found on
  // the first call for that signal and kept, as a pass of samples asks for them every time.
  signal::Companions CompanionsAt(size_t pos) const;
  // Lookup bound to this model (which must outlive it).
  LookupFunc Lookuper() const;
  // The first object entry of "controls" whose "ref" is ref; nullptr when there is none.
  pyjson::ObjectPtr Control(std::string_view ref) const;
  const pyjson::List& Controls() const;

 private:
  std::span<const signal::EnumChoice> SharedChoices(const pyjson::Object* enums);
  void BuildIndex();

  std::string id_;
  std::string name_;
  std::string role_;
  pyjson::ObjectPtr raw_;
  std::vector<signal::Signal> signals_;
  // The signals' objects when "signals" was a plain list; otherwise the compact table the lazy
  // list would make them from, read as it is so that a run never makes a station's signal
  // objects only to copy a few fields out of them.
  std::vector<pyjson::ObjectPtr> raw_signals_;
  std::shared_ptr<const scl::SignalTable> table_;
  // The position of each reference's signal by the reference's hash, probed linearly: a
  // power of two of at least twice the signals, -1 where free, so that the index costs a few
  // bytes a signal and holds no text of its own.
  std::vector<int32_t> index_;
  // The choices of each distinct enumeration object, which the signals' enums view (node-based,
  // so a view stays valid as more are added).
  std::unordered_map<const pyjson::Object*, std::vector<signal::EnumChoice>> choices_;
  // Per signal: 0 until its companions were found, then kFound, kTimeFirst when set, the
  // quality's position + 1 in bits 31-61 and the time stamp's in bits 0-30 (0: none). Made on
  // the first call, so that a model nobody writes samples to does not hold it.
  mutable std::once_flag companions_once_;
  mutable std::unique_ptr<std::atomic<uint64_t>[]> companions_;
  mutable ModeCache modes_;
};

// The choices of a signal's "enums" object in key order; entries whose value is no 64-bit
// integer are skipped.
std::vector<signal::EnumChoice> EnumChoices(const pyjson::Object& signal);
// "simulated" without a "role" key, the text of a text role, "" for any other value.
std::string RoleOf(const pyjson::Object& ied);
// The first object entry of the IED's "controls" whose "ref" is ref; nullptr when none.
pyjson::ObjectPtr ControlOf(const pyjson::Object& ied, std::string_view ref);
// The object entries of the project's "ieds", in order.
std::vector<pyjson::ObjectPtr> ProjectIeds(const pyjson::Object& project);
// The first of ProjectIeds whose "id" is id; nullptr when none.
pyjson::ObjectPtr FindIed(const pyjson::Object& project, std::string_view id);
// The object entries of "nodes" in the project's "diagram", in order; empty without them.
std::vector<pyjson::ObjectPtr> DiagramNodes(const pyjson::Object& project);

}  // namespace runtime

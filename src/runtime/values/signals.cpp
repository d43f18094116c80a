// Signal access: the view and value of one signal, the state of its source, manual writes,
// resuming and configuring a source, and one-off reads.
#include "apperr/error.h"
#include "runtime/coordinator.h"
#include "runtime/pyval/pyval.h"

namespace runtime {

// Resolves an IED id to a model and a value table, from the run while one is up and from the
// current project otherwise, and answers signal queries from that pair. Writes go through Apply,
// and the source table srcs_, guarded by mu_, holds the spec and override flag of each configured
// signal. ConfigureSource checks, stores, installs and announces in that order, while
// ReleaseOverride does its work as one job on the IED's actor. mu_ is held for short sections and
// released before the project is called or an event is emitted.
Coordinator::ModelAndTable Coordinator::ModelFor(const std::string& ied_id) {
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(ied_id);
    if (it != runs_.end() && state_ != "stopped") return {it->second->model, it->second->table};
  }
  auto project = opt_.project ? opt_.project->Current() : nullptr;
  auto ied = project ? FindIed(*project, ied_id) : nullptr;
  if (!ied) throw apperr::Coded("not_found", "Unknown IED");
  auto model = tables_.ModelOf(ied);
  auto table = tables_.ForModel(model);
  return {std::move(model), std::move(table)};
}

signal::Signal Coordinator::SignalInfo(const std::string& ied_id, const std::string& ref) {
  auto [model, table] = ModelFor(ied_id);
  auto [sig, found] = model->Lookup(ref);
  if (!found) throw apperr::ValueError("Unknown signal reference");
  return sig.KeptBy(model);
}

pyjson::ObjectPtr Coordinator::Signal(const pyjson::Value& ied_id, const pyjson::Value& ref) {
  if (!ied_id.IsString()) throw apperr::Coded("not_found", "Unknown IED");
  auto [model, table] = ModelFor(ied_id.AsString());
  if (!ref.IsString()) throw apperr::ValueError("Unknown signal reference");
  auto view = table->View(ref.AsString());
  if (!view) throw apperr::ValueError("Unknown signal reference");
  return view;
}

// nullopt stands for an unknown IED or reference and for any failure on the way; a known signal
// that has no value yet comes back as a null value instead.
std::optional<pyjson::Value> Coordinator::SignalValue(const std::string& ied_id,
                                                      const std::string& ref) {
  try {
    auto [model, table] = ModelFor(ied_id);
    if (!model->Lookup(ref).second) return std::nullopt;
    return table->Get(ref);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Coordinator::SourceFlags Coordinator::SourceState(const pyjson::Value& ied_id,
                                                  const pyjson::Value& ref) {
  if (!ied_id.IsString() || !ref.IsString()) return {};
  std::lock_guard lock(mu_);
  auto it = srcs_.find(SourceKey(ied_id.AsString(), ref.AsString()));
  if (it == srcs_.end()) return {};
  const pyjson::Value* mode = it->second.spec ? it->second.spec->Find("mode") : nullptr;
  // Only the string "manual" makes a source manual: an entry with no spec or no mode counts as
  // automatic.
  const bool manual = mode && mode->IsString() && mode->AsString() == "manual";
  return {it->second.overridden, !manual};
}

pyjson::Value Coordinator::Update(const std::string& ied_id, const std::string& ref,
                                  const pyjson::Value& value, const pyjson::Value& quality,
                                  const std::string& kind) {
  auto written = Apply(ied_id, {SampleItem{ref, value, quality}}, kind);
  const pyjson::Value* v = written ? written->Find(ref) : nullptr;
  // Apply leaves out a value that was filtered or dropped, such as a generator value on an
  // overridden signal, so that case ends here as a KeyError.
  if (v == nullptr) throw apperr::KeyError(ref);
  return *v;
}

void Coordinator::ReleaseOverride(const std::string& ied_id, const std::string& ref) {
  if (!IsLive()) throw apperr::ValueError("Run the IED before resuming a source");
  auto run = SimulatedRun(ied_id);
  if (!run) throw apperr::KeyError(ied_id);
  const SourceKey key(ied_id, ref);
  run->actor.Do([&] {
    {
      std::lock_guard lock(mu_);
      auto it = srcs_.find(key);
      const pyjson::Value* mode =
          it == srcs_.end() || !it->second.spec ? nullptr : it->second.spec->Find("mode");
      if (it == srcs_.end() || (mode && mode->IsString() && mode->AsString() == "manual")) {
        throw apperr::ValueError("This signal has no automatic source");
      }
    }
    CancelPulses(ied_id, ref, "Automatic source resumed");
    {
      // The source is looked up again because mu_ was released for CancelPulses and the table may
      // have changed since the check above.
      std::lock_guard lock(mu_);
      if (auto it = srcs_.find(key); it != srcs_.end()) it->second.overridden = false;
    }
    Emit("source_resumed", pyval::Obj({"ied_id", ied_id, "ref", ref}));
  });
}

void Coordinator::ConfigureSource(const std::string& ied_id, const std::string& ref,
                                  const pyjson::Value& given) {
  const signal::Signal sig = SignalInfo(ied_id, ref);
  pyjson::ObjectPtr spec = signal::ValidateSource(given, sig);
  if (pyval::Str(spec, "mode") != "manual") {
    // The first value must fit the signal before anything is stored.
    pyjson::Value first = signal::ValueAt(*spec, 0);
    // Generators may yield fractions, so for kinds other than FLOAT the first value is made whole
    // before the range check; a conversion failure is reported as a ValueError.
    if (!sig.kind.starts_with("FLOAT")) {
      try {
        first = pyval::ToInt(first);
      } catch (const pyval::ConvError& e) {
        throw apperr::ValueError(e.Message());
      }
    }
    signal::Validate(sig.kind, first);
  }
  if (opt_.project) opt_.project->Source(ied_id, ref, spec);
  // The running copy is separate from the spec given to the project, so start_elapsed is set on
  // the copy alone.
  auto installed = pyval::Copy(pyjson::Value(spec)).AsObject();
  {
    std::lock_guard lock(mu_);
    const bool live = state_ == "running" || state_ == "paused";
    installed->Set("start_elapsed",
                   live && elapsed_float_ ? pyjson::Value(elapsed_) : pyjson::Value(0));
    const SourceKey key(ied_id, ref);
    // A reconfigured source keeps its place in src_order_; a new key is appended and raises
    // src_generation_.
    if (!srcs_.contains(key)) {
      src_order_.push_back(key);
      ++src_generation_;
    }
    // The flag starts out false, so configuring a source also hands back a signal that a manual
    // write had taken over.
    srcs_[key] = SignalSource{installed, false};
  }
  Emit("source", pyval::Obj({"ied_id", ied_id, "ref", ref, "spec", signal::Summary(*installed)}));
}

}  // namespace runtime

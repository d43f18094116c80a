// The writes right after simulators start: every point the project shows somewhere is read back
// from its simulator, so tables and views begin with the model's values, and every switching
// device of the diagram is put into its initial position.
#include "runtime/run/start_writes.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "project/edits/removal.h"
#include "runtime/coordinator.h"
#include "runtime/pyval/pyval.h"

namespace runtime {

namespace {

using Binding = std::pair<std::string, std::string>;

// Only these kinds get an initial position; ApplyInitialStates passes over the other nodes.
constexpr std::string_view kSwitchingKinds[] = {"CB", "DS", "ES", "DOUBLE_BUTTON"};

bool NonEmptyObject(const pyjson::Value* v) {
  return v && v->IsObject() && v->AsObject()->Len() > 0;
}

// The points of one direct row showing the source.
void AddRow(const pyjson::Value& source, std::vector<Binding>& out) {
  // Wraps the source in a direct mapping, so that BindingKeys extracts its points by the same
  // rules as for a state mapping.
  auto mapping = pyjson::NewObject();
  mapping->Set("mode", "direct").Set("source", source);
  for (auto& b : project::BindingKeys(pyjson::Value(mapping))) out.push_back(std::move(b));
}

// Items that are no objects, or whose source is missing or empty, are passed over.
void AddSourceRows(const pyjson::Object& data, std::string_view key, std::vector<Binding>& out) {
  for (const auto& item : pyval::ListOf(&data, key)) {
    const pyjson::Object* entry = item.GetObject();
    const pyjson::Value* source = entry ? entry->Find("source") : nullptr;
    if (NonEmptyObject(source)) AddRow(*source, out);
  }
}

}  // namespace

// Returns the bindings in diagram order and may repeat one that several rows show; PublishBindings
// removes the repeats.
std::vector<std::pair<std::string, std::string>> RowBindings(const pyjson::Object& project) {
  std::vector<Binding> out;
  for (const auto& node : DiagramNodes(project)) {
    const pyjson::ObjectPtr data = pyval::Map(node, "data");
    if (!data) continue;
    const std::string& kind = pyval::Str(data, "kind");
    if (kind == "TAP_TRANSFORMER") {
      const pyjson::ObjectPtr tap = pyval::Map(data, "tap_changer");
      if (!tap) continue;
      for (std::string_view key : project::kTapSignalKeys) {
        const pyjson::Value* source = tap->Find(key);
        if (NonEmptyObject(source)) AddRow(*source, out);
      }
    } else if (kind == "MEASUREMENT_LIST") {
      AddSourceRows(*data, "measurements", out);
    } else if (kind == "POINT_PANEL") {
      AddSourceRows(*data, "points", out);
    }
  }
  return out;
}

// Works in three steps: collect the distinct bindings, read them with one thread per IED, then
// store and publish them in binding order. A null filter takes every IED. PublishAll ends each
// successful path, even when there was nothing to read.
void Coordinator::PublishBindings(const pyjson::Object& project,
                                  const std::set<std::string>* filter) {
  std::vector<Binding> bindings;
  std::set<Binding> seen;
  auto add = [&](Binding b) {
    // `seen` takes a copy, so `b` can still be moved into the list, which keeps the order of first
    // appearance.
    if (seen.insert(b).second) bindings.push_back(std::move(b));
  };
  for (const auto& node : DiagramNodes(project)) {
    const pyjson::ObjectPtr data = pyval::Map(node, "data");
    const pyjson::Value* mapping = data ? data->Find("state_mapping") : nullptr;
    if (!mapping) continue;
    for (auto& b : project::BindingKeys(*mapping)) add(std::move(b));
  }
  for (const auto& row : pyval::ListOf(&project, "test_panel")) {
    const pyjson::Object* entry = row.GetObject();
    // A row that is no object adds a pair of empty strings, which the loop over the bindings drops
    // again.
    add(entry ? Binding{pyval::Str(entry, "ied_id"), pyval::Str(entry, "ref")} : Binding{});
  }
  for (auto& b : RowBindings(project)) add(std::move(b));

  struct Read {
    Binding binding;
    std::shared_ptr<runtime::Running> target;
    std::string quality_ref;
    std::string stamp_ref;
    std::vector<std::string> refs;
    size_t first = 0;  // the position of refs[0] in the IED's reads
  };
  std::vector<Read> reads;
  std::map<std::string, std::vector<std::string>> per_ied;  // the references to read, by IED
  std::vector<std::string> order;                           // IEDs in first-read order
  for (const auto& b : bindings) {
    if (b.first.empty() || b.second.empty()) continue;
    if (filter && !filter->count(b.first)) continue;
    // Null for an IED without a simulator in the run; there is nothing to read back from it here.
    auto run = SimulatedRun(b.first);
    if (!run) continue;
    auto [sig, known] = run->model->Lookup(b.second);
    if (!known) continue;
    // The value comes first in refs, then the quality and the timestamp where the signal has them.
    Read r{b, run, std::string(sig.quality_ref), std::string(sig.timestamp_ref), {b.second}, 0};
    if (!r.quality_ref.empty()) r.refs.push_back(r.quality_ref);
    if (!r.stamp_ref.empty()) r.refs.push_back(r.stamp_ref);
    auto [it, fresh] = per_ied.try_emplace(b.first);
    if (fresh) order.push_back(b.first);
    // Taken before the insert, so it marks where this read's references begin. If an IED's first
    // binding has three references and its second has one, their positions are 0 and 3, and the
    // IED reads four values at once.
    r.first = it->second.size();
    it->second.insert(it->second.end(), r.refs.begin(), r.refs.end());
    reads.push_back(std::move(r));
  }
  if (reads.empty()) {
    PublishAll();
    return;
  }

  // One reader per IED; all of them have finished before anything is published.
  struct Outcome {
    std::vector<std::optional<pyjson::Value>> values;
    std::exception_ptr failure;
  };
  std::map<std::string, Outcome> outcomes;
  // Creates all entries before the threads start. The readers then only use references to existing
  // elements, which a std::map keeps valid, and no two threads touch the same one.
  for (const auto& id : order) outcomes[id];
  {
    // The end of this block joins the readers, so the outcomes can be read below without a lock.
    std::vector<std::jthread> readers;
    for (const auto& id : order) {
      readers.emplace_back([this, &id, &refs = per_ied[id], &out = outcomes[id]] {
        try {
          out.values = ReadSnapshots(id, refs);
        } catch (...) {
          // An exception that left the thread's function would end the process, so it is kept for
          // the publishing thread.
          out.failure = std::current_exception();
        }
      });
    }
  }

  for (const auto& r : reads) {
    const Outcome& out = outcomes[r.binding.first];
    // Thrown at the first binding of the failed IED; bindings before it in the list have already
    // been stored and published.
    if (out.failure) std::rethrow_exception(out.failure);
    auto updates = pyjson::NewObject();
    for (size_t i = 0; i < r.refs.size(); ++i) {
      const size_t at = r.first + i;
      // A value that is absent, or beyond the end of a shorter answer, is stored as null.
      updates->Set(r.refs[i],
                   at < out.values.size() && out.values[at] ? *out.values[at] : pyjson::Value());
    }
    for (const auto& [key, value] : updates->entries()) r.target->table->Set(key, value);
    auto value_of = [&](const std::string& ref) -> pyjson::Value {
      // A signal without a quality or timestamp reference reports 0 for it, whereas a reference
      // that was read without a result reports null.
      if (ref.empty()) return int64_t{0};
      const pyjson::Value* v = updates->Find(ref);
      return v ? *v : pyjson::Value(int64_t{0});
    };
    auto payload = pyjson::NewObject();
    payload->Set("ied_id", r.binding.first)
        .Set("ref", r.binding.second)
        .Set("value", value_of(r.binding.second))
        .Set("quality", value_of(r.quality_ref))
        .Set("source_timestamp", value_of(r.stamp_ref))
        .Set("source", "initial_native_snapshot")
        .Set("updates", updates);
    Emit("signal", payload);
  }
  PublishAll();
}

// Collects the writes of all devices by IED first, so each simulator gets one Apply with its whole
// batch, and the IEDs follow in the order in which the diagram first names them.
void Coordinator::ApplyInitialStates(const pyjson::Object& project,
                                     const std::set<std::string>* filter) {
  std::map<std::string, std::vector<RefValue>> batches;
  std::vector<std::string> order;
  for (const auto& node : DiagramNodes(project)) {
    const pyjson::ObjectPtr data = pyval::Map(node, "data");
    if (!data) continue;
    const std::string& kind = pyval::Str(data, "kind");
    if (std::find(std::begin(kSwitchingKinds), std::end(kSwitchingKinds), kind) ==
        std::end(kSwitchingKinds)) {
      continue;
    }
    const pyjson::Value* position = data->Find("initial_position");
    // Only the text "closed" closes the device; a missing position, another text or another type
    // opens it.
    const bool closed = position && position->IsString() && position->AsString() == "closed";
    const pyjson::Value* mapping = data->Find("state_mapping");
    for (auto& w :
         FeedbackTargets(*data, mapping ? *mapping : pyjson::Value(), closed ? "close" : "open")) {
      auto [it, fresh] = batches.try_emplace(w.ied_id);
      if (fresh) order.push_back(w.ied_id);
      it->second.push_back({w.ref, w.value});
    }
  }
  for (const auto& id : order) {
    // The filter and the check for a running simulator apply to whole batches, so a device with
    // targets in two IEDs can have just one of them written.
    if (filter && !filter->count(id)) continue;
    if (!SimulatedRun(id)) continue;
    Apply(id, batches[id], "initial_state");
  }
}

}  // namespace runtime

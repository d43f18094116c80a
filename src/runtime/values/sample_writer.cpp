// The one writer of values into simulated IEDs: checks, companions, the deadband filter,
// batches, the value table, source overrides, pulse cancels, "signal" events and the plant.
#include "runtime/values/sample_writer.h"

#include <chrono>

#include "apperr/error.h"
#include "runtime/coordinator.h"

namespace runtime {
namespace {

using writer::Deadband;

struct Sample {
  signal::Signal signal;
  signal::Companions related;
};

bool IsPulse(std::string_view kind) { return kind == "pulse" || kind == "pulse_return"; }

}  // namespace

pyjson::ObjectPtr Coordinator::Apply(const std::string& ied_id,
                                     const std::vector<SampleItem>& items,
                                     const std::string& kind) {
  auto run = SimulatedRun(ied_id);
  if (!run) throw apperr::ValueError("IED is not running");
  pyjson::ObjectPtr written;
  run->actor.Do([&] { written = WriteSample(*run, items, kind, nullptr).values; });
  return written;
}

void Coordinator::Apply(const std::string& ied_id, const std::vector<RefValue>& writes,
                        const std::string& source) {
  std::vector<SampleItem> items;
  items.reserve(writes.size());
  for (const auto& w : writes) items.push_back({w.ref, w.value, pyjson::Value()});
  Apply(ied_id, items, source);
}

void Coordinator::Apply(const std::string& ied_id, const std::vector<RefValue>& writes) {
  Apply(ied_id, writes, "initial_state");
}

Coordinator::Written Coordinator::WriteSample(runtime::Running& run,
                                              const std::vector<SampleItem>& given,
                                              const std::string& kind,
                                              const pyjson::ObjectPtr& guard) {
  const std::string& ied_id = run.model->id();
  {
    std::lock_guard lock(mu_);
    if (state_ != "running" && state_ != "paused") {
      throw apperr::ValueError("Run the IED before updating a live value");
    }
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          opt_.clock->Now().time_since_epoch())
                          .count();
  const std::vector<SampleItem> items = WithBehaviour(run, given);
  const IedModel& model = *run.model;
  const auto lookup = model.Lookuper();
  const bool generator = kind == "generator";

  pyjson::Object pending;
  std::vector<std::vector<std::string>> groups;
  std::vector<Sample> samples;
  for (size_t index = 0; index < items.size(); index++) try {
    const SampleItem& item = items[index];
    auto [sig, found] = model.Lookup(item.ref);
    if (!found || !sig.writable || sig.fc == "CF") {
      throw apperr::ValueError("This attribute is not runtime-editable");
    }
    if (generator) {
      std::lock_guard lock(mu_);
      auto it = srcs_.find(SourceKey(ied_id, item.ref));
      if (it == srcs_.end() || it->second.overridden) continue;
    }
    const std::optional<Deadband> d = writer::DeadbandOf(run, item.ref);
    pyjson::Value value = item.value;
    bool send = true;
    if (d && generator) std::tie(value, send) = writer::Filter(*d, *run.table, item.ref, value);
    std::vector<std::string> group;
    auto add = [&](const std::string& ref, pyjson::Value v) {
      if (!pending.Has(ref)) group.push_back(ref);
      pending.Set(ref, std::move(v));
    };
    if (d && !d->instantaneous.empty()) {
      // The unfiltered companion always follows; a value it cannot take is left out.
      try {
        add(d->instantaneous, signal::Validate(model.Lookup(d->instantaneous).first.kind, value));
      } catch (const apperr::Error&) {
      }
    }
    if (send) {
      signal::Sample sample = signal::MakeSample(lookup, value, now, item.quality, sig);
      for (auto& u : sample.updates) add(u.ref, std::move(u.value));
      groups.push_back(std::move(group));
      samples.push_back({sig, std::move(sample.related)});
    } else if (!group.empty()) {
      groups.push_back(std::move(group));
    }
  } catch (const apperr::Error& e) {
    throw writer::ItemRefused(e, index);
  }
  Written out;
  out.values = pyjson::NewObject();
  if (pending.Len() == 0) return out;

  writer::Sent sent = writer::SendBatches(run, pending, groups, guard);
  out.values = sent.written;
  out.reply = sent.reply;
  const pyjson::Object& written = *sent.written;
  // After a failed batch, the batches the worker accepted still reach the table and the
  // events, so that the table stays what the IED holds.
  if (sent.failure) {
    std::erase_if(samples, [&](const Sample& s) { return !written.Has(s.signal.ref); });
  }

  ValueTable& table = *run.table;
  for (const auto& e : written.entries()) table.Set(e.key, e.value);
  auto current = [&](bool has, const signal::Signal& companion) {
    if (!has) return pyjson::Value(0);
    return table.Get(companion.ref).value_or(pyjson::Value());
  };
  for (const Sample& s : samples) {
    table.SetTQ(s.signal.ref, current(s.related.has_t, s.related.t),
                current(s.related.has_q, s.related.q));
  }
  if (writer::Overrides(kind)) {
    std::lock_guard lock(mu_);
    for (const Sample& s : samples) {
      auto it = srcs_.find(SourceKey(ied_id, s.signal.ref));
      if (it != srcs_.end()) it->second.overridden = true;
    }
  }
  for (const Sample& s : samples) {
    const std::string& ref = s.signal.ref;
    if (!IsPulse(kind)) CancelPulses(ied_id, ref, "Newer signal write");
    auto updates = pyjson::NewObject();
    std::vector<std::string> refs = s.related.Refs();
    refs.insert(refs.begin(), ref);
    for (const auto& r : refs) {
      if (const pyjson::Value* v = written.Find(r)) updates->Set(r, *v);
    }
    const pyjson::Value* value = written.Find(ref);
    auto payload = pyjson::NewObjectSize(7);
    payload->Set("ied_id", ied_id)
        .Set("ref", ref)
        .Set("value", value ? *value : pyjson::Value())
        .Set("source", kind)
        .Set("quality", current(s.related.has_q, s.related.q))
        .Set("source_timestamp", current(s.related.has_t, s.related.t))
        .Set("updates", std::move(updates));
    Emit("signal", payload);
  }
  std::vector<PointKey> changed;
  changed.reserve(written.Len());
  for (const auto& e : written.entries()) changed.emplace_back(ied_id, e.key);
  PublishChanged(changed);
  if (sent.failure) std::rethrow_exception(sent.failure);
  return out;
}

}  // namespace runtime

// The one writer of values into simulated IEDs: checks, companions, the deadband filter,
// batches, the value table, source overrides, pulse cancels, "signal" events and the plant.
#include "runtime/values/sample_writer.h"

#include <chrono>

#include "apperr/error.h"
#include "runtime/coordinator.h"

namespace runtime {
namespace {

using writer::Deadband;

// A sent sample: its signal and companions, all in the run's model.
struct Sample {
  const signal::Signal* signal;
  int32_t pos;
  signal::Companions related;
};

int32_t PositionOf(const IedModel& model, const signal::Signal* s) {
  return s == nullptr ? -1 : static_cast<int32_t>(s - model.signals().data());
}

// The item's position in the model: its hint when the model's signal there has the reference.
int32_t PositionOf(const IedModel& model, const SampleItem& item) {
  const auto& signals = model.signals();
  if (item.pos >= 0 && static_cast<size_t>(item.pos) < signals.size() &&
      signals[static_cast<size_t>(item.pos)].ref == item.ref) {
    return item.pos;
  }
  return model.Position(item.ref);
}

// The position of one of a sample's writes: the signal's or a companion's, else looked up.
int32_t PositionOf(const IedModel& model, std::string_view ref, const signal::Signal& sig,
                   int32_t pos, const signal::Companions& related) {
  if (ref == sig.ref) return pos;
  for (const signal::Signal* c : {related.t, related.q}) {
    if (c != nullptr && ref == c->ref) return PositionOf(model, c);
  }
  return model.Position(ref);
}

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
  const bool generator = kind == "generator";
  // Generator values go only to signals whose source is still automatic, looked up in one
  // critical section for the whole chunk.
  std::vector<char> automatic;
  if (generator) {
    automatic.resize(items.size());
    std::lock_guard lock(mu_);
    for (size_t index = 0; index < items.size(); index++) {
      if (const SignalSource* source = items[index].source) {
        automatic[index] = !source->overridden;
        continue;
      }
      auto it = srcs_.find(SourceView(ied_id, items[index].ref));
      automatic[index] = it != srcs_.end() && !it->second.overridden;
    }
  }

  // Each item adds its new references to the end of pending: a group is the run of entries
  // one item added, which no batch splits.
  pyjson::Object pending;
  pending.Reserve(2 * items.size());
  // The model position of each pending entry, for the value table.
  std::vector<int32_t> positions;
  positions.reserve(2 * items.size());
  auto put = [&](std::string_view ref, pyjson::Value value, int32_t pos) {
    const size_t before = pending.Len();
    pending.Set(ref, std::move(value));
    if (pending.Len() > before) positions.push_back(pos);
  };
  std::vector<size_t> groups;
  groups.reserve(items.size());
  std::vector<Sample> samples;
  samples.reserve(items.size());
  for (size_t index = 0; index < items.size(); index++) try {
    const SampleItem& item = items[index];
    const int32_t pos = PositionOf(model, item);
    const signal::Signal* sig = pos < 0 ? nullptr : &model.signals()[static_cast<size_t>(pos)];
    if (sig == nullptr || !sig->writable || sig->fc == "CF") {
      throw apperr::ValueError("This attribute is not runtime-editable");
    }
    if (generator && !automatic[index]) continue;
    const std::optional<Deadband> d = writer::DeadbandOf(run, item.ref);
    pyjson::Value value = item.value;
    bool send = true;
    if (d && generator) std::tie(value, send) = writer::Filter(*d, *run.table, item.ref, value);
    const size_t before = pending.Len();
    if (d && !d->instantaneous.empty()) {
      // The unfiltered companion always follows; a value it cannot take is left out.
      try {
        const int32_t at = model.Position(d->instantaneous);
        const signal::Signal& companion = model.Lookup(d->instantaneous).first;
        put(d->instantaneous, signal::Validate(companion.kind, value), at);
      } catch (const apperr::Error&) {
      }
    }
    if (send) {
      const signal::Companions related = model.CompanionsAt(static_cast<size_t>(pos));
      signal::Sample sample = signal::MakeSample(related, value, now, item.quality, *sig);
      for (auto& u : sample.updates) {
        put(u.ref, std::move(u.value), PositionOf(model, u.ref, *sig, pos, related));
      }
      groups.push_back(pending.Len() - before);
      samples.push_back({sig, pos, related});
    } else if (pending.Len() > before) {
      groups.push_back(pending.Len() - before);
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
    std::erase_if(samples, [&](const Sample& s) { return !written.Has(s.signal->ref); });
  }

  // Each sent signal's time stamp and quality become what its companions hold after the
  // write (0 for a companion it lacks), which its event reports too.
  std::vector<ValueTable::Stamp> stamps;
  stamps.reserve(samples.size());
  for (const Sample& s : samples) {
    stamps.push_back(
        {s.pos, PositionOf(model, s.related.t), PositionOf(model, s.related.q), {}, {}});
  }
  // The worker answers the compact form in the order sent, so the written entries are the
  // pending ones and keep their positions; any other reply is looked up.
  const auto& entries = written.entries();
  const auto& sent_entries = pending.entries();
  std::vector<int32_t> written_at;
  written_at.reserve(entries.size());
  for (size_t k = 0; k < entries.size(); k++) {
    const bool same = k < sent_entries.size() && entries[k].key == sent_entries[k].key;
    written_at.push_back(same ? positions[k] : model.Position(entries[k].key));
  }
  run.table->SetSample(entries, written_at, stamps);
  // Where each written value sits by model position, so the events find their values without
  // looking the references up.
  std::vector<int32_t> at_position(model.signals().size(), -1);
  for (size_t k = 0; k < entries.size(); k++) {
    const int32_t p = written_at[k];
    if (p >= 0 && static_cast<size_t>(p) < at_position.size()) {
      at_position[static_cast<size_t>(p)] = static_cast<int32_t>(k);
    }
  }
  auto written_value = [&](const signal::Signal* sig) -> const pyjson::Value* {
    const int32_t k = at_position[static_cast<size_t>(PositionOf(model, sig))];
    if (k >= 0 && entries[static_cast<size_t>(k)].key == sig->ref) {
      return &entries[static_cast<size_t>(k)].value;
    }
    return written.Find(sig->ref);
  };
  if (writer::Overrides(kind)) {
    std::lock_guard lock(mu_);
    for (const Sample& s : samples) {
      auto it = srcs_.find(SourceView(ied_id, s.signal->ref));
      if (it != srcs_.end()) it->second.overridden = true;
    }
  }
  // A write ends the pulses of its signals; with none pending there is nothing to look for.
  const bool cancel = !IsPulse(kind) && !samples.empty() && PendingPulses() > 0;
  // The IED id is one text that every event of the write shares.
  const pyjson::Value id_text = pyjson::Value::Shared(std::make_shared<const std::string>(ied_id));
  // Without pulses to end, the write's events go out together under one hold of the event
  // lock; otherwise each follows the cancels of its signal.
  std::vector<pyjson::ObjectPtr> events;
  if (!cancel) events.reserve(samples.size());
  for (size_t k = 0; k < samples.size(); k++) {
    const Sample& s = samples[k];
    const std::string ref(s.signal->ref);
    if (cancel) CancelPulses(ied_id, ref, "Newer signal write");
    auto updates = pyjson::NewObjectSize(3);
    auto report = [&](const signal::Signal* sig) {
      if (const pyjson::Value* v = written_value(sig)) updates->Set(sig->ref, *v);
    };
    report(s.signal);
    for (const signal::Signal* c : s.related.InOrder()) {
      if (c != nullptr) report(c);
    }
    const pyjson::Value* value = written_value(s.signal);
    auto payload = pyjson::NewObjectSize(7);
    payload->Set("ied_id", id_text)
        .Set("ref", ref)
        .Set("value", value ? *value : pyjson::Value())
        .Set("source", kind)
        .Set("quality", std::move(stamps[k].quality))
        .Set("source_timestamp", std::move(stamps[k].timestamp))
        .Set("updates", std::move(updates));
    if (cancel) {
      Emit("signal", payload);
    } else {
      events.push_back(std::move(payload));
    }
  }
  EmitAll("signal", events);
  std::vector<PointKey> changed;
  changed.reserve(written.Len());
  for (const auto& e : written.entries()) changed.emplace_back(ied_id, e.key);
  PublishChanged(changed);
  if (sent.failure) std::rethrow_exception(sent.failure);
  return out;
}

}  // namespace runtime

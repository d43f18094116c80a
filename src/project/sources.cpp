#include "project/sources.h"

#include <cmath>
#include <vector>

#include "apperr/error.h"
#include "project/csvtrace/csvtrace.h"
#include "project/pyval/pyval.h"

namespace project {
namespace {

namespace pv = project::pyval;
using pv::Field;

constexpr std::string_view kModes[] = {"constant", "ramp",   "sine", "step",
                                       "noise",    "manual", "csv"};

[[noreturn]] void Refuse(std::string message) { throw apperr::ValueError(std::move(message)); }

template <typename Keep>
SignalIndex Walk(const List& ieds, Keep&& keep) {
  SignalIndex out;
  for (const Value& v : ieds) {
    const Object* ied = v.GetObject();
    if (ied == nullptr) continue;
    const std::string& id = Text(ied, "id");
    if (!keep.ied(id)) continue;
    const Value* signals = ied->Find("signals");
    const List* list = signals ? signals->GetList() : nullptr;
    if (list == nullptr) continue;
    for (const Value& s : *list) {
      Object* signal = s.GetObject();
      SignalKey key{id, Text(signal, "ref")};
      if (keep.signal(key)) out[key] = signal;
    }
  }
  return out;
}

}  // namespace

KeyTexts LookupKey(const Value& ied, const Value& ref) {
  pv::CheckHashable(ied);
  pv::CheckHashable(ref);
  const std::string* i = ied.GetString();
  const std::string* r = ref.GetString();
  return {i ? std::string_view(*i) : std::string_view(),
          r ? std::string_view(*r) : std::string_view(), i != nullptr && r != nullptr};
}

SignalKeys SourceKeys(const List& sources) {
  SignalKeys keys;
  for (const Value& v : sources) {
    const Object* o = v.GetObject();
    if (o == nullptr) continue;
    try {
      KeyTexts k = LookupKey(Field(*o, "ied_id"), Field(*o, "ref"));
      if (k.texts) keys.insert({k.ied, k.ref});
    } catch (const pv::Error&) {
      // reported by the main loop
    }
  }
  return keys;
}

SignalIndex SignalIndexOf(const List& ieds) {
  struct All {
    bool ied(std::string_view) const { return true; }
    bool signal(const SignalKey&) const { return true; }
  };
  return Walk(ieds, All{});
}

SignalIndex SignalIndexOf(const List& ieds, const SignalKeys& keys) {
  std::unordered_set<std::string_view> named;
  for (const auto& k : keys) named.insert(k.ied);
  struct Some {
    const std::unordered_set<std::string_view>& named;
    const SignalKeys& keys;
    bool ied(std::string_view id) const { return named.contains(id); }
    bool signal(const SignalKey& k) const { return keys.contains(k); }
  };
  return Walk(ieds, Some{named, keys});
}

ListPtr ValidateSources(const Value& value, const List& ieds) {
  const List* list = value.GetList();
  if (list == nullptr || list->size() > kMaxSources)
    throw apperr::New("Invalid source definitions");
  // Only the signals of the IEDs that the list names are indexed: one pass over those signals,
  // then one look-up per source. A slot remembers whether a source already took its signal.
  std::unordered_set<std::string_view> named;
  for (const Value& v : *list) {
    const Object* o = v.GetObject();
    const std::string* id = o ? Field(*o, "ied_id").GetString() : nullptr;
    if (id != nullptr) named.insert(*id);
  }
  struct Slot {
    Object* signal;
    bool used;
  };
  std::unordered_map<SignalKey, Slot, SignalKeyHash> signals;
  size_t total = 0;
  for (const Value& v : ieds) {
    const Object* ied = v.GetObject();
    if (ied == nullptr || !named.contains(Text(ied, "id"))) continue;
    if (const List* l = pv::ListField(*ied, "signals")) total += l->size();
  }
  signals.reserve(total);
  for (const Value& v : ieds) {
    const Object* ied = v.GetObject();
    if (ied == nullptr) continue;
    const std::string& id = Text(ied, "id");
    const List* l = named.contains(id) ? pv::ListField(*ied, "signals") : nullptr;
    if (l == nullptr) continue;
    for (const Value& s : *l) {
      Object* signal = s.GetObject();
      signals[SignalKey{id, Text(signal, "ref")}] = Slot{signal, false};
    }
  }
  ListPtr out = pyjson::NewList();
  out->reserve(list->size());
  for (const Value& v : *list) {
    const Object* entry = v.GetObject();
    if (entry == nullptr) throw apperr::New("Invalid source definition");
    const Value& ied_id = Field(*entry, "ied_id");
    const Value& ref = Field(*entry, "ref");
    KeyTexts k = LookupKey(ied_id, ref);
    auto found = k.texts ? signals.find(SignalKey{k.ied, k.ref}) : signals.end();
    if (found == signals.end() || found->second.signal == nullptr || found->second.used) {
      throw apperr::New("Source references an unknown or duplicate signal");
    }
    found->second.used = true;
    ObjectPtr spec = ValidateSource(*found->second.signal, Field(*entry, "spec"));
    ObjectPtr clean = pyjson::NewObjectSize(3);
    clean->Set("ied_id", ied_id).Set("ref", ref).Set("spec", Value(std::move(spec)));
    out->push_back(Value(std::move(clean)));
  }
  return out;
}

ObjectPtr ValidateSource(const Object& signal, const Value& spec) {
  const std::string& kind = Text(signal, "kind");
  if (Text(signal, "fc") != "MX" || !(kind.starts_with("FLOAT") || kind.starts_with("INT"))) {
    Refuse("Automatic sources require numeric MX measurements");
  }
  const Object* s = spec.GetObject();
  if (s == nullptr) Refuse("Unsupported source mode");
  const Value& mode = Field(*s, "mode");
  if (!pv::InStrings(mode, kModes)) Refuse("Unsupported source mode");
  if (mode.AsString() == "csv") return csvtrace::ValidateTrace(signal, *s);

  auto param = [&](std::string_view key, int fallback) {
    const Value* v = s->Find(key);
    return pv::Float(v ? *v : Value(fallback));
  };
  const double offset = param("offset", 0);
  const double amplitude = param("amplitude", 1);
  const double period = param("period", 10);
  const Value* seed = s->Find("seed");
  Value seed_value = pv::Int(seed ? *seed : Value(1));
  if (!std::isfinite(offset) || !std::isfinite(amplitude) || !std::isfinite(period)) {
    Refuse("Source parameters must be finite numbers");
  }
  if (period < 0.1) Refuse("Source period must be at least 0.1 seconds");
  ObjectPtr out = pyjson::NewObjectSize(6);
  out->Set("mode", mode)
      .Set("offset", offset)
      .Set("amplitude", amplitude)
      .Set("period", period)
      .Set("seed", std::move(seed_value))
      .Set("overridden", false);
  return out;
}

ObjectPtr SourceSummary(const Object& spec) {
  ObjectPtr out = pyjson::NewObjectSize(spec.Len());
  for (const auto& e : spec.entries()) {
    if (e.key != "csv_text" && e.key != "points") out->Set(e.key, e.value);
  }
  return out;
}

}  // namespace project

#include "project/sources.h"

#include <cmath>
#include <optional>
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

// Up to this many wanted signals of one compact table are searched for one by one.
constexpr size_t kFoundAlone = 16;

// The signals of the IEDs into an index: every signal of every IED, or with keys only those
// signals, walking only the IEDs they name. An imported IED's compact table stays compact: with
// keys each wanted signal is found in its records and made alone, else the signals are made one
// at a time for the index.
SignalIndex Walk(const List& ieds, const SignalKeys* keys) {
  std::unordered_map<std::string_view, std::vector<std::string_view>> wanted;
  if (keys != nullptr) {
    for (const SignalKey& k : *keys) wanted[k.ied].push_back(k.ref);
  }
  SignalIndex out;
  // A later signal of the same key replaces key and signal alike: the key's texts may live in
  // the signal.
  auto put = [&](const SignalKey& key, ObjectPtr signal) {
    out.erase(key);
    out.emplace(key, std::move(signal));
  };
  for (const Value& v : ieds) {
    const Object* ied = v.GetObject();
    if (ied == nullptr) continue;
    const std::string& id = Text(ied, "id");
    auto refs = wanted.find(id);
    if (keys != nullptr && refs == wanted.end()) continue;
    const Value* signals = ied->Find("signals");
    if (signals == nullptr) continue;
    const pyjson::LazyListPtr& lazy = signals->LazyListOf();
    const auto table = lazy ? lazy->Pending() : nullptr;
    // A few wanted signals are found in the records one by one; many are picked from one
    // pass over the signals, each made for the pass alone.
    if (keys != nullptr && table != nullptr && refs->second.size() <= kFoundAlone) {
      for (std::string_view ref : refs->second) {
        if (const std::optional<size_t> at = table->FindText("ref", ref)) {
          put(SignalKey{id, ref}, table->Item(*at).AsObject());
        }
      }
      continue;
    }
    pyjson::ForEachItem(*signals, [&](const Value& s) {
      ObjectPtr signal = s.IsObject() ? s.AsObject() : nullptr;
      const SignalKey key{id, Text(signal.get(), "ref")};
      if (keys == nullptr || keys->contains(key)) put(key, std::move(signal));
      return true;
    });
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

SignalIndex SignalIndexOf(const List& ieds) { return Walk(ieds, nullptr); }

SignalIndex SignalIndexOf(const List& ieds, const SignalKeys& keys) { return Walk(ieds, &keys); }

ListPtr ValidateSources(const Value& value, const List& ieds) {
  const List* list = value.GetList();
  if (list == nullptr || list->size() > kMaxSources)
    throw apperr::New("Invalid source definitions");
  // Only the signals that the list names are indexed, then one look-up per source; a source
  // that takes a signal already taken is refused.
  const SignalIndex signals = SignalIndexOf(ieds, SourceKeys(*list));
  SignalKeys used;
  ListPtr out = pyjson::NewList();
  out->reserve(list->size());
  for (const Value& v : *list) {
    const Object* entry = v.GetObject();
    if (entry == nullptr) throw apperr::New("Invalid source definition");
    const Value& ied_id = Field(*entry, "ied_id");
    const Value& ref = Field(*entry, "ref");
    KeyTexts k = LookupKey(ied_id, ref);
    auto found = k.texts ? signals.find(SignalKey{k.ied, k.ref}) : signals.end();
    if (found == signals.end() || found->second == nullptr || !used.insert(found->first).second) {
      throw apperr::New("Source references an unknown or duplicate signal");
    }
    ObjectPtr spec = ValidateSource(*found->second, Field(*entry, "spec"));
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

/*
 * Carries device answers into the value table and out again as events. Apply finds the IED in the
 * current project, gets its signals by reference from RefIndex, converts the answers and writes
 * them in one batch. EmitSignals then reads the table back to build its events, so the write has
 * to come first. Conversion errors and the equipment update follow the signal events. The ports in
 * deps_ may be null, and each is tested before use.
 */
#include "acquisition/live_values.h"

#include <algorithm>
#include <unordered_set>

#include "acquisition/livedom/livedom.h"
#include "acquisition/pyv/pyv.h"
#include "apperr/error.h"

namespace acquisition {

using pyv::O;

namespace {

// The data-object members whose quality or time stamp a companion signal belongs to.
constexpr std::array<std::string_view, 6> kOwnerSuffixes = {"stVal",   "mag.f",      "mag.i",
                                                            "general", "cVal.mag.f", "setVal"};

// Gives null for a reference that is no text, is empty or is unknown. The pointer is borrowed from
// the map and lives only as long as the map holds the signal.
const Object* SignalAt(const goosedom::RefMap& signals, const Value& ref) {
  const std::string* text = ref.GetString();
  if (text == nullptr || text->empty()) return nullptr;
  auto it = signals.find(*text);
  return it == signals.end() ? nullptr : it->second.get();
}

// The signal of the data object that names this quality or time-stamp signal as its companion.
const Object* CompanionOwner(const goosedom::RefMap& signals, const Object& signal) {
  // The last part of the reference is cut off and each suffix tried on the rest:
  // "LD/GGIO1.ST.Ind.q" gives "LD/GGIO1.ST.Ind", and "LD/GGIO1.ST.Ind.stVal" is looked up first. A
  // reference without a dot is used whole.
  const std::string& x = pyv::GetStr(&signal, "ref");
  const size_t dot = x.rfind('.');
  const std::string parent = dot == std::string::npos ? x : x.substr(0, dot);
  const Value xv(x);
  for (std::string_view suffix : kOwnerSuffixes) {
    auto it = signals.find(parent + "." + std::string(suffix));
    if (it == signals.end()) continue;
    const Object* owner = it->second.get();
    // A fitting name is not enough: the sibling must itself name this signal as its quality or
    // time stamp, otherwise the next suffix is tried.
    if (pyv::Equal(pyv::GetOr(owner, "quality_ref"), xv) ||
        pyv::Equal(pyv::GetOr(owner, "timestamp_ref"), xv)) {
      return owner;
    }
  }
  return nullptr;
}

}  // namespace

RefIndex::Map RefIndex::For(const ObjectPtr& ied) {
  const std::string& id = pyv::GetStr(ied, "id");
  {
    std::lock_guard lock(mu_);
    auto it = by_ied_.find(id);
    // Comparing through the weak pointer keeps a new IED at a reused address from matching an old
    // entry, since an expired pointer locks to null.
    if (it != by_ied_.end() && it->second.first.lock() == ied) return it->second.second;
  }
  auto map = std::make_shared<goosedom::RefMap>();
  // The map holds the signals it names: an imported IED's table is made for it alone.
  const ListPtr signals = pyv::SignalObjects(ied);
  // If two signals share a reference, the later one replaces the earlier.
  for (const Value& item : *signals) {
    if (!item.IsObject()) continue;
    (*map)[pyv::GetStr(item.AsObject(), "ref")] = item.AsObject();
  }
  // Two threads that miss together both build and count a map. Each returns its own, and the later
  // store stays in the cache.
  ++builds_;
  std::lock_guard lock(mu_);
  // Callers keep their maps when an entry goes, because they hold them by shared pointer.
  std::erase_if(by_ied_, [](const auto& e) { return e.second.first.expired(); });
  by_ied_[id] = {ied, map};
  return map;
}

void LiveValues::Emit(std::string_view name, const ObjectPtr& payload) {
  if (deps_.Events) deps_.Events->Emit(name, payload);
}

// The flag tells a stored null value from no stored value.
std::pair<Value, bool> LiveValues::Current(const std::string& ied_id, const Value& ref) {
  const std::string* text = ref.GetString();
  if (text == nullptr || !deps_.Values) return {Value(), false};
  std::optional<Values::Stored> stored = deps_.Values->Get(ied_id, *text);
  if (!stored) return {Value(), false};
  return {stored->value, true};
}

ObjectPtr LiveValues::Apply(const std::string& ied_id, const ObjectPtr& values,
                            const std::string& source) {
  if (std::find(kLiveSources.begin(), kLiveSources.end(), source) == kLiveSources.end()) {
    throw apperr::ValueError("Unknown live source");
  }
  // This stays null without a value table, a project or the IED. The batch then ends as applied 0
  // with no errors and no signal events.
  RefIndex::Map signals;
  if (deps_.Values && deps_.Values->Has(ied_id) && deps_.Projects) {
    ObjectPtr project = deps_.Projects->Current();
    if (ObjectPtr ied = FindIED(project.get(), ied_id)) signals = refs_.For(ied);
  }
  ObjectPtr converted = pyjson::NewObject();
  ObjectPtr errors = pyjson::NewObject();
  std::vector<std::string> order;
  if (signals && values) {
    for (const auto& [key, answer] : values->entries()) {
      auto it = signals->find(key);
      if (it == signals->end()) continue;
      livedom::Converted c = livedom::Convert(pyv::GetStr(it->second, "kind"), answer);
      if (c.error) {
        errors->Set(key, *c.error);
        continue;
      }
      // Only converted references enter order, each once and in the order of the answers, so every
      // later step can count on finding them in converted.
      if (!converted->Has(key)) order.push_back(key);
      converted->Set(key, std::move(c.value));
    }
  }
  if (!order.empty() && deps_.Values) {
    std::vector<RefValue> writes;
    writes.reserve(order.size());
    for (const std::string& ref : order) writes.push_back({ref, *converted->Find(ref)});
    deps_.Values->SetLive(ied_id, writes);
  }
  if (signals) EmitSignals(ied_id, *signals, *converted, order, source);
  for (const auto& [ref, message] : errors->entries()) {
    Emit("live_read_error", O({"ied_id", ied_id, "ref", ref, "message", message}));
  }
  // The call is made even when nothing was applied, with an empty list of points.
  if (deps_.Equipment) {
    std::vector<PointKey> points;
    points.reserve(order.size());
    for (const std::string& ref : order) points.push_back({ied_id, ref});
    deps_.Equipment->PublishChanged(points);
  }
  return O({"applied", static_cast<int64_t>(order.size()), "errors", errors});
}

void LiveValues::EmitSignals(const std::string& ied_id, const goosedom::RefMap& signals,
                             const Object& converted, const std::vector<std::string>& order,
                             const std::string& source) {
  // Holds the references already announced. If a batch brings stVal, q and t of one data object,
  // all three lead to the stVal signal, and only the first emits an event, with up to three
  // updates.
  std::unordered_set<std::string> announced;
  for (const std::string& ref : order) {
    const Object* signal = signals.at(ref).get();
    const std::string& kind = pyv::GetStr(signal, "kind");
    if (kind == "Quality" || kind == "Timestamp") {
      // A companion that no signal claims keeps its own identity and is announced under its own
      // reference.
      if (const Object* owner = CompanionOwner(signals, *signal)) signal = owner;
    }
    const std::string& r = pyv::GetStr(signal, "ref");
    if (!announced.insert(r).second) continue;
    ObjectPtr updates = pyjson::NewObject();
    for (const Value& candidate :
         {Value(r), pyv::GetOr(signal, "quality_ref"), pyv::GetOr(signal, "timestamp_ref")}) {
      // This also drops null candidates, so the text access below is made on a text only.
      if (SignalAt(signals, candidate) == nullptr) continue;
      const std::string& text = candidate.AsString();
      // Updates lists only what this batch converted, while quality and source_timestamp below
      // come from the table even if an earlier batch stored them.
      if (!converted.Has(text) || updates->Has(text)) continue;
      updates->Set(text, Current(ied_id, candidate).first);
    }
    const Value quality_ref = pyv::GetOr(signal, "quality_ref");
    const Value time_ref = pyv::GetOr(signal, "timestamp_ref");
    // The value 0 stands in when the signal has no known companion. A known companion with nothing
    // stored gives null instead.
    Value quality = SignalAt(signals, quality_ref) ? Current(ied_id, quality_ref).first : Value(0);
    Value stamp = SignalAt(signals, time_ref) ? Current(ied_id, time_ref).first : Value(0);
    Emit("signal", O({"ied_id", ied_id, "ref", r, "value", Current(ied_id, Value(r)).first,
                      "source", source, "quality", quality, "source_timestamp", stamp, "updates",
                      updates, "live_state", "fresh"}));
  }
}

void LiveValues::MarkStale(const std::string& ied_id, const std::string& message) {
  // The table is marked before the event leaves, so a listener that reads it on "live_stale" finds
  // the marking already requested.
  if (deps_.Values) deps_.Values->MarkStale(ied_id);
  Emit("live_stale", O({"ied_id", ied_id, "message", message}));
}

}  // namespace acquisition

/*
 * Sends lists of data attributes to a worker and turns the replies into mode, health and
 * control-check objects. ReadItems is the single path to the worker: it sends one request, rejects
 * a silent reply and splits the rest into values and errors. ReadMode and ReadHealth build their
 * lists from the IED, the former through the views cached in ModeViews, which is the one piece of
 * state kept between calls, under a mutex. ReadControlCheck collects controls, finds their Loc
 * switches, reads both in one request and compares the answers with the SCL.
 */
#include "acquisition/reads.h"

#include <fmt/format.h>

#include <unordered_set>

#include "acquisition/modes/modes.h"
#include "acquisition/pyv/pyv.h"
#include "apperr/error.h"
#include "scl/cache.h"

namespace acquisition {

using pyv::O;

// Stops with false at the first object that has no integer error code or a code outside the three:
// errors 20 and 1 give true, 20 and 22 give false. An item with a value has no "error" and so
// counts as an answer. Items that are not objects are skipped and do not set any, so a list of
// nothing else is not silent.
bool SilentAnswer(const Value& answer) {
  const Object* reply = answer.IsObject() ? answer.AsObject().get() : nullptr;
  bool any = false;
  for (const Value& item : pyv::GetList(reply, "values")) {
    if (!item.IsObject()) continue;
    any = true;
    std::optional<int64_t> code = pyv::Int64(pyv::GetOr(item.AsObject(), "error"));
    if (!code || (*code != 1 && *code != 3 && *code != 20)) return false;
  }
  return any;
}

ReadSplit ReadItems(Worker& worker, const ListPtr& items) {
  // Returns two empty objects rather than null pointers, since ReadControlCheck dereferences both
  // without a test.
  if (!items || items->empty()) return {pyjson::NewObject(), pyjson::NewObject()};
  Value reply = worker.Request("read", kReadTimeout, O({"refs", items}));
  // Must come before the split: otherwise a device that never answered would look like one that
  // answered with an error for each item.
  if (SilentAnswer(reply)) throw apperr::RuntimeError(std::string(kSilentDevice));
  modes::Answer a = modes::ParseAnswer(reply.IsObject() ? reply.AsObject().get() : nullptr);
  return {a.values, a.errors};
}

// A cached view is reused only when the very same IED object comes back: another object with the
// same id is rebuilt even if its members are equal. The lock is not held while the view is built,
// so two threads may build one for the same IED at once; each returns a complete view and the
// later store stays in the map.
ObjectPtr ModeViews::View(const ObjectPtr& ied) {
  const std::string& id = pyv::GetStr(ied, "id");
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.first == ied) return it->second.second;
  }
  ObjectPtr view = pyjson::NewObject();
  if (ied) {
    for (const auto& [key, value] : ied->entries()) {
      if (key == "source" || key == "cfg") continue;
      // Other members are set as they are; only the signals pass through the mode filter.
      view->Set(key, key == "signals" ? Value(modes::ModeSignals(value)) : value);
    }
  }
  // Covers a null IED and one without signals, so a view has a "signals" member in every case.
  if (!view->Has("signals")) view->Set("signals", pyjson::NewList());
  std::lock_guard lock(mu_);
  // Replaces the entry of an older object with this id, so the map holds one view per id.
  entries_[id] = {ied, view};
  return view;
}

void ModeViews::Forget(const std::set<std::string>& keep) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& e) { return !keep.count(e.first); });
}

size_t ModeViews::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

ObjectPtr ReadMode(Worker& worker, const ObjectPtr& ied, ModeViews& views, const Deps& deps) {
  ObjectPtr view = views.View(ied);
  ReadSplit r = ReadItems(worker, modes::ModeItems(view.get()));
  // The clock is read after the reply has arrived, so the stamp does not predate the values.
  return O({"values", r.values, "errors", r.errors, "checked_at", pyv::ISOSeconds(deps.Now()),
            "source", "mms_read"});
}

// Runs two reads in order, GOOSE blocks and then modes; a failure of the first throws before the
// second is sent. The report blocks come from the caller and cost no request. They share the stamp
// taken at the start with the GOOSE part, while the mode part has its own.
ObjectPtr ReadHealth(Worker& worker, const ObjectPtr& ied, const ObjectPtr& blocks,
                     const std::string& access, ModeViews& views, const Deps& deps) {
  const std::string t = pyv::ISOSeconds(deps.Now());
  ReadSplit gocbs = ReadItems(worker, modes::GocbItems(ied.get()));
  ObjectPtr mode = ReadMode(worker, ied, views, deps);
  Value rcbs;
  if (access == "auto_reports") {
    rcbs = O({"blocks", blocks ? Value(blocks) : Value(pyjson::NewObject()), "checked_at", t,
              "source", "mms_read"});
  }
  return O(
      {"rcbs", rcbs, "gocbs",
       O({"values", gocbs.values, "errors", gocbs.errors, "checked_at", t, "source", "mms_read"}),
       "mode", mode});
}

// ---- Control checks --------------------------------------------------------------------------

namespace {

// The position is the model number, so the order must not change: ModelText(2) reads the third
// text.
constexpr std::array<std::string_view, 5> kModelTexts = {
    "status only (no commands)", "direct, normal security",
    "select before operate, normal security", "direct, enhanced security",
    "select before operate, enhanced security"};

// A missing model, a boolean or a float reads as 0, which is then shown as status only.
int64_t ModelOf(const Object& control) {
  std::optional<int64_t> m = pyv::Int64(pyv::GetOr(&control, "model"));
  return m ? *m : 0;
}

// The text of a model; a model outside 0 to 4 (which the SCL never holds) reads as its number.
std::string ModelText(int64_t m) {
  // Both bounds are tested before the array is indexed, so -1 or 7 falls through to "model -1" or
  // "model 7".
  if (m >= 0 && m < static_cast<int64_t>(kModelTexts.size())) return std::string(kModelTexts[m]);
  return fmt::format("model {}", m);
}

bool IsSBO(int64_t m) { return m == 2 || m == 4; }

// 0 stands for no usable timeout; CompareControl then skips the timeout comparison.
int64_t SboOf(const Object& control) {
  std::optional<int64_t> s = pyv::Int64(pyv::GetOr(&control, "sbo_timeout_ms"));
  return s ? *s : 0;
}

}  // namespace

// The IED's own controls go in first, so when a typed control has the same reference, the IED's
// own one wins. The typed ones are read inside a try block, so a failure there still leaves the
// plain controls to check.
std::vector<ObjectPtr> CheckedControls(const Object& ied) {
  std::vector<Value> all;
  for (const Value& c : pyv::GetList(&ied, "controls")) all.push_back(c);
  try {
    if (ListPtr extended = scl::CachedExtendedControls(ied)) {
      for (const Value& c : *extended) all.push_back(c);
    }
  } catch (const std::exception&) {
    // An SCL the reader cannot walk has no typed controls to check.
  }
  std::vector<ObjectPtr> out;
  std::unordered_set<std::string> seen;
  for (const Value& c : all) {
    if (!c.IsObject()) continue;
    const std::string& ref = pyv::GetStr(c.AsObject(), "ref");
    if (ref.empty() || !seen.insert(ref).second) continue;
    out.push_back(c.AsObject());
  }
  return out;
}

// For "LD/CSWI1.Pos" the node is "LD/CSWI1" and the device "LD", giving the candidates
// "LD/CSWI1.Loc.stVal" and "LD/LLN0.Loc.stVal". Going through the signals, not the candidates,
// gives the result a stable order and leaves out switches the IED does not have.
std::vector<std::string> LocRefs(const Object& ied, const std::vector<ObjectPtr>& controls) {
  std::unordered_set<std::string> candidates;
  for (const ObjectPtr& c : controls) {
    const std::string& ref = pyv::GetStr(c, "ref");
    const std::string node = ref.substr(0, ref.find('.'));
    const std::string device = node.substr(0, node.find('/'));
    candidates.insert(node + ".Loc.stVal");
    candidates.insert(device + "/LLN0.Loc.stVal");
  }
  std::vector<std::string> out;
  const ListPtr signals = pyv::SignalObjects(&ied, {"ref", "fc"});
  for (const Value& s : *signals) {
    if (!s.IsObject()) continue;
    const std::string& ref = pyv::GetStr(s.AsObject(), "ref");
    if (!candidates.count(ref) || !pyv::Equal(pyv::GetOr(s.AsObject(), "fc"), Value("ST"))) {
      continue;
    }
    // Removing the candidate makes a repeated signal fail the lookup above. It happens after the
    // fc test, so an entry with another fc does not use up the switch.
    candidates.erase(ref);
    out.push_back(ref);
  }
  return out;
}

ListPtr ControlCheckItems(const std::vector<ObjectPtr>& controls,
                          const std::vector<std::string>& locs) {
  ListPtr items = pyjson::NewList();
  for (const ObjectPtr& c : controls) {
    const std::string& ref = pyv::GetStr(c, "ref");
    items->push_back(O({"ref", ref + ".ctlModel", "fc", "CF"}));
    // The choice follows the model in the SCL, because the device's own is not known before this
    // read.
    if (IsSBO(ModelOf(*c))) items->push_back(O({"ref", ref + ".sboTimeout", "fc", "CF"}));
  }
  for (const std::string& loc : locs) items->push_back(O({"ref", loc, "fc", "ST"}));
  return items;
}

// Settles the device model first. The timeout is compared only if both sides agree on a
// select-before-operate model, so a row has at most one reason to differ.
ObjectPtr CompareControl(const Object& control, const Object& values, const Object& errors) {
  const std::string& ref = pyv::GetStr(&control, "ref");
  const int64_t c = ModelOf(control);
  const int64_t s = SboOf(control);
  Value device_model, device_sbo;
  std::string device_text, result, note;
  const Value* m = values.Find(ref + ".ctlModel");
  std::optional<int64_t> h = m ? pyv::Int64(*m) : std::nullopt;
  if (h && *h >= 0 && *h <= 4) {
    device_model = *h;
    device_text = ModelText(*h);
    result = "match";
    if (c != *h) {
      result = "differs";
      note = *h == 0 ? "The device has this object as status only, so it refuses every command "
                       "to it."
                     : "The CID says " + ModelText(c) + "; the device uses " + ModelText(*h) +
                           ". Trevalinor sends with the device's own model.";
    } else if (IsSBO(*h)) {
      if (const Value* t = values.Find(ref + ".sboTimeout")) {
        device_sbo = *t;
        std::optional<int64_t> ti = pyv::Int64(*t);
        // With 30000 ms in the CID and 10000 ms on the device the row differs. A CID value of 0 or
        // a device answer that is no integer leaves "match", though the answer is still shown in
        // the row.
        if (ti && s > 0 && *ti != s) {
          result = "differs";
          note = fmt::format("The selection lasts {} ms on the device, {} ms in the CID.", *ti, s);
        }
      }
    }
  } else {
    result = "unreadable";
    // The reasons go from the most specific to the least: a reported error, an answer that is no
    // integer from 0 to 4, then no answer at all.
    if (const Value* e = errors.Find(ref + ".ctlModel")) {
      note = "the device could not read its control model (error " + pyv::TextOf(*e) + ")";
    } else if (m) {
      note = "the device answered a control model that is not 0 to 4 (" + pyv::TextOf(*m) + ")";
    } else {
      note = "the device did not answer its control model";
    }
  }
  return O({"ref",
            pyv::GetOr(&control, "ref"),
            "cdc",
            pyv::GetOr(&control, "cdc"),
            "cid_model",
            c,
            "cid_model_text",
            ModelText(c),
            "device_model",
            device_model,
            "device_model_text",
            device_text,
            "cid_sbo_ms",
            s,
            "device_sbo_ms",
            device_sbo,
            "result",
            result,
            "note",
            note});
}

ObjectPtr CompareControls(const std::vector<ObjectPtr>& controls,
                          const std::vector<std::string>& locs, const Object& values,
                          const Object& errors) {
  int64_t match = 0, differs = 0, unreadable = 0;
  ListPtr rows = pyjson::NewList();
  for (const ObjectPtr& c : controls) {
    ObjectPtr row = CompareControl(*c, values, errors);
    const std::string& r = pyv::GetStr(row, "result");
    // Each comparison adds 0 or 1. CompareControl sets one of these three results, so the counts
    // add up to the number of rows.
    match += r == "match";
    differs += r == "differs";
    unreadable += r == "unreadable";
    rows->push_back(row);
  }
  ListPtr local = pyjson::NewList();
  ListPtr loc_unreadable = pyjson::NewList();
  for (const std::string& loc : locs) {
    const Value* v = values.Find(loc);
    // No value means unreadable, whether or not an error was reported. An answered switch is
    // listed as local only for a boolean true.
    if (v == nullptr) {
      loc_unreadable->push_back(loc);
    } else if (v->IsBool() && v->AsBool()) {
      local->push_back(loc);
    }
  }
  return O({"summary",
            O({"total", static_cast<int64_t>(rows->size()), "match", match, "differs", differs,
               "unreadable", unreadable, "local", static_cast<int64_t>(local->size()),
               "loc_checked", static_cast<int64_t>(locs.size())}),
            "rows", rows, "local", local, "loc_unreadable", loc_unreadable});
}

ObjectPtr ReadControlCheck(Worker& worker, const Object& ied,
                           const std::function<std::chrono::system_clock::time_point()>& now) {
  std::vector<ObjectPtr> controls = CheckedControls(ied);
  // Keeps the count from before the cut, as "limited" needs it: 501 controls give 500 rows and
  // true, while exactly 500 give false.
  const size_t n = controls.size();
  if (n > kMaxCheckedControls) controls.resize(kMaxCheckedControls);
  // Runs after the cut, so switches are sought only for controls that are really checked.
  std::vector<std::string> locs = LocRefs(ied, controls);
  ReadSplit r = ReadItems(worker, ControlCheckItems(controls, locs));
  ObjectPtr check = CompareControls(controls, locs, *r.values, *r.errors);
  check->Set("limited", n > kMaxCheckedControls);
  check->Set("checked_at", pyv::ISOSeconds(now()));
  check->Set("source", "mms_read");
  return check;
}

}  // namespace acquisition

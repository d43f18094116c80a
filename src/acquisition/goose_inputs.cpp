/*
 * Turns the GOOSE subscriptions of a project into per-block routes and feeds received frames along
 * them into the subscribers' data points. Prepare matches each watched block's subscribers to
 * their IEDs, completes and binds their inputs, and files the bindings under the block's
 * reference. Apply looks that reference up, judges the frame separately for each route, converts
 * the values and writes them if the IED is running. Prepare has to run before Apply has anything
 * to do: a block without routes is ignored silently. The two share only the route table, which is
 * replaced whole.
 */
#include "acquisition/goose_inputs.h"

#include <utility>

#include "acquisition/pyv/pyv.h"
#include "apperr/error.h"

namespace acquisition {

using pyv::O;

void GooseInputs::Emit(std::string_view name, const ObjectPtr& payload) const {
  if (deps_.Events) deps_.Events->Emit(name, payload);
}

// Completeness is judged by the presence of the keys, not by their values: an input with "member"
// set to null counts as complete. One input without the key is enough to call the members function
// for the whole subscription.
ObjectPtr GooseInputs::WithMembers(const Object& ied, const ObjectPtr& subscription) const {
  bool complete = subscription->Has("member_count");
  for (const ObjectPtr& input : goosedom::Objects(subscription.get(), "inputs")) {
    complete = complete && input->Has("member");
  }
  if (complete || !deps_.Members) return subscription;
  return deps_.Members(ied, subscription);
}

void GooseInputs::Prepare(const pyjson::List& ieds, const Object& watches) {
  std::unordered_map<std::string, ObjectPtr> by_id;
  for (const Value& item : ieds) {
    // If two IEDs carry the same id, the later one wins.
    if (item.IsObject()) by_id[pyv::GetStr(item.AsObject(), "id")] = item.AsObject();
  }
  goosedom::Binder binder;
  std::unordered_map<std::string, std::vector<Route>> table;
  for (const auto& [key, entry_value] : watches.entries()) {
    const Object* entry = entry_value.GetObject();
    if (!entry) continue;
    Value gocb_ref = pyv::GetOr(entry, "gocb_ref");
    for (const ObjectPtr& sub_record : goosedom::Objects(entry, "subscribers")) {
      auto ied = by_id.find(pyv::GetStr(sub_record, "ied_id"));
      if (ied == by_id.end()) continue;
      ObjectPtr goose = pyv::GetObj(ied->second, "goose");
      ObjectPtr subscription;
      for (const ObjectPtr& s : goosedom::Objects(goose.get(), "subscribes")) {
        // The first subscription to the block is taken; further ones of the same IED are not
        // looked at.
        if (pyv::Equal(pyv::GetOr(s, "gocb_ref"), gocb_ref)) {
          subscription = s;
          break;
        }
      }
      if (!subscription) continue;
      try {
        subscription = WithMembers(*ied->second, subscription);
      } catch (const std::exception& e) {
        // A failed completion costs this subscriber its route but leaves the others of the block
        // untouched.
        sub_record->Set("applied_inputs", 0);
        sub_record->Set("input_problems",
                        pyjson::NewList({Value(std::string("Inputs not applied: ") + e.what())}));
        continue;
      }
      if (!subscription) subscription = pyjson::NewObject();
      goosedom::Binder::Bound bound = binder.Bind(ied->second, *subscription);
      ListPtr problems = pyjson::NewList();
      // The cap shortens only the list shown on the record; the bindings are kept in full.
      for (size_t i = 0; i < bound.problems.size() && i < kMaxInputProblems; ++i) {
        problems->push_back(bound.problems[i]);
      }
      // The count has to be read here, before the bindings are moved into the route below.
      sub_record->Set("applied_inputs", static_cast<int64_t>(bound.bindings.size()));
      sub_record->Set("input_problems", problems);
      // Without a binding there is no route, so Apply emits no event at all for this subscriber.
      if (bound.bindings.empty()) continue;
      table[goosedom::TextOf(gocb_ref)].push_back(
          {pyv::GetStr(ied->second, "id"), std::move(bound.bindings),
           pyv::Int64(pyv::GetOr(subscription, "member_count")).value_or(0)});
    }
  }
  std::unordered_map<std::string, RouteList> routes;
  for (auto& [ref, list] : table) {
    routes.emplace(ref, std::make_shared<const std::vector<Route>>(std::move(list)));
  }
  // Everything slow is done by now, so the lock covers the swap alone. An Apply already under way
  // keeps the old list alive through its own shared pointer.
  std::lock_guard lock(mu_);
  routes_ = std::move(routes);
}

// Gives null when the publisher, its IED, its block or the value list is not to be had. Apply goes
// on regardless, and only inputs that need a structured member taken apart suffer.
ObjectPtr GooseInputs::PublisherValues(const Object& entry, const Object& frame) const {
  ObjectPtr publisher = pyv::GetObj(&entry, "publisher");
  Value values = pyv::GetOr(&frame, "values");
  if (!goosedom::IsSet(pyv::GetOr(publisher, "ied_id")) || !values.IsList() || !deps_.Projects) {
    return nullptr;
  }
  ObjectPtr project = deps_.Projects->Current();
  ObjectPtr ied = FindIED(project.get(), pyv::GetStr(publisher, "ied_id"));
  ObjectPtr block = PublishedControl(ied.get(), pyv::GetOr(&entry, "gocb_ref"));
  if (!block) return nullptr;
  return goosedom::DatasetValues(*ied, *block, values);
}

void GooseInputs::Apply(const Object& entry, const Object& frame) {
  std::string gocb_ref = pyv::GetStr(&entry, "gocb_ref");
  RouteList routes;
  {
    std::lock_guard lock(mu_);
    auto it = routes_.find(gocb_ref);
    if (it != routes_.end()) routes = it->second;
  }
  if (!routes) return;
  if (pyv::Equal(pyv::GetOr(&frame, "state"), Value("timeout"))) return;
  ObjectPtr publisher_values = PublisherValues(entry, frame);
  const pyjson::List& values = pyv::GetList(&frame, "values");
  for (const Route& route : *routes) {
    // An empty reason means accepted. The check is made per route because each subscription has
    // its own member count.
    std::string reason = goosedom::AcceptFrame(frame, route.member_count);
    if (!reason.empty()) {
      Emit("goose_input_refused",
           O({"ied_id", route.ied_id, "gocb_ref", gocb_ref, "reason", reason}));
      continue;
    }
    auto [updates, problems] =
        goosedom::InputUpdates(route.bindings, values, publisher_values.get());
    ListPtr applied = pyjson::NewList();
    if (!updates.empty() && deps_.Samples && deps_.Samples->Running(route.ied_id)) {
      try {
        deps_.Samples->Apply(route.ied_id, updates, "goose_input");
        // Filled only after the write has returned, so a refused write reports no applied
        // references.
        for (const RefValue& u : updates) applied->push_back(u.Ref);
      } catch (const std::exception& e) {
        const apperr::Error* err = apperr::Find(e);
        // Leaves out the event too: a failure of another kind passes silently for this subscriber,
        // and the loop goes on with the next.
        if (!err || err->kind() != apperr::Kind::kInvalid) continue;
        problems.push_back(err->message());
      }
    }
    ListPtr shown = pyjson::NewList();
    // The first ten are shown in order, so a refusal message appended above appears only when
    // fewer than ten conversion problems precede it.
    for (size_t i = 0; i < problems.size() && i < kMaxEventProblems; ++i) {
      shown->push_back(problems[i]);
    }
    Emit("goose_input", O({"ied_id", route.ied_id, "gocb_ref", gocb_ref, "st_num",
                           pyv::GetOr(&frame, "st_num"), "applied", applied, "problems", shown}));
  }
}

}  // namespace acquisition

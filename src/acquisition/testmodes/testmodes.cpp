/*
 * Takes a requested test mode through a fixed order: find the IED, check its role, validate the
 * request, store the result and, if a run is active, write it. A refusal therefore throws before
 * anything is stored. The write starts from the IED that the store returned, because its test_mode
 * supplies the values.
 */
#include "acquisition/testmodes/testmodes.h"

#include <stdexcept>

#include "acquisition/modes/modes.h"
#include "acquisition/pyv/pyv.h"
#include "apperr/error.h"

namespace acquisition {

TestModes::TestModes(Deps deps, std::shared_ptr<TestModeProjects> projects,
                     std::shared_ptr<ModeViews> views)
    : deps_(std::move(deps)),
      projects_(std::move(projects)),
      views_(views ? std::move(views) : std::make_shared<ModeViews>()) {}

ObjectPtr TestModes::Set(const std::string& id, const Value& request) {
  ObjectPtr ied = projects_->FindIED(id);
  if (pyv::GetStr(ied, "role") != "simulated") {
    throw apperr::New(
        "Mode and simulation can only be set on IEDs that Trevalinor simulates. Trevalinor never "
        "changes a real device.");
  }
  // Only true-like non-objects stop here; a false-like request such as [] goes on to validation
  // and becomes the empty mode.
  if (pyv::Truthy(request) && !request.IsObject()) {
    throw std::runtime_error("a test mode must be an object");
  }
  ObjectPtr mode;
  try {
    mode = modes::ValidateTestMode(request);
  } catch (const modes::TestModeError& e) {
    throw apperr::New(pyv::TextOf(pyv::GetOr(ied, "name")) + ": " + e.what());
  }
  ObjectPtr saved = projects_->SetTestMode(id, mode);
  int64_t written = 0;
  const std::string state = deps_.Runtime ? deps_.Runtime->State() : std::string("stopped");
  if (state == "running" || state == "paused") written = Write(saved);
  return pyv::O({"test_mode", mode, "written", written});
}

int64_t TestModes::Write(const ObjectPtr& ied) {
  const std::string id = pyv::GetStr(ied, "id");
  // During a run an IED may still not be running itself; its mode is then stored and 0 is
  // reported.
  if (pyv::GetStr(ied, "role") != "simulated" || !deps_.Samples || !deps_.Samples->Running(id)) {
    return 0;
  }
  ObjectPtr view = views_->View(ied);
  // Collects the Mod values held now, so that ModeWrites can take them into account.
  auto current = pyjson::NewObject();
  if (deps_.Values && deps_.Values->Has(id)) {
    for (const Value& s : pyv::GetList(view, "signals")) {
      if (!s.IsObject()) continue;
      const std::string& ref = pyv::GetStr(s.AsObject(), "ref");
      if (!ref.ends_with(".Mod.stVal")) continue;
      if (auto got = deps_.Values->Get(id, ref)) current->Set(ref, got->value);
    }
  }
  ObjectPtr mode = pyv::GetObj(ied, "test_mode");
  if (!mode || mode->Len() == 0) {
    mode = pyv::O({"devices", pyjson::NewObject(), "simulation", false});
  }
  auto writes = modes::ModeWrites(view.get(), mode.get(), current.get());
  if (!writes.empty()) {
    std::vector<RefValue> values;
    values.reserve(writes.size());
    for (auto& w : writes) values.push_back({w.ref, w.value});
    deps_.Samples->Apply(id, values, "test_mode");
  }
  return static_cast<int64_t>(writes.size());
}

}  // namespace acquisition

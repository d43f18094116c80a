#include "acquisition/goose_share.h"

#include "acquisition/goosedom/share.h"
#include "acquisition/pyv/pyv.h"
#include "apperr/error.h"
#include "native/frame.h"

namespace acquisition {

namespace gd = acquisition::goosedom;

namespace {

class DriverEngine : public ShareEngine {
 public:
  explicit DriverEngine(GooseEngine& e) : e_(e) {}
  bool Running() override { return e_.Running(); }
  ObjectPtr Snapshot() override { return e_.Snapshot(); }
  ObjectPtr Stats() override { return e_.Stats(); }
  ObjectPtr Uplink(const std::string& guid, bool share, bool confirm_real) override {
    return e_.Uplink(guid, share, confirm_real);
  }
  Value Gate(const std::string& ied_id, const std::string& choice) override {
    return e_.Gate(ied_id, choice);
  }

 private:
  GooseEngine& e_;
};

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The object items of the project's "ieds" list.
List IEDsOf(const Object& project) {
  List out;
  for (const Value& v : pyv::GetList(&project, "ieds")) {
    if (v.IsObject()) out.push_back(v);
  }
  return out;
}

bool IsTrue(const Value* v) { return v && v->GetBool() && *v->GetBool(); }

}  // namespace

std::shared_ptr<ShareEngine> ShareEngineOf(GooseEngine& engine) {
  return std::make_shared<DriverEngine>(engine);
}

GooseShare::GooseShare(Deps deps, std::shared_ptr<ShareEngine> engine)
    : deps_(std::move(deps)), engine_(std::move(engine)), uplink_(pyjson::NewObject()) {}

std::pair<ListPtr, ObjectPtr> GooseShare::Resolve(const Object* network) {
  ListPtr adapters;
  try {
    if (deps_.Network) adapters = deps_.Network->Adapters();
  } catch (const std::exception&) {
    adapters = nullptr;  // no adapters is not a failure of the share
  }
  if (!adapters) adapters = std::make_shared<List>();
  return {adapters, gd::PickUplink(*adapters, network)};
}

bool GooseShare::Installed() {
  ObjectPtr status = deps_.Network ? deps_.Network->Npcap() : nullptr;
  return gd::IsSet(pyv::GetOr(status.get(), "installed"));
}

bool GooseShare::HeardRealGoose() {
  if (!engine_->Running()) return false;
  ObjectPtr stats = engine_->Stats();
  return gd::IsSet(pyv::GetOr(stats.get(), "real_frames"));
}

ObjectPtr GooseShare::Preview(const Object& project) {
  ObjectPtr network = pyv::GetObj(&project, "network");
  auto [adapters, uplink] = Resolve(network.get());
  bool installed = Installed();
  ObjectPtr snapshot = engine_->Snapshot();
  List ieds = IEDsOf(project);
  auto [hold_state, hold] = gd::Hold(network.get(), *uplink, installed, ieds);
  auto [state, message] = gd::Status(*uplink, hold_state, hold, snapshot.get());
  bool heard = HeardRealGoose();
  auto choices = std::make_shared<List>();
  for (ObjectPtr& c : gd::AdvancedChoices(*adapters)) choices->push_back(std::move(c));
  Value conflicts = pyv::GetOr(snapshot.get(), "conflicts");
  ObjectPtr out = pyv::O({"reach", gd::Reach(network.get()), "uplink", uplink, "uplink_guid",
                          pyv::GetOr(network.get(), "goose_uplink_guid", Value("")), "choices",
                          choices, "risk", gd::Risk(*uplink, ieds, heard), "npcap", installed,
                          "running", pyv::GetOr(snapshot.get(), "running"), "state", state,
                          "message", message, "conflicts", conflicts});
  bool alone = NobodyThere(state);
  out->Set("goes_out", gd::Shares(network.get(), *uplink)).Set("alone", alone);
  return out;
}

ObjectPtr GooseShare::Apply(const Object& body) {
  Value reach = pyv::GetOr(&body, "reach", Value("inside"));
  ObjectPtr project = deps_.Projects->Current();
  ObjectPtr old = pyv::GetObj(project.get(), "network");
  ObjectPtr network = old ? pyv::Merge({old.get()}) : pyjson::NewObject();
  network->Set("goose_reach", reach);
  if (const Value* g = body.Find("uplink_guid"); g && !g->IsNull()) {
    network->Set("goose_uplink_guid", Upper(gd::TextOf(*g)));
  }
  std::string share_guid;
  if (pyv::Equal(reach, Value("outside"))) {
    if (!IsTrue(body.Find("confirm"))) {
      throw apperr::New("Read the warning and confirm before sharing GOOSE with the network");
    }
    auto [adapters, uplink] = Resolve(network.get());
    ObjectPtr npcap = deps_.Network ? deps_.Network->Npcap() : nullptr;
    if (!gd::IsSet(pyv::GetOr(npcap.get(), "installed"))) {
      throw apperr::New(gd::StrOr(npcap ? Value(npcap) : Value(), "message", ""));
    }
    if (!gd::IsSet(pyv::GetOr(uplink.get(), "guid"))) {
      throw apperr::New(gd::TextOf(pyv::GetOr(uplink.get(), "reason")));
    }
    Value shown = pyv::GetOr(&body, "adapter_guid");
    std::string confirmed = gd::IsSet(shown) ? Upper(gd::TextOf(shown)) : std::string();
    if (confirmed != pyv::GetStr(uplink.get(), "guid")) {
      throw apperr::New(
          "The network adapter changed. Review the warning again before sharing GOOSE.");
    }
    share_guid = pyv::GetStr(uplink.get(), "guid");
  }
  std::string uplink_guid = gd::StrOr(Value(network), "goose_uplink_guid", "");
  return Save(reach, uplink_guid, share_guid);
}

ObjectPtr GooseShare::Save(const Value& reach, const std::string& uplink_guid,
                           const std::string& share_guid) {
  deps_.Projects->SaveReach(reach, uplink_guid, share_guid);
  ObjectPtr project = deps_.Projects->Current();
  if (engine_->Running()) Start(*project);
  return Preview(*project);
}

void GooseShare::Start(const Object& project) {
  ObjectPtr network = pyv::GetObj(&project, "network");
  ObjectPtr uplink = Resolve(network.get()).second;
  bool installed = Installed();
  auto [hold_state, hold] = gd::Hold(network.get(), *uplink, installed, IEDsOf(project));
  {
    std::lock_guard lock(mu_);
    uplink_ = uplink;
    hold_state_ = hold_state;
    hold_ = hold;
  }
  std::string guid = installed ? pyv::GetStr(uplink.get(), "guid") : std::string();
  bool share = gd::Shares(network.get(), *uplink) && hold.empty();
  engine_->Uplink(guid, share, gd::Confirmed(network.get(), *uplink));
}

std::pair<std::string, std::string> GooseShare::Status(const Object& /*project*/) {
  ObjectPtr uplink;
  std::string hold_state, hold;
  {
    std::lock_guard lock(mu_);
    uplink = uplink_;
    hold_state = hold_state_;
    hold = hold_;
  }
  ObjectPtr snapshot = engine_->Snapshot();
  return gd::Status(*uplink, hold_state, hold, snapshot.get());
}

Value GooseShare::Choose(const Object& body) {
  const Value* c = body.Find("choice");
  std::string choice = c && c->GetString() ? *c->GetString() : std::string();
  if (choice != "stop" && choice != "continue") {
    throw apperr::New("Choose 'stop' or 'continue'");
  }
  if (choice == "continue" && !IsTrue(body.Find("confirm"))) {
    throw apperr::New(
        "Confirm that Trevalinor may keep sending this IED's GOOSE next to the real device");
  }
  Value id = pyv::GetOr(&body, "ied_id");
  std::string ied_id = gd::IsSet(id) ? gd::TextOf(id) : std::string();
  try {
    return engine_->Gate(ied_id, choice);
  } catch (const std::exception& e) {
    if (native::IsTimeout(e)) throw apperr::Error(apperr::Kind::kUnavailable, e.what());
    throw apperr::New(e.what());
  }
}

bool GooseShare::NobodyThere(const std::string& state) {
  std::chrono::system_clock::duration elapsed{};
  {
    std::lock_guard lock(mu_);
    if (state != "sharing") {
      since_ = {};
      return false;
    }
    auto now = deps_.Now();
    if (since_ == std::chrono::system_clock::time_point{}) since_ = now;
    elapsed = now - since_;
  }
  if (elapsed >= std::chrono::seconds(10) && Waiting && Waiting()) {
    ObjectPtr stats = engine_->Stats();
    return !gd::IsSet(pyv::GetOr(stats.get(), "delivered_wire"));
  }
  return false;
}

}  // namespace acquisition

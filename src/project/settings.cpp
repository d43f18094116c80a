#include "project/settings.h"

#include <unordered_set>

#include "apperr/error.h"
#include "project/netset/netset.h"
#include "project/pyval/pyval.h"

namespace project {
namespace {

namespace pv = project::pyval;

constexpr std::string_view kChangeKeys[] = {"role", "live", "lab_ip", "goose_publish", "port"};
constexpr std::string_view kSurvivingNetworkKeys[] = {"nominal_hz", "goose_reach",
                                                      "goose_uplink_guid", "goose_share_guid"};
constexpr std::string_view kSettingKeys[] = {"role", "live", "lab_ip", "goose_publish",
                                             "test_mode"};

// Runs a section check and gives its own refusals (kind 0 or 1) the code "validation" behind
// prefix; other errors pass unchanged.
template <typename F>
auto Recoded(const std::string& prefix, F&& check) {
  try {
    return check();
  } catch (const apperr::Error& e) {
    if (e.kind() != apperr::Kind::kCoded && e.kind() != apperr::Kind::kInvalid) throw;
    throw apperr::New(prefix + e.message());
  }
}

[[noreturn]] void ThrowConflicts(std::vector<std::string> messages) {
  ListPtr details = pyjson::NewList();
  for (const auto& m : messages) details->emplace_back(m);
  throw apperr::New(messages.front()).WithDetails(Value(std::move(details)));
}

ObjectPtr MergedNetwork(const Value& current, const Value& change) {
  ListPtr keys = pv::Iter(change);
  bool only_frequency = true;
  for (const Value& k : *keys) {
    pv::CheckHashable(k);
    if (!(k.IsString() && k.AsString() == "nominal_hz")) only_frequency = false;
  }
  Value base = current;
  if (!only_frequency) {
    ObjectPtr kept = pyjson::NewObject();
    if (const Object* cur = current.GetObject()) {
      for (std::string_view key : kSurvivingNetworkKeys) {
        if (const Value* v = cur->Find(key)) kept->Set(key, *v);
      }
    }
    base = Value(std::move(kept));
  }
  return pv::Merge({base, change});
}

// On a change of role, carries the address over: a new real IED without a live address takes
// its lab address; a new simulated IED without a lab address takes its live address when that
// is a normal dotted address outside 127.0.0.0/8.
void SeedAddress(Object& candidate, const Value& previous_role) {
  const Value role = pv::Field(candidate, "role");
  if (pv::Equal(role, previous_role)) return;
  const std::string& lab = Text(candidate, "lab_ip");
  const Value live = pv::Field(candidate, "live");
  const std::string& live_ip = Text(live, "ip");
  if (role.IsString() && role.AsString() == "real" && live_ip.empty() && !lab.empty()) {
    ObjectPtr seeded = live.IsObject() ? pv::CopyShallow(*live.AsObject()) : pyjson::NewObject();
    seeded->Set("ip", lab);
    candidate.Set("live", Value(std::move(seeded)));
  } else if (role.IsString() && role.AsString() == "simulated" && lab.empty()) {
    auto octets = netset::ParseIPv4(live_ip);
    if (octets && (*octets)[0] != 127) candidate.Set("lab_ip", live_ip);
  }
}

}  // namespace

std::vector<std::string> EndpointConflicts(const List& ieds, const Value& network) {
  struct Recorded {
    std::string role;
    Value host, port, name;
  };
  std::vector<Recorded> recorded;
  std::vector<std::string> messages;
  for (const Value& v : ieds) {
    const Object* ied = v.GetObject();
    if (ied == nullptr) continue;
    const Value role = pv::FieldOr(*ied, "role", "simulated");
    const std::string* role_text = role.GetString();
    Value host, port;
    if (role_text != nullptr && *role_text == "simulated") {
      auto e = netset::EffectiveEndpoint(*ied, network);
      host = e.host;
      port = e.port;
    } else if (role_text != nullptr && *role_text == "real") {
      auto r = netset::RealEndpoint(*ied);
      if (!pv::Truthy(r.host)) continue;
      host = r.host;
      port = r.port;
    } else {
      continue;
    }
    pv::CheckHashable(host);
    pv::CheckHashable(port);
    const Value name = pv::Field(*ied, "name");
    Recorded* found = nullptr;
    for (auto& r : recorded) {
      if (r.role == *role_text && pv::Equal(r.host, host) && pv::Equal(r.port, port)) {
        found = &r;
        break;
      }
    }
    if (found == nullptr) {
      recorded.push_back({*role_text, host, port, name});
      continue;
    }
    if (pv::Truthy(found->name)) {
      messages.push_back(pv::TextOrRepr(name) + " and " + pv::TextOrRepr(found->name) +
                         " both use " + pv::TextOrRepr(host) + ":" + pv::TextOrRepr(port) +
                         ". Give each IED its own address.");
    }
    found->name = name;
  }
  return messages;
}

ObjectPtr UpdateNetwork(Object& project, const Value& change) {
  const Value given = pv::Truthy(change) ? change : Value(pyjson::NewObject());
  const Value current = pv::Field(project, "network");
  ObjectPtr merged = MergedNetwork(current, given);
  ObjectPtr checked = Recoded("", [&] { return netset::ValidateNetwork(Value(merged)); });
  auto clashes = EndpointConflicts(*ProjectIEDs(project), Value(checked));
  if (!clashes.empty()) ThrowConflicts(std::move(clashes));
  project.Set("network", Value(checked));
  return checked;
}

ObjectPtr SaveReach(Object& project, const Value& reach, const Value& uplink, const Value& share) {
  ObjectPtr change = pyjson::NewObjectSize(3);
  change->Set("goose_reach", reach)
      .Set("goose_uplink_guid", pv::Truthy(uplink) ? uplink : Value(""))
      .Set("goose_share_guid", pv::Truthy(share) ? share : Value(""));
  ObjectPtr merged = pv::Merge({pv::Field(project, "network"), Value(change)});
  ObjectPtr checked = Recoded("", [&] { return netset::ValidateNetwork(Value(merged)); });
  project.Set("network", Value(checked));
  return checked;
}

ObjectPtr UpdateIED(Object& project, std::string_view ied_id, const Value& change) {
  const Object* ch = change.GetObject();
  bool ok = ch != nullptr && ch->Len() > 0;
  for (size_t i = 0; ok && i < ch->Len(); ++i) {
    const std::string& key = ch->entries()[i].key;
    ok = std::find(std::begin(kChangeKeys), std::end(kChangeKeys), key) != std::end(kChangeKeys);
  }
  if (!ok) throw apperr::New("Only role, live, lab_ip, goose_publish and port can be changed here");
  ObjectPtr ied = FindIED(project, ied_id);

  ObjectPtr candidate = pyjson::NewObjectSize(5);
  for (std::string_view key : kSettingKeys) candidate->Set(key, pv::Field(*ied, key));
  ObjectPtr given = pv::CopyShallow(*ch);
  if (const Value* live = ch->Find("live")) {
    const Value mine = pv::Field(*ied, "live");
    ObjectPtr merged = pv::Merge({pv::Truthy(mine) ? mine : Value(pyjson::NewObject()),
                                  pv::Truthy(*live) ? *live : Value(pyjson::NewObject())});
    given->Set("live", Value(std::move(merged)));
  }
  for (const auto& e : given->entries()) {
    if (e.key != "port") candidate->Set(e.key, e.value);
  }
  SeedAddress(*candidate, pv::FieldOr(*ied, "role", "simulated"));

  const std::string name = pv::TextOrRepr(pv::Field(*ied, "name"));
  ObjectPtr settings =
      Recoded(name + ": ", [&] { return netset::ValidateIEDSettings(*candidate); });
  const Value port = given->Has("port") ? *given->Find("port") : pv::FieldOr(*ied, "port", 102);
  const int64_t* p = port.GetInt();
  if (p == nullptr || *p < 1 || *p > 65535) {
    throw apperr::New(name +
                      ": Port must be a whole number from 1 to 65535 (MMS normally uses 102)");
  }

  ListPtr ieds = ProjectIEDs(project);
  List candidates = *ieds;
  for (Value& v : candidates) {
    if (v.GetObject() != ied.get()) continue;
    ObjectPtr copy = pv::CopyShallow(*ied);
    for (const auto& e : settings->entries()) copy->Set(e.key, e.value);
    copy->Set("port", port);
    v = Value(std::move(copy));
  }
  auto clashes = EndpointConflicts(candidates, pv::Field(project, "network"));
  if (!clashes.empty()) ThrowConflicts(std::move(clashes));

  for (const auto& e : settings->entries()) ied->Set(e.key, e.value);
  ied->Set("port", port);
  ObjectPtr out = pyjson::NewObjectSize(5);
  for (std::string_view key : kChangeKeys) out->Set(key, *ied->Find(key));
  return out;
}

void AssignEndpoints(const List& ieds) {
  std::unordered_set<std::string> used;
  for (const Value& v : ieds) {
    const Object* ied = v.GetObject();
    const Value* ip = ied ? ied->Find("ip") : nullptr;
    if (ip == nullptr || !pv::Truthy(*ip)) continue;
    pv::CheckHashable(*ip);
    if (ip->IsString()) used.insert(ip->AsString());
  }
  int next = 2;
  for (const Value& v : ieds) {
    Object* ied = v.GetObject();
    if (ied == nullptr) continue;
    const Value* ip = ied->Find("ip");
    if (ip != nullptr && pv::Truthy(*ip)) continue;
    std::string address;
    for (; next <= 254; ++next) {
      std::string candidate = "127.50.0." + std::to_string(next);
      if (!used.contains(candidate)) {
        address = std::move(candidate);
        break;
      }
    }
    if (address.empty()) throw apperr::New("No free loopback addresses");
    used.insert(address);
    ied->Set("ip", address);
  }
}

}  // namespace project

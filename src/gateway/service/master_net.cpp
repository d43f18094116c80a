#include "gateway/service/master_net.h"

#include "gateway/values.h"

namespace gateway::service {

namespace {

apperr::Error Refused(std::string message) {
  return apperr::Error(apperr::Kind::kInvalid, std::move(message));
}

}  // namespace

std::vector<NetworkChoice> MasterNetwork::Choices() { return net_.Choices(p_.ieds()); }

MasterNetwork::View MasterNetwork::Compute(const Object& section) {
  View v;
  const std::string local = Text(&section, "local");
  const std::string host = Text(&section, "host");
  v.own = IsOwnAddress(section, local);
  v.lab_ready = net_.LabReady();
  v.choices = Choices();
  v.lookup = AdapterLookup(v.choices);
  v.source = local;
  if (v.own && !v.lab_ready) {
    v.note = LabCardMissing(local);
  } else if (v.own) {
    std::string route = net_.Source(host);
    std::string adapter = AdapterOf(v.lookup, route);
    if (!adapter.empty())
      v.note = "This device is on " + adapter + " (" + route + "). From the own address " + local +
               " only devices on this PC can be reached. Choose All networks.";
    v.lookup[local] = kLabAdapter;
  } else if (local.empty()) {
    v.source = net_.Source(host);
  } else if (!AdapterOf(v.lookup, local).empty()) {
    std::string route = net_.Source(host);
    if (!route.empty() && route != local) {
      std::string adapter = AdapterOf(v.lookup, route);
      v.note = "This PC reaches this device through " +
               (adapter.empty() ? route : adapter + " (" + route + ")") + ". From " + local +
               " the connection may fail.";
    }
  } else {
    v.note = "This PC has no address " + local + " now. Choose another network, or All networks.";
  }
  return v;
}

ObjectPtr MasterNetwork::Network() {
  auto section = p_.config();
  View v = Compute(*section);
  auto view = pyjson::NewObject();
  view->Set("local", Text(section, "local"))
      .Set("choices", ChoiceObjects(v.choices))
      .Set("source", v.source)
      .Set("source_adapter", AdapterOf(v.lookup, v.source))
      .Set("note", v.note)
      .Set("own_addresses", TextList(OwnAddressesOf(*section)))
      .Set("own", v.own)
      .Set("lab_ready", v.lab_ready);
  return view;
}

void MasterNetwork::SaveNetwork(const std::string& local) {
  if (p_.busy()) throw Refused("Disconnect before changing the network");
  auto section = p_.config();
  if (!local.empty() && !IsOwnAddress(*section, local) && !Listed(Choices(), local))
    throw Refused("This PC has no address " + local + ". Choose one from the list.");
  auto copy = CopyObject(*section);
  copy->Set("local", local);
  p_.save(copy);
}

void MasterNetwork::AddOwnAddress(const std::string& address) {
  if (p_.busy()) throw Refused("Disconnect before changing the network");
  std::string normal = RecordOwnAddress(net_, kMasterHolder, address, p_.config, p_.save);
  SaveNetwork(normal);
}

void MasterNetwork::EnsureOwn(const Object& section) {
  const std::string local = Text(&section, "local");
  if (!IsOwnAddress(section, local)) return;
  auto lab = net_.Lab();
  if (!lab) throw LabUnavailable(local);
  claim_.Take(*lab, local, kMasterHolder);
}

std::map<std::string, std::string> MasterNetwork::CardAddresses() {
  std::string held = claim_.Held();
  if (held.empty()) return {};
  return {{held, kMasterHolder}};
}

std::map<std::string, std::string> MasterNetwork::OwnAddresses() {
  auto section = p_.config();
  std::string local = Text(section, "local");
  if (!IsOwnAddress(*section, local)) return {};
  return {{local, kMasterHolder}};
}

std::exception_ptr MasterNetwork::WithNetworkNote(std::exception_ptr error) {
  const auto* e = dynamic_cast<const apperr::Error*>(apperr::Held(error));
  if (!e || e->message().find("cannot reach") != std::string::npos) return error;
  std::string note = Compute(*p_.config()).note;
  if (note.empty()) return error;
  apperr::Error noted(e->kind(), e->message() + " " + note, e->code(), e->details());
  return std::make_exception_ptr(noted);
}

}  // namespace gateway::service

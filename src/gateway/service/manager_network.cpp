// The station gateway's network settings: the listen choice, the admitted SCADA address and the
// gateway's own lab addresses.
#include "apperr/error.h"
#include "gateway/service/manager.h"
#include "gateway/values.h"

namespace gateway::service {

namespace {

// Where the network view asks for the route when the gateway listens on all networks: an
// address of the documentation range, so the answer is the card of the default route.
constexpr char kRouteProbe[] = "192.0.2.1";

apperr::Error Refused(std::string message) {
  return apperr::Error(apperr::Kind::kInvalid, std::move(message));
}

// The check is for "running" alone, so a stopped or failed gateway may be changed.
void RefuseWhileRunning(const std::string& state) {
  if (state == "running") throw Refused("Stop the gateway before changing its network");
}

}  // namespace

// Builds the view from the stored section without changing it. Four cases set choice and
// connect_to: an own address, another fixed address, all networks, and otherwise this PC alone,
// which keeps the initial values.
ObjectPtr Manager::Network() {
  auto section = Config();
  const std::string listen = Text(section, "listen");
  const std::string address = Text(section, "listen_address");
  const bool network = listen == "network";
  const bool own = network && IsOwnAddress(*section, address);
  const bool lab_ready = net_.LabReady();

  auto choices = net_.Choices(projects_.IEDs());
  auto lookup = AdapterLookup(choices);
  std::string choice = "this_pc", connect_to = "127.0.0.1", note;
  int64_t others = 0;
  if (own) {
    // The own address gets the lab adapter's name even when no card carries it at the moment, so
    // AdapterOf below can still name it.
    lookup[address] = kLabAdapter;
    if (!lab_ready) note = LabCardMissing(address);
    choice = connect_to = address;
  } else if (network && !address.empty()) {
    // A stored address that has gone from this PC stays the shown choice, with a note, so the user
    // sees what is configured and not a silent substitute.
    if (!lookup.contains(address))
      note = "This PC has no address " + address + " now. Choose another network.";
    choice = connect_to = address;
  } else if (network) {
    choice = "network";
    connect_to = net_.Source(kRouteProbe);
    // The route's source may be an address the list does not offer; the first listed one is shown
    // then. With an empty list the source stays as it is.
    if (!Listed(choices, connect_to) && !choices.empty()) connect_to = choices.front().address;
    // The address in connect_to is not counted among the others: three choices give 2, and an
    // empty list gives 0 and not -1.
    others = std::max<int64_t>(0, static_cast<int64_t>(choices.size()) - 1);
  }
  // Stays null when the settings, the protocol's object or its port is missing.
  Value port;
  if (const Value* all = section->Find("settings"); all && all->IsObject()) {
    if (const Value* s = all->AsObject()->Find(Text(section, "protocol")); s && s->IsObject())
      port = s->AsObject()->Get("port").value_or(Value());
  }
  auto view = pyjson::NewObject();
  view->Set("choice", choice)
      .Set("choices", ChoiceObjects(choices))
      .Set("connect_to", connect_to)
      .Set("connect_adapter", AdapterOf(lookup, connect_to))
      .Set("others", others)
      .Set("port", port)
      .Set("allowed", Text(section, "allowed_scada"))
      // DNP3 admits the one address as well: its outstation refuses other peers at accept.
      .Set("allowed_works", true)
      .Set("note", note)
      .Set("own_addresses", TextList(OwnAddressesOf(*section)))
      .Set("own", own)
      .Set("lab_ready", lab_ready);
  return view;
}

// The choice is one of the words "this_pc" and "network", or an address. An address is stored as
// listen "network" with listen_address set, while either word clears listen_address. The checks
// come before the save, so refused input leaves the project as it was.
void Manager::SaveNetwork(const std::string& choice, const std::string& allowed) {
  RefuseWhileRunning(State());
  auto section = Config();
  std::string listen = choice, address;
  if (choice != "this_pc" && choice != "network") {
    if (!IsOwnAddress(*section, choice) && !Listed(net_.Choices(projects_.IEDs()), choice))
      throw Refused("This PC has no address " + choice + ". Choose one from the list.");
    listen = "network";
    address = choice;
  }
  if (!allowed.empty() && !AdmittedForm(allowed))
    throw Refused("Type the SCADA address as IPv4, for example 192.168.1.50, or leave it empty");
  // The change goes into a copy, so other holders of the section do not see it half made.
  auto copy = CopyObject(*section);
  copy->Set("listen", listen).Set("listen_address", address).Set("allowed_scada", allowed);
  projects_.SaveGateway(copy);
  Changed("gateway.status");
}

// The address is recorded first and then chosen through SaveNetwork, which reads the section again
// and accepts the address because it is now an own one. In the reverse order SaveNetwork would
// refuse an address that no card carries yet.
void Manager::AddOwnAddress(const std::string& address) {
  RefuseWhileRunning(State());
  std::string normal = RecordOwnAddress(
      net_, kGatewayHolder, address, [this] { return Config(); },
      [this](const ObjectPtr& s) { projects_.SaveGateway(s); });
  // SaveNetwork overwrites allowed_scada, so the stored value is passed back in to survive.
  SaveNetwork(normal, Text(Config(), "allowed_scada"));
}

// Tells what claim_ holds now, whereas OwnAddresses tells what the stored section asks for,
// claimed or not.
std::map<std::string, std::string> Manager::CardAddresses() {
  std::string held = claim_.Held();
  if (held.empty()) return {};
  return {{held, kGatewayHolder}};
}

std::map<std::string, std::string> Manager::OwnAddresses() {
  auto section = Config();
  std::string address = Text(section, "listen_address");
  if (Text(section, "listen") != "network" || !IsOwnAddress(*section, address)) return {};
  return {{address, kGatewayHolder}};
}

// Throws when there is no lab, so the caller does not go on with an address nobody has put on a
// card.
void Manager::EnsureOwn(const std::string& address) {
  auto lab = net_.Lab();
  if (!lab) throw LabUnavailable(address);
  claim_.Take(*lab, address, kGatewayHolder);
}

// Returns a copy of the settings with the bind address filled in. The caller's bind stays when the
// section listens on this PC, or on all networks with no address named.
ObjectPtr Manager::NetworkSettings(const Object& section, const ObjectPtr& settings,
                                   std::string bind) {
  const std::string address = Text(&section, "listen_address");
  if (Text(&section, "listen") == "network") {
    if (IsOwnAddress(section, address)) {
      // Claimed before the settings are returned, since a listener can bind only an address the PC
      // carries. For the same reason an own address skips the list check below: it may not be on a
      // card until this call.
      EnsureOwn(address);
      bind = address;
    } else if (!address.empty()) {
      if (!Listed(net_.Choices(projects_.IEDs()), address))
        throw Refused("This PC has no address " + address +
                      " now. Choose another network in Network.");
      bind = address;
    }
  }
  auto out = CopyObject(*settings);
  out->Set("bind", bind);
  // Given for DNP3 too, and in the dotted form the worker compares with its peers' addresses.
  std::string allowed = AdmittedDotted(Text(&section, "allowed_scada"));
  // With no admitted address the key is left out and not set to an empty text.
  if (!allowed.empty()) out->Set("allowed", allowed);
  return out;
}

}  // namespace gateway::service

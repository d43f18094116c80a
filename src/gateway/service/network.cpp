#include "gateway/service/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

#include "gateway/values.h"
#include "netcfg/ipv4.h"
#include "platform/netsource.h"
#include "tools/pytext/pytext.h"

namespace gateway::service {

namespace {

bool UpIgnoringCase(const std::string& status) {
  return status.size() == 2 && std::tolower(static_cast<unsigned char>(status[0])) == 'u' &&
         std::tolower(static_cast<unsigned char>(status[1])) == 'p';
}

void AddText(std::set<std::string>& out, const Object* o, std::string_view key) {
  std::string t = Text(o, key);
  if (!t.empty()) out.insert(std::move(t));
}

}  // namespace

std::set<std::string> IEDAddresses(const List& ieds) {
  std::set<std::string> out;
  for (const Value& v : ieds) {
    if (!v.IsObject()) continue;
    const Object* ied = v.AsObject().get();
    AddText(out, ied, "ip");
    AddText(out, ied, "lab_ip");
    if (const Value* scl = ied->Find("scl_address"); scl && scl->IsObject())
      AddText(out, scl->AsObject().get(), "ip");
  }
  return out;
}

std::vector<NetworkChoice> NetworkChoices(const std::vector<netcfg::Adapter>& adapters,
                                          const std::set<std::string>& ied_addresses) {
  std::vector<NetworkChoice> out;
  for (const auto& adapter : adapters) {
    if (!UpIgnoringCase(adapter.status)) continue;
    if (adapter.name == kLabAdapter || adapter.kind == kLabKind) continue;
    for (const auto& a : adapter.addresses) {
      if (a.ip.empty() || a.skip_as_source || a.ip.starts_with("169.254.") ||
          ied_addresses.contains(a.ip))
        continue;
      out.push_back({a.ip, adapter.name});
    }
  }
  return out;
}

std::vector<NetworkChoice> PCChoices(const AdaptersFn* adapters, const ListPtr& ieds) {
  if (!adapters || !*adapters) return {};
  std::vector<netcfg::Adapter> listed;
  try {
    listed = (*adapters)();
  } catch (const std::exception&) {
    return {};  // the view still answers, only without choices
  }
  return NetworkChoices(listed, ieds ? IEDAddresses(*ieds) : std::set<std::string>{});
}

ListPtr ChoiceObjects(const std::vector<NetworkChoice>& choices) {
  auto out = pyjson::NewList();
  for (const auto& c : choices) {
    auto o = pyjson::NewObject();
    o->Set("address", c.address).Set("adapter", c.adapter);
    out->push_back(o);
  }
  return out;
}

std::map<std::string, std::string> AdapterLookup(const std::vector<NetworkChoice>& choices) {
  std::map<std::string, std::string> out;
  for (const auto& c : choices) out[c.address] = c.adapter;
  return out;
}

std::vector<std::string> OwnAddressesOf(const Object& section) {
  std::vector<std::string> out;
  const Value* list = section.Find("own_addresses");
  if (!list || !list->IsList()) return out;
  for (const Value& v : *list->AsList())
    if (v.IsString() && !v.AsString().empty()) out.push_back(v.AsString());
  return out;
}

ListPtr TextList(const std::vector<std::string>& texts) {
  auto out = pyjson::NewList();
  for (const auto& t : texts) out->push_back(t);
  return out;
}

bool IsOwnAddress(const Object& section, const std::string& address) {
  if (address.empty()) return false;
  auto own = OwnAddressesOf(section);
  return std::find(own.begin(), own.end(), address) != own.end();
}

bool Listed(const std::vector<NetworkChoice>& choices, const std::string& address) {
  for (const auto& c : choices)
    if (c.address == address) return true;
  return false;
}

std::string AdapterOf(const std::map<std::string, std::string>& lookup,
                      const std::string& address) {
  auto it = lookup.find(address);
  return it == lookup.end() ? std::string() : it->second;
}

std::string LabCardMissing(const std::string& address) {
  return "The Trevalinor Lab card is missing, so " + address +
         " cannot be used. Create it on the lab network page.";
}

apperr::Error LabUnavailable(const std::string& address) {
  return apperr::Error(apperr::Kind::kInvalid, "The lab network is not available, so " + address +
                                                   " cannot be used. Choose another network.");
}

namespace {

// The dotted address inside an IPv4-mapped IPv6 text, or nullopt.
std::optional<std::string> Unmapped(const std::string& text) {
  in6_addr a{};
  if (::inet_pton(AF_INET6, text.c_str(), &a) != 1 || !IN6_IS_ADDR_V4MAPPED(&a))
    return std::nullopt;
  char buffer[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &a.s6_addr[12], buffer, sizeof buffer)) return std::nullopt;
  return std::string(buffer);
}

}  // namespace

bool AdmittedForm(const std::string& text) {
  return netcfg::ParseIPv4(text).has_value() || Unmapped(text).has_value();
}

std::string AdmittedDotted(const std::string& text) {
  std::string trimmed(tools::pytext::Trim(text));
  return Unmapped(trimmed).value_or(trimmed);
}

void OwnClaim::Take(LabAddresses& lab, const std::string& address, const std::string& holder) {
  std::string old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(address_, address);
  }
  if (!old.empty() && old != address) lab.RemoveOwn(old, holder);
  try {
    lab.EnsureOwn(address, holder);
  } catch (...) {
    Give(&lab, holder);
    throw;
  }
}

void OwnClaim::Give(LabAddresses* lab, const std::string& holder) {
  std::string held;
  {
    std::lock_guard lock(mu_);
    held = std::exchange(address_, std::string());
  }
  if (!held.empty() && lab) lab->RemoveOwn(held, holder);
}

std::string OwnClaim::Held() const {
  std::lock_guard lock(mu_);
  return address_;
}

NetworkNeighbours::NetworkNeighbours() {
  SetSource([](const std::string& host) { return platform::SourceAddress(host); });
}

void NetworkNeighbours::SetAdapters(AdaptersFn fn) {
  adapters_.store(fn ? std::make_shared<const AdaptersFn>(std::move(fn)) : nullptr);
}

void NetworkNeighbours::SetLab(std::shared_ptr<LabAddresses> lab) { lab_.store(std::move(lab)); }

void NetworkNeighbours::SetSource(SourceFn fn) {
  source_.store(fn ? std::make_shared<const SourceFn>(std::move(fn)) : nullptr);
}

bool NetworkNeighbours::LabReady() const {
  auto lab = Lab();
  return lab && lab->Ready();
}

std::vector<NetworkChoice> NetworkNeighbours::Choices(const ListPtr& ieds) const {
  auto fn = adapters_.load();
  return PCChoices(fn.get(), ieds);
}

std::string NetworkNeighbours::Source(const std::string& host) const {
  auto fn = source_.load();
  return fn ? (*fn)(host) : std::string();
}

std::string RecordOwnAddress(const NetworkNeighbours& net, const char* holder,
                             const std::string& address, const std::function<ObjectPtr()>& section,
                             const std::function<void(const ObjectPtr&)>& save) {
  auto lab = net.Lab();
  if (!lab || !lab->Ready()) throw apperr::Error(apperr::Kind::kInvalid, kCreateLabCardFirst);
  std::string normal = lab->CheckOwn(address, holder);
  auto current = section();
  if (!IsOwnAddress(*current, normal)) {
    auto own = OwnAddressesOf(*current);
    own.push_back(normal);
    auto copy = CopyObject(*current);
    copy->Set("own_addresses", TextList(own));
    save(copy);
  }
  return normal;
}

}  // namespace gateway::service

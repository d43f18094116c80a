#include "gateway/addpoints/smart.h"

#include <unordered_map>

#include "gateway/addpoints/addresser.h"
#include "gateway/addpoints/catalog.h"
#include "gateway/addpoints/index.h"
#include "gateway/addpoints/results.h"
#include "gateway/points.h"
#include "gateway/proposal.h"

namespace gateway::addpoints {
namespace {

bool IsCommandKind(std::string_view kind) { return kind.starts_with("command_"); }

std::string Key(std::string_view ied, std::string_view ref, std::string_view kind) {
  return std::string(ied) + ":" + std::string(ref) + ":" + std::string(kind);
}

std::string_view TypedKindOf(const Object& control) {
  for (std::string_view kind : {"command_step", "command_setpoint"}) {
    if (CommandFits(control, kind)) return kind;
  }
  return "";
}

ListPtr WithTypedCommands(std::string_view protocol, const List& ieds, const Index& index,
                          const List& points) {
  ListPtr out = pyjson::NewList(points);
  std::unordered_set<std::string> taken = TakenIDs(Value(out));
  for (const Value& ied_value : ieds) {
    const Object* ied_object = ied_value.GetObject();
    if (ied_object == nullptr) continue;
    const IED* ied = index.ByID(TextOf(ied_object, "id"));
    if (ied == nullptr || TextOf(ied_object, "role") == "off") continue;
    ListPtr typed = TypedControlsOf(*ied_object);
    if (!typed) continue;
    for (const Value& c : *typed) {
      const Object* control = c.GetObject();
      const std::string ref = TextOf(control, "ref");
      if (ref.empty()) continue;
      const std::string_view kind = TypedKindOf(*control);
      if (kind.empty() || !Entry(protocol, kind)) continue;
      if (!taken.insert(Key(ied->ID(), ref, kind)).second) continue;
      out->emplace_back(IEDPoint(*ied, kind, ref, "", -1, 1.0));
    }
  }
  return out;
}

ListPtr WithStatuses(const Index& index, const List& points) {
  std::unordered_set<std::string> taken = TakenIDs(Value(pyjson::NewList(points)));
  ListPtr out = pyjson::NewList();
  out->reserve(points.size() * 2);
  for (const Value& p : points) {
    Object* point = p.GetObject();
    const IED* ied = point ? index.ByID(TextOf(point, "ied")) : nullptr;
    if (ied == nullptr) {
      out->push_back(p);
      continue;
    }
    const std::string ref = TextOf(point, "ref");
    point->Set("description", NameOf(*ied, ref, TextOf(point, "description")));
    out->push_back(p);
    if (!IsCommandKind(TextOf(point, "kind"))) continue;
    const Object* control = ied->Control(ref);
    if (control == nullptr) continue;
    const IED::Status status = ied->StatusOf(*control);
    if (status.ref.empty() || !taken.insert(Key(ied->ID(), status.ref, status.kind)).second) {
      continue;
    }
    out->emplace_back(
        IEDPoint(*ied, status.kind, status.ref, NameOf(*ied, status.ref, ""), -1, 1.0));
  }
  return out;
}

// Gives every point a free address against the base list: monitored points first (keeping a
// free address of their own), then commands at their status's offset when they can.
void Readdress(std::string_view protocol, const Index& index, const Value& base,
               const List& points) {
  Addresser addresser(protocol, base);
  std::unordered_map<std::string, int64_t> addresses = AddressesByID(base);
  const auto place = [&](Object& point, std::optional<int64_t> a) {
    point.Set("address", a.value_or(-1));  // -1: no address left; the point rules refuse it
  };
  for (const Value& p : points) {
    Object& point = *p.GetObject();
    const std::string kind = TextOf(&point, "kind");
    if (IsCommandKind(kind)) continue;
    const Value* a = point.Find("address");
    const int64_t* at = a ? a->GetInt() : nullptr;
    if (at && *at >= 0 && addresser.Free(kind, *at)) {
      addresser.Take(kind, *at);
    } else {
      place(point, addresser.Next(kind));
    }
    addresses[TextOf(&point, "id")] = point.Find("address")->AsInt();
  }
  for (const Value& p : points) {
    Object& point = *p.GetObject();
    const std::string kind = TextOf(&point, "kind");
    if (!IsCommandKind(kind)) continue;
    std::optional<int64_t> a;
    bool placed = false;
    if (const IED* ied = index.ByID(TextOf(&point, "ied"))) {
      if (const Object* control = ied->Control(TextOf(&point, "ref"))) {
        const IED::Status status = ied->StatusOf(*control);
        auto it = status.ref.empty() ? addresses.end()
                                     : addresses.find(Key(ied->ID(), status.ref, status.kind));
        if (it != addresses.end()) {
          a = addresser.Follow(kind, status.kind, it->second);
          placed = true;
        }
      }
    }
    if (!placed) a = addresser.Next(kind);
    place(point, a);
  }
}

std::vector<IEDSummary> Summarise(const Index& index, const List& offered,
                                  const std::unordered_set<std::string>& current,
                                  const std::optional<std::unordered_set<std::string>>& ticked) {
  std::unordered_map<std::string, std::pair<int64_t, int64_t>> counts;
  for (const Value& p : offered) {
    auto& [all, fresh] = counts[TextOf(p, "ied")];
    ++all;
    if (!current.contains(TextOf(p, "id"))) ++fresh;
  }
  std::vector<IEDSummary> out;
  for (const IED& ied : index.List()) {
    if (ied.Role() == "off") continue;
    auto it = counts.find(ied.ID());
    IEDSummary s{ied.ID(), ied.Name(), ied.Role(), 0, 0, !ticked || ticked->contains(ied.ID())};
    if (it != counts.end()) std::tie(s.offered, s.new_points) = it->second;
    out.push_back(std::move(s));
  }
  return out;
}

std::string AddedNote(size_t added, size_t kept) {
  if (added == 0) {
    return "No new points: every proposed point is already in the list. Your list is unchanged.";
  }
  return std::to_string(added) + " new points added; the " + std::to_string(kept) +
         " points already in the list kept their addresses and names.";
}

}  // namespace

ObjectPtr IEDSummary::JSON() const {
  ObjectPtr o = pyjson::NewObjectSize(6);
  o->Set("id", id).Set("name", name).Set("role", role);
  o->Set("offered", offered).Set("new", new_points).Set("ticked", ticked);
  return o;
}

SmartResult Smart(const List& ieds, std::string_view protocol, bool add_new,
                  const std::optional<std::unordered_set<std::string>>& ticked,
                  const Value& current) {
  Proposal offer = Propose(ieds, protocol);
  const Index index(ieds);
  const ListPtr offered = WithTypedCommands(protocol, ieds, index, *offer.points);
  const std::unordered_set<std::string> current_keys = TakenIDs(current);
  SmartResult out;
  out.summary = Summarise(index, *offered, current_keys, ticked);

  List chosen;
  for (const Value& ied : ieds) {
    if (!ticked || ticked->contains(TextOf(ied, "id"))) chosen.push_back(ied);
  }
  // With every IED ticked the second proposal is the first one: reuse it (nothing has changed
  // its points but the summary's reading).
  const bool all = chosen.size() == ieds.size();
  Proposal proposal = all ? std::move(offer) : Propose(chosen, protocol);
  const ListPtr points = WithStatuses(
      index, all ? *offered : *WithTypedCommands(protocol, chosen, index, *proposal.points));

  if (add_new) {
    ListPtr fresh = pyjson::NewList();
    for (const Value& p : *points) {
      if (!current_keys.contains(TextOf(p, "id"))) fresh->push_back(p);
    }
    Readdress(protocol, index, current, *fresh);
    const List* list = current.GetList();
    out.points = pyjson::NewList(list ? *list : List());
    out.points->insert(out.points->end(), fresh->begin(), fresh->end());
    out.notes = {AddedNote(fresh->size(), list ? list->size() : 0)};
    return out;
  }
  Readdress(protocol, index, Value(pyjson::NewList()), *points);
  ListPtr own = pyjson::NewList();
  if (const List* list = current.GetList()) {
    for (const Value& p : *list) {
      if (IsOwn(p)) own->push_back(p);
    }
  }
  auto [kept, moves] = KeepOwn(protocol, *points, Value(own));
  out.points = kept;
  out.notes = std::move(proposal.notes);
  out.notes.insert(out.notes.end(), moves.begin(), moves.end());
  return out;
}

}  // namespace gateway::addpoints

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

// Calls add(IED view, reference, kind) for each typed command that the IED objects offer, in
// their order, whose key is not taken yet (taken gains each one). No point is made here.
template <typename F>
void ForEachTypedCommand(std::string_view protocol, const List& ieds, const Index& index,
                         std::unordered_set<std::string>& taken, F&& add) {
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
      add(*ied, ref, kind);
    }
  }
}

// The proposal's points completed with the typed commands and the status point of every
// command (right after it), in that order, as far as the room under the point cap goes: in mode
// "add_new" only the points not in the current list take room. Past the room the offered points
// are only counted: the proposal's (at most the cap) with the statuses of their commands, the
// typed commands alone, with no point object, name or status made for them, so that the work
// follows the points proposed rather than what the station offers.
class Completion {
 public:
  Completion(const Index& index, size_t room, const std::unordered_set<std::string>* current)
      : index_(index), room_(room), current_(current) {}

  // The proposal's points, which take their keys first: a status already proposed elsewhere
  // in the list is not added again after its command.
  void Proposed(const Proposal& proposal) {
    taken_ = TakenIDs(Value(proposal.points));
    offered_ += proposal.offered - proposal.points->size();  // cut by the proposal itself
    for (const Value& p : *proposal.points) Offer(p, nullptr);
  }
  void Typed(std::string_view protocol, const List& ieds) {
    ForEachTypedCommand(protocol, ieds, index_, taken_,
                        [&](const IED& ied, const std::string& ref, std::string_view kind) {
                          if (Full()) {
                            Count(Key(ied.ID(), ref, kind));
                            return;
                          }
                          Offer(Value(IEDPoint(ied, kind, ref, "", -1, 1.0)), &ied);
                        });
  }

  const ListPtr& Points() const { return points_; }
  // The points offered, less those already in the current list.
  size_t Offered() const { return offered_ - in_list_; }
  bool Cut() const { return Offered() > points_->size(); }

 private:
  bool Full() const { return points_->size() >= room_; }
  // Counts an offered point; false when it is in the current list.
  bool Count(const std::string& id) {
    ++offered_;
    if (current_ == nullptr || !current_->contains(id)) return true;
    ++in_list_;
    return false;
  }
  void Offer(const Value& p, const IED* known) {
    Object* point = p.GetObject();
    const bool add = Count(TextOf(point, "id")) && !Full();
    const IED* ied = known ? known : (point ? index_.ByID(TextOf(point, "ied")) : nullptr);
    if (ied == nullptr) {
      if (add) points_->push_back(p);
      return;
    }
    const std::string ref = TextOf(point, "ref");
    if (add) {
      point->Set("description", NameOf(*ied, ref, TextOf(point, "description")));
      points_->push_back(p);
    }
    if (!IsCommandKind(TextOf(point, "kind"))) return;
    const Object* control = ied->Control(ref);
    if (control == nullptr) return;
    const IED::Status status = ied->StatusOf(*control);
    if (status.ref.empty()) return;
    std::string key = Key(ied->ID(), status.ref, status.kind);
    if (!taken_.insert(key).second || !Count(key) || Full()) return;
    points_->emplace_back(
        IEDPoint(*ied, status.kind, status.ref, NameOf(*ied, status.ref, ""), -1, 1.0));
  }

  const Index& index_;
  const size_t room_;
  const std::unordered_set<std::string>* current_;  // mode "add_new": the current keys
  std::unordered_set<std::string> taken_;
  ListPtr points_ = pyjson::NewList();
  size_t offered_ = 0, in_list_ = 0;
};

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

// Counts the offered points (the proposal's and the typed commands) per IED, and among them
// those not in the current list.
std::vector<IEDSummary> Summarise(std::string_view protocol, const List& ieds, const Index& index,
                                  const List& proposed,
                                  const std::unordered_set<std::string>& current,
                                  const std::optional<std::unordered_set<std::string>>& ticked) {
  std::unordered_map<std::string, std::pair<int64_t, int64_t>> counts;
  const auto count = [&](const std::string& ied, const std::string& id) {
    auto& [all, fresh] = counts[ied];
    ++all;
    if (!current.contains(id)) ++fresh;
  };
  for (const Value& p : proposed) count(TextOf(p, "ied"), TextOf(p, "id"));
  std::unordered_set<std::string> taken = TakenIDs(Value(pyjson::NewList(proposed)));
  ForEachTypedCommand(protocol, ieds, index, taken,
                      [&](const IED& ied, const std::string& ref, std::string_view kind) {
                        count(ied.ID(), Key(ied.ID(), ref, kind));
                      });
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
  const std::unordered_set<std::string> current_keys = TakenIDs(current);
  SmartResult out;
  out.summary = Summarise(protocol, ieds, index, *offer.points, current_keys, ticked);

  List chosen;
  for (const Value& ied : ieds) {
    if (!ticked || ticked->contains(TextOf(ied, "id"))) chosen.push_back(ied);
  }
  // The answer must fit the gateway's cap to be saved: in mode "add_new" beside the whole
  // current list, in mode "replace" beside the own points it keeps.
  const List* list = current.GetList();
  ListPtr own = pyjson::NewList();
  if (list != nullptr) {
    for (const Value& p : *list) {
      if (IsOwn(p)) own->push_back(p);
    }
  }
  const size_t held = add_new ? (list ? list->size() : 0) : own->size();
  const size_t room = held < kMaxPoints ? kMaxPoints - held : 0;
  // Mode "replace" proposes the first points of the room in the proposal's own order. With
  // every IED ticked and the whole cap as room the second proposal is the first one: reuse it
  // (nothing has changed its points but the summary's reading).
  const size_t limit = add_new ? kMaxPoints : room;
  const bool same = chosen.size() == ieds.size() && limit == kMaxPoints;
  const Proposal proposal = same ? std::move(offer) : Propose(chosen, protocol, limit);
  Completion completion(index, room, add_new ? &current_keys : nullptr);
  completion.Proposed(proposal);
  completion.Typed(protocol, chosen);
  const ListPtr& points = completion.Points();

  if (add_new) {
    Readdress(protocol, index, current, *points);
    out.points = pyjson::NewList(list ? *list : List());
    out.points->insert(out.points->end(), points->begin(), points->end());
    // With no room left the count note's "every proposed point is already in the list" would
    // not be true: the cap's note says what happened.
    if (!completion.Cut() || !points->empty()) {
      out.notes.push_back(AddedNote(points->size(), list ? list->size() : 0));
    }
    if (completion.Cut()) out.notes.push_back(CapNote(completion.Offered(), points->size()));
    return out;
  }
  Readdress(protocol, index, Value(pyjson::NewList()), *points);
  auto [kept, moves] = KeepOwn(protocol, *points, Value(own));
  out.points = kept;
  if (proposal.offered == 0) out.notes = proposal.notes;  // that nothing was found
  if (completion.Cut()) out.notes.push_back(CapNote(completion.Offered(), points->size()));
  out.notes.insert(out.notes.end(), moves.begin(), moves.end());
  return out;
}

}  // namespace gateway::addpoints

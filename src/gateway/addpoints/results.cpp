/*
 * Plans new gateway points as result rows, each a proposed point with the problem that stops it,
 * or an empty text. FromIED takes picks from one IED, checks the type fit and the taken keys,
 * assigns addresses and can add a status row behind a command; OwnRange makes a run of manual
 * points. One Addresser serves a whole call, and FromIED's taken keys and addresses grow from pick
 * to pick, so the order of picks matters. CheckWithEngine comes last, since it needs rows without
 * problems and maps the engine's messages back by row position. JSON and Points hand the rows on.
 */
#include "gateway/addpoints/results.h"

#include <charconv>
#include <unordered_set>

#include "gateway/addpoints/addresser.h"
#include "gateway/addpoints/catalog.h"
#include "gateway/points.h"
#include "gateway/tables.h"
#include "project/pyval/pyval.h"
#include "tools/pytext/pytext.h"

namespace gateway::addpoints {
namespace {

constexpr std::string_view kNoAddress = "no free address is left for this type";
constexpr std::string_view kNoPair = "no free address is left for this command and its status";

bool IsCommandKind(std::string_view kind) { return kind.starts_with("command_"); }

// Must give the same text as the keys composed by TakenIDs and CandidatesOf, because taken points
// are recognised by comparing them.
std::string Key(const IED& ied, std::string_view ref, std::string_view kind) {
  return ied.ID() + ":" + std::string(ref) + ":" + std::string(kind);
}

// The advice for a control whose cdc fits no gateway command of the asked kind.
std::string_view CommandTypeFor(std::string_view cdc) {
  if (cdc == "APC" || cdc == "INC") return "a set point command";
  if (cdc == "BSC" || cdc == "ISC") return "a regulating step command";
  if (cdc == "DPC") return "a double command";
  if (cdc == "ENC" || cdc == "BAC") {
    return "a command in the SCADA master or the MMS explorer (no gateway type carries it yet)";
  }
  return "a single command";
}

struct Planned {
  int64_t address = 0;
  std::string problem;
  ObjectPtr status;  // the status row's point, or nullptr
};

// The command's address and, when its control has a usable status that is not taken yet, the
// status point at the same offset of the status block.
Planned PlanStatus(const IED& ied, std::string_view kind, const Pick& pick, Addresser& addresser,
                   std::unordered_set<std::string>& taken,
                   std::unordered_map<std::string, int64_t>& addresses) {
  // Starts from the asked address, which the paths for a pick without one replace.
  Planned out{pick.address, "", nullptr};
  const Object* control = ied.Control(pick.ref);
  const IED::Status status = control ? ied.StatusOf(*control) : IED::Status{};
  const std::string status_key = Key(ied, status.ref, status.kind);
  const auto place_alone = [&](std::optional<int64_t> a) {
    if (a) {
      out.address = *a;
    } else {
      out.problem = kNoAddress;
    }
  };
  // No status row is to be added here, so the command is placed alone: at the asked address, else
  // at the one matching its existing status, else at the next free one.
  if (status.ref.empty() || taken.contains(status_key)) {
    if (pick.has_address) {
      // Claim returns the problem as text, and an empty text means that the address was granted.
      out.problem = addresser.Claim(kind, pick.address);
    } else if (auto it = addresses.find(status_key); !status.ref.empty() && it != addresses.end()) {
      // The wanted kind comes first: this asks for the command address that belongs to the
      // status's address. A taken status with no known integer address goes to Next instead.
      place_alone(addresser.Follow(kind, status.kind, it->second));
    } else {
      place_alone(addresser.Next(kind));
    }
    return out;
  }
  // Marked before any address is found, so a later pick with the same status does not plan a
  // second status row.
  taken.insert(status_key);
  std::optional<int64_t> status_address;
  if (pick.has_address) {
    out.problem = addresser.Claim(kind, pick.address);
    // A refused command ends the plan here, before an address is sought for its status.
    if (!out.problem.empty()) return out;
    status_address = addresser.Follow(status.kind, kind, pick.address);
  } else {
    // Without an asked address both are sought together, so that command and status match from the
    // start.
    const Addresser::PairResult pair = addresser.Pair(status.kind, kind);
    if (pair.found) {
      out.address = pair.command;
      status_address = pair.status;
    }
  }
  // Reached when Follow gives nothing or no pair is found. The command is then refused as a whole
  // rather than added without its status.
  if (!status_address) {
    out.problem = kNoPair;
    return out;
  }
  // Recorded so that a later command with the same status can follow this address.
  addresses[status_key] = *status_address;
  out.status =
      IEDPoint(ied, status.kind, status.ref, NameOf(ied, status.ref, ""), *status_address, 1.0);
  return out;
}

// The number behind a leading "Point ", or nullopt.
std::optional<int64_t> PointNumber(std::string_view text) {
  if (!text.starts_with("Point ")) return std::nullopt;
  text.remove_prefix(6);
  int64_t n = 0;
  // Parsing stops at the first character that is no digit, so "Point 12: text" gives 12. A number
  // too large for int64_t sets ec and counts as none.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return n;
}

}  // namespace

// Values are trimmed before they are stored, and an unknown key is ignored.
void Row::Set(std::string_view key, std::string_view text) {
  const std::string t(tools::pytext::Trim(text));
  if (key == "name") {
    name = t;
  } else if (key == "type") {
    type = t;
  } else if (key == "ied") {
    ied = t;
  } else if (key == "point") {
    point = t;
  } else if (key == "address") {
    address = t;
  } else if (key == "scale") {
    scale = t;
  }
}

bool Row::Empty() const {
  return tools::pytext::Trim(name + type + ied + point + address + scale).empty();
}

ObjectPtr Row::JSON() const {
  ObjectPtr o = pyjson::NewObjectSize(6);
  o->Set("name", name).Set("type", type).Set("ied", ied).Set("point", point);
  o->Set("address", address).Set("scale", scale);
  return o;
}

std::string Head(std::string_view text, size_t n) {
  return std::string(project::pyval::FirstChars(text, n));
}

// Takes the given name first, then the description found through the IED, and the short form of
// the reference when both are empty.
std::string NameOf(const IED& ied, std::string_view ref, std::string_view given) {
  if (!given.empty()) return Head(given, kNameChars);
  const std::string d = Head(ied.Description(ref), kNameChars);
  return d.empty() ? ShortName(ref) : d;
}

// Returns "" when the point fits. The kind is checked first, because it decides whether the
// reference is looked up among signals or controls, and the lookup wants the exact full reference.
std::string FitProblem(const IED& ied, std::string_view kind, std::string_view ref) {
  if (!Contains(kPointKinds, kind)) return "choose a type";
  const std::string r(ref);
  if (!IsCommandKind(kind)) {
    const Object* s = ied.Signal(ref);
    if (s == nullptr) return ied.Name() + " has no signal " + r;
    if (Fits(*s, kind)) return "";
    return r + " is a " + TextOf(s, "kind") + " " + TextOf(s, "fc") +
           " value and does not fit this type";
  }
  const Object* c = ied.Control(ref);
  if (c == nullptr) return ied.Name() + " has no controllable object " + r;
  if (CommandFits(*c, kind)) return "";
  const std::string cdc = TextOf(c, "cdc");
  return r + " is a " + cdc + " object; choose " + std::string(CommandTypeFor(cdc));
}

std::string TypeName(std::string_view protocol, std::string_view kind) {
  auto e = Entry(protocol, kind);
  // A kind that has no entry for the protocol is shown by its raw name.
  return std::string(e ? e->name : kind);
}

// The id is the composed key, so a later call finds the point in TakenIDs and AddressesByID.
// monitor_only is true for any role but "simulated", and the view has already turned an empty role
// into that one.
ObjectPtr IEDPoint(const IED& ied, std::string_view kind, std::string_view ref,
                   std::string_view description, int64_t address, double scale) {
  ObjectPtr p = pyjson::NewObjectSize(10);
  p->Set("id", Key(ied, ref, kind))
      .Set("kind", kind)
      .Set("ied", ied.ID())
      .Set("ref", ref)
      .Set("address", address)
      .Set("scale", scale)
      .Set("description", description)
      .Set("ied_name", ied.Name())
      .Set("ied_role", ied.Role())
      .Set("monitor_only", ied.Role() != "simulated");
  return p;
}

std::unordered_map<std::string, int64_t> AddressesByID(const Value& points) {
  std::unordered_map<std::string, int64_t> out;
  const List* list = points.GetList();
  if (list == nullptr) return out;
  for (const Value& p : *list) {
    const Object* o = p.GetObject();
    const Value* a = o ? o->Find("address") : nullptr;
    const int64_t* i = a ? a->GetInt() : nullptr;
    // Points without a text id share the entry "", which no lookup hits because a composed key
    // contains colons. An address that is no integer is left out.
    if (i) out[TextOf(o, "id")] = *i;
  }
  return out;
}

std::vector<Result> FromIED(std::string_view protocol, const IED& ied, std::string_view kind,
                            const std::vector<Pick>& picks, bool with_status, const Value& current,
                            const List& ieds) {
  Addresser addresser(protocol, current);
  std::unordered_set<std::string> taken = TakenIDs(current);
  std::unordered_map<std::string, int64_t> addresses = AddressesByID(current);
  std::vector<Result> rows;
  int64_t n = 0;
  for (const Pick& pick : picks) {
    // Counts refused picks too, so a row's number gives the place of its pick in the request. A
    // status row shares the number of its command.
    ++n;
    const std::string key = Key(ied, pick.ref, kind);
    std::string problem = FitProblem(ied, kind, pick.ref);
    if (problem.empty() && taken.contains(key)) {
      problem = "this " + TypeName(protocol, kind) + " is already in the point list";
    }
    // Entered whatever the outcome, so the same reference picked twice in one request is refused
    // the second time.
    taken.insert(key);
    int64_t address = pick.address;
    ObjectPtr status;
    // Signals need no status row, and commands get one only on request. Otherwise PlanStatus
    // places both.
    if (problem.empty() && (!IsCommandKind(kind) || !with_status)) {
      if (pick.has_address) {
        problem = addresser.Claim(kind, pick.address);
      } else if (auto a = addresser.Next(kind)) {
        address = *a;
      } else {
        problem = kNoAddress;
      }
    } else if (problem.empty()) {
      Planned plan = PlanStatus(ied, kind, pick, addresser, taken, addresses);
      problem = std::move(plan.problem);
      if (problem.empty()) address = plan.address;
      status = std::move(plan.status);
    }
    // The point is built even when there is a problem, so a refused row can still be shown. It
    // then carries the address as picked.
    ObjectPtr point = IEDPoint(ied, kind, pick.ref, NameOf(ied, pick.ref, pick.name), address, 1.0);
    rows.push_back({n, point, problem, "", std::nullopt});
    // PlanStatus gives a status only when the command has no problem. The command's key in
    // status_for ties the two rows together.
    if (status) rows.push_back({n, status, "", key, std::nullopt});
  }
  CheckWithEngine(protocol, rows, ieds);
  return rows;
}

std::vector<Result> OwnRange(std::string_view protocol, std::string_view kind, int64_t count,
                             int64_t first, std::string_view name, const Value& current) {
  // A refusal is a single row numbered 1 whose point holds nothing but the kind.
  const auto refuse = [&](std::string problem) {
    ObjectPtr p = pyjson::NewObject();
    p->Set("kind", kind);
    return std::vector<Result>{{1, p, std::move(problem), "", std::nullopt}};
  };
  // Must come before the sum below: it rules out negative counts, which would turn huge in the
  // cast to size_t.
  if (count < 1 || count > kMaxOwnRange) {
    return refuse("choose how many points to add, from 1 to " + std::to_string(kMaxOwnRange));
  }
  if (static_cast<size_t>(count) + pyjson::ListSize(current) > kMaxPoints) {
    return refuse("a gateway holds at most 5000 points");
  }
  if (!Contains(kPointKinds, kind)) return refuse("choose a type");
  Addresser addresser(protocol, current);
  // Ids go on from the highest own number in use, while the number in the description starts at 1
  // for each range.
  int64_t number = NextOwnNumber(current);
  const std::string base(tools::pytext::Trim(name));
  std::vector<Result> rows;
  int64_t address = first;
  for (int64_t i = 1; i <= count; ++i) {
    ObjectPtr p = pyjson::NewObjectSize(12);
    p->Set("id", "own:" + std::to_string(number))
        .Set("kind", kind)
        .Set("source", "manual")
        .Set("ied", "")
        .Set("ref", "")
        .Set("address", address)
        .Set("scale", 1.0)
        .Set("description", base.empty() ? "" : Head(base + " " + std::to_string(i), kNameChars))
        .Set("ied_name", "Own point")
        .Set("ied_role", "own")
        .Set("monitor_only", false);
    if (std::optional<Value> v = DefaultOwnValue(kind)) p->Set("value", *v);
    // Each address is claimed in turn, so a range that meets an occupied one stops there instead
    // of jumping over it.
    const std::string claim = addresser.Claim(kind, address);
    rows.push_back(
        {i, p, claim.empty() ? "" : "Point " + std::to_string(i) + ": " + claim, "", std::nullopt});
    // The rows made so far stay, and the last one carries the problem, which makes OK false for
    // the whole range.
    if (!claim.empty()) break;
    // Goes on after the last cell this point fills: if it fills 100 and 101, the next one starts
    // at 102. Only a claimed address gets here, because of the break above.
    address = CellsOf(protocol, kind, "", address).back().address + 1;
    ++number;
  }
  return rows;
}

ListPtr JSON(const std::vector<Result>& rows) {
  ListPtr out = pyjson::NewList();
  out->reserve(rows.size());
  for (const Result& r : rows) {
    ObjectPtr o = pyjson::NewObjectSize(5);
    o->Set("number", r.number).Set("point", r.point).Set("problem", r.problem);
    if (!r.status_for.empty()) o->Set("status_for", r.status_for);
    if (r.cells) o->Set("cells", r.cells->JSON());
    out->emplace_back(std::move(o));
  }
  return out;
}

bool OK(const std::vector<Result>& rows) {
  // No rows means nothing to add, which does not count as success. CheckWithEngine relies on this
  // when it uses the front row.
  if (rows.empty()) return false;
  for (const Result& r : rows) {
    if (!r.problem.empty()) return false;
  }
  return true;
}

// Gives one point per row in the same order, status rows included, which lets CheckWithEngine turn
// a point number into a row.
ListPtr Points(const std::vector<Result>& rows) {
  ListPtr out = pyjson::NewList();
  out->reserve(rows.size());
  for (const Result& r : rows) out->emplace_back(r.point);
  return out;
}

void CheckWithEngine(std::string_view protocol, std::vector<Result>& rows, const List& ieds) {
  if (!OK(rows)) return;
  std::vector<std::string> problems;
  try {
    problems = ValidatePoints(protocol, Value(Points(rows)), ieds).problems;
  } catch (const std::exception& e) {
    // An exception belongs to no particular point, so its text goes to the first row, where it
    // still makes OK false.
    rows.front().problem = e.what();
    return;
  }
  for (std::string& p : problems) {
    std::optional<int64_t> n = PointNumber(p);
    // Numbers count from 1 by position: with a command and its status as the first two rows,
    // "Point 2" lands on the status row. A message without a number in range goes to the first
    // row.
    const size_t at = n && *n >= 1 && *n <= static_cast<int64_t>(rows.size()) ? *n - 1 : 0;
    // Keeps the first message of a row and drops later ones.
    if (rows[at].problem.empty()) rows[at].problem = std::move(p);
  }
}

// Gives one more than the highest number in use and does not fill gaps: "own:1" and "own:7" give
// 8. With no own points it gives 1.
int64_t NextOwnNumber(const Value& points) {
  int64_t next = 1;
  const List* list = points.GetList();
  if (list == nullptr) return next;
  for (const Value& p : *list) {
    const std::string id = TextOf(p, "id");
    if (!id.starts_with("own:")) continue;
    std::string_view digits = std::string_view(id).substr(4);
    // from_chars does not accept a leading plus, so it is removed first.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole rest must be a number, so "own:" and "own:3x" are passed over.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) continue;
    // The first test keeps n + 1 from overflowing at the largest value.
    if (n < INT64_MAX && n + 1 > next) next = n + 1;
  }
  return next;
}

}  // namespace gateway::addpoints

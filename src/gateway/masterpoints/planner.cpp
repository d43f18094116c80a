/*
 * Turns typed, ranged or received points into checked rows that can join the list. A Planner
 * starts from the current list, and each accepted point takes its cells, a name slot and the next
 * id, so later points in the same batch are checked against earlier ones. The batch functions each
 * run one Planner and keep refused points as rows with a problem. PlanJSON then releases the
 * points only if no row has a problem.
 */
#include "gateway/masterpoints/planner.h"

#include <charconv>
#include <unordered_set>

namespace gateway::masterpoints {

namespace {

// n of an id "m<n>" or "<n>"; nullopt for anything else.
std::optional<int64_t> IDNumber(std::string_view id) {
  if (!id.empty() && id[0] == 'm') id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  // The whole text must be a number that fits: "m12" gives 12, while "m12a", "m-1" and an
  // overflowing number give nothing.
  if (ec != std::errc() || p != id.data() + id.size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

Planner::Planner(std::string_view protocol, const List& current)
    : protocol_(protocol), use_(UseOf(protocol, current)) {
  names_.reserve(current.size());
  for (const Value& p : current) {
    const Object* o = p.GetObject();
    // Every entry gets a slot, even without a name, so a slot's index plus one matches its
    // position in the list.
    names_.push_back(Text(o, "name"));
    // Moves next_ past the highest numbered id: "m3" and "m7" lead to 8. The INT64_MAX test comes
    // first because adding 1 to that value would overflow.
    if (auto n = IDNumber(Text(o, "id")); n && *n<INT64_MAX&& * n + 1> next_) next_ = *n + 1;
  }
}

std::string Planner::ByWhom(size_t position) const {
  // Positions count from 1. An owner without a name falls through to the general wording.
  if (position >= 1 && position <= names_.size() && !names_[position - 1].empty()) {
    return " by \"" + names_[position - 1] + "\"";
  }
  return " by another point";
}

// All checks run before anything is recorded, so a refused point uses up no id, cell or place in
// the list.
Checked Planner::Add(const Value& point) {
  if (names_.size() >= kMaxPoints) {
    return {nullptr, "the list already has " + std::to_string(kMaxPoints) + " points"};
  }
  Checked c = CheckPoint(protocol_, point);
  if (!c.problem.empty()) return c;
  Value normal(c.point);
  std::vector<Cell> cells = Cells(protocol_, normal);
  // Zero means the cells are free; any other result is the 1-based position of the owner. The
  // checked point stays in the result beside the problem, so callers can still show it.
  if (size_t owner = use_.Taken(cells); owner != 0) {
    c.problem = std::string(FactsOf(protocol_)->address_word) + " " +
                std::to_string(Address(normal)) + " is already used" + ByWhom(owner);
    return c;
  }
  // The name goes in first, because the new size of names_ is then the position the cells are
  // claimed under.
  names_.push_back(Text(c.point.get(), "name"));
  use_.Claim(cells, names_.size());
  c.point->Set("id", "m" + std::to_string(next_++));
  return c;
}

std::string RowProblem(int64_t number, const std::string& problem) {
  return problem.empty() ? std::string() : "Row " + std::to_string(number) + ": " + problem;
}

std::vector<Result> One(std::string_view protocol, const Value& point, const List& current) {
  Planner planner(protocol, current);
  Checked c = planner.Add(point);
  // A refusal may come without a checked point, as at the size limit; the input is shown in its
  // place.
  Value shown = c.point ? Value(c.point) : Value(CopyObject(point));
  return {Result{1, std::move(shown), std::move(c.problem), nullptr}};
}

std::vector<Result> Range(std::string_view protocol, std::string_view type, int64_t first,
                          int64_t count, std::string_view base_name, const List& current) {
  // A bad type or count makes the whole request fail with a single row that holds just the type.
  auto only = [&](std::string problem) {
    auto p = pyjson::NewObject();
    p->Set("type", type);
    return std::vector<Result>{Result{1, Value(p), std::move(problem), nullptr}};
  };
  auto t = addpoints::MasterEntry(protocol, type);
  if (!t) return only("Choose one of the " + std::string(ProtocolName(protocol)) + " types");
  if (count < 1 || count > kMaxRun) {
    return only("Add 1 to " + std::to_string(kMaxRun) + " points at a time");
  }
  Planner planner(protocol, current);
  std::vector<Result> rows;
  rows.reserve(static_cast<size_t>(count));
  for (int64_t i = 1; i <= count; ++i) {
    // Steps by the registers a point occupies, so neighbours do not overlap: with two registers
    // and first 100, the third point is at 100 + 2 * 2 = 104.
    int64_t address = first + (i - 1) * t->Registers();
    // Without a base name the type's name and the address are used; with one, the running number:
    // "Feeder" gives "Feeder 1", "Feeder 2".
    std::string name = base_name.empty() ? std::string(t->name) + " " + std::to_string(address)
                                         : std::string(base_name) + " " + std::to_string(i);
    auto built = pyjson::NewObjectSize(3);
    built->Set("type", type).Set("address", address).Set("name", name);
    Checked c = planner.Add(Value(built));
    rows.push_back({i, c.point ? Value(c.point) : Value(built), RowProblem(i, c.problem), nullptr});
  }
  return rows;
}

std::vector<Result> FromReceived(std::string_view protocol, const List& received,
                                 const List& ticked, const List& current) {
  // A set, so a key ticked twice still gives one row; entries that are not text are ignored.
  std::unordered_set<std::string> keys;
  for (const Value& k : ticked) {
    if (const std::string* s = k.GetString()) keys.insert(*s);
  }
  Planner planner(protocol, current);
  std::vector<Result> rows;
  int64_t number = 0;
  for (const Received& r : ReadReceived(received)) {
    // Rows follow the received values, not the order of the ticks, and a tick that matches nothing
    // is dropped silently.
    if (!keys.count(r.key)) continue;
    ++number;
    auto point = pyjson::NewObjectSize(3);
    point->Set("name", Text(r.row.get(), "label")).Set("address", r.address);
    auto type = TypeOfReceived(protocol, r.group, r.type);
    if (!type) {
      // There is no list type to show, so the received group stands in the type field and the row
      // is kept with its problem.
      point->Set("type", r.group);
      rows.push_back(
          {number, Value(point),
           RowProblem(number, "Trevalinor has no list type for " + r.group + " " + r.type),
           nullptr});
      continue;
    }
    point->Set("type", type->key);
    Checked c = planner.Add(Value(point));
    rows.push_back(
        {number, c.point ? Value(c.point) : Value(point), RowProblem(number, c.problem), nullptr});
  }
  return rows;
}

bool OK(const std::vector<Result>& rows) {
  // An empty plan is not OK, since it has nothing to add.
  if (rows.empty()) return false;
  for (const Result& r : rows) {
    if (!r.problem.empty()) return false;
  }
  return true;
}

ObjectPtr PlanJSON(const std::vector<Result>& rows) {
  bool ok = OK(rows);
  auto list = pyjson::NewList();
  auto points = pyjson::NewList();
  list->reserve(rows.size());
  for (const Result& r : rows) {
    auto row = pyjson::NewObjectSize(4);
    row->Set("number", r.number).Set("point", r.point).Set("problem", r.problem);
    if (r.cells) row->Set("cells", r.cells);
    list->push_back(Value(row));
    // All or nothing: one refused row leaves "points" empty, though "rows" still shows every point
    // with its problem.
    if (ok) points->push_back(r.point);
  }
  auto out = pyjson::NewObjectSize(3);
  out->Set("rows", list).Set("points", points).Set("ok", ok);
  return out;
}

}  // namespace gateway::masterpoints

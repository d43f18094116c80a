// Where the drawing should put the IEDs that take part in GOOSE but are not drawn yet.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "goosemsg/goosemsg.h"

namespace goosemsg {

namespace {

constexpr double kGap = 240;
constexpr double kGrid = 20;

const pyjson::Object* ObjectAt(const pyjson::Object& o, std::string_view key) {
  const pyjson::Value* v = o.Find(key);
  return v ? v->GetObject() : nullptr;
}

const std::string& TextAt(const pyjson::Object* o, std::string_view key) {
  static const std::string kEmpty;
  const pyjson::Value* v = o ? o->Find(key) : nullptr;
  const std::string* s = v ? v->GetString() : nullptr;
  return s ? *s : kEmpty;
}

bool NonEmptyList(const pyjson::Object* o, std::string_view key) {
  const pyjson::Value* v = o ? o->Find(key) : nullptr;
  const pyjson::List* l = v ? v->GetList() : nullptr;
  return l != nullptr && !l->empty();
}

// A coordinate counts only when it is a number; booleans and texts do not.
std::optional<double> Coordinate(const pyjson::Object& position, std::string_view key) {
  const pyjson::Value* v = position.Find(key);
  if (v == nullptr) return std::nullopt;
  if (const int64_t* i = v->GetInt()) return static_cast<double>(*i);
  if (const pyjson::BigInt* b = v->GetBigInt()) return b->convert_to<double>();
  if (const double* f = v->GetFloat()) return *f;
  return std::nullopt;
}

struct Extent {
  double min_x = std::numeric_limits<double>::infinity();
  double max_x = -std::numeric_limits<double>::infinity();
  double min_y = std::numeric_limits<double>::infinity();
  bool empty = true;

  void Add(double x, double y) {
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    empty = false;
  }
};

// Halves go away from zero, as std::round does.
double Snap(double v) { return std::round(v / kGrid) * kGrid; }

}  // namespace

bool UsesGoose(const pyjson::Object& ied) {
  const pyjson::Object* goose = ObjectAt(ied, "goose");
  return NonEmptyList(goose, "publishes") || NonEmptyList(goose, "subscribes");
}

std::vector<Placement> Propose(const pyjson::List& nodes,
                               const std::vector<pyjson::ObjectPtr>& ieds) {
  std::set<std::string, std::less<>> drawn;
  Extent all, drawn_ieds;
  for (const pyjson::Value& item : nodes) {
    const pyjson::Object* node = item.GetObject();
    if (node == nullptr) continue;
    const pyjson::Object* data = ObjectAt(*node, "data");
    const std::string& ied_id = TextAt(data, "ied_id");
    bool ied_node = TextAt(data, "kind") == "IED" && !ied_id.empty();
    if (ied_node) drawn.insert(ied_id);
    const pyjson::Object* position = ObjectAt(*node, "position");
    if (position == nullptr) continue;
    std::optional<double> x = Coordinate(*position, "x");
    std::optional<double> y = Coordinate(*position, "y");
    if (!x || !y) continue;
    all.Add(*x, *y);
    if (ied_node) drawn_ieds.Add(*x, *y);
  }

  std::vector<const pyjson::Object*> candidates;
  for (const pyjson::ObjectPtr& ied : ieds) {
    if (ied && UsesGoose(*ied) && !drawn.contains(TextAt(ied.get(), "id"))) {
      candidates.push_back(ied.get());
    }
  }
  if (candidates.empty()) return {};

  double start_x = 0, start_y = 0, step = kGap;
  if (!drawn_ieds.empty) {
    start_x = drawn_ieds.max_x + kGap;
    start_y = drawn_ieds.min_y;
  } else if (!all.empty) {
    // A row above the drawing, spread over its width when that is wider than the gaps.
    start_x = all.min_x;
    start_y = (all.min_y - 60) - 120;
    if (candidates.size() >= 2) {
      double spread = (all.max_x - all.min_x) / static_cast<double>(candidates.size() - 1);
      step = std::max(kGap, Snap(spread));
    }
  }

  std::vector<Placement> placements;
  placements.reserve(candidates.size());
  for (size_t k = 0; k < candidates.size(); ++k) {
    placements.push_back({TextAt(candidates[k], "id"), TextAt(candidates[k], "name"),
                          Snap(static_cast<double>(k) * step + start_x), Snap(start_y)});
  }
  return placements;
}

}  // namespace goosemsg

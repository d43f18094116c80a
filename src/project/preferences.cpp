#include "project/preferences.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "project/pyval/pyval.h"

namespace project {
namespace {

namespace pv = project::pyval;

constexpr std::string_view kAlwaysKeys[] = {"tour_seen_version", "sld_goose_layer",
                                            "sld_readers_layer"};
constexpr std::string_view kStoredKeys[] = {"sld_sbo_steps", "display_size", "autosave_off",
                                            "whats_new_seen"};
constexpr size_t kMaxLists = 40;
constexpr size_t kMaxFilters = 16;
constexpr size_t kMaxFilterChars = 120;

[[noreturn]] void Refuse(std::string message) { throw apperr::ValueError(std::move(message)); }

bool IsIntegerKey(std::string_view key) {
  return std::find(std::begin(kAlwaysKeys), std::end(kAlwaysKeys), key) != std::end(kAlwaysKeys) ||
         std::find(std::begin(kStoredKeys), std::end(kStoredKeys), key) != std::end(kStoredKeys);
}

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// A lower-case letter, then at most `more` characters that pass `rest`, then optionally one
// line feed at the very end.
template <typename Rest>
bool NameMatches(std::string_view s, size_t more, Rest&& rest) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  if (s.empty() || s.size() > more + 1 || !Lower(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), rest);
}

bool IsListName(std::string_view s) {
  return NameMatches(s, 39, [](char c) { return Lower(c) || Digit(c) || c == '-'; });
}

bool IsFilterName(std::string_view s) {
  return NameMatches(
      s, 31, [](char c) { return Lower(c) || (c >= 'A' && c <= 'Z') || Digit(c) || c == '_'; });
}

// The valid filters among the first 16 entries, and whether every entry of the value was kept;
// nullopt when the value is not an object.
std::optional<std::pair<ObjectPtr, bool>> CleanFilterValues(const Value& value) {
  const Object* o = value.GetObject();
  if (o == nullptr) return std::nullopt;
  ObjectPtr out = pyjson::NewObject();
  size_t seen = 0;
  for (const auto& e : o->entries()) {
    if (seen++ >= kMaxFilters) break;
    const std::string* text = e.value.GetString();
    bool ok_value =
        e.value.IsBool() || (text != nullptr && pv::CharCount(*text) <= kMaxFilterChars);
    if (IsFilterName(e.key) && ok_value) out->Set(e.key, e.value);
  }
  bool all = out->Len() == o->Len();
  return std::make_pair(std::move(out), all);
}

int64_t UpperBound(std::string_view key) {
  if (key.starts_with("sld_") || key == "display_size" || key == "autosave_off") return 1;
  if (key == "whats_new_seen") return 999999999;
  return 1000;
}

}  // namespace

ObjectPtr Preferences(const Value& stored) {
  const Object* o = stored.GetObject();
  auto integer = [&](std::string_view key) -> const Value* {
    const Value* v = o ? o->Find(key) : nullptr;
    return v != nullptr && v->IsInteger() ? v : nullptr;
  };
  ObjectPtr out = pyjson::NewObjectSize(9);
  for (std::string_view key : kAlwaysKeys) {
    const Value* v = integer(key);
    out->Set(key, v ? *v : Value(0));
  }
  for (std::string_view key : kStoredKeys) {
    if (const Value* v = integer(key)) out->Set(key, *v);
  }
  const Value* filters = o ? o->Find("list_filters") : nullptr;
  out->Set("list_filters", Value(CleanListFilters(filters ? *filters : Value())));
  out->Set("tour_version", 1);
  return out;
}

ObjectPtr UpdatePreferences(const Value& stored, const Value& change) {
  const Object* ch = change.GetObject();
  if (ch == nullptr) Refuse("Preferences must be a JSON object");
  std::vector<std::string> unknown;
  for (const auto& e : ch->entries()) {
    if (e.key != "list_filters" && !IsIntegerKey(e.key)) unknown.push_back(e.key);
  }
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    std::string message = "Unknown preference: ";
    for (size_t i = 0; i < unknown.size(); ++i) message += (i ? ", " : "") + unknown[i];
    Refuse(std::move(message));
  }
  for (const auto& e : ch->entries()) {
    if (e.key == "list_filters") continue;
    if (!e.value.IsInteger()) Refuse("Preference " + e.key + " must be a whole number");
    if (!pv::Between(e.value, 0, static_cast<double>(UpperBound(e.key)))) {
      Refuse("Preference " + e.key + " is out of range");
    }
  }
  ObjectPtr out = Preferences(stored);
  out->Delete("tour_version");
  if (const Value* filters = ch->Find("list_filters")) {
    out->Set("list_filters",
             Value(MergeListFilters(*out->Find("list_filters")->AsObject(), *filters)));
  }
  for (const auto& e : ch->entries()) {
    if (e.key != "list_filters") out->Set(e.key, e.value);
  }
  return out;
}

bool AutoSaveOff(const Value& stored) {
  ObjectPtr p = Preferences(stored);
  const Value* v = p->Find("autosave_off");
  return v != nullptr && v->IsInt() && v->AsInt() == 1;
}

ObjectPtr CleanListFilters(const Value& value) {
  ObjectPtr out = pyjson::NewObject();
  const Object* o = value.GetObject();
  if (o == nullptr) return out;
  for (const auto& e : o->entries()) {
    if (out->Len() >= kMaxLists) break;
    if (!IsListName(e.key)) continue;
    if (auto filters = CleanFilterValues(e.value)) out->Set(e.key, Value(filters->first));
  }
  return out;
}

ObjectPtr MergeListFilters(const Object& current, const Value& change) {
  const Object* ch = change.GetObject();
  if (ch == nullptr) Refuse("list_filters must be an object of lists");
  ObjectPtr out = pv::CopyShallow(current);
  for (const auto& e : ch->entries()) {
    if (!IsListName(e.key)) Refuse("Unknown list name: " + pv::Repr(Value(e.key)));
    auto filters = CleanFilterValues(e.value);
    if (!filters || !filters->second) {
      Refuse("Filters of " + e.key + " must be short text or true/false values");
    }
    out->Set(e.key, Value(filters->first));
  }
  if (out->Len() > kMaxLists) Refuse("Too many remembered lists");
  return out;
}

}  // namespace project

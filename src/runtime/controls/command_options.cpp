// The options of equipment commands: read from a request, stored in the node's data.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "runtime/controls/commands.h"

namespace runtime {
namespace {

constexpr std::string_view kBoolKeys[] = {"test", "interlock_check", "synchro_check"};

bool Known(std::string_view key) {
  return key == "test" || key == "interlock_check" || key == "synchro_check" || key == "orcat" ||
         key == "orident";
}

std::optional<int64_t> WholeCategory(const pyjson::Value& v) {
  if (const int64_t* i = v.GetInt()) return *i;
  if (const double* f = v.GetFloat()) {
    if (std::isfinite(*f) && std::trunc(*f) == *f && std::fabs(*f) < 1e15) {
      return static_cast<int64_t>(*f);
    }
  }
  return std::nullopt;
}

bool& BoolField(typedcmd::Options& o, std::string_view key) {
  if (key == "test") return o.test;
  if (key == "interlock_check") return o.interlock_check;
  return o.synchro_check;
}

}  // namespace

std::pair<typedcmd::Options, bool> CommandOptionsFrom(const pyjson::Value* value) {
  typedcmd::Options options;
  if (!value || value->IsNull()) return {options, false};
  const pyjson::Object* obj = value->GetObject();
  if (!obj) throw apperr::ValueError("Command options must be a JSON object");
  std::vector<std::string> unknown;
  for (const auto& e : obj->entries()) {
    if (!Known(e.key)) unknown.push_back(e.key);
  }
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    std::string text = "Unknown command option: ";
    for (size_t i = 0; i < unknown.size(); ++i) text += (i ? ", " : "") + unknown[i];
    throw apperr::ValueError(text);
  }
  for (std::string_view key : kBoolKeys) {
    const pyjson::Value* v = obj->Find(key);
    if (!v) continue;
    if (!v->IsBool()) {
      throw apperr::ValueError("Command option " + std::string(key) + " must be true or false");
    }
    BoolField(options, key) = v->AsBool();
  }
  if (const pyjson::Value* v = obj->Find("orcat")) {
    std::optional<int64_t> cat = WholeCategory(*v);
    if (!cat || *cat < 0 || *cat > 8) {
      throw apperr::ValueError("Originator category (orCat) must be a whole number from 0 to 8");
    }
    options.or_cat = *cat;
  }
  if (const pyjson::Value* v = obj->Find("orident")) {
    const std::string* s = v->GetString();
    if (!s || s->size() > 64) {
      throw apperr::ValueError(
          "Originator identification (orIdent) must be text of at most 64 characters");
    }
    options.or_ident = *s;
  }
  return {options, true};
}

pyjson::ObjectPtr OptionsObject(const typedcmd::Options& o) {
  auto out = pyjson::NewObjectSize(5);
  out->Set("test", o.test)
      .Set("interlock_check", o.interlock_check)
      .Set("synchro_check", o.synchro_check)
      .Set("orcat", o.or_cat)
      .Set("orident", o.or_ident);
  return out;
}

typedcmd::Options StoredOptions(const pyjson::Object* data) {
  typedcmd::Options o;
  const pyjson::Value* stored = data ? data->Find("command_options") : nullptr;
  const pyjson::Object* obj = stored ? stored->GetObject() : nullptr;
  if (!obj) return o;
  for (std::string_view key : kBoolKeys) {
    const pyjson::Value* v = obj->Find(key);
    BoolField(o, key) = v && v->IsBool() && v->AsBool();
  }
  if (const pyjson::Value* v = obj->Find("orcat")) {
    double x = 0;
    if (const bool* b = v->GetBool()) {
      x = *b ? 1 : 0;
    } else if (const int64_t* i = v->GetInt()) {
      x = static_cast<double>(*i);
      o.or_cat = *i;
    } else if (const double* f = v->GetFloat()) {
      x = *f;
    } else if (v->IsBigInt()) {
      x = v->AsBigInt() < 0 ? -9.3e18 : 9.3e18;
    }
    if (!v->IsInt()) {
      constexpr double kLimit = 9.2e18;
      x = std::isfinite(x) ? std::round(x) : 0;
      o.or_cat = static_cast<int64_t>(std::clamp(x, -kLimit, kLimit));
    }
  }
  if (const pyjson::Value* v = obj->Find("orident")) {
    if (const std::string* s = v->GetString()) o.or_ident = *s;
  }
  return o;
}

bool SameOptions(const typedcmd::Options& a, const typedcmd::Options& b) {
  return a.test == b.test && a.interlock_check == b.interlock_check &&
         a.synchro_check == b.synchro_check && a.or_cat == b.or_cat && a.or_ident == b.or_ident;
}

pyjson::ObjectPtr OptionChanges(const pyjson::Object* data, const typedcmd::Options& options,
                                bool given) {
  if (!given || SameOptions(options, StoredOptions(data))) return nullptr;
  auto out = pyjson::NewObject();
  out->Set("command_options", OptionsObject(options));
  return out;
}

}  // namespace runtime

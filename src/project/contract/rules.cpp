#include "project/contract/rules.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "project/pyval/pyval.h"

namespace project::contract {

namespace {

using pyjson::BigInt;
using pyjson::Object;

constexpr std::string_view kIntType = "int_type";
constexpr std::string_view kIntParsing = "int_parsing";
constexpr std::string_view kIntParsingSize = "int_parsing_size";
constexpr std::string_view kIntFromFloat = "int_from_float";
constexpr std::string_view kFiniteNumber = "finite_number";

std::string_view IntMessage(std::string_view type) {
  if (type == kIntType) return "Input should be a valid integer";
  if (type == kIntParsing)
    return "Input should be a valid integer, unable to parse string as an integer";
  if (type == kIntParsingSize)
    return "Unable to parse input string as an integer, exceeded maximum size";
  if (type == kIntFromFloat)
    return "Input should be a valid integer, got a number with a fractional part";
  return "Input should be a finite number";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view s) {
  for (char c : s)
    if (!IsDigit(c)) return false;
  return true;
}

// An optional sign, then digits with single underscores between digits.
std::optional<BigInt> PlainInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !IsDigit(s.front()) || !IsDigit(s.back())) return std::nullopt;
  std::string digits;
  digits.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (IsDigit(c)) {
      digits.push_back(c);
    } else if (c == '_' && IsDigit(s[i - 1]) && IsDigit(s[i + 1])) {
      continue;
    } else {
      return std::nullopt;
    }
  }
  BigInt value;
  if (digits.size() <= 18) {
    value = static_cast<int64_t>(std::strtoll(digits.c_str(), nullptr, 10));
  } else {
    value = BigInt(digits);
  }
  return negative ? BigInt(-value) : value;
}

std::string CountPhrase(int64_t n) {
  return n == 1 ? std::string("1 character") : fmt::format("{} characters", n);
}

// The limit in plain decimal notation: whole numbers without fraction or exponent.
std::string LimitText(double limit) {
  if (limit == std::floor(limit) && std::fabs(limit) < 1e300) return fmt::format("{:.0f}", limit);
  std::string s = fmt::format("{}", limit);
  return s;
}

constexpr double kMaxFloat = std::numeric_limits<double>::max();

// The body of the float rules; limit < 0 means no limit.
bool Finite(Collector& c, const Loc& loc, const Value& v, double limit,
            const std::string& limit_text, Value& out) {
  double f;
  if (const double* p = v.GetFloat()) {
    f = *p;
  } else if (const std::string* s = v.GetString()) {
    auto parsed = StrAsFloat(*s);
    if (!parsed) {
      c.Add("float_parsing", loc,
            "Input should be a valid number, unable to parse string as a number");
      return false;
    }
    f = *parsed;
  } else if (auto b = pyval::BigInt(v)) {
    try {
      f = pyval::IntToFloat(*b);
    } catch (const std::exception&) {
      c.Add("float_type", loc, "Input should be a valid number");
      return false;
    }
  } else {
    c.Add("float_type", loc, "Input should be a valid number");
    return false;
  }
  if (std::isnan(f) || std::fabs(f) > kMaxFloat) {
    c.Add(kFiniteNumber, loc, "Input should be a finite number");
    return false;
  }
  if (limit >= 0) {
    if (f > limit) {
      c.Add("less_than_equal", loc, "Input should be less than or equal to " + limit_text);
      return false;
    }
    if (f < -limit) {
      c.Add("greater_than_equal", loc, "Input should be greater than or equal to -" + limit_text);
      return false;
    }
  }
  out = f;
  return true;
}

std::string QuotedChoices(const std::vector<std::string>& choices) {
  std::string msg = "Input should be ";
  for (size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) msg += i + 1 == choices.size() ? " or " : ", ";
    msg += "'" + choices[i] + "'";
  }
  return msg;
}

struct ModelSpec {
  std::string name;
  std::string type_message;
  bool forbid_extra;
  std::vector<Field> fields;
};

}  // namespace

pyjson::ListPtr Loc::ToList() const {
  std::vector<const Loc*> chain;
  for (const Loc* l = this; l != nullptr && !l->root_; l = l->parent_) chain.push_back(l);
  auto list = pyjson::NewList();
  list->reserve(chain.size());
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Element& e = (*it)->element_;
    if (const auto* key = std::get_if<std::string_view>(&e)) {
      list->push_back(Value(*key));
    } else {
      list->push_back(Value(std::get<int64_t>(e)));
    }
  }
  return list;
}

void Collector::Add(std::string_view type, const Loc& loc, std::string_view msg) {
  auto d = pyjson::NewObjectSize(4);
  d->Set("type", Value(type));
  d->Set("loc", Value(loc.ToList()));
  d->Set("msg", Value(msg));
  std::string url(kErrorURLPrefix);
  url += type;
  d->Set("url", Value(std::move(url)));
  details_->push_back(Value(std::move(d)));
}

bool FieldsOf(Collector& c, const Loc& loc, const Object& in, bool forbid_extra,
              const std::vector<Field>& fields, Value& out) {
  auto result = pyjson::NewObjectSize(fields.size());
  bool ok = true;
  for (const Field& f : fields) {
    const Value* v = in.Find(f.name);
    Loc at = loc.With(std::string_view(f.name));
    if (v != nullptr) {
      Value checked;
      if (!f.check(c, at, *v, checked)) ok = false;
      result->Set(f.name, std::move(checked));
    } else if (f.required) {
      c.Add("missing", at, "Field required");
      ok = false;
    } else if (f.fallback) {
      result->Set(f.name, f.fallback());
    }
  }
  if (forbid_extra && in.Len() > 0) {
    for (const auto& entry : in.entries()) {
      bool known = false;
      for (const Field& f : fields) {
        if (f.name == entry.key) {
          known = true;
          break;
        }
      }
      if (!known) {
        c.Add("extra_forbidden", loc.With(std::string_view(entry.key)),
              "Extra inputs are not permitted");
        ok = false;
      }
    }
  }
  out = Value(std::move(result));
  return ok;
}

Validator Model(std::string name, bool forbid_extra, std::vector<Field> fields) {
  auto spec = std::make_shared<ModelSpec>();
  spec->type_message = "Input should be a valid dictionary or instance of " + name;
  spec->name = std::move(name);
  spec->forbid_extra = forbid_extra;
  spec->fields = std::move(fields);
  return [spec](Collector& c, const Loc& loc, const Value& v, Value& out) {
    const Object* o = v.GetObject();
    if (o == nullptr) {
      c.Add("model_type", loc, spec->type_message);
      return false;
    }
    return FieldsOf(c, loc, *o, spec->forbid_extra, spec->fields, out);
  };
}

Validator ListOf(int64_t max, Validator item) {
  return [max, item = std::move(item)](Collector& c, const Loc& loc, const Value& v, Value& out) {
    const pyjson::List* l = v.GetList();
    if (l == nullptr) {
      c.Add("list_type", loc, "Input should be a valid list");
      return false;
    }
    if (static_cast<int64_t>(l->size()) > max) {
      c.Add("too_long", loc,
            fmt::format("List should have at most {} items after validation, not {}", max,
                        l->size()));
      return false;
    }
    auto result = pyjson::NewList();
    result->reserve(l->size());
    bool ok = true;
    for (size_t i = 0; i < l->size(); ++i) {
      Value checked;
      if (!item(c, loc.With(static_cast<int64_t>(i)), (*l)[i], checked)) ok = false;
      result->push_back(std::move(checked));
    }
    out = Value(std::move(result));
    return ok;
  };
}

Validator Optional(Validator inner) {
  return [inner = std::move(inner)](Collector& c, const Loc& loc, const Value& v, Value& out) {
    if (v.IsNull()) {
      out = Value();
      return true;
    }
    return inner(c, loc, v, out);
  };
}

std::function<Value()> Defaulted(Value v) {
  if (v.IsList()) return [] { return Value(pyjson::NewList()); };
  return [v] { return v; };
}

Validator Text(int64_t min, int64_t max, std::string_view pattern) {
  std::shared_ptr<const re2::RE2> re;
  std::string pattern_message;
  if (!pattern.empty()) {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
    pattern_message = fmt::format("String should match pattern '{}'", pattern);
  }
  std::string short_message = "String should have at least " + CountPhrase(min);
  std::string long_message = "String should have at most " + CountPhrase(max);
  return [=](Collector& c, const Loc& loc, const Value& v, Value& out) {
    const std::string* s = v.GetString();
    if (s == nullptr) {
      c.Add("string_type", loc, "Input should be a valid string");
      return false;
    }
    if (min > 0 || max > 0) {
      auto n = static_cast<int64_t>(pyval::CharCount(*s));
      if (min > 0 && n < min) {
        c.Add("string_too_short", loc, short_message);
        return false;
      }
      if (max > 0 && n > max) {
        c.Add("string_too_long", loc, long_message);
        return false;
      }
    }
    if (re && !re2::RE2::PartialMatch(*s, *re)) {
      c.Add("string_pattern_mismatch", loc, pattern_message);
      return false;
    }
    out = v;
    return true;
  };
}

Validator Literal(std::vector<std::string> choices) {
  std::string message = QuotedChoices(choices);
  return [choices = std::move(choices), message](Collector& c, const Loc& loc, const Value& v,
                                                 Value& out) {
    if (const std::string* s = v.GetString()) {
      for (const auto& choice : choices) {
        if (*s == choice) {
          out = v;
          return true;
        }
      }
    }
    c.Add("literal_error", loc, message);
    return false;
  };
}

IntResult FloatAsInt(double f) {
  if (std::isnan(f) || std::fabs(f) > kMaxFloat) return {std::nullopt, kFiniteNumber};
  if (std::fmod(f, 1.0) != 0) return {std::nullopt, kIntFromFloat};
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!(f > -kTwo63 && f < kTwo63)) return {std::nullopt, kIntParsingSize};
  return {BigInt(static_cast<int64_t>(f)), {}};
}

IntResult StrAsInt(std::string_view s) {
  s = pyval::TrimSpace(s);
  if (s.size() > 4300) return {std::nullopt, kIntParsingSize};
  if (auto v = PlainInt(s)) return {std::move(v), {}};
  size_t dot = s.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view frac = s.substr(dot + 1);
    if (!frac.empty() && frac.find_first_not_of('0') == std::string_view::npos) {
      if (auto v = PlainInt(s.substr(0, dot))) return {std::move(v), {}};
    }
  }
  return {std::nullopt, kIntParsing};
}

IntResult LaxInt(const Value& v) {
  if (v.IsBool() || v.IsInteger()) return {pyval::BigInt(v), {}};
  if (const double* f = v.GetFloat()) return FloatAsInt(*f);
  if (const std::string* s = v.GetString()) return StrAsInt(*s);
  return {std::nullopt, kIntType};
}

Validator Integer(std::optional<std::pair<int64_t, int64_t>> range) {
  std::string max_message, min_message;
  if (range) {
    max_message = fmt::format("Input should be less than or equal to {}", range->second);
    min_message = fmt::format("Input should be greater than or equal to {}", range->first);
  }
  return
      [range, max_message, min_message](Collector& c, const Loc& loc, const Value& v, Value& out) {
        if (const int64_t* i = v.GetInt()) {  // the common case, without a big integer
          if (range && *i > range->second) {
            c.Add("less_than_equal", loc, max_message);
            return false;
          }
          if (range && *i < range->first) {
            c.Add("greater_than_equal", loc, min_message);
            return false;
          }
          out = v;
          return true;
        }
        IntResult r = LaxInt(v);
        if (!r.value) {
          c.Add(r.error, loc, IntMessage(r.error));
          return false;
        }
        if (range && *r.value > range->second) {
          c.Add("less_than_equal", loc, max_message);
          return false;
        }
        if (range && *r.value < range->first) {
          c.Add("greater_than_equal", loc, min_message);
          return false;
        }
        out = pyval::NormInt(*r.value);
        return true;
      };
}

bool DecimalLiteral(std::string_view t) {
  size_t e = t.find_first_of("eE");
  std::string_view mantissa = t.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view exp = t.substr(e + 1);
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
    if (exp.empty() || !AllDigits(exp)) return false;
  }
  size_t dot = mantissa.find('.');
  std::string_view before = mantissa.substr(0, dot);
  std::string_view after =
      dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  if (before.empty() && after.empty()) return false;
  return AllDigits(before) && AllDigits(after);
}

namespace {
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}
}  // namespace

std::optional<double> FloatText(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  double f;
  if (EqualsNoCase(t, "inf") || EqualsNoCase(t, "infinity")) {
    f = std::numeric_limits<double>::infinity();
  } else if (EqualsNoCase(t, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  } else if (DecimalLiteral(t)) {
    std::string text(t);
    // strtod rounds correctly and gives infinity or zero beyond the float range.
    f = std::strtod(text.c_str(), nullptr);
  } else {
    return std::nullopt;
  }
  return negative ? -f : f;
}

std::optional<double> StrAsFloat(std::string_view s) {
  if (auto f = FloatText(pyval::TrimSpace(s))) return f;
  if (!s.empty() && s.front() != '_' && s.back() != '_' && s.find("__") == std::string_view::npos &&
      s.find('_') != std::string_view::npos) {
    std::string stripped;
    for (char ch : s)
      if (ch != '_') stripped.push_back(ch);
    return FloatText(stripped);
  }
  return std::nullopt;
}

Validator Bounded(double limit) {
  std::string text = LimitText(limit);
  return [limit, text](Collector& c, const Loc& loc, const Value& v, Value& out) {
    return Finite(c, loc, v, limit, text, out);
  };
}

const Validator& Boolean() {
  static const Validator rule = [](Collector& c, const Loc& loc, const Value& v, Value& out) {
    if (v.IsBool()) {
      out = v;
      return true;
    }
    if (const std::string* s = v.GetString()) {
      // Every accepted word is ASCII, so lowering ASCII letters decides the same as a full
      // Unicode lowering would.
      std::string lower = *s;
      for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      for (std::string_view w : {"0", "f", "n", "no", "off", "false"}) {
        if (lower == w) {
          out = Value(false);
          return true;
        }
      }
      for (std::string_view w : {"1", "t", "y", "yes", "on", "true"}) {
        if (lower == w) {
          out = Value(true);
          return true;
        }
      }
      c.Add("bool_parsing", loc, "Input should be a valid boolean, unable to interpret input");
      return false;
    }
    std::optional<BigInt> n;
    if (const double* f = v.GetFloat()) {
      IntResult r = FloatAsInt(*f);
      if (!r.value) {
        c.Add("bool_type", loc, "Input should be a valid boolean");
        return false;
      }
      n = std::move(r.value);
    } else if (v.IsInteger()) {
      n = pyval::BigInt(v);
    } else {
      c.Add("bool_type", loc, "Input should be a valid boolean");
      return false;
    }
    if (*n == 0 || *n == 1) {
      out = Value(*n == 1);
      return true;
    }
    if (*n >= std::numeric_limits<int64_t>::min() && *n <= std::numeric_limits<int64_t>::max()) {
      c.Add("bool_parsing", loc, "Input should be a valid boolean, unable to interpret input");
    } else {
      c.Add("bool_type", loc, "Input should be a valid boolean");
    }
    return false;
  };
  return rule;
}

const std::vector<std::string>& BaseKinds() {
  static const std::vector<std::string> kinds = {
      "CB",    "DS",         "ES",          "CT",       "VT",     "SOURCE",
      "RELAY", "TRIP_RELAY", "PUSH_BUTTON", "JUNCTION", "INFEED", "MEASUREMENT_LIST"};
  return kinds;
}

const Validator& KindChoice() {
  static const Validator rule = [base = Literal(BaseKinds())](Collector& c, const Loc& loc,
                                                              const Value& v, Value& out) {
    if (const std::string* s = v.GetString()) {
      if (*s == "POINT_PANEL" || *s == "TAP_TRANSFORMER" || *s == "IED" || *s == "DOUBLE_BUTTON") {
        out = v;
        return true;
      }
    }
    return base(c, loc, v, out);
  };
  return rule;
}

const Validator& HealthyValue() {
  static const Validator rule = [](Collector& c, const Loc& loc, const Value& v, Value& out) {
    static const std::string kLimitText = "1000000000";
    if (v.IsBool()) {
      out = v;
      return true;
    }
    if (v.IsFloat()) return Finite(c, loc, v, 1e9, kLimitText, out);
    if (v.IsInteger()) {
      BigInt n = *pyval::BigInt(v);
      if (n > 1000000000) {
        c.Add("less_than_equal", loc, "Input should be less than or equal to 1000000000");
        return false;
      }
      if (n < -1000000000) {
        c.Add("greater_than_equal", loc, "Input should be greater than or equal to -1000000000");
        return false;
      }
      out = pyval::NormInt(n);
      return true;
    }
    c.Add("healthy_type", loc, "Input should be true, false or a number");
    return false;
  };
  return rule;
}

namespace {

struct Variant {
  std::string tag;
  std::vector<Field> fields;
};

std::vector<Variant> MappingVariants(const Validator& signal) {
  std::vector<Variant> variants;
  for (const char* tag : {"direct", "single_to_dbpos"}) {
    variants.push_back({tag, {{"mode", Literal({tag}), true, {}}, {"source", signal, true, {}}}});
  }
  variants.push_back({"contacts_to_dbpos",
                      {{"mode", Literal({"contacts_to_dbpos"}), true, {}},
                       {"open", signal, true, {}},
                       {"closed", signal, true, {}}}});
  return variants;
}

}  // namespace

Validator StateMapping(const Validator& signal_binding) {
  return [variants = MappingVariants(signal_binding)](Collector& c, const Loc& loc, const Value& v,
                                                      Value& out) {
    const Object* o = v.GetObject();
    if (o == nullptr) {
      c.Add("model_attributes_type", loc,
            "Input should be a valid dictionary or object to extract fields from");
      return false;
    }
    const Value* mode = o->Find("mode");
    if (mode == nullptr) {
      c.Add("union_tag_not_found", loc, "Unable to extract tag using discriminator 'mode'");
      return false;
    }
    if (const std::string* tag = mode->GetString()) {
      for (const Variant& variant : variants) {
        if (variant.tag == *tag) {
          return FieldsOf(c, loc.With(std::string_view(variant.tag)), *o, true, variant.fields,
                          out);
        }
      }
    }
    std::string tag_text = mode->IsString() ? mode->AsString() : pyval::Repr(*mode);
    c.Add("union_tag_invalid", loc,
          "Input tag '" + tag_text +
              "' found using 'mode' does not match any of the expected tags: 'direct', "
              "'single_to_dbpos', 'contacts_to_dbpos'");
    return false;
  };
}

}  // namespace project::contract

#include "deadband/bands.h"

namespace deadband {

const Suffix* SuffixOf(std::string_view ref) {
  for (const Suffix& s : kSuffixes) {
    if (ref.ends_with(s.measured)) return &s;
  }
  return nullptr;
}

std::optional<double> Number(const pyjson::Value& v) {
  if (const bool* b = v.GetBool()) return *b ? 1.0 : 0.0;
  if (const int64_t* i = v.GetInt()) return static_cast<double>(*i);
  if (const pyjson::BigInt* b = v.GetBigInt()) return b->convert_to<double>();
  if (const double* f = v.GetFloat()) return *f;
  return std::nullopt;
}

namespace {

// The first of the two attributes that exists decides, even when it holds no number.
std::optional<double> End(std::string_view object, std::string_view end, const Lookup& find) {
  std::string ref = std::string(object) + ".rangeC." + std::string(end);
  const pyjson::Value* v = find(ref + ".f");
  if (v == nullptr) v = find(ref + ".i");
  return v ? Number(*v) : std::nullopt;
}

}  // namespace

std::optional<Range> RangeOf(std::string_view object, const Lookup& find) {
  std::optional<double> min = End(object, "min", find);
  std::optional<double> max = End(object, "max", find);
  if (!min || !max || !(*min < *max)) return std::nullopt;
  return Range{*min, *max};
}

}  // namespace deadband

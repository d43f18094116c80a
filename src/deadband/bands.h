// The SCD deadband rules of one measured value: which references are measured values, their
// data object and instantaneous companion, the measuring range (rangeC) and the bands in the
// value's own unit. The deadband table and the sample writer's filter both read them, so the
// bands a user is shown are the ones the filter applies. Pure functions, safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pyjson/value.h"

namespace deadband {

// A measured value's reference ends in `measured`; its instantaneous (unfiltered) companion is
// the data object followed by `instantaneous`. The first entry that matches decides, so
// ".cVal.mag.f" wins over ".mag.f".
struct Suffix {
  std::string_view measured;
  std::string_view instantaneous;
};
inline constexpr Suffix kSuffixes[] = {{".cVal.mag.f", ".instCVal.mag.f"},
                                       {".cVal.mag.i", ".instCVal.mag.i"},
                                       {".mag.f", ".instMag.f"},
                                       {".mag.i", ".instMag.i"}};

// The first suffix the reference ends with; nullptr when it is no measured value.
const Suffix* SuffixOf(std::string_view ref);
// The data object of a measured value: the reference without its suffix.
inline std::string_view ObjectOf(std::string_view ref, const Suffix& suffix) {
  return ref.substr(0, ref.size() - suffix.measured.size());
}

// A value read as a number: booleans (1 or 0), integers of any size (the nearest float) and
// floats; nullopt for everything else, texts included.
std::optional<double> Number(const pyjson::Value& v);

// The value held under a reference, or nullptr when there is none.
using Lookup = std::function<const pyjson::Value*(const std::string& ref)>;

// The measuring range of a data object.
struct Range {
  double min = 0;
  double max = 0;
  // A deadband (db or zeroDb, in 1/100000 of the range) in the value's own unit.
  double Band(double db) const { return db / 100000 * (max - min); }
};

// The data object's rangeC: each end from the first of its ".f" and ".i" attributes that
// exists. Only a range whose ends are both numbers and whose min is below its max counts.
std::optional<Range> RangeOf(std::string_view object, const Lookup& find);

}  // namespace deadband

// Field encodings of the IED model text.
#include <cmath>
#include <stdexcept>

#include "scl/model.h"

namespace scl {
namespace {

struct TypeNumber {
  std::string_view btype;
  int number;
};

// The 35 basic types the system knows; 26 is never written.
constexpr TypeNumber kTypeNumbers[] = {
    {"BOOLEAN", 0},       {"INT8", 1},         {"INT16", 2},         {"INT32", 3},
    {"INT64", 4},         {"INT128", 5},       {"INT8U", 6},         {"INT16U", 7},
    {"INT24U", 8},        {"INT32U", 9},       {"FLOAT32", 10},      {"FLOAT64", 11},
    {"Enum", 12},         {"Octet64", 13},     {"Octet6", 14},       {"Octet8", 15},
    {"EntryID", 15},      {"VisString32", 16}, {"VisString64", 17},  {"VisString65", 18},
    {"VisString129", 19}, {"ObjRef", 19},      {"VisString255", 20}, {"Unicode255", 21},
    {"Timestamp", 22},    {"Quality", 23},     {"Check", 24},        {"Dbpos", 25},
    {"Tcmd", 25},         {"Struct", 27},      {"EntryTime", 28},    {"PhyComAddr", 29},
    {"Currency", 30},     {"OptFlds", 31},     {"TrgOps", 32},
};

// Kinds whose "DA(" line carries no initial value, whatever the value.
constexpr std::string_view kNoInitial[] = {"Struct",  "Timestamp", "Quality",   "Check",
                                           "Dbpos",   "Tcmd",      "EntryTime", "EntryID",
                                           "Octet64", "Octet6",    "Octet8",    "PhyComAddr"};

}  // namespace

int FunctionalConstraintIndex(std::string_view fc) {
  for (size_t i = 0; i < kFunctionalConstraints.size(); ++i) {
    if (kFunctionalConstraints[i] == fc) return static_cast<int>(i);
  }
  return -1;
}

int AttributeTypeNumber(std::string_view btype) {
  for (const TypeNumber& t : kTypeNumbers) {
    if (t.btype == btype) return t.number;
  }
  return -1;
}

std::string PyStr(const pyjson::Value& v) {
  switch (v.kind()) {
    case pyjson::Kind::kNull:
      return "None";
    case pyjson::Kind::kBool:
      return v.AsBool() ? "True" : "False";
    case pyjson::Kind::kInt:
      return std::to_string(v.AsInt());
    case pyjson::Kind::kBigInt:
      return v.AsBigInt().str();
    case pyjson::Kind::kFloat: {
      const double f = v.AsFloat();
      if (std::isnan(f)) return "nan";
      if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
      return pyjson::Repr(f);
    }
    case pyjson::Kind::kString:
      return v.AsString();
    case pyjson::Kind::kList:
    case pyjson::Kind::kObject:
      break;
  }
  throw std::invalid_argument("PyStr: a list or object has no model-text form");
}

std::string ConfigInitial(std::string_view btype, const pyjson::Value& v) {
  for (std::string_view k : kNoInitial) {
    if (k == btype) return {};
  }
  if (v.IsBool()) return v.AsBool() ? "=1" : "=0";
  if (v.IsString()) {
    std::string out = "=\"";
    out += v.AsString();
    out += '"';
    return out;
  }
  std::string out = "=";
  out += PyStr(v);
  return out;
}

}  // namespace scl

// Internal: the constant vocabulary of the live rules.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace acquisition::livedom::detail {

inline constexpr std::array<const char*, 16> kKindNames = {
    "array",        "structure",      "boolean",          "bit string",
    "integer",      "unsigned",       "float",            "octet string",
    "visible string", "generalized time", "binary time",  "BCD",
    "object id",    "unicode string", "UTC time",         "access error"};

// The name of MMS kind k, or nullptr outside the table.
inline const char* KindName(int64_t k) {
  return k >= 0 && k < static_cast<int64_t>(kKindNames.size()) ? kKindNames[k] : nullptr;
}

// The MMS kinds a device may declare for one SCL basic type, in order (-1 ends the list).
struct AcceptedKinds {
  std::string_view type;
  std::array<int, 2> kinds;
};

inline constexpr AcceptedKinds kAccepted[] = {
    {"BOOLEAN", {2, -1}},      {"INT8", {4, -1}},         {"INT16", {4, -1}},
    {"INT32", {4, -1}},        {"INT64", {4, -1}},        {"INT128", {4, -1}},
    {"INT8U", {5, 4}},         {"INT16U", {5, 4}},        {"INT24U", {5, 4}},
    {"INT32U", {5, 4}},        {"FLOAT32", {6, -1}},      {"FLOAT64", {6, -1}},
    {"Enum", {4, -1}},         {"Dbpos", {3, -1}},        {"Tcmd", {3, -1}},
    {"Quality", {3, -1}},      {"Check", {3, -1}},        {"OptFlds", {3, -1}},
    {"TrgOps", {3, -1}},       {"Timestamp", {14, -1}},   {"EntryTime", {10, -1}},
    {"Octet64", {7, -1}},      {"Octet6", {7, -1}},       {"Octet8", {7, -1}},
    {"EntryID", {7, -1}},      {"VisString32", {8, -1}},  {"VisString64", {8, -1}},
    {"VisString65", {8, -1}},  {"VisString129", {8, -1}}, {"VisString255", {8, -1}},
    {"ObjRef", {8, -1}},       {"Currency", {8, -1}},     {"Unicode255", {13, -1}},
};
static_assert(std::size(kAccepted) == 33);

inline const AcceptedKinds* FindAccepted(std::string_view type) {
  for (const auto& row : kAccepted) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

}  // namespace acquisition::livedom::detail

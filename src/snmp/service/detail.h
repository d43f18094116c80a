// Readers of worker replies and events, and checks, shared by the service's files.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "apperr/error.h"
#include "pyjson/value.h"
#include "snmp/service/library.h"
#include "snmp/service/service.h"

namespace snmp::service::detail {

inline std::string Text(const pyjson::Object& o, std::string_view key) { return TextOf(o, key); }

inline pyjson::Value Or(const pyjson::Object& o, std::string_view key) {
  const pyjson::Value* v = o.Find(key);
  return v ? *v : pyjson::Value();
}

// The list under the key; anything else counts as an empty list.
inline pyjson::ListPtr ListOf(const pyjson::Object& o, std::string_view key) {
  const pyjson::Value* v = o.Find(key);
  if (v && v->IsList()) return v->AsList();
  return pyjson::NewList();
}

// Throws a kind-1 error when the section holds kMaxDevices devices: no device is added then.
inline void CheckRoom(const Config& c) {
  if (c.devices.size() >= kMaxDevices) {
    throw apperr::ValueError(
        fmt::format("The project holds {} SNMP devices; at most {} are allowed (delete one first)",
                    c.devices.size(), kMaxDevices));
  }
}

}  // namespace snmp::service::detail

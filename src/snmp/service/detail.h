// Readers of worker replies and events shared by the service's files.
#pragma once

#include <string>
#include <string_view>

#include "pyjson/value.h"
#include "snmp/service/library.h"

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

}  // namespace snmp::service::detail

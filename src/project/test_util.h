// Small builders and readers shared by the project package's tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "apperr/error.h"
#include "project/pyval/pyval.h"
#include "pyjson/value.h"

namespace project::testing {

using pyjson::Decode;
using pyjson::ObjectPtr;
using pyjson::Value;

// An IED object with the keys the SCL import gives it, plus `extra` (a JSON object text) merged
// over them.
inline ObjectPtr MakeIED(const std::string& id, const std::string& name, const std::string& source,
                         const std::string& extra = "{}") {
  ObjectPtr ied = pyjson::NewObject();
  ied->Set("id", id)
      .Set("name", name)
      .Set("filename", name + ".scd")
      .Set("source", source)
      .Set("cfg", "model")
      .Set("signals", Value(pyjson::NewList()))
      .Set("ip", "")
      .Set("port", 102)
      .Set("state", "stopped");
  Value more = Decode(extra);
  for (const auto& e : more.AsObject()->entries()) ied->Set(e.key, e.value);
  return ied;
}

// A 32-character hex id made from a number.
inline std::string HexID(int n) {
  std::string s = std::to_string(n);
  return std::string(32 - s.size(), 'a') + s;
}

// The compact text of what f returns, or "<record>: <message>" of what it throws: "coded
// <code>", "value" (kind 1), "key" (kind 2) or "pyval".
inline std::string Outcome(const std::function<Value()>& f) {
  try {
    return pyjson::Compact(f());
  } catch (const apperr::Error& e) {
    switch (e.kind()) {
      case apperr::Kind::kCoded:
        return "coded " + e.code() + ": " + e.message();
      case apperr::Kind::kInvalid:
        return "value: " + e.message();
      case apperr::Kind::kMissingKey:
        return "key: " + e.message();
      default:
        return "other: " + e.message();
    }
  } catch (const pyval::Error& e) {
    return "pyval: " + e.message();
  }
}

}  // namespace project::testing

// Small builders and readers shared by the project package's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project/document.h"
#include "project/pyval/pyval.h"
#include "project/pyval/test_util.h"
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

// A new project holding the given IEDs.
inline ObjectPtr ProjectWith(const std::vector<ObjectPtr>& ieds) {
  ObjectPtr p = NewProject(HexID(1));
  pyjson::ListPtr list = pyjson::NewList();
  for (const auto& ied : ieds) list->push_back(Value(ied));
  p->Set("ieds", Value(list));
  return p;
}

}  // namespace project::testing

// The edit sequence of the crash tests, shared by the test and its child program: document n
// follows from document n - 1 by replacing some top-level values and sharing the others, or by
// replacing one member deep in a section, as the project store's commits do.
#pragma once

#include <string>

#include "pyjson/value.h"

namespace store::autosave::crashdocs {

inline constexpr int kEdits = 8;

inline pyjson::ObjectPtr Point(int v) {
  auto point = pyjson::NewObject();
  point->Set("text", "a point of a device with a description").Set("v", v);
  return point;
}

inline pyjson::ObjectPtr First() {
  auto sources = pyjson::NewObject();
  sources->Set("src0", std::string(3000, 'a'));
  auto doc = pyjson::NewObject();
  doc->Set("rev", 0)
      .Set("name", "start")
      .Set("items", pyjson::NewList())
      .Set("scl_sources", sources)
      .Set("diagram", pyjson::Decode(R"({"nodes": [], "edges": []})"))
      .Set("snmp", pyjson::Decode(
                       R"({"devices": [{"id": "a", "points": []}, {"id": "b", "points": []}]})"));
  for (const pyjson::Value& d : *doc->Find("snmp")->AsObject()->Find("devices")->AsList()) {
    auto& points = *d.AsObject()->Find("points")->AsList();
    for (int i = 0; i < 4; ++i) points.push_back(Point(0));
  }
  return doc;
}

// The snmp section with one point of device d given value n, everything else shared: the
// journal records it as that member.
inline pyjson::ObjectPtr WithPoint(const pyjson::Object& snmp, size_t d, int n) {
  const pyjson::List& old = *snmp.Find("devices")->AsList();
  auto devices = pyjson::NewList(old);
  auto device = pyjson::Object::FromEntries(old[d].AsObject()->entries());
  auto points = pyjson::NewList(*device->Find("points")->AsList());
  (*points)[points->size() - 1] = Point(n);
  device->Set("points", points);
  (*devices)[d] = device;
  auto section = pyjson::Object::FromEntries(snmp.entries());
  section->Set("devices", devices);
  return section;
}

inline pyjson::ObjectPtr Next(const pyjson::ObjectPtr& prev, int n) {
  auto doc = pyjson::NewObject();
  for (const auto& e : prev->entries()) doc->Set(e.key, e.value);
  doc->Set("rev", n);
  if (n % 2 == 0) {
    auto items = pyjson::NewList(*prev->Find("items")->AsList());
    items->push_back(pyjson::Decode("{\"n\": " + std::to_string(n) + ", \"v\": 0.5}"));
    doc->Set("items", items);
  } else {
    doc->Set("name", "edit " + std::to_string(n));
  }
  // Member records (a point, beside the name) and whole-value records take turns.
  if (n % 4 == 1) doc->Set("snmp", WithPoint(*prev->Find("snmp")->AsObject(), n % 2, n));
  if (n % 3 == 0) {
    auto sources = pyjson::NewObject();
    for (const auto& e : prev->Find("scl_sources")->AsObject()->entries()) {
      sources->Set(e.key, e.value);
    }
    sources->Set("src" + std::to_string(n), std::string(2000 + n, static_cast<char>('a' + n)));
    doc->Set("scl_sources", sources);
  }
  return doc;
}

inline pyjson::ObjectPtr At(int n) {
  auto doc = First();
  for (int i = 1; i <= n; ++i) doc = Next(doc, i);
  return doc;
}

}  // namespace store::autosave::crashdocs

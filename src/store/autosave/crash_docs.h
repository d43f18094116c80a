// The edit sequence of the crash tests, shared by the test and its child program: document n
// follows from document n - 1 by replacing some top-level values and sharing the others, as the
// project store's commits do.
#pragma once

#include <string>

#include "pyjson/value.h"

namespace store::autosave::crashdocs {

inline constexpr int kEdits = 8;

inline pyjson::ObjectPtr First() {
  auto sources = pyjson::NewObject();
  sources->Set("src0", std::string(3000, 'a'));
  auto doc = pyjson::NewObject();
  doc->Set("rev", 0)
      .Set("name", "start")
      .Set("items", pyjson::NewList())
      .Set("scl_sources", sources)
      .Set("diagram", pyjson::Decode(R"({"nodes": [], "edges": []})"));
  return doc;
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

#include "project/goose_declarations.h"

#include <algorithm>

#include "project/scl_sources.h"

namespace project {
namespace {

ObjectPtr EmptyDeclarations() {
  ObjectPtr o = pyjson::NewObjectSize(5);
  o->Set("ieds", Value(pyjson::NewObject()))
      .Set("blocks", Value(pyjson::NewList()))
      .Set("subscriptions", Value(pyjson::NewObject()))
      .Set("problems", Value(pyjson::NewObject()))
      .Set("remote", Value(pyjson::NewObject()));
  return o;
}

// The sources' ids with their sorted IED names, sorted and joined, so that neither the order of
// the sources nor of the IEDs changes the key.
std::string DeclarationKey(const std::vector<StoredSource>& sources) {
  std::vector<std::string> parts;
  parts.reserve(sources.size());
  for (const auto& s : sources) {
    std::vector<std::string> names = s.ieds;
    std::sort(names.begin(), names.end());
    std::string part = s.id;
    part += '\0';
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) part += '\0';
      part += names[i];
    }
    parts.push_back(std::move(part));
  }
  std::sort(parts.begin(), parts.end());
  std::string key;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) key += '\x01';
    key += parts[i];
  }
  return key;
}

}  // namespace

ObjectPtr GooseDeclarations::For(const Object& project) {
  std::vector<StoredSource> sources = StoredSources(project);
  if (sources.empty()) return EmptyDeclarations();
  std::string key = DeclarationKey(sources);
  {
    std::lock_guard lock(mu_);
    if (value_ && key_ == key) return value_;
  }
  std::vector<GooseDocument> docs;
  docs.reserve(sources.size());
  for (const auto& s : sources) docs.push_back({s.text, s.ieds});
  ObjectPtr value = read_(docs);
  std::lock_guard lock(mu_);
  key_ = std::move(key);
  value_ = value;
  return value;
}

}  // namespace project

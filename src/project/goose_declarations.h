// What the project's SCL files declare about GOOSE publishers and subscribers, read once per
// set of stored sources and kept until that set changes. The live side holds one
// GooseDeclarations for its lifetime.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "project/document.h"

namespace project {

// One input of the GOOSE declaration reader: an SCL text and the names of the IEDs of that text
// that are in the project.
struct GooseDocument {
  std::string_view text;
  std::vector<std::string> loaded;
};

// Parses every text in order and returns the declarations object with the keys ieds, blocks,
// subscriptions, problems and remote; throws the first text's parse error. The SCL import
// provides it; the composer wires it in.
using GooseReader = std::function<ObjectPtr(const std::vector<GooseDocument>&)>;

class GooseDeclarations {
 public:
  explicit GooseDeclarations(GooseReader read) : read_(std::move(read)) {}

  // The declarations of the project's stored sources: a new empty set for a project without
  // sources; else the cached object when the sources and their IED names are unchanged (the
  // same object for every caller: read-only), or a fresh reading, which then replaces the cache.
  // The reader's error is thrown and the cache kept. The texts are read outside the lock, so
  // two callers that miss at once both read; the later result stays. Safe from any thread.
  ObjectPtr For(const Object& project);

 private:
  GooseReader read_;
  std::mutex mu_;
  std::string key_;
  ObjectPtr value_;
};

}  // namespace project

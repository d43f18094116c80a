// The shell's project service over one fixed project document, for the runtime area's routes in
// tests and benchmarks (the area reads the project for its test panel only).
#pragma once

#include <memory>

#include "app/services.h"
#include "pyjson/value.h"

namespace runsupport {

class FixedProjects final : public app::ProjectService {
 public:
  explicit FixedProjects(pyjson::ObjectPtr doc) : doc_(std::move(doc)) {}
  pyjson::ObjectPtr Current() override { return doc_; }
  void SetAutoSave(bool) override {}
  void SetRunning(bool) override {}
  pyjson::ObjectPtr RecoverStartup() override { return nullptr; }
  void Close() override {}

 private:
  pyjson::ObjectPtr doc_;
};

}  // namespace runsupport

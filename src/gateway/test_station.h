// Test helper: IED1 and IED3 of a real station file of the shared fixtures, imported as the
// engine imports them (their signals still in the import's compact table), with ids of their own.
#pragma once

#include <memory>
#include <string>

#include "gateway/values.h"
#include "scl/import.h"
#include "scl/test_util.h"

namespace gateway::testing {

inline List StationIEDs() {
  const std::string path = std::string(TRV_SHARED_DIR) + "/fixtures/scl/valid2007B4.scd";
  const scl::Importer importer(std::make_shared<scl::testing::FakeValidator>());
  const std::string text = scl::testing::ReadFile(path);
  List ieds;
  // IED2 of the file uses a node type that the file does not declare.
  for (const char* name : {"IED1", "IED3"}) {
    for (auto& ied : importer.Import(text, "valid2007B4.scd", {false, {Value(name)}})) {
      ied->Set("id", std::string("id-") + name);
      ieds.emplace_back(ied);
    }
  }
  return ieds;
}

}  // namespace gateway::testing

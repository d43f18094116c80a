// Test helpers of the verdict service: a schema folder of stand-in schema files, file writing,
// and the expectation that a call throws an apperr::Error of a given kind and message.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "platform/test_util.h"

namespace store::xsd::testing {

inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The three schema folders, each with an "SCL.xsd" the fake worker never reads.
inline std::string MakeSchemas(const platform::testing::TempFolder& root) {
  const std::filesystem::path dir = root / "schemas";
  for (const char* name : {"SCL2003", "SCL2007B", "SCL2007B4"}) {
    WriteFile(dir / name / "SCL.xsd", std::string("<schema of ") + name + "/>");
  }
  return dir.string();
}

// Chooses the fake worker's behaviour for the processes started from now on.
inline void FakeSwitches(const std::string& switches) {
  ::setenv("TRV_FAKE_XSD", switches.c_str(), 1);
}

// Runs f and returns the apperr::Error it throws (a failed expectation when it throws nothing
// or something else).
template <typename F>
apperr::Error Thrown(F&& f) {
  try {
    f();
  } catch (const apperr::Error& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "threw something else: " << e.what();
    return apperr::RuntimeError("");
  }
  ADD_FAILURE() << "threw nothing";
  return apperr::RuntimeError("");
}

}  // namespace store::xsd::testing

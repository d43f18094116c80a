// Test helper of the gateway model's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "apperr/error.h"
#include "gateway/values.h"

namespace gateway::testing {

// What f gives: its text, "Class: Text" of a Crash, or "<prefix>message" of a kind-1 error.
template <typename F>
std::string Outcome(F&& f, const std::string& prefix = "Error: ") {
  try {
    return f();
  } catch (const Crash& e) {
    return e.what();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
    return prefix + e.message();
  }
}

}  // namespace gateway::testing

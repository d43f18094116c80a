#include "store/settings/settings.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/test_util.h"

namespace store::settings {
namespace {

using platform::testing::ReadFile;
using platform::testing::TempFolder;

// Adds the change's "add" to the stored "n".
pyjson::ObjectPtr AddTo(const std::optional<pyjson::Value>& current,
                        const std::optional<pyjson::Value>& change) {
  if (!change || !change->IsObject())
    throw std::invalid_argument("Preferences must be a JSON object");
  int64_t n = 0;
  if (current && current->IsObject()) {
    if (const auto* v = current->GetObject()->Find("n")) n = v->AsInt();
  }
  auto out = pyjson::NewObject();
  out->Set("n", n + change->GetObject()->Find("add")->AsInt());
  return out;
}

TEST(Preferences, UpdatesAreSerialised) {
  TempFolder dir;
  Preferences prefs(dir / "preferences.json");
  EXPECT_FALSE(prefs.Load());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) prefs.Update(pyjson::Decode(R"({"add": 1})"), AddTo);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(pyjson::Dumps(prefs.Load().value()), R"({"n": 80})");
  EXPECT_EQ(pyjson::Dumps(prefs.Update(pyjson::Decode(R"({"add": 2})"), AddTo).value()),
            R"({"n": 82})");
}

TEST(Preferences, FailedMergeLeavesTheFileUntouched) {
  TempFolder dir;
  Preferences prefs(dir / "preferences.json");
  prefs.Update(pyjson::Decode(R"({"add": 1})"), AddTo);
  const std::string before = ReadFile(dir / "preferences.json");
  EXPECT_THROW(prefs.Update(pyjson::Value(3), AddTo), std::invalid_argument);
  EXPECT_THROW(prefs.Update(std::nullopt, AddTo), std::invalid_argument);
  EXPECT_EQ(ReadFile(dir / "preferences.json"), before);
}

TEST(Preferences, InvalidFileCountsAsAbsent) {
  TempFolder dir;
  FILE* f = std::fopen((dir / "preferences.json").c_str(), "wb");
  std::fputs("{broken", f);
  std::fclose(f);
  Preferences prefs(dir / "preferences.json");
  EXPECT_FALSE(prefs.Load());
  EXPECT_EQ(pyjson::Dumps(prefs.Update(pyjson::Decode(R"({"add": 5})"), AddTo).value()),
            R"({"n": 5})");
}

}  // namespace
}  // namespace store::settings

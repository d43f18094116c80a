// The network set-up's text rules against Python 3 as the independent peer: the quoted text form
// against repr() on random texts, and the canonical text's fingerprint against
// hashlib.sha256(json.dumps(value, sort_keys=True)). Skipped when python3 is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "netcfg/changeplan.h"
#include "netcfg/test_fakes.h"
#include "netcfg/values.h"
#include "peertest/tools.h"

namespace netsetup_peer_test {
namespace {

using peertest::RunCommand;

// Writes a file of the test's own and gives its path.
std::string Script(const std::string& body) {
  static int count = 0;
  const std::string path =
      (std::filesystem::temp_directory_path() /
       ("trv-netcfg-" + std::to_string(::getpid()) + "-" + std::to_string(++count)))
          .string();
  std::ofstream(path) << body;
  return path;
}

TEST(NetcfgPython, StringReprMatchesRepr) {
  if (!peertest::HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  // Code points whose printability every Python 3 of these years agrees on: controls, ASCII,
  // Latin-1, Greek, separators, format characters, CJK, private use and emoji.
  const std::pair<char32_t, char32_t> ranges[] = {
      {0x00, 0x7F},     {0x80, 0xFF},     {0x370, 0x3FF},     {0x2000, 0x206F},
      {0x4E00, 0x4E80}, {0xE000, 0xE010}, {0x1F600, 0x1F64F}, {0xFEFF, 0xFEFF}};
  std::mt19937 random(74);
  std::vector<std::string> texts;
  auto lines = pyjson::NewList();
  for (int n = 0; n < 400; ++n) {
    std::string text;
    const int length = static_cast<int>(random() % 8);
    for (int k = 0; k < length; ++k) {
      const auto& [low, high] = ranges[random() % std::size(ranges)];
      pyjson::AppendUTF8(text, low + random() % (high - low + 1));
    }
    if (n % 7 == 0) text += (n % 2 ? "'" : "'\"");
    texts.push_back(text);
    lines->push_back(text);
  }
  const std::string data = Script(pyjson::Compact(pyjson::Value(lines)));
  const std::string script = Script(
      "import json, sys\nfor t in json.load(open(sys.argv[1], encoding='ascii')):\n"
      "    sys.stdout.buffer.write(repr(t).encode('utf-8') + b'\\n')\n");
  const std::string out = RunCommand("python3 " + script + " " + data);
  std::istringstream in(out);
  std::string line;
  for (const std::string& t : texts) {
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(netcfg::StringRepr(t), line) << pyjson::Compact(pyjson::Value(t));
  }
  std::filesystem::remove(data);
  std::filesystem::remove(script);
}

TEST(NetcfgPython, FingerprintMatchesSortedJsonDumps) {
  if (!peertest::HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  const netcfg::Adapter card =
      netcfg::testing::MakeAdapter("{\xC3\x89}", "Lab \xE2\x80\x94 1", {"10.0.0.1/8"});
  netcfg::Row r;
  r.ied_id = "x";
  r.name = "IED \xF0\x9F\x98\x80 \"q\"";
  r.proposed = "10.0.0.21";
  r.prefix = 8;
  const netcfg::ChangePlan plan =
      netcfg::BuildPlanWithSNMP({r}, {102, 10102}, "/opt/t\\x/tavrin_ied", card, {}, {}, "", {});
  auto whole = pyjson::NewObject();
  whole->Set("items", plan.items)
      .Set("adapter", card.guid)
      .Set("extra", pyjson::NewList({1.5, 1e300, -0.0}));
  const std::string data = Script(pyjson::Compact(pyjson::Value(whole)));
  const std::string script = Script(
      "import hashlib, json, sys\nv = json.load(open(sys.argv[1]))\nw = {'adapter': v['adapter'], "
      "'items': v['items']}\nprint(hashlib.sha256(json.dumps(w, "
      "sort_keys=True).encode()).hexdigest())\n"
      "print(hashlib.sha256(json.dumps(v, sort_keys=True).encode()).hexdigest())\n");
  const std::string out = RunCommand("python3 " + script + " " + data);
  EXPECT_EQ(out, plan.fingerprint + "\n" + netcfg::SortedFingerprint(pyjson::Value(whole)) + "\n");
  std::filesystem::remove(data);
  std::filesystem::remove(script);
}

}  // namespace
}  // namespace netsetup_peer_test

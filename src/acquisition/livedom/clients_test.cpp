/*
 * Tests the client rows against one hand-built set of clients, and the integer parser in two ways:
 * against a fixed table and against a real Python interpreter. Parsed brings the parser's value or
 * error into one text form, which both parser tests compare.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "acquisition/livedom/livedom.h"
#include "acquisition/pyv/pyv.h"
#include "tools/pytext/python_oracle.h"

namespace acquisition::livedom {
namespace {

// Fills only the fields that most rows need; counts, report blocks and last_read stay at their
// defaults unless the test sets them.
Client MakeClient(std::string peer, std::string ip, double first_seen, int64_t total,
                  bool own = false) {
  Client c;
  c.peer = std::move(peer);
  c.ip = std::move(ip);
  c.first_seen = first_seen;
  c.total_reads = total;
  c.own = own;
  return c;
}

TEST(LivedomClientsTest, ViewRowsAndOrder) {
  Clients clients;
  auto add = [&](Client c) {
    clients.peers.push_back(c.peer);
    // The key is read before the assignment moves the client's contents, so the peer name is still
    // there for the lookup.
    clients.by_peer[c.peer] = std::move(c);
  };
  // First seen at 97.5 and viewed at 100 gives 2.5 s, a half that must round to the even 2.
  Client busy = MakeClient("127.0.0.1:5000", "127.0.0.1", 97.5, 500, /*own=*/true);
  // Fourteen nodes exceed the twelve shown. The two with count 5 lead and the rest tie at 1, so
  // they follow by name. The total of 500 is a field of its own and not the sum of these counts.
  for (int i = 0; i < 14; ++i) busy.reads.Add(fmt::format("LD/N{:02}", i), i < 2 ? 5 : 1);
  busy.writes.Add("LD/A", 2);
  busy.writes.Add("LD/B", 3);
  // Exactly 5 s before the view, the last moment that still counts as reading.
  busy.last_read = 95.0;
  busy.rcbs.push_back("LD/LLN0.BR.a");
  add(std::move(busy));
  Client idle = MakeClient("10.0.0.9:102", "10.0.0.9", 96.5, 0);
  idle.last_read = 94.99;
  add(std::move(idle));
  add(MakeClient("10.0.0.8:102", "10.0.0.8", 100, 0));
  add(MakeClient("10.0.0.7:102", "10.0.0.7", 90, 3));

  const ListPtr rows = ClientView(clients, 100.0);
  ASSERT_EQ(rows->size(), 4u);
  std::vector<std::string> order;
  for (const Value& r : *rows) order.push_back(pyv::GetStr(r.GetObject(), "peer"));
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.7:102", "10.0.0.8:102", "10.0.0.9:102",
                                             "127.0.0.1:5000"}));
  const Object* own = (*rows)[3].GetObject();
  const Object* idle_row = (*rows)[2].GetObject();
  // The row goes to text, back and to text again, so this also shows that its JSON can be read
  // back.
  EXPECT_EQ(pyjson::Compact(Value(pyjson::Decode(pyjson::Compact((*rows)[3])))),
            R"({"peer":"127.0.0.1:5000","ip":"127.0.0.1","own":true,"this_pc":true,"reading":true,"reads":[{"node":"LD/N00","count":5},{"node":"LD/N01","count":5},{"node":"LD/N02","count":1},{"node":"LD/N03","count":1},{"node":"LD/N04","count":1},{"node":"LD/N05","count":1},{"node":"LD/N06","count":1},{"node":"LD/N07","count":1},{"node":"LD/N08","count":1},{"node":"LD/N09","count":1},{"node":"LD/N10","count":1},{"node":"LD/N11","count":1}],"more_nodes":2,"total_reads":500,"writes":5,"rcbs":["LD/LLN0.BR.a"],"connected_s":2})");
  EXPECT_EQ(pyv::GetOr(own, "connected_s").AsInt(), 2) << "2.5 s rounds to the even second";
  EXPECT_FALSE(pyv::GetOr(idle_row, "reading").AsBool()) << "5.01 s ago";
  EXPECT_EQ(pyv::GetOr(idle_row, "connected_s").AsInt(), 4) << "3.5 s rounds to 4";
  EXPECT_FALSE(pyv::GetOr((*rows)[1].GetObject(), "reading").AsBool()) << "never read";
  EXPECT_EQ(pyv::GetOr((*rows)[1].GetObject(), "more_nodes").AsInt(), 0);
}

std::string Parsed(std::string_view text) {
  try {
    return pyv::Repr(ParseIntText(text));
  } catch (const PyError& e) {
    return e.Text();
  }
}

TEST(LivedomClientsTest, ParseIntTextTable) {
  const std::string invalid = "ValueError: invalid literal for int() with base 10: ";
  struct Case {
    std::string text, want;
  };
  // Single underscores between digits are allowed, but not doubled, leading or trailing ones. The
  // escaped bytes are digits and spaces beyond ASCII, which must be accepted too. The
  // 300-character text is quoted only up to 200 characters, opening quote included, so its message
  // has no closing quote. The limit of 4300 counts digits alone: a minus sign before 4300 nines
  // still parses.
  const Case cases[] = {
      {" +1_000 ", "1000"},
      {"-0", "0"},
      {"007", "7"},
      {"\xd9\xa3\xd9\xa5", "35"},
      {"\xef\xbc\x91\xef\xbc\x92", "12"},
      {"\xc2\xa0" "42\xe3\x80\x80", "42"},
      {"1__0", invalid + "'1__0'"},
      {"_1", invalid + "'_1'"},
      {"1_", invalid + "'1_'"},
      {"+", invalid + "'+'"},
      {"", invalid + "''"},
      {"1e3", invalid + "'1e3'"},
      {"0x10", invalid + "'0x10'"},
      {"1 2", invalid + "'1 2'"},
      {std::string(300, 'x'), invalid + "'" + std::string(199, 'x')},
      {std::string(4300, '9'), std::string(4300, '9')},
      {"-" + std::string(4300, '9'), "-" + std::string(4300, '9')},
      {std::string(4301, '9'),
       "ValueError: Exceeds the limit (4300 digits) for integer string conversion: value has "
       "4301 digits"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parsed(c.text), c.want) << c.text.substr(0, 20);
  // Parsed sees only the joined text, so the error's class and message are checked separately
  // here.
  try {
    ParseIntText("x");
    FAIL();
  } catch (const PyError& e) {
    EXPECT_EQ(e.Class(), "ValueError");
    EXPECT_EQ(e.Error(), "invalid literal for int() with base 10: 'x'");
  }
}

// Python's int() decides on random texts of digits, signs, underscores and spaces.
TEST(LivedomClientsTest, ParseIntTextAgreesWithPython) {
  const auto python = tools::testing::Python();
  if (!python) GTEST_SKIP() << "python3 not found";
  // A fixed seed gives the same 600 texts on each run, so a failure can be repeated.
  std::mt19937 rng(104);
  // Each piece is a whole UTF-8 character, so every joined text is valid for the script's strict
  // decoding.
  const std::vector<std::string> pieces = {"0", "1", "9", "_", "+", "-", " ", "\t", "\xc2\xa0",
                                           "\xd9\xa3", "\xef\xbc\x91", "a", "\xe2\x80\x8b", "."};
  std::vector<std::string> texts;
  for (int i = 0; i < 600; ++i) {
    std::string s;
    const int len = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < len; ++k) s += pieces[rng() % pieces.size()];
    texts.push_back(s);
  }
  // Texts travel as hex, one per line, so that their own spaces and tabs survive the file and the
  // strip call. Python's ValueError gets the same prefix that Parsed produces.
  const auto lines = tools::testing::RunPython(*python, R"PY(
import sys
with open(sys.argv[1]) as src, open(sys.argv[2], "w") as out:
    for line in src:
        t = bytes.fromhex(line.strip()).decode("utf-8")
        try:
            r = str(int(t))
        except ValueError as e:
            r = "ValueError: " + str(e)
        out.write(r.encode("utf-8").hex() + "\n")
)PY", texts);
  ASSERT_TRUE(lines);
  // Without one answer per text the comparison by index below would pair the wrong lines.
  ASSERT_EQ(lines->size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(Parsed(texts[i]), (*lines)[i]) << pyv::Repr(texts[i]);
  }
}

}  // namespace
}  // namespace acquisition::livedom

// The master list CSV read back by python3's csv module gives every cell as we meant it, for
// every quoting case.
#include <gtest/gtest.h>

#include <string>

#include "gateway/masterpoints/exchange.h"
#include "tools/pytext/python_oracle.h"

namespace gateway::masterpoints {
namespace {

// Takes one hex-coded text per input line and answers with one hex-coded JSON line. Hex keeps line
// breaks inside a CSV from being taken for the end of an item. Decoding as utf-8-sig drops the
// byte order mark, and newline="" leaves "\r\n" inside a quoted cell untouched.
constexpr const char* kScript = R"PY(
import csv, io, json, sys
src, dst = sys.argv[1:3]
with open(src) as f, open(dst, "w") as out:
    for line in f:
        text = bytes.fromhex(line.strip()).decode("utf-8-sig")
        rows = list(csv.reader(io.StringIO(text, newline="")))
        out.write(json.dumps(rows, separators=(",", ":")).encode("utf-8").hex() + "\n")
)PY";

TEST(MasterCSVPeer, PythonReadsEveryQuotingCase) {
  // Without python3 the test is skipped, not failed.
  std::optional<std::string> python = tools::testing::Python();
  if (!python) GTEST_SKIP() << "python3 not found";
  // The names cover separators, quotes, line breaks, leading ASCII and Unicode space, and a lone
  // "\\." beside "a\\.", which needs no quotes.
  const char* names[] = {"plain",
                         "Feeder, 1",
                         " lead",
                         "\xe2\x80\x83wide space",
                         "\\.",
                         "a\\.",
                         "say \"hi\"",
                         "two\r\nlines",
                         "line\nfeed",
                         "=SUM(A1)",
                         "\xc3\xa9t\xc3\xa9"};
  auto list = pyjson::NewList();
  for (const char* n : names) {
    auto p = pyjson::NewObject();
    p->Set("name", n).Set("address", 1).Set("type", "single").Set("scale", 1.0).Set("offset", 0.0);
    list->push_back(Value(p));
  }
  auto out = tools::testing::RunPython(*python, kScript, {ExportCSV("iec104", *list)});
  ASSERT_TRUE(out && out->size() == 1u);
  Value rows = pyjson::Decode(out->front());
  // One record more than the names, for the header; hence the i + 1 below.
  ASSERT_EQ(rows.AsList()->size(), std::size(names) + 1);
  for (size_t i = 0; i < std::size(names); ++i) {
    const List& r = *(*rows.AsList())[i + 1].AsList();
    ASSERT_EQ(r.size(), 9u);
    EXPECT_EQ(r[0].AsString(), names[i]);
    EXPECT_EQ(r[2].AsString(), "Single point (M_SP 1/30)");
    EXPECT_EQ(r[8].AsString(), "");
  }
}

}  // namespace
}  // namespace gateway::masterpoints

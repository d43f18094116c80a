// Hostile point lists sent to the upload and paste routes of the master's point list and the
// gateway's points: every shape is answered, and what the engine grows by while it reads, checks
// and answers is measured in a child process of this test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/test_peak.h"
#include "gateway/addpoints/rows.h"
#include "gateway/addpoints/test_fixture.h"
#include "gateway/masterpoints/table.h"
#include "toolsapi/area.h"
#include "toolsapi/test_fakes.h"
#include "xlsx/test_zip.h"

namespace toolsapi {
namespace {

using pyjson::Compact;
using testing::Obj;
using xlsx::testing::MakeWorkbook;
using xlsx::testing::SheetXML;

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

std::string Inline(std::string_view text) {
  return "<c t=\"inlineStr\"><is><t>" + std::string(text) + "</t></is></c>";
}

// A row of inline texts.
std::string Row(const std::vector<std::string>& cells) {
  std::string out = "<row>";
  for (const std::string& c : cells) out += Inline(c);
  return out + "</row>";
}

// The title row and `n` points of the single type with their own addresses; `name` fills the
// name cell.
std::string PointRows(size_t n, const std::string& name = "P") {
  std::string out = Row({"Name", "Address", "Type"});
  for (size_t i = 1; i <= n; ++i) out += Row({name, std::to_string(i), "single"});
  return out;
}

std::string PastedPoints(size_t n) {
  std::string out = "Name\tAddress\tType\n";
  for (size_t i = 1; i <= n; ++i) out += "P\t" + std::to_string(i) + "\tsingle\n";
  return out;
}

struct UploadMemory : testing::RouteTest {
  void SetUp() override {
    Deps deps = Services();
    projects->ieds = *gateway::addpoints::testing::FixtureIEDs().AsList();
    master->section->Set("protocol", "iec104");
    Compose(deps);
  }
  // The route's status and, for a refusal, its text.
  std::pair<int, std::string> Send(bool master_list, bool workbook, const std::string& payload) {
    const std::string key = workbook ? "data" : "text";
    const std::string value = workbook ? base::Base64Encode(payload) : payload;
    ObjectPtr body = Obj({key, value});
    std::string target = "/api/v1/tools/master/list" + std::string(workbook ? ".xlsx" : "/rows");
    if (!master_list) {
      body->Set("protocol", "iec104");
      target = "/api/v1/tools/gateway/points" + std::string(workbook ? ".xlsx" : "/rows");
    }
    httpapi::Recorder w = testing::Serve(routes, "POST", target, Compact(Value(body)));
    return {w.status(), w.status() == 200 ? "" : Error(w)};
  }
};

constexpr std::string_view kMasterFull = gateway::masterpoints::kTooManyRows;
constexpr std::string_view kGatewayFull = gateway::addpoints::kTooManyRows;
constexpr std::string_view kPasteCap = gateway::addpoints::kPasteTooLarge;
constexpr std::string_view kTooMuchText = gateway::addpoints::kTooMuchText;

// Workbooks and pastes whose rows, blank rows, widths and texts would each have cost an object
// per row: the reading stops at the list's room, refuses with the list's own text, and the
// whole answer stays within a few hundred megabytes, also three at once.
TEST_F(UploadMemory, HostileListsStopAtTheLimit) {
  constexpr long kUploadBoundMiB = 300, kPasteBoundMiB = 100;
  std::string wide_row = "<row>";
  wide_row += Inline("P");
  for (int c = 1; c < 200; ++c) wide_row += "<c><v>1</v></c>";
  wide_row += "</row>";
  std::string many_sheets_rows = PointRows(10);
  std::vector<std::pair<std::string, std::string>> many_sheets;
  for (int i = 0; i < 3000; ++i) many_sheets.push_back({"S" + std::to_string(i), SheetXML("")});
  many_sheets.push_back({"Points", SheetXML(many_sheets_rows)});
  const std::string named_800 =
      MakeWorkbook({{"Points", SheetXML(PointRows(5000, std::string(800, 'n')))}});
  const std::string one_line = "Name,Address,Type" + std::string((2u << 20) - 20, ',');

  struct Case {
    const char* what;
    bool workbook;
    std::string payload;
    char master_how, gateway_how;      // 'a' answered 200, 'r' refused with 400
    std::string_view master, gateway;  // the texts of a refusal, when they matter
  };
  const Case cases[] = {
      {"a title row and 1,000,000 rows of one cell", true,
       MakeWorkbook(
           {{"Points", SheetXML(Row({"Name"}) + Repeat("<row><c><v>1</v></c></row>", 1000000))}}),
       'r', 'r', kMasterFull, kGatewayFull},
      {"1,048,575 blank rows before one point", true,
       MakeWorkbook(
           {{"Points", SheetXML(Row({"Name", "Address", "Type"}) + Repeat("<row/>", 1048574) +
                                "<row r=\"1048576\">" + Inline("P") + "<c><v>1</v></c>" +
                                Inline("single") + "</row>")}}),
       'a', 'a', "", ""},
      {"5,000 points", true, MakeWorkbook({{"Points", SheetXML(PointRows(5000))}}), 'a', 'a', "",
       ""},
      {"5,001 points", true, MakeWorkbook({{"Points", SheetXML(PointRows(5001))}}), 'r', 'r',
       kMasterFull, kGatewayFull},
      {"5,000 rows of 200 cells", true,
       MakeWorkbook({{"Points", SheetXML(Row({"Name"}) + Repeat(wide_row, 4999))}}), 'a', 'a', "",
       ""},
      {"5,000 points named with 6 KB each", true,
       MakeWorkbook({{"Points", SheetXML(PointRows(5000, std::string(6000, 'n')))}}), 'r', 'r',
       kTooMuchText, kTooMuchText},
      {"5,000 points named with 800 bytes each", true, named_800, 'a', 'a', "", ""},
      {"3,000 empty sheets before the points", true, MakeWorkbook(many_sheets), 'a', 'a', "", ""},
      {"a paste of 2 MB of one-cell lines", false, Repeat("a\n", (2u << 20) / 2), 'r', 'r',
       kMasterFull, kGatewayFull},
      {"a paste of 2 MB of blank lines and one point", false,
       "Name\tAddress\tType\n" + Repeat("\n", (2u << 20) - 40) + "P\t1\tsingle\n", 'a', 'a', "",
       ""},
      {"a title line of 2 MB of commas", false, one_line, 'a', 'r', "", ""},
      {"a paste of 5,001 points", false, PastedPoints(5001), 'r', 'r', kMasterFull, kGatewayFull},
      {"a paste of 5,000 points", false, PastedPoints(5000), 'a', 'a', "", ""},
      {"a paste one byte over 2 MB", false, std::string((2u << 20) + 1, '\n'), 'r', 'r', kPasteCap,
       kPasteCap},
  };
  for (const Case& c : cases) {
    for (bool master_list : {true, false}) {
      const char* list = master_list ? "master" : "gateway";
      const std::string_view want = master_list ? c.master : c.gateway;
      const auto began = std::chrono::steady_clock::now();
      std::string got_text;
      const base::testing::Outcome o = base::testing::InChild([&] {
        auto [status, text] = Send(master_list, c.workbook, c.payload);
        std::fprintf(stderr, "  %s %s: %d %s\n", list, c.what, status, text.c_str());
        if (status == 200) return 'a';
        if (status != 400) return 'x';
        if (!want.empty() && text != want) return 't';
        return 'r';
      });
      EXPECT_EQ(o.how, master_list ? c.master_how : c.gateway_how) << list << ": " << c.what;
      EXPECT_GE(o.grown_mib, 0) << list << ": " << c.what;
      EXPECT_LT(o.grown_mib, c.workbook ? kUploadBoundMiB : kPasteBoundMiB)
          << list << ": " << c.what;
      std::printf("%-8s %-48s %c, peak grew by %ld MiB (%zu bytes, %lld ms)\n", list, c.what, o.how,
                  o.grown_mib, c.payload.size(),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - began)
                                             .count()));
    }
  }

  // Three of the heaviest at once, on both lists, and a refused one beside them.
  const std::string refused = cases[0].payload;
  const base::testing::Outcome o = base::testing::InChild([&] {
    std::vector<std::thread> senders;
    std::atomic<int> answered{0};
    for (int i = 0; i < 4; ++i) {
      senders.emplace_back([&, i] {
        if (Send(i % 2 == 0, true, i == 3 ? refused : named_800).first == (i == 3 ? 400 : 200)) {
          ++answered;
        }
      });
    }
    for (auto& t : senders) t.join();
    return answered == 4 ? 'a' : 'x';
  });
  EXPECT_EQ(o.how, 'a');
  EXPECT_LT(o.grown_mib, kUploadBoundMiB);
  std::printf("three heavy and one refused at once: peak grew by %ld MiB\n", o.grown_mib);
}

// A CSV trace sent to the preview as a form's file.
std::string TraceForm(const std::string& data) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"t.csv\"\r\n"
         "Content-Type: text/csv\r\n\r\n" +
         data + "\r\n--XyZ--\r\n";
}

// A header of `columns` names and data rows of `cell` in every column up to about `bytes`.
std::string WideTrace(size_t columns, const std::string& cell, size_t bytes) {
  std::string out;
  for (size_t c = 0; c < columns; ++c) out += (c ? ",c" : "c") + std::to_string(c);
  out += "\n";
  std::string row;
  for (size_t c = 0; c < columns; ++c) row += (c ? "," : "") + cell;
  row += "\n";
  while (out.size() + row.size() <= bytes) out += row;
  return out;
}

// Traces that make a cell object for every field: the preview keeps its first rows only and
// reads one trace at a time, so one, three or eight at once stay within the bound.
TEST_F(UploadMemory, TracePreviewsKeepTheirFirstRowsAndReadOneAtATime) {
  constexpr long kBoundMiB = 300;
  constexpr size_t kFive = 5 * 1024 * 1024;
  const std::string empty_cells = WideTrace(256, "", kFive);
  const std::string short_cells = WideTrace(256, "1", kFive);
  const std::string long_rows = WideTrace(2, "1", kFive);  // cut at 100,000 rows: refused
  struct Case {
    const char* what;
    const std::string& trace;
    int at_once;
    int status;
  };
  const Case cases[] = {
      {"5 MB of 256 empty columns", empty_cells, 1, 200},
      {"5 MB of 256 one-digit columns", short_cells, 1, 200},
      {"5 MB of two columns, past 100,000 rows", long_rows, 1, 400},
      {"three of 256 empty columns at once", empty_cells, 3, 200},
      {"eight of 256 one-digit columns at once", short_cells, 8, 200},
  };
  for (const Case& c : cases) {
    const base::testing::Outcome o = base::testing::InChild([&] {
      std::vector<std::thread> senders;
      std::atomic<int> answered{0};
      for (int i = 0; i < c.at_once; ++i) {
        senders.emplace_back([&] {
          httpapi::Recorder w =
              testing::Serve(routes, "POST", "/api/v1/traces/preview", TraceForm(c.trace),
                             "multipart/form-data; boundary=XyZ");
          if (w.status() == c.status) ++answered;
        });
      }
      for (auto& t : senders) t.join();
      return answered == c.at_once ? 'a' : 'x';
    });
    EXPECT_EQ(o.how, 'a') << c.what;
    EXPECT_GE(o.grown_mib, 0) << c.what;
    EXPECT_LT(o.grown_mib, kBoundMiB) << c.what;
    std::printf("%-44s peak grew by %ld MiB (%zu bytes each)\n", c.what, o.grown_mib,
                c.trace.size());
  }
}

}  // namespace
}  // namespace toolsapi

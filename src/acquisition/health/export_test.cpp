/*
 * Runs one fixture report through both writers, comparing the CSV byte for byte and the page by
 * its telling fragments. The outputs are then handed to independent readers where installed:
 * Python's csv module, xmllint and Chromium. Without Python the CSV test is marked as skipped
 * after its own checks, while a missing xmllint or Chromium just leaves its part out. Temporary
 * names carry the process id, so test processes running at once do not share files.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "acquisition/health/health.h"
#include "acquisition/pyv/pyv.h"

namespace acquisition::health {
namespace {

// The decoded value is a temporary in the calls below. It lives to the end of the full expression,
// which is enough because the writers return strings of their own.
Value J(std::string_view text) { return pyjson::Decode(text); }

// Five checks are objects and become rows. Around them are the edge cases: a numeric item, a check
// that is plain text, an IED without a name, one without checks, a result with no label, and
// observed_at both null and absent.
constexpr std::string_view kReport = R"({
  "verdict": "problem", "checked_at": "2024-05-01T12:00:31+02:00",
  "ieds": [
    {"name": "IED <1>", "role": "real", "checks": [
      {"area": "connection", "item": "Connection", "result": "ok", "message": "Connected to 10.0.0.5:102.",
       "observed_at": null, "source": "mms_read", "detail": {}, "stale": false},
      {"area": "mode", "item": 7, "result": "warning", "message": "a, \"quoted\"\nline <script>alert(1)</script>",
       "observed_at": "2024-05-01T10:00:00+00:00", "source": "mms_read", "detail": {}, "stale": true},
      "skip"]},
    {"role": "simulated", "checks": [
      {"area": "model", "item": "Data model", "result": "not_checked", "message": "Simulated.",
       "source": "scd", "stale": false},
      {"area": "x", "item": "y", "result": "problem", "message": "P", "source": "wire", "stale": false},
      {"area": "x", "item": "y", "result": "strange", "message": "S", "source": "wire", "stale": false}]},
    {"name": "NoChecks"}]})";

TEST(HealthExportTest, CSVBytesAndPython) {
  const std::string csv = CSVText(*J(kReport).GetObject());
  // Only the message with a comma, quotes and a line break is quoted. Null and absent members both
  // give an empty cell, and booleans read True and False.
  EXPECT_EQ(csv,
            "ied,role,area,item,result,message,observed_at,source,stale\n"
            "IED <1>,real,connection,Connection,ok,Connected to 10.0.0.5:102.,,mms_read,False\n"
            "IED <1>,real,mode,7,warning,\"a, \"\"quoted\"\"\nline <script>alert(1)</script>\","
            "2024-05-01T10:00:00+00:00,mms_read,True\n"
            ",simulated,model,Data model,not_checked,Simulated.,,scd,False\n"
            ",simulated,x,y,problem,P,,wire,False\n"
            ",simulated,x,y,strange,S,,wire,False\n");
  // An empty report still yields the header line.
  EXPECT_EQ(CSVText(*J("{}").GetObject()),
            "ied,role,area,item,result,message,observed_at,source,stale\n");
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 not found";
  const auto path = std::filesystem::temp_directory_path() / fmt::format("health_{}.csv", getpid());
  // Binary mode keeps the bytes as they are, and the temporary stream closes at the end of the
  // statement, so the file is complete before Python opens it.
  std::ofstream(path, std::ios::binary) << csv;
  // With newline='' the reader itself handles the line break inside the quoted field. Six rows are
  // the header and five checks. The quotes in the expected text are escaped once for C++ and once
  // for the shell.
  const std::string cmd = fmt::format(
      "/usr/bin/python3 -c \"import csv,sys; rows=list(csv.reader(open(sys.argv[1], "
      "newline=''))); assert len(rows) == 6 and all(len(r) == 9 for r in rows), rows; "
      "assert rows[2][5] == 'a, \\\"quoted\\\"\\nline <script>alert(1)</script>', rows[2]\" {}",
      path.string());
  // A failed assert makes Python exit with a nonzero status.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::filesystem::remove(path);
}

TEST(HealthExportTest, HTMLPage) {
  const std::string html = HTMLReport(*J(kReport).GetObject(), "Sub<station> & 'A'", "run-7");
  EXPECT_NE(html.find("<title>Station health - Sub&lt;station&gt; &amp; &#x27;A&#x27;</title>"),
            std::string::npos);
  EXPECT_NE(html.find("<h1>Station health: Sub&lt;station&gt; &amp; &#x27;A&#x27;</h1>"),
            std::string::npos);
  EXPECT_NE(html.find("<p>Overall: <strong>Problem</strong> \u00b7 checked "
                      "2024-05-01T12:00:31+02:00 \u00b7 run run-7</p>"),
            std::string::npos);
  EXPECT_NE(html.find("<th>Ied</th><th>Role</th><th>Area</th><th>Item</th><th>Result</th>"
                      "<th>Message</th><th>Observed at</th><th>Source</th><th>Stale</th>"),
            std::string::npos);
  // "strange" proves the fallback for a result without a label, and the empty cell stands for a
  // null or absent member.
  for (const char* cell : {"<td>OK</td>", "<td>Check</td>", "<td>Not checked</td>",
                           "<td>Problem</td>", "<td>strange</td>", "<td>False</td>",
                           "<td></td>", "&lt;script&gt;alert(1)&lt;/script&gt;"}) {
    EXPECT_NE(html.find(cell), std::string::npos) << cell;
  }
  // The page has no script of its own, so a hit could only be the fixture's message left
  // unescaped.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("class="), std::string::npos);
  EXPECT_EQ(html.find("http"), std::string::npos) << "the page asks for nothing outside itself";
  // 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, whose bytes are EF BF BD.
  EXPECT_EQ(HTMLEscape("a\xff"), "a\xef\xbf\xbd");

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("health_{}", getpid());
  std::filesystem::create_directories(dir);
  const auto page = dir / "report.html";
  std::ofstream(page, std::ios::binary) << html;
  // The error output is checked as well as the status, so a complaint that leaves the status at 0
  // also fails, and its text appears in the failure.
  if (access("/usr/bin/xmllint", X_OK) == 0) {
    EXPECT_EQ(std::system(fmt::format("/usr/bin/xmllint --html --noout {} 2>{}", page.string(),
                                      (dir / "lint.txt").string())
                              .c_str()),
              0);
    std::ifstream lint(dir / "lint.txt");
    std::stringstream errors;
    errors << lint.rdbuf();
    EXPECT_EQ(errors.str(), "");
  }
  // A browser loads it offline: nine header cells, one row per check row, scripts stay text.
  std::string chromium;
  // When both paths exist, the later one is used.
  for (const char* c : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (access(c, X_OK) == 0) chromium = c;
  }
  if (!chromium.empty()) {
    const std::string cmd = fmt::format(
        "{} --headless --no-sandbox --disable-gpu --user-data-dir={} --dump-dom file://{} "
        "> {} 2>/dev/null",
        chromium, (dir / "profile").string(), page.string(), (dir / "dom.html").string());
    // A browser that fails to run is no test failure; its checks are just left out.
    if (std::system(cmd.c_str()) == 0) {
      std::ifstream dom_file(dir / "dom.html");
      std::stringstream dom;
      dom << dom_file.rdbuf();
      const std::string text = dom.str();
      size_t th = 0, tr = 0;
      // The step past each hit keeps find from returning the same tag again.
      for (size_t at = 0; (at = text.find("<th>", at)) != std::string::npos; ++at) ++th;
      for (size_t at = 0; (at = text.find("<tr>", at)) != std::string::npos; ++at) ++tr;
      EXPECT_EQ(th, 9u);
      EXPECT_EQ(tr, 6u);  // the head row and five check rows
      EXPECT_EQ(text.find("<script"), std::string::npos);
    }
  }
  // The browser profile lies in this directory too, so it goes with the rest.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace acquisition::health

// Hostile labels files sent to the SCADA master's labels import: each is answered (or refused)
// with a small answer, the labels kept stop at the received table's rows, and what the engine
// grows by while it reads, merges and answers is measured in a child process of this test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/test_peak.h"
#include "toolsapi/area.h"
#include "toolsapi/test_fakes.h"

namespace toolsapi {
namespace {

using pyjson::Compact;
using testing::Obj;

// Whole lines are added until the text reaches the size asked for, so it can end up to one line
// longer than that, less a byte. Callers meant to stay within 2 MB therefore ask for less: 64
// bytes less with short rows, 131,100 less with rows of 131,072 characters and more.
std::string Lines(size_t bytes, const std::function<std::string(size_t)>& line) {
  std::string out = "group,address,label\n";
  for (size_t i = 0; out.size() < bytes; ++i) out += line(i);
  return out;
}

// The protocol is set before the routes are composed. Labels are kept per protocol, so the tests
// read them back under iec104.
struct LabelsMemory : testing::RouteTest {
  void SetUp() override {
    Deps deps = Services();
    master->section->Set("protocol", "iec104");
    Compose(deps);
  }
};

TEST_F(LabelsMemory, HostileLabelFilesStayBounded) {
  constexpr long kBoundMiB = 100;
  constexpr size_t kFile = 2u << 20;
  const std::string too_large = "The CSV file is larger than 2 MB";
  struct Case {
    const char* what;
    std::string body;
    int status;
    size_t labels;  // kept for the protocol after the import
  };
  auto json = [](const std::string& text) { return Compact(Obj({"text", text})); };
  // Each row is about 212 bytes, which gives some 9,900 rows. That is under the cap of 65,536, so
  // the count expected is every line less the header.
  const std::string long_labels = Lines(kFile - 256, [](size_t i) {
    return "float," + std::to_string(i) + "," + std::string(200, 'n') + "\n";
  });
  // The order matters: the threaded part below picks cases 1, 2 and 6 by index.
  const Case cases[] = {
      {"2 MB of bad rows",
       json(Lines(kFile - 64, [](size_t i) { return "bogus," + std::to_string(i) + ",x\n"; })), 200,
       0},
      {"2 MB of good rows, 150,000 addresses",
       json(Lines(kFile - 64, [](size_t i) { return "float," + std::to_string(i) + ",L\n"; })), 200,
       65536},
      {"2 MB of good rows with labels of 200 characters", json(long_labels), 200,
       static_cast<size_t>(std::count(long_labels.begin(), long_labels.end(), '\n')) - 1},
      {"16 rows with groups of 131,072 characters",
       json(Lines(kFile - 131100, [](size_t) { return std::string(131072, 'g') + ",1,x\n"; })), 200,
       0},
      {"2 MB of bad rows escaped six times over",
       json(Lines(kFile - 128, [](size_t) { return std::string(99, '\x01') + "\n"; })), 200, 0},
      {"a file one byte over 2 MB", json(std::string(kFile + 1, '\n')), 400, 0},
      {"50 MB of bad rows",
       json(Lines(50u << 20, [](size_t i) { return "bogus," + std::to_string(i) + ",x\n"; })), 400,
       0},
  };
  for (const Case& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    size_t answer = 0, kept = 0;
    int status = 0;
    // The import runs in the child, so what it sets in status, answer and kept has to be printed
    // there. The parent learns the result from the letter returned.
    const base::testing::Outcome o = base::testing::InChild([&] {
      httpapi::Recorder w =
          testing::Serve(routes, "POST", "/api/v1/tools/master/labels.csv", c.body);
      status = w.status();
      answer = w.body().size();
      // Only an expected refusal with the wrong text gives 't'; an unexpected status falls through
      // to 's'.
      if (status == 400 && c.status == 400 && Error(w) != too_large) return 't';
      const Value* all = master->section->Find("labels");
      const Value* mine = all ? all->AsObject()->Find("iec104") : nullptr;
      // No labels at all, or none for this protocol, counts as zero, which is what a refused file
      // has to leave.
      kept = mine ? mine->AsObject()->Len() : 0;
      std::fprintf(stderr, "  %s: %d, %zu bytes answered, %zu labels\n", c.what, status, answer,
                   kept);
      if (status != c.status) return 's';
      if (kept != c.labels) return 'k';
      return answer < (size_t{1} << 20) ? 'a' : 'b';
    });
    EXPECT_EQ(o.how, 'a') << c.what;
    // A negative figure would pass the upper bound unnoticed, so it is ruled out first.
    EXPECT_GE(o.grown_mib, 0) << c.what;
    EXPECT_LT(o.grown_mib, kBoundMiB) << c.what;
    std::printf("%-48s %c, peak grew by %ld MiB (%zu bytes sent, %lld ms)\n", c.what, o.how,
                o.grown_mib, c.body.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - began)
                                           .count()));
  }

  // Three of the heaviest at once and a refused one beside them.
  const base::testing::Outcome o = base::testing::InChild([&] {
    std::vector<std::thread> senders;
    std::atomic<int> answered{0};
    for (int i = 0; i < 4; ++i) {
      senders.emplace_back([&, i] {
        // Senders 0, 1 and 2 take cases 1, 2 and 1; sender 3 takes the 50 MB file, which has to be
        // refused.
        const Case& c = i == 3 ? cases[6] : cases[1 + i % 2];
        if (testing::Serve(routes, "POST", "/api/v1/tools/master/labels.csv", c.body).status() ==
            c.status) {
          ++answered;
        }
      });
    }
    for (auto& t : senders) t.join();
    // Read after the joins, when no sender is still storing labels.
    const Value* mine = master->section->Find("labels")->AsObject()->Find("iec104");
    if (mine->AsObject()->Len() != 65536) return 'k';
    return answered == 4 ? 'a' : 'x';
  });
  EXPECT_EQ(o.how, 'a');
  // Several imports share one process here, so the bound is twice that of a single file.
  EXPECT_LT(o.grown_mib, kBoundMiB * 2);
  std::printf("three heavy and one refused at once: peak grew by %ld MiB\n", o.grown_mib);
}

}  // namespace
}  // namespace toolsapi

// Report work is paced: whatever a client does to ask for reports without pause (an integrity
// period of 1 ms, GI written again and again, triggers at a high rate, a buffer sent again and
// again by enabling anew), the reports of the server stay within its rate, the block still gets
// reports at that pace, and another client's integrity reports keep coming meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "iec61850/model_reader.h"
#include "iec61850/report_format.h"
#include "iec61850/server.h"
#include "iec61850/server_test_util.h"
#include "mms/client/connection.h"
#include "mms/pdu.h"

namespace iec61850 {
namespace {

using mms::DataAccessError;
using mms::Value;
using std::chrono::milliseconds;
using testing::IedRunner;

constexpr char kDomain[] = "WIDELD0";
constexpr int kMembers = 200;  // about 4 KB a full report
constexpr size_t kRate = 32 * 1024;
constexpr size_t kBurst = 8 * 1024;
constexpr milliseconds kWindow{1500};
constexpr milliseconds kPatience{15000};

// An association that counts the octets it receives in reports, and the reports per RptID.
class Counter {
 public:
  explicit Counter(uint16_t port) {
    connection.SetReportHandler([this](const mms::InformationReport& pdu) {
      const size_t size = mms::Encode(pdu).size();
      const std::string id = ParseReport(pdu).rpt_id;
      std::lock_guard lock(mu_);
      octets_ += size;
      ++reports_[id];
    });
    connection.Connect("127.0.0.1", port);
  }
  DataAccessError Write(const std::string& item, const Value& value) {
    const std::vector<mms::ObjectName> names{mms::ObjectName::Domain(kDomain, item)};
    return connection.Write(names, std::vector<Value>{value}).front();
  }
  size_t octets() {
    std::lock_guard lock(mu_);
    return octets_;
  }
  int reports(const std::string& id) {
    std::lock_guard lock(mu_);
    return reports_[id];
  }

 private:
  std::mutex mu_;
  size_t octets_ = 0;
  std::map<std::string, int> reports_;

 public:
  mms::client::Connection connection;  // last: its receive thread ends first
};

// Every status of the dataset set to `on` in one batch.
void ChangeAll(IedRunner& ied, bool on) {
  std::vector<std::pair<std::string, Value>> updates;
  for (int i = 0; i < kMembers; ++i) {
    char reference[64];
    std::snprintf(reference, sizeof reference, "WIDELD0/GGIO1.Ind%04d.stVal", i);
    updates.emplace_back(reference, Value::Boolean(on));
  }
  ied.Update(std::move(updates));
}

struct Way {
  const char* name;
  const char* block;  // LLN0$RP$... or LLN0$BR$...
  const char* rpt_id;
  uint8_t triggers;
  uint32_t integrity_ms;
  // Done again and again for the whole window (after enabling).
  std::function<void(IedRunner&, Counter&, int round)> ask;
};

TEST(ReportPacing, EveryWayOfAskingWithoutPauseKeepsToTheRate) {
  const std::vector<Way> ways = {
      {"integrity every 1 ms", "LLN0$RP$urcbW01$", "W01u", kTrgIntegrity, 1,
       [](IedRunner&, Counter&, int) { std::this_thread::sleep_for(milliseconds(1)); }},
      {"GI written again and again", "LLN0$RP$urcbW01$", "W01u", kTrgGi, 0,
       [](IedRunner&, Counter& c, int) {
         ASSERT_EQ(c.Write("LLN0$RP$urcbW01$GI", Value::Boolean(true)), DataAccessError::kSuccess);
       }},
      {"every member changing every millisecond", "LLN0$RP$urcbW01$", "W01u", kTrgDchg, 0,
       [](IedRunner& ied, Counter&, int round) {
         ChangeAll(ied, round % 2 == 0);
         std::this_thread::sleep_for(milliseconds(1));
       }},
      {"a full buffer sent again by enabling anew", "LLN0$BR$brcbW01$", "W01b", kTrgDchg, 0,
       [](IedRunner&, Counter& c, int) {
         ASSERT_EQ(c.Write("LLN0$BR$brcbW01$RptEna", Value::Boolean(false)),
                   DataAccessError::kSuccess);
         ASSERT_EQ(c.Write("LLN0$BR$brcbW01$EntryID", Value::OctetString(std::vector<uint8_t>(8))),
                   DataAccessError::kSuccess);
         ASSERT_EQ(c.Write("LLN0$BR$brcbW01$RptEna", Value::Boolean(true)),
                   DataAccessError::kSuccess);
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    IedServerOptions options;
    options.report_rate = kRate;
    options.report_burst = kBurst;
    options.report_buffer_size = 64 * 1024;
    const auto started = std::chrono::steady_clock::now();
    IedRunner ied(ReadModel(testing::WideReportModel(kMembers, 2, 1)), options);

    // Another client's block with an integrity period of 300 ms.
    Counter honest(ied.port());
    ASSERT_EQ(honest.Write("LLN0$RP$urcbW02$IntgPd", Value::Unsigned(300, 32)),
              DataAccessError::kSuccess);
    ASSERT_EQ(honest.Write("LLN0$RP$urcbW02$TrgOps", OptionBits(6, kTrgIntegrity)),
              DataAccessError::kSuccess);
    ASSERT_EQ(honest.Write("LLN0$RP$urcbW02$RptEna", Value::Boolean(true)),
              DataAccessError::kSuccess);

    Counter asking(ied.port());
    const std::string block = way.block;
    ASSERT_EQ(asking.Write(block + "TrgOps", OptionBits(6, way.triggers)),
              DataAccessError::kSuccess);
    if (way.integrity_ms != 0) {
      ASSERT_EQ(asking.Write(block + "IntgPd", Value::Unsigned(way.integrity_ms, 32)),
                DataAccessError::kSuccess);
    }
    ASSERT_EQ(asking.Write(block + "RptEna", Value::Boolean(true)), DataAccessError::kSuccess);
    if (way.triggers == kTrgDchg && block.find("$BR$") != std::string::npos) {
      for (int i = 0; i < 12; ++i) ChangeAll(ied, i % 2 == 0);  // about 48 KB of entries
    }

    // The asking goes on for the window, and past it until the other block has had two
    // integrity reports: on a loaded machine the asking block's older entries, which go first,
    // can hold the other block's report back longer than its period. The pace is judged over
    // the whole time asked.
    const auto asked = std::chrono::steady_clock::now();
    for (int round = 0;; ++round) {
      const auto spent = std::chrono::steady_clock::now() - asked;
      if (spent >= kWindow && (honest.reports("W02u") >= 2 || spent >= kPatience)) break;
      way.ask(ied, asking, round);
      if (::testing::Test::HasFatalFailure()) return;
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const size_t octets = asking.octets() + honest.octets();
    // What the pace allows since the start, plus one report that takes the budget below zero;
    // asked without pause, these ways send ten to a thousand times as much.
    const double allowed = static_cast<double>(kBurst) + static_cast<double>(kRate) * elapsed;
    EXPECT_LE(static_cast<double>(octets), 1.5 * allowed + 8192.0)
        << octets << " octets in " << elapsed << " s";
    EXPECT_GE(asking.octets(), kRate * kWindow.count() / 1000 / 4) << "the block was starved";
    EXPECT_GE(honest.reports("W02u"), 2) << "the other block's integrity reports stopped";
    if (way.integrity_ms != 0) {
      // The period reads as written.
      EXPECT_EQ(asking.connection.Read(mms::ObjectName::Domain(kDomain, block + "IntgPd")),
                Value::Unsigned(way.integrity_ms, 32));
    }
  }
}

}  // namespace
}  // namespace iec61850

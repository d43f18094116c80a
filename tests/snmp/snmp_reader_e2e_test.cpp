// The main program's SNMP reader with the real tavrin_snmp against hostile agents of a few lines:
// one whose MIB never ends, walked again and again below other roots, and one whose OIDs grow by
// 200 arcs an answer. The walks run in a child process, so that its peak resident memory is the
// engine's alone (the worker is a process of its own).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "../support/snmp_projects.h"
#include "snmp/manager/manager_testing.h"
#include "snmp/service/service.h"

namespace {

using namespace std::chrono_literals;
using snmp::manager::test_support::Respond;
using snmp::manager::test_support::ScriptedPeer;
using snmp::proto::OID;
using snmp::proto::VarBind;
using snmp::service::Service;

std::string WorkerPath() { return std::string(TRV_BIN_DIR) + "/native/tavrin_snmp"; }

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's shadow, red zones and quarantine of freed blocks roughly double a peak;
// the table of five walks that this bound catches took several gigabytes without them.
constexpr long kPeakMiB = 1500;
#else
constexpr long kPeakMiB = 600;
#endif

// Runs `body` in a child process; what it returned, and the child's peak resident memory in MiB.
std::pair<std::string, long> InChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    try {
      out = body();
    } catch (const std::exception& e) {
      out = std::string("failed: ") + e.what();
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    out = std::to_string(usage.ru_maxrss / 1024) + "\n" + out;
    for (size_t at = 0; at < out.size();) {
      const ssize_t n = write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const size_t line = text.find('\n');
  if (line == std::string::npos) return {text, -1};
  return {text.substr(line + 1), std::stol(text.substr(0, line))};
}

// The reader's status once no walk runs (a guard against a hang, not a timing: a walk to the
// table cap takes tens of seconds in a sanitizer build on an idle machine).
snmp::service::Status Settled(Service& s) {
  for (int i = 0; i < 12000; ++i) {
    snmp::service::Status st = s.GetStatus();
    if (st.reader.state == "connected" || st.reader.state == "failed") return st;
    std::this_thread::sleep_for(50ms);
  }
  return s.GetStatus();
}

snmp::model::Target At(uint16_t port, const std::string& version) {
  snmp::model::Target t;
  t.host = "127.0.0.1";
  t.port = port;
  t.version = version;
  t.community = "public";
  // Room for a machine under load: the agent answers at once.
  t.timeout_ms = 5000;
  t.retries = 2;
  return t;
}

// Answers a GET with a one-byte text for each name, and a GETNEXT or GETBULK with what `next`
// gives for the name asked (as many as the bulk asks for, until `next` gives none).
ScriptedPeer::Script Agent(std::function<std::optional<OID>(const OID&)> next) {
  return [next](const snmp::proto::Message& m, const netio::Endpoint&) {
    std::vector<VarBind> binds;
    if (m.pdu.type == snmp::proto::kGetRequest) {
      for (const VarBind& b : m.pdu.varbinds)
        binds.push_back({b.name, snmp::proto::Value::Octets("x")});
      return std::optional(Respond(m, binds));
    }
    const int64_t count = m.pdu.type == snmp::proto::kGetBulkRequest
                              ? std::clamp<int64_t>(m.pdu.error_index, 1, 50)
                              : 1;
    OID at = m.pdu.varbinds.at(0).name;
    for (int64_t i = 0; i < count; ++i) {
      std::optional<OID> n = next(at);
      if (!n) break;
      at = *n;
      binds.push_back({at, snmp::proto::Value::Octets("x")});
    }
    return std::optional(Respond(m, binds));
  };
}

struct Reader {
  std::string data = ::testing::TempDir() + "snmp_reader_e2e_" + std::to_string(getpid());
  std::unique_ptr<Service> service = std::make_unique<Service>(
      std::make_shared<snmp_test::MemoryProjects>(), WorkerPath(), data, nullptr, nullptr);
  ~Reader() {
    service->Close();
    service.reset();
    std::filesystem::remove_all(data);
  }
};

TEST(SnmpReaderE2E, WalksAddUpToOneTableCap) {
  if (!std::filesystem::exists(WorkerPath())) GTEST_SKIP() << "tavrin_snmp is not built";
  auto [out, peak_mib] = InChild([] {
    // Below 1.3.6.1.4.1.99.K the values 1, 2, 3, ... of one byte, for ever.
    const OID base{1, 3, 6, 1, 4, 1, 99};
    ScriptedPeer agent(Agent([base](const OID& asked) -> std::optional<OID> {
      if (!asked.HasPrefix(base) || asked.size() < 8) return OID{1, 3, 6, 1, 4, 1, 99, 1, 1};
      if (asked.size() == 8) return OID{1, 3, 6, 1, 4, 1, 99, asked[7], 1};
      return OID{1, 3, 6, 1, 4, 1, 99, asked[7], asked[8] + 1};
    }));
    Reader r;
    std::ostringstream lines;
    auto line = [&](const snmp::service::Status& s) {
      lines << s.reader.values << "|" << s.reader.walk_count << "|" << s.reader.message << "\n";
    };
    r.service->Connect(At(agent.port(), "v2c"));
    line(Settled(*r.service));
    for (const char* root : {"1.3.6.1.4.1.99.2", "1.3.6.1.4.1.99.3", ".1.3.6.1.4.1.99.4",
                             "1.3.6.1.4.1.99.5", "1.3.6.1.4.1.99.1"}) {
      r.service->Walk(root);
      line(Settled(*r.service));
    }
    lines << r.service->ValuesAnswer()->size() << "\n";
    return lines.str();
  });
  // The first walk fills the table; walks below other roots find no room; the first walk's root
  // walked again replaces its rows, to the cap again.
  const std::string cap = "the walk stopped after 200000 values";
  std::istringstream in(out);
  std::vector<std::string> got;
  for (std::string l; std::getline(in, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 7u) << out;
  EXPECT_EQ(got[0], "200000|200000|" + cap);
  for (size_t i = 1; i <= 4; ++i) EXPECT_EQ(got[i], "200000|0|" + cap) << i;
  EXPECT_EQ(got[5], "200000|200000|" + cap);
  EXPECT_LT(std::stoul(got[6]), size_t{200} << 20);  // the answer of Values
  EXPECT_GT(peak_mib, 0);
  EXPECT_LT(peak_mib, kPeakMiB);
  std::cout << "peak resident memory of the engine: " << peak_mib << " MiB\n";
}

TEST(SnmpReaderE2E, AnOIDPastItsArcsEndsTheWalk) {
  if (!std::filesystem::exists(WorkerPath())) GTEST_SKIP() << "tavrin_snmp is not built";
  // Three plain values, then each answer 200 arcs longer than the name asked.
  const OID base{1, 3, 6, 1, 4, 1, 77, 1};
  ScriptedPeer agent(Agent([base](const OID& asked) -> std::optional<OID> {
    if (!asked.HasPrefix(base) || asked.size() < 9) return OID{1, 3, 6, 1, 4, 1, 77, 1, 1};
    if (asked.size() == 9 && asked[8] < 3) return OID{1, 3, 6, 1, 4, 1, 77, 1, asked[8] + 1};
    if (asked.size() > 60000) return std::nullopt;
    OID longer = asked;
    for (int i = 0; i < 200; ++i) longer.push_back(1);
    return longer;
  }));
  std::string first = "1.3.6.1.4.1.77.1.3";
  for (int i = 9; i < 129; ++i) first += ".1";
  for (const char* version : {"v1", "v2c"}) {
    SCOPED_TRACE(version);
    Reader r;
    r.service->Connect(At(agent.port(), version));
    const snmp::service::Status s = Settled(*r.service);
    EXPECT_EQ(s.reader.state, "connected");
    EXPECT_EQ(s.reader.message, "127.0.0.1:" + std::to_string(agent.port()) + " returned " + first +
                                    "... (209 arcs): the OID has more than 128 arcs, so the "
                                    "walk stopped");
    EXPECT_EQ(s.reader.values, 3);
    EXPECT_EQ(s.reader.walk_count, 3);
  }
}

}  // namespace

// The SNMP tool through the main program's HTTP API: a switch added and started in a new
// project answers net-snmp's snmpget and our own reader, its linkDown and net-snmp's snmptrap
// reach our trap receiver,
// its points come back from a CSV download, and the engine's stop ends the SNMP engine too.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "../shell/program.h"
#include "httpapi/test_client.h"
#include "netio/address.h"
#include "netio/udp.h"
#include "peertest/tools.h"
#include "pyjson/value.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pyjson::ObjectPtr;

const std::string kProgram = std::string(TRV_BIN_DIR) + "/Trevalinor";

uint16_t FreeUdpPort() {
  return netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0)).port();
}

struct Reply {
  int status = 0;
  std::string head, body;
  pyjson::Value json;
  ObjectPtr Object() const { return json.IsObject() ? json.AsObject() : pyjson::NewObject(); }
};

class Engine {
 public:
  explicit Engine(const std::string& root)
      : program_(kProgram, {"--data-dir", root + "/data", "--no-browser", "--port", "0"},
                 {{"XDG_DATA_HOME", root + "/xdg"}, {"XDG_RUNTIME_DIR", std::nullopt},
                  {"TAVRIN_BROWSER", std::nullopt}}) {
    auto line = program_.LineStartingWith("Trevalinor: ");
    if (!line) return;
    port_ = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
    auto open = program_.LineStartingWith("Open in your browser: ");
    std::smatch m;
    if (open && std::regex_search(*open, m, std::regex("#session=([A-Za-z0-9_-]+)"))) {
      token_ = m[1];
    }
  }
  bool up() const { return port_ != 0 && !token_.empty(); }
  shell_test::Program& program() { return program_; }

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    httpapi::wire::Client c(port_);
    c.Send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
           token_ + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    std::string raw = c.ReadUntil("\r\n\r\n{never}", 30s);
    Reply r;
    size_t split = raw.find("\r\n\r\n");
    if (raw.size() < 12 || split == std::string::npos) return r;
    r.status = std::stoi(raw.substr(9, 3));
    r.head = raw.substr(0, split);
    r.body = raw.substr(split + 4);
    try {
      r.json = pyjson::Decode(r.body);
    } catch (const std::exception&) {
    }
    return r;
  }
  Reply Snmp(const std::string& method, const std::string& path, const std::string& body = "") {
    return Call(method, "/api/v1/tools/snmp" + path, body);
  }

 private:
  shell_test::Program program_;
  uint16_t port_ = 0;
  std::string token_;
};

std::string Text(const pyjson::Object& o, const std::string& key) {
  const pyjson::Value* v = o.Find(key);
  return v && v->IsString() ? v->AsString() : "";
}

// The ids of the SNMP engine workers the program started.
std::vector<pid_t> Workers(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(e.path() / "status");
    std::string line, comm;
    pid_t ppid = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) comm = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("PPid:", 0) == 0) ppid = std::stoi(line.substr(5));
    }
    if (comm == "tavrin_snmp" && ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

bool Gone(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0) return line.find('Z') != std::string::npos;
  }
  return true;
}

TEST(SnmpAreaE2E, SwitchThroughTheEngine) {
  if (!fs::exists(kProgram) || !fs::exists(std::string(TRV_BIN_DIR) + "/native/tavrin_snmp")) {
    GTEST_SKIP() << "the main program or tavrin_snmp is not built";
  }
  const std::string root = ::testing::TempDir() + "snmp_area_e2e_" + std::to_string(getpid());
  fs::remove_all(root);
  Engine engine(root);
  ASSERT_TRUE(engine.up()) << engine.program().err();
  ASSERT_EQ(engine.Call("POST", "/api/v1/project/new", "{}").status, 200);

  // A switch on a high port, sending its notifications to our receiver on another.
  const uint16_t agent_port = FreeUdpPort(), trap_port = FreeUdpPort();
  Reply r = engine.Snmp("POST", "/devices", R"({"profile":"switch"})");
  ASSERT_EQ(r.status, 200) << r.body;
  ObjectPtr device = r.Object()->Find("device")->AsObject();
  const std::string id = Text(*device, "id");
  device->Set("port", agent_port);
  device->Find("traps")->AsList()->at(0).AsObject()->Set("port", trap_port);
  auto put = pyjson::NewObject();
  put->Set("device", device);
  r = engine.Snmp("PUT", "/devices/" + id, pyjson::Compact(put));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("password"), std::string::npos);
  r = engine.Snmp("POST", "/traps/listen",
                  R"({"ip":"127.0.0.1","port":)" + std::to_string(trap_port) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  r = engine.Snmp("POST", "/start");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.Object()->Find("running")->AsInt(), 1) << r.body;
  const std::string ip = Text(*device, "ip");
  const std::string at = ip + ":" + std::to_string(agent_port);

  if (peertest::HaveTool("snmpget")) {
    const std::string got = peertest::RunCommand("snmpget -m '' -On -r 1 -t 3 -v2c -c public " +
                                                 at + " 1.3.6.1.2.1.1.5.0 2>&1");
    EXPECT_NE(got.find("STRING: \"Network switch 1\""), std::string::npos) << got;
  } else {
    std::cout << "net-snmp's snmpget (package snmp) is missing: the peer check is left out\n";
  }

  // Our reader walks the same device.
  r = engine.Snmp("POST", "/read/connect",
                  R"({"target":{"host":")" + ip + R"(","port":)" + std::to_string(agent_port) +
                      R"(,"version":"v2c","community":"public"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string state;
  for (int i = 0; i < 300 && state != "connected" && state != "failed"; ++i) {
    std::this_thread::sleep_for(50ms);
    state = Text(*engine.Snmp("GET", "").Object()->Find("reader")->AsObject(), "state");
  }
  ASSERT_EQ(state, "connected");
  r = engine.Snmp("GET", "/read/values");
  bool named = false;
  for (const auto& v : *r.Object()->Find("values")->AsList()) {
    const auto& o = *v.AsObject();
    named |= Text(o, "oid") == "1.3.6.1.2.1.1.5.0" && Text(o, "value") == "Network switch 1" &&
             Text(o, "name") == "SNMPv2-MIB::sysName.0";
  }
  EXPECT_TRUE(named) << r.body.substr(0, 500);

  // Port 2 goes down: the linkDown lands in the trap log.
  r = engine.Snmp("POST", "/devices/" + id + "/trap", R"({"action":"link_down:2"})");
  ASSERT_EQ(r.status, 200) << r.body;
  bool trapped = false;
  for (int i = 0; i < 100 && !trapped; ++i) {
    r = engine.Snmp("GET", "/traps?after=0");
    for (const auto& e : *r.Object()->Find("entries")->AsList()) {
      trapped |= Text(*e.AsObject(), "notification") == "1.3.6.1.6.3.1.1.5.3";
    }
    if (!trapped) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(trapped) << r.body;

  // net-snmp's snmptrap as a second sender: its coldStart lands in the same log.
  if (peertest::HaveTool("snmptrap")) {
    const std::string sent = peertest::RunCommand(
        "snmptrap -m '' -v2c -c public 127.0.0.1:" + std::to_string(trap_port) +
        " '' 1.3.6.1.6.3.1.1.5.1 1.3.6.1.2.1.1.5.0 s peer 2>&1");
    bool cold = false;
    for (int i = 0; i < 100 && !cold; ++i) {
      r = engine.Snmp("GET", "/traps?after=0");
      for (const auto& e : *r.Object()->Find("entries")->AsList()) {
        const auto& o = *e.AsObject();
        cold |= Text(o, "notification") == "1.3.6.1.6.3.1.1.5.1" &&
                Text(o, "notification_name") == "SNMPv2-MIB::coldStart";
      }
      if (!cold) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(cold) << sent << r.body;
  }

  // The CSV download, imported again, holds the same points.
  r = engine.Snmp("GET", "/devices/" + id + "/points.csv");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.head.find("Content-Disposition: attachment; filename=\"Network switch 1.csv\""),
            std::string::npos)
      << r.head;
  const std::string csv = r.body;
  auto import = pyjson::NewObject();
  import->Set("kind", "csv").Set("name", "Again").Set("text", csv);
  r = engine.Snmp("POST", "/import", pyjson::Compact(import));
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(pyjson::Compact(*r.Object()->Find("problems")), "[]");
  const std::string again = Text(*r.Object()->Find("device")->AsObject(), "id");
  r = engine.Snmp("GET", "/devices/" + again + "/points.csv");
  EXPECT_EQ(r.body, csv);

  // The stop of the engine ends its SNMP engine.
  std::vector<pid_t> workers = Workers(engine.program().pid());
  EXPECT_EQ(workers.size(), 1u);
  engine.program().Signal(SIGTERM);
  EXPECT_EQ(engine.program().Wait(30s), 0) << engine.program().err();
  for (pid_t w : workers) {
    bool gone = false;
    for (int i = 0; i < 100 && !(gone = Gone(w)); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(gone) << "tavrin_snmp " << w << " is still running";
  }
  fs::remove_all(root);
}

}  // namespace

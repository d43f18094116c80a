// net-snmp as the peer of SNMPv3 and notifications: its tools against our agents' user-based
// security and our trap receiver, its agent against our manager session, its trap daemon
// against our agents' traps and informs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "peertest/tools.h"
#include "snmp/proto/usm.h"
#include "snmp_worker.h"

namespace snmp_test {
namespace {

using namespace std::chrono_literals;
using ied_test::IedWorker;
namespace fs = std::filesystem;

// Each pair is our name for the protocol and the one net-snmp's -a option takes.
const char* const kAuths[][2] = {{"md5", "MD5"},        {"sha", "SHA"},
                                 {"sha224", "SHA-224"}, {"sha256", "SHA-256"},
                                 {"sha384", "SHA-384"}, {"sha512", "SHA-512"}};

// The privacy protocols this net-snmp build offers, as (ours, net-snmp's).
std::vector<std::pair<std::string, std::string>> Privs() {
  const std::string help = peertest::RunCommand("snmpget -h 2>&1");
  std::vector<std::pair<std::string, std::string>> out;
  // DES depends on our own side here, not on the tool's help text.
  if (snmp::proto::DESAvailable()) out.push_back({"des", "DES"});
  out.push_back({"aes128", "AES"});
  // The longer AES keys are optional in net-snmp, so they are tried only when its usage text names
  // them. The names with a trailing C are a separate variant with settings of its own.
  for (const char* bits : {"192", "256"}) {
    if (help.find(std::string("AES-") + bits) != std::string::npos) {
      out.push_back({std::string("aes") + bits, std::string("AES-") + bits});
    }
    if (help.find(std::string("AES-") + bits + "C") != std::string::npos) {
      out.push_back({std::string("aes") + bits + "c", std::string("AES-") + bits + "C"});
    }
  }
  return out;
}

// A folder of its own for net-snmp's configuration and persistent state.
struct TempDir {
  // The destructor deletes this folder, so a copy would remove it too early; pass the struct by
  // reference.
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the Xs, so the template must be a writable array.
    char tmpl[] = "/tmp/trv_snmp_peer_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  // A prefix for a shell command, which is why it ends in a space. Both variables point into the
  // folder, so that the host's own net-snmp settings and saved engine state have no influence.
  std::string Env() const {
    return "SNMP_PERSISTENT_DIR=" + path.string() + " SNMPCONFPATH=" + path.string() + " ";
  }
};

// The tools print their errors to stderr, and the tests search for those texts as well.
std::string Quiet(const std::string& command) { return command + " 2>&1"; }

TEST(SnmpV3Peer, AgentAnswersEveryAuthAndPrivacyPair) {
  if (!peertest::HaveTool("snmpget")) GTEST_SKIP() << "net-snmp's tools (package snmp) are missing";
  TempDir dir;
  const uint16_t port = FreePort();
  snmp::model::Device d = SampleDevice(port);
  d.v3 = true;
  const auto privs = Privs();
  for (const auto& auth : kAuths) {
    for (const auto& priv : privs) {
      // One agent carries a user for every pair, with a name such as sha256_aes128. The queries
      // below build the same name again, so both places must change together.
      d.users.push_back({std::string(auth[0]) + "_" + priv.first, "authPriv", auth[0], "authpass1",
                         priv.first, "privpass1"});
    }
  }
  IedWorker w(WorkerPath());
  const json started = w.Ok("agent_start", {{"device", DeviceJson(d)}});
  ASSERT_EQ(started["started"][0]["ok"], true) << started.dump();
  const std::string at = " 127.0.0.1:" + std::to_string(port) + " 1.3.6.1.2.1.1.5.0";
  auto get = [&](const std::string& user, const std::string& a, const std::string& A,
                 const std::string& x, const std::string& X) {
    // With no retries and a timeout of two seconds a refused request ends soon. The context bay1
    // has to be one that the sample device serves.
    return peertest::RunCommand(
        Quiet(dir.Env() + "snmpget -m '' -On -r 0 -t 2 -v3 -l authPriv -n bay1 -u " + user +
              " -a " + a + " -A " + A + " -x " + x + " -X " + X + at));
  };
  for (const auto& auth : kAuths) {
    for (const auto& priv : privs) {
      const std::string user = std::string(auth[0]) + "_" + priv.first;
      const std::string out = get(user, auth[1], "authpass1", priv.second, "privpass1");
      EXPECT_NE(out.find("STRING: \"feeder-1\""), std::string::npos) << user << ": " << out;
    }
  }
  const std::string user = "sha256_aes128";
  // The digest is checked before decryption. A wrong authentication password is therefore reported
  // as such, and the decryption error appears only when the first password is right. The wrong
  // passwords are long enough for net-snmp, which refuses those under eight characters before
  // sending anything.
  EXPECT_NE(get(user, "SHA-256", "wrongpass1", "AES", "privpass1").find("Authentication failure"),
            std::string::npos);
  EXPECT_NE(get(user, "SHA-256", "authpass1", "AES", "wrongpass1").find("Decryption error"),
            std::string::npos)
      << get(user, "SHA-256", "authpass1", "AES", "wrongpass1");
}

TEST(SnmpV3Peer, ReceiverTakesNetSnmpNotifications) {
  if (!peertest::HaveTool("snmptrap") || !peertest::HaveTool("snmpinform")) {
    GTEST_SKIP() << "net-snmp's tools (package snmp) are missing";
  }
  TempDir dir;
  IedWorker w(WorkerPath());
  const uint16_t port = FreePort();
  // The model has a JSON type of its own; dumping and parsing turns it into the one the worker's
  // test client takes.
  const json users = json::array(
      {json::parse(snmp::model::ToJson(snmp::model::User{"ops", "authPriv", "sha", "authpass1",
                                                         "aes128", "privpass1"})
                       .dump())});
  // For informs the receiver is the authoritative engine, so it needs an engine ID, which the
  // sender learns by discovery.
  w.Ok("traps_listen",
       {{"ip", "127.0.0.1"}, {"port", port}, {"users", users}, {"engine_id", "8000aa0001"}});
  const std::string at = " 127.0.0.1:" + std::to_string(port) + " ";
  const std::string v3 = " -v3 -l authPriv -u ops -a SHA -A authpass1 -x AES -X privpass1 ";
  auto run = [&](const std::string& tool, const std::string& args) {
    int status = 0;
    const std::string out =
        peertest::RunCommand(Quiet(dir.Env() + tool + " -m '' -r 1 -t 2 " + args), &status);
    // For an inform a zero status means that an answer came. For a trap it means only that it was
    // sent, so the test also waits for the event.
    EXPECT_EQ(status, 0) << tool << " " << args << ": " << out;
  };
  run("snmptrap",
      "-v1 -c public" + at + "1.3.6.1.4.1.99 127.0.0.9 6 7 1234 1.3.6.1.2.1.1.5.0 s bay");
  auto e = w.WaitEvent("trap", 3s);
  // A fatal check, because the lines after it dereference the event.
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["notification"], "1.3.6.1.4.1.99.0.7");
  EXPECT_EQ((*e)["agent"], "127.0.0.9");
  EXPECT_EQ((*e)["uptime"], 1234);
  EXPECT_EQ((*e)["community"], "public");
  EXPECT_EQ((*e)["varbinds"][0]["value"], "bay");

  // Otherwise the wait below could be satisfied by the v1 trap.
  w.ClearEvents();
  run("snmptrap", "-v2c -c public" + at + "555 1.3.6.1.6.3.1.1.5.3 1.3.6.1.2.1.2.2.1.1.2 i 2");
  e = w.WaitEvent("trap", 3s);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["notification"], "1.3.6.1.6.3.1.1.5.3");
  EXPECT_EQ((*e)["uptime"], 555);
  EXPECT_EQ((*e)["kind"], "trap");

  // The informs' exit status tells that they were answered (the v3 one after discovery).
  w.ClearEvents();
  run("snmpinform", "-v2c -c public" + at + "0 1.3.6.1.6.3.1.1.5.1");
  EXPECT_TRUE(
      w.WaitEvent("trap", 3s, [](const json& x) { return x.value("kind", "") == "inform"; }));
  w.ClearEvents();
  run("snmpinform", v3 + at + "0 1.3.6.1.6.3.1.1.5.1");
  EXPECT_TRUE(w.WaitEvent("trap", 3s, [](const json& x) {
    return x.value("kind", "") == "inform" && x.value("version", "") == "v3";
  }));
  // For a trap the sender is the authoritative engine and there is no discovery, so the receiver
  // has to localise the user's keys for the engine ID that -e sets. The events are not cleared
  // here; the filter passes over the inform before it.
  run("snmptrap", "-e 0x8000000001020304" + v3 + at + "0 1.3.6.1.6.3.1.1.5.2");
  e = w.WaitEvent("trap", 3s, [](const json& x) {
    return x.value("version", "") == "v3" && x.value("kind", "") == "trap";
  });
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["user"], "ops");
  EXPECT_EQ((*e)["notification"], "1.3.6.1.6.3.1.1.5.2");
  EXPECT_FALSE(e->contains("problem"));
}

TEST(SnmpV3Peer, TrapDaemonReceivesOurNotifications) {
  if (!peertest::HaveTool("snmptrapd")) {
    GTEST_SKIP() << "net-snmp's trap daemon (package snmptrapd) is missing";
  }
  TempDir dir;
  const uint16_t trap_port = FreePort();
  const fs::path log = dir.path / "traps.log";
  // v3 traps come from our engine ID; informs use the daemon's own.
  std::ofstream(dir.path / "daemon.conf")
      << "authCommunity log public\n"
      << "createUser -e 0x80001f8880aabbccdd ops SHA authpass1 AES privpass1\n"
      << "createUser ops SHA authpass1 AES privpass1\n"
      << "authUser log ops priv\n"
      << "format2 TRAP %V %b %P %v\\n\n"
      << "format1 TRAPV1 %V %b %N %w %q %a %v\\n\n";
  // The configuration is complete by now, since its temporary stream closed at the end of the
  // statement above.
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    ::setenv("SNMP_PERSISTENT_DIR", dir.path.c_str(), 1);
    // The child's output is discarded; the daemon writes what the test needs to its log file.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // The strings must live until execlp, which takes pointers into them. If the program cannot be
    // started, the child ends with 127 and must not return into the test.
    const std::string conf = (dir.path / "daemon.conf").string();
    const std::string addr = "udp:127.0.0.1:" + std::to_string(trap_port);
    ::execlp("snmptrapd", "snmptrapd", "-f", "-C", "-c", conf.c_str(), "-m", "", "-On", "-Lf",
             log.c_str(), addr.c_str(), nullptr);
    ::_exit(127);
  }
  // Time for the daemon to bind its port, as nothing tells when it is ready. Traps sent earlier
  // would be lost without an error.
  std::this_thread::sleep_for(700ms);
  IedWorker w(WorkerPath());
  snmp::model::Device d = SampleDevice(FreePort());
  d.v3 = true;
  d.users = {{"ops", "authPriv", "sha", "authpass1", "aes128", "privpass1"}};
  auto target = [&](const char* version, bool inform) {
    // A v3 target is identified by its user, the older versions by a community, so one of the two
    // stays empty.
    const bool v3 = std::string(version) == "v3";
    return snmp::model::TrapTarget{"127.0.0.1",        trap_port,       version,
                                   v3 ? "" : "public", v3 ? "ops" : "", inform};
  };
  // The results come back in this order, and the checks below rely on places 2 and 4 being the
  // informs.
  d.traps = {target("v1", false), target("v2c", false), target("v2c", true), target("v3", false),
             target("v3", true)};
  ASSERT_EQ(w.Ok("agent_start", {{"device", DeviceJson(d)}})["started"][0]["ok"], true);
  const json binding = {{"oid", "1.3.6.1.2.1.1.5.0"}, {"type", "octets"}, {"value", "bay"}};
  const json results =
      w.Ok("agent_trap",
           {{"device", "snmp1"},
            {"trap",
             {{"notification", "1.3.6.1.4.1.99999.0.5"}, {"varbinds", json::array({binding})}}}});
  for (const json& r : results["results"]) EXPECT_EQ(r["ok"], true) << r.dump();
  // A plain trap has no answer; only an inform can be acknowledged by the daemon.
  EXPECT_EQ(results["results"][2]["text"], "acknowledged");
  EXPECT_EQ(results["results"][4]["text"], "acknowledged");
  // The plain traps are not confirmed, so the daemon gets half a second to log them. The wait for
  // its end then makes sure that the log is complete before it is read.
  std::this_thread::sleep_for(500ms);
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // v1: enterprise-specific trap 5 of the notification's enterprise.
  EXPECT_NE(text.find("TRAPV1 "), std::string::npos) << text;
  // The notification 1.3.6.1.4.1.99999.0.5 has a 0 before its last arc. Both are dropped to get
  // the enterprise, and the 5 becomes the specific trap under generic trap 6.
  EXPECT_NE(text.find(".1.3.6.1.4.1.99999 6 .5 127.0.0.1 .1.3.6.1.2.1.1.5.0"), std::string::npos)
      << text;
  size_t v2 = 0;
  // The space matters: "TRAP " matches the start of a format2 line, but neither "TRAPV1 " nor the
  // "TRAP2," within a line. The four hits are the targets other than v1.
  for (size_t at = text.find("TRAP "); at != std::string::npos; at = text.find("TRAP ", at + 1)) {
    ++v2;
  }
  EXPECT_EQ(v2, 4u) << text;
  // In every v2 form sysUpTime.0 comes first, then snmpTrapOID.0, then the given binding.
  for (const char* form :
       {"TRAP2, SNMP v2c", "INFORM, SNMP v2c", "TRAP2, SNMP v3", "INFORM, SNMP v3"}) {
    const size_t at = text.find(form);
    ASSERT_NE(at, std::string::npos) << form;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find(" .1.3.6.1.2.1.1.3.0 = Timeticks: ("), std::string::npos) << line;
    const size_t up = line.find(".1.3.6.1.2.1.1.3.0");
    const size_t oid = line.find(".1.3.6.1.6.3.1.1.4.1.0 = OID: .1.3.6.1.4.1.99999.0.5");
    const size_t bay = line.find(".1.3.6.1.2.1.1.5.0 = STRING: \"bay\"");
    EXPECT_LT(up, oid) << line;
    EXPECT_LT(oid, bay) << line;
    // A missing name gives npos, the largest size, which fails a comparison when it stands on the
    // left. On the right it would pass, so bay needs this check of its own.
    EXPECT_NE(bay, std::string::npos) << line;
  }
}

// net-snmp's agent on a high port with a configuration of the test's own.
class Snmpd {
 public:
  // The user ops matches the one the manager logs in with below, and "priv" admits it only with
  // encryption.
  Snmpd(const TempDir& dir, uint16_t port) : dir_(dir), port_(port) {
    std::ofstream(dir.path / "agent.conf") << "agentAddress udp:127.0.0.1:" << port << "\n"
                                           << "rocommunity public 127.0.0.1\n"
                                           << "createUser ops SHA authpass1 AES privpass1\n"
                                           << "rouser ops priv\n";
    Start();
  }
  ~Snmpd() { Stop(); }
  // Also restarts the agent with the same configuration and state folder, so the engine keeps its
  // ID and its count of boots goes up.
  void Start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("SNMP_PERSISTENT_DIR", dir_.path.c_str(), 1);
      // Its persistent state (engine boots included) goes to snmpd.conf in this folder, so the
      // configuration has a name of its own.
      const std::string conf = (dir_.path / "agent.conf").string();
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("snmpd", "snmpd", "-f", "-Lo", "-C", "-c", conf.c_str(), nullptr);
      ::_exit(127);
    }
    // The agent does not signal that it is ready, so this leaves it time to open its port.
    std::this_thread::sleep_for(700ms);
  }
  void Stop() {
    // Makes a second call harmless, as after a test that stopped the agent itself. It also matters
    // because kill with a pid of -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // Only a reference: the folder must be declared before the agent so that it is removed after the
  // agent has stopped.
  const TempDir& dir_;
  uint16_t port_;
  pid_t pid_ = -1;
};

TEST(SnmpV3Peer, ManagerReadsNetSnmpsAgent) {
  if (!peertest::HaveTool("snmpd")) GTEST_SKIP() << "net-snmp's agent (package snmpd) is missing";
  TempDir dir;
  const uint16_t port = FreePort();
  Snmpd agent(dir, port);
  IedWorker w(WorkerPath());
  const json user =
      json::parse(snmp::model::ToJson(snmp::model::User{"ops", "authPriv", "sha", "authpass1",
                                                        "aes128", "privpass1"})
                      .dump());
  // v3 has to come last, since the request after the restart uses the session this loop leaves
  // open.
  for (const char* version : {"v1", "v2c", "v3"}) {
    SCOPED_TRACE(version);
    json target = {{"host", "127.0.0.1"},   {"port", port}, {"version", version},
                   {"community", "public"}, {"user", user}, {"timeout_ms", 1000}};
    const json opened = w.Call("read_open", {{"target", target}}, 10s);
    ASSERT_EQ(opened["ok"], true) << opened.dump();
    EXPECT_EQ(opened["result"]["system"].size(), 6u);
    EXPECT_EQ(opened["result"]["system"][0]["type"], "octets");
    // Only v3 has engine IDs, so the field is expected to be empty for the two older versions.
    EXPECT_EQ(opened["result"]["engine_id"].get<std::string>().empty(),
              std::string(version) != "v3");
    // The call names no target: it uses the session that read_open has just set up.
    const json walk = w.Call("read_walk", {{"root", "1.3.6.1.2.1.1"}}, 30s);
    ASSERT_EQ(walk["ok"], true) << walk.dump();
    EXPECT_EQ(walk["result"]["problem"], "");
    // The system group has seven scalars; the agent may add rows of sysORTable, so this is a lower
    // bound.
    EXPECT_GE(walk["result"]["values"].size(), 7u);
  }
  // After a restart the agent's boots have grown; the next request resynchronises.
  agent.Stop();
  agent.Start();
  // The session still holds the boots and time from before the restart. The agent rejects these as
  // outside its time window, and the manager must take over the new ones and repeat the request
  // within this one call.
  const json got = w.Call("read_get", {{"oids", {"1.3.6.1.2.1.1.5.0"}}}, 10s);
  EXPECT_EQ(got["ok"], true) << got.dump();
}

}  // namespace
}  // namespace snmp_test

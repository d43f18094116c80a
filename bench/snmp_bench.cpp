// SNMP engine benchmarks: the codec on a 50-binding response, a bulk walk by net-snmp's
// snmpbulkwalk and by the worker's own manager session of a 100,000-point simulated agent on
// loopback, one GETBULK of 9,000 repeaters with the largest max-repetitions to that agent, the
// start of 20 devices with two SNMPv3 users each, 20 parallel informs to net-snmp's trap daemon,
// and the trap receiver's throughput of v2c traps.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "peertest/tools.h"
#include "snmp/manager/receiver.h"
#include "snmp/proto/ber.h"
#include "snmp_worker.h"

namespace {

using namespace snmp::proto;
using snmp_test::json;

// The five value kinds take turns, so each makes up ten of the 50 bindings. Example: i = 6 gives
// column 11, row 7 and the octets "interface 6".
PDU Response50() {
  PDU pdu;
  pdu.type = kResponse;
  pdu.request_id = 123456;
  for (uint32_t i = 0; i < 50; ++i) {
    const OID name{1, 3, 6, 1, 2, 1, 2, 2, 1, 10 + i % 5, i + 1};
    Value v;
    switch (i % 5) {
      case 0:
        // Above 2^31, so the top bit is set and BER needs a leading zero octet: five content bytes
        // for a 32-bit counter.
        v = Value::Unsigned(kCounter32, 4000000000u + i);
        break;
      case 1:
        v = Value::Octets("interface " + std::to_string(i));
        break;
      case 2:
        v = Value::Integer(-i * 1000);
        break;
      case 3:
        // The shift binds tighter than the or, so this is 2^40 plus i, a value that does not fit
        // in 32 bits.
        v = Value::Unsigned(kCounter64, 1ull << 40 | i);
        break;
      default:
        v = Value::ObjectID(OID{1, 3, 6, 1, 4, 1, 99999, i});
        break;
    }
    pdu.varbinds.push_back({name, v});
  }
  return pdu;
}

void BM_EncodeDecodeResponse50(benchmark::State& state) {
  const PDU pdu = Response50();
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<uint8_t> wire = EncodeCommunity(1, "public", pdu);
    Message m = Decode(wire);
    // Counts the encoded size once per round trip, although the bytes are both written and read.
    bytes += wire.size();
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeDecodeResponse50);

// The two halves apart.
void BM_EncodeResponse50(benchmark::State& state) {
  const PDU pdu = Response50();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeCommunity(1, "public", pdu));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeResponse50);

void BM_DecodeResponse50(benchmark::State& state) {
  // Encoded ahead of the loop, so only Decode is timed.
  const std::vector<uint8_t> wire = EncodeCommunity(1, "public", Response50());
  for (auto _ : state) benchmark::DoNotOptimize(Decode(wire));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeResponse50);

snmp::model::Device Device100k(uint16_t port) {
  snmp::model::Device d = snmp_test::SampleDevice(port);
  // Adds 99,992 points to those SampleDevice already brings.
  for (int i = 0; i < 100000 - 8; ++i) {
    snmp::model::Point p;
    // Two arcs spread the points over groups of 100: i = 1234 becomes "12.34" with the octets
    // "value 1234". The OIDs come out in ascending order.
    p.oid = "1.3.6.1.4.1.99999.5." + std::to_string(i / 100) + "." + std::to_string(i % 100);
    p.type = i % 2 ? "counter32" : "octets";
    p.value = i % 2 ? std::to_string(i) : "value " + std::to_string(i);
    d.points.push_back(p);
  }
  return d;
}

// Starts the 100,000-point agent on the port; false (the benchmark skipped) when it did not.
bool StartDevice100k(ied_test::IedWorker& worker, uint16_t port, benchmark::State& state) {
  const json started =
      worker.Ok("agent_start", {{"device", snmp_test::DeviceJson(Device100k(port))}});
  // The reply lists a result per agent, and one device was sent, so entry 0 is the one to check.
  // On failure the whole reply becomes the error text, and the caller has to return without
  // entering its loop.
  if (started["started"][0]["ok"] == true) return true;
  state.SkipWithError(started.dump().c_str());
  return false;
}

void BM_BulkWalk100k(benchmark::State& state) {
  if (!peertest::HaveTool("snmpbulkwalk")) {
    state.SkipWithError("snmpbulkwalk (package snmp) is missing");
    return;
  }
  ied_test::IedWorker worker(snmp_test::WorkerPath());
  const uint16_t port = snmp_test::FreePort();
  if (!StartDevice100k(worker, port, state)) return;
  // -m '' loads no MIBs and -On prints numeric OIDs, which keeps name lookup out of the client's
  // share. The time still includes starting the processes and printing the values. wc ends the
  // pipe, so a walk that breaks off shows up as a low line count.
  const std::string command =
      "snmpbulkwalk -v2c -c public -Cr200 -m '' -On -r 1 -t 5 127.0.0.1:" + std::to_string(port) +
      " 1.3.6.1 | wc -l";
  size_t lines = 0;
  for (auto _ : state) {
    lines = std::stoul(peertest::RunCommand(command));
  }
  state.counters["values"] = static_cast<double>(lines);
  // The count of the last walk times the iterations stands for all walks, and kIsRate divides it
  // by the elapsed time. Three walks of 100,000 lines count as 300,000 values.
  state.counters["values_per_s"] =
      benchmark::Counter(static_cast<double>(lines) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BulkWalk100k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One 63 KB GETBULK of 9,000 repeaters with max-repetitions 2^31-1: the agent answers one
// message's worth, however many bindings the whole answer would have.
void BM_Bulk9000Repeaters(benchmark::State& state) {
  ied_test::IedWorker worker(snmp_test::WorkerPath());
  const uint16_t port = snmp_test::FreePort();
  if (!StartDevice100k(worker, port, state)) return;
  PDU request;
  request.type = kGetBulkRequest;
  request.request_id = 7;
  // GETBULK has the layout of the other PDUs but reads these two fields differently: error_status
  // carries non-repeaters and error_index max-repetitions. With zero non-repeaters, all 9,000
  // bindings repeat.
  request.error_status = 0;
  request.error_index = 2147483647;
  request.varbinds.resize(9000, VarBind{ParseOID("1.3"), Value::Tag(0x05)});
  const std::vector<uint8_t> bytes = EncodeCommunity(1, "public", request);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // UDP may lose the request or the answer. After five seconds recv gives up with -1, which the
  // loop reports as "no answer" instead of blocking for good.
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // Room for the largest UDP datagram, because recv would cut off a longer answer and Decode would
  // see a broken message.
  std::vector<uint8_t> answer(65535);
  size_t bindings = 0, size = 0;
  for (auto _ : state) {
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const ssize_t n = ::recv(fd, answer.data(), answer.size(), 0);
    if (n <= 0) {
      state.SkipWithError("no answer");
      // SkipWithError does not leave a range-based loop by itself. A break rather than a return,
      // so that the socket is still closed below.
      break;
    }
    size = static_cast<size_t>(n);
    // Decoding the answer is part of the measured time.
    bindings = Decode(std::span<const uint8_t>(answer.data(), size)).pdu.varbinds.size();
  }
  ::close(fd);
  state.counters["request_bytes"] = static_cast<double>(bytes.size());
  state.counters["answer_bytes"] = static_cast<double>(size);
  state.counters["bindings"] = static_cast<double>(bindings);
}
BENCHMARK(BM_Bulk9000Repeaters)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_Start20DevicesTwoV3Users(benchmark::State& state) {
  ied_test::IedWorker worker(snmp_test::WorkerPath());
  json devices = json::array();
  for (int i = 0; i < 20; ++i) {
    snmp::model::Device d =
        snmp_test::SampleDevice(snmp_test::FreePort(), "snmp" + std::to_string(i));
    d.v3 = true;
    // Each device gets its own engine ID, for example "80001f8880100003" for i = 3. SNMPv3
    // localises keys to the engine ID, so keys derived for one device do not serve another.
    d.engine_id = "80001f8880" + std::to_string(100000 + i);
    // Each device has one user with SHA and AES-128 and one with SHA-256 and AES-256, so both
    // pairs are part of every start.
    for (int u = 0; u < 2; ++u) {
      const std::string n = std::to_string(i) + "_" + std::to_string(u);
      d.users.push_back({"user" + n, "authPriv", u ? "sha256" : "sha", "authpass" + n,
                         u ? "aes256" : "aes128", "privpass" + n});
    }
    devices.push_back(snmp_test::DeviceJson(d));
  }
  for (auto _ : state) {
    const json started = worker.Ok("agents_start", {{"devices", devices}});
    for (const json& s : started["started"]) {
      if (s["ok"] != true) state.SkipWithError(s.dump().c_str());
    }
  }
}
BENCHMARK(BM_Start20DevicesTwoV3Users)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The worker's own manager session walks the same agent (bulk, 25 repetitions a request).
void BM_ManagerWalk100k(benchmark::State& state) {
  ied_test::IedWorker worker(snmp_test::WorkerPath());
  const uint16_t port = snmp_test::FreePort();
  if (!StartDevice100k(worker, port, state)) return;
  const json target = {
      {"host", "127.0.0.1"}, {"port", port}, {"version", "v2c"}, {"community", "public"}};
  // The session is opened once, outside the timing; the walks below all run over it.
  worker.Ok("read_open", {{"target", target}});
  size_t values = 0;
  for (auto _ : state) {
    const json walk = worker.Call("read_walk", {{"root", ""}}, std::chrono::seconds(120));
    // Two checks, because a call can succeed and still report a walk that ended early in
    // "problem".
    if (walk["ok"] != true || walk["result"]["problem"] != "") {
      // Cut to 300 characters, since the reply may carry the values of a 100,000-point walk.
      state.SkipWithError(walk.dump().substr(0, 300).c_str());
      return;
    }
    values = walk["result"]["values"].size();
    // Drops the events gathered during the walk, so they do not pile up from one iteration to the
    // next.
    worker.ClearEvents();
  }
  state.counters["values"] = static_cast<double>(values);
  state.counters["values_per_s"] =
      benchmark::Counter(static_cast<double>(values) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ManagerWalk100k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One device with 20 v2c inform targets, all to net-snmp's trap daemon on one port.
void BM_Informs20ToTrapDaemon(benchmark::State& state) {
  if (!peertest::HaveTool("snmptrapd")) {
    state.SkipWithError("snmptrapd (package snmptrapd) is missing");
    return;
  }
  namespace fs = std::filesystem;
  // A writable array, not a pointer to a literal: mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/trv_snmp_bench_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon is started to read it.
  std::ofstream(dir / "daemon.conf") << "authCommunity log public\n";
  const uint16_t trap_port = snmp_test::FreePort();
  const pid_t daemon = ::fork();
  // The child either becomes snmptrapd or leaves with _exit(127). It must not fall through, or a
  // second process would run the rest of the benchmark.
  if (daemon == 0) {
    ::setenv("SNMP_PERSISTENT_DIR", dir.c_str(), 1);
    const std::string conf = (dir / "daemon.conf").string();
    const std::string log = (dir / "traps.log").string();
    const std::string addr = "udp:127.0.0.1:" + std::to_string(trap_port);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execlp("snmptrapd", "snmptrapd", "-f", "-C", "-c", conf.c_str(), "-m", "", "-Lf", log.c_str(),
             addr.c_str(), nullptr);
    ::_exit(127);
  }
  // Gives the daemon time to open its port. Nothing checks that it did; a daemon that failed to
  // start shows as a low "acknowledged" count.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ied_test::IedWorker worker(snmp_test::WorkerPath());
  snmp::model::Device d = snmp_test::SampleDevice(snmp_test::FreePort());
  for (int i = 0; i < 20; ++i) {
    d.traps.push_back({"127.0.0.1", trap_port, "v2c", "public", "", true});
  }
  worker.Ok("agent_start", {{"device", snmp_test::DeviceJson(d)}});
  size_t acknowledged = 0;
  for (auto _ : state) {
    const json r = worker.Ok(
        "agent_trap", {{"device", "snmp1"}, {"trap", {{"notification", "1.3.6.1.6.3.1.1.5.1"}}}});
    // Reset for each trap, so the counter reports the last one: 20 when every target answered.
    acknowledged = 0;
    for (const json& one : r["results"]) acknowledged += one["text"] == "acknowledged";
  }
  state.counters["acknowledged"] = static_cast<double>(acknowledged);
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  fs::remove_all(dir);
}
BENCHMARK(BM_Informs20ToTrapDaemon)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// v2c traps into the receiver, each decoded and turned into its event text.
void BM_ReceiverV2cTraps(benchmark::State& state) {
  // Declared before the receiver, so it is destroyed after it: the callback holds a reference to
  // this counter.
  std::atomic<size_t> received{0};
  // Port 0 lets the system choose a free port, which is read back through port() below. The engine
  // ID contains zero bytes, so its length of 5 is given; without it the string would end after the
  // first byte.
  auto receiver = snmp::manager::Receiver::Listen(
      "127.0.0.1", 0, {}, std::string("\x80\0\0\0\x01", 5), [&](json e) {
        benchmark::DoNotOptimize(e.dump());
        // Relaxed is enough, as only the number matters and no other data is handed over with it.
        received.fetch_add(1, std::memory_order_relaxed);
      });
  PDU trap;
  trap.type = kTrapV2;
  trap.request_id = 1;
  // The order is fixed by the protocol: sysUpTime.0 first, snmpTrapOID.0 second, then the trap's
  // own bindings. Here the trap is linkDown for interface 2.
  trap.varbinds = {
      {OID{1, 3, 6, 1, 2, 1, 1, 3, 0}, Value::Unsigned(kTimeTicks, 1234)},
      {OID{1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, Value::ObjectID(OID{1, 3, 6, 1, 6, 3, 1, 1, 5, 3})},
      {OID{1, 3, 6, 1, 2, 1, 2, 2, 1, 1, 2}, Value::Integer(2)}};
  const std::vector<uint8_t> bytes = EncodeCommunity(1, "public", trap);
  netio::UdpSocket sender = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));
  const netio::Endpoint to = netio::ParseEndpoint("127.0.0.1", receiver->port());
  constexpr size_t kTraps = 20000;
  for (auto _ : state) {
    received = 0;
    size_t sent = 0;
    while (sent < kTraps) {
      // Keep at most 1,000 in flight, so the socket buffer never drops one.
      if (sent - received.load() < 1000) {
        // Only a successful send counts, so a failed one is tried again on the next turn.
        sent += sender.SendTo(bytes, to) ? 1 : 0;
      } else {
        std::this_thread::yield();
      }
    }
    // The last traps are still on their way when sending ends. The limit lets a pass with a lost
    // trap finish after ten seconds instead of waiting forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received.load() < kTraps && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  // The rate is based on the traps sent, so it holds only when "received" below, taken from the
  // last pass, also shows 20,000.
  state.counters["traps_per_s"] =
      benchmark::Counter(static_cast<double>(kTraps) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["received"] = static_cast<double>(received.load());
}
BENCHMARK(BM_ReceiverV2cTraps)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

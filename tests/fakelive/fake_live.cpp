// A scripted stand-in for the live worker, for the tests of the explorer, the IED search and the
// real-IED sessions. It speaks the worker protocol on standard input and output and answers
// from a JSON script that it reads again whenever the file changes, so a test may change the
// device between two requests.
//
// The script is found, in this order: the first argument; the environment variable
// FAKE_LIVE_SCRIPT; the worker's own path (argv[0]) with ".json" appended. The last form lets a
// test give the engine a folder holding a link "tavrin_live" to this program and the script
// "tavrin_live.json" beside it.
//
// Script keys (all optional):
//   capabilities   hello's list (default: explore, identify, live_discover, live_reports,
//                  live_poll, read_only_client)
//   refuse         true, or a list of addresses: connect fails with "Could not connect to
//                  <ip>:<port> (MMS error <connect_error>)" (connect_error default 2)
//   devices        explore without arguments: {names}
//   nodes          {device: [node names]}: explore {device}
//   views          {"LD/LN": node view}: explore {node}; a view {"generate_leaves": n} is made
//                  of n float leaves "LD/LN.A<i>.mag.f" (MX) named after the node
//   values         {ref or "ref[fc]": read element without "ref"} such as {"value": 1},
//                  {"structure": {...}}, {"error": 10}, {"error": "access_error",
//                  "access_error": 3}; a reference without entry answers access error 10
//   identify       {ip: fields}: identify's reply is {ip, port, identified: true, connect_ms: 1,
//                  vendor: "", model: "", revision: "", devices} with the fields laid over it;
//                  fields {"identified": false} give {ip, port, identified: false, reason};
//                  "delay_ms" in the fields waits first; an address without entry is not
//                  identified ("no IEC 61850 association (MMS error 2)")
//   ops            {op: {delay_ms, grow_mib, error, result, exit, events, events_delay_ms,
//                  exit_after}}: per operation, in this order: wait delay_ms; hold grow_mib
//                  MiB more of touched memory (1 MiB every millisecond); exit with the status
//                  `exit` without replying; reply `error` as a failure or `result` in place of the
//                  built-in answer; then send `events` (frames of their own) after
//                  events_delay_ms on a thread of their own; then exit with `exit_after`
//   on_signal      events sent on SIGUSR1 (default: live_connection "closed"); a "closed"
//                  state also ends the association
//   log            a file to which every request is appended as one JSON line
//   pid_file       a file that gets the worker's process id at start
//
// Built-in answers: hello; connect ("Already connected" when open); explore, read and discover
// fail with "Not connected" without an association; read refuses more than 2000 references
// ("At most 2000 references per read"); disconnect (true); identify; stop (ends the worker,
// unless ops.stop says otherwise).
// Requests are served one at a time, in order.
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "framechannel/frame_channel.h"
#include "framechannel/request_envelope.h"

namespace {

using nlohmann::json;

std::string script_path;
std::mutex mu;  // guards script, loaded_stamp and connected
json script = json::object();
std::string loaded_stamp;
bool connected = false;

void Load() {
  struct stat st {};
  if (::stat(script_path.c_str(), &st) != 0) {
    script = json::object();
    loaded_stamp.clear();
    return;
  }
  // Small scripts are read for every request (file times are too coarse to tell two quick
  // rewrites apart); a big one only again when its time, size or inode changed.
  std::string stamp = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                      "." + std::to_string(st.st_size) + "." + std::to_string(st.st_ino);
  if (st.st_size > (1 << 20) && stamp == loaded_stamp) return;
  std::ifstream in(script_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  json parsed = json::parse(text.str(), nullptr, false);
  script = parsed.is_object() ? parsed : json::object();
  loaded_stamp = stamp;
}

json Section(const char* key) {
  auto it = script.find(key);
  return it == script.end() ? json() : *it;
}

void Sleep(const json& ms) {
  if (ms.is_number()) std::this_thread::sleep_for(std::chrono::milliseconds(ms.get<int64_t>()));
}

void SendLater(json events, json delay) {
  std::thread([events = std::move(events), delay = std::move(delay)] {
    Sleep(delay);
    for (const json& e : events) framechannel::WriteFrame(e);
  }).detach();
}

json GeneratedView(const std::string& node, int64_t n) {
  json leaves = json::array();
  for (int64_t i = 0; i < n; ++i) {
    leaves.push_back(
        {{"ref", node + ".A" + std::to_string(i) + ".mag.f"}, {"fc", "MX"}, {"mms_type", 6}});
  }
  std::string name = node.substr(node.rfind('/') + 1);
  return {{"name", name},
          {"variables", json::array()},
          {"leaves", std::move(leaves)},
          {"objects", json::array()},
          {"datasets", json::array()},
          {"dataset_members", json::object()},
          {"buffered_reports", json::array()},
          {"unbuffered_reports", json::array()}};
}

std::string PortText(const json& request) {
  auto it = request.find("port");
  if (it == request.end()) return "102";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

bool Refused(const std::string& ip) {
  json refuse = Section("refuse");
  if (refuse.is_boolean()) return refuse.get<bool>();
  if (refuse.is_array()) {
    for (const json& r : refuse)
      if (r == ip) return true;
  }
  return false;
}

// The built-in answer of an operation; throws std::runtime_error for a failure reply.
json Answer(const std::string& op, const json& request) {
  auto need_connection = [] {
    if (!connected) throw std::runtime_error("Not connected");
  };
  if (op == "hello") {
    json caps = Section("capabilities");
    if (!caps.is_array()) {
      caps = {"explore",      "identify",  "live_discover",
              "live_reports", "live_poll", "read_only_client"};
    }
    return {{"capabilities", caps}};
  }
  if (op == "connect") {
    if (connected) throw std::runtime_error("Already connected");
    const std::string ip = request.value("ip", "");
    if (Refused(ip)) {
      json code = Section("connect_error");
      throw std::runtime_error("Could not connect to " + ip + ":" + PortText(request) +
                               " (MMS error " + (code.is_null() ? "2" : code.dump()) + ")");
    }
    connected = true;
    return {{"connected", true}, {"ip", ip}, {"port", request.value("port", json(102))}};
  }
  if (op == "disconnect") {
    connected = false;
    return true;
  }
  if (op == "explore") {
    need_connection();
    if (request.contains("node")) {
      const std::string node =
          request["node"].is_string() ? request["node"].get<std::string>() : request["node"].dump();
      json views = Section("views");
      if (!views.is_object() || !views.contains(node)) {
        throw std::runtime_error("Could not read the variables of " + node + " (MMS error 10)");
      }
      json view = views[node];
      if (view.is_object() && view.contains("generate_leaves")) {
        return GeneratedView(node, view["generate_leaves"].get<int64_t>());
      }
      return view;
    }
    if (request.contains("device")) {
      json nodes = Section("nodes");
      const json& device = request["device"];
      if (nodes.is_object() && device.is_string() && nodes.contains(device.get<std::string>())) {
        return {{"names", nodes[device.get<std::string>()]}};
      }
      return {{"names", json::array()}};
    }
    json devices = Section("devices");
    return {{"names", devices.is_array() ? devices : json::array()}};
  }
  if (op == "discover") {
    need_connection();
    return {{"devices", json::array()}};
  }
  if (op == "read") {
    need_connection();
    json refs = request.value("refs", json::array());
    if (!refs.is_array()) throw std::runtime_error("refs must be a list");
    if (refs.size() > 2000) throw std::runtime_error("At most 2000 references per read");
    json values = Section("values");
    json out = json::array();
    for (const json& item : refs) {
      const json ref = item.is_object() ? item.value("ref", json()) : json();
      const json fc = item.is_object() ? item.value("fc", json()) : json();
      const std::string ref_text = ref.is_string() ? ref.get<std::string>() : ref.dump();
      const std::string fc_text = fc.is_string() ? fc.get<std::string>() : fc.dump();
      json element = {{"error", "access_error"}, {"access_error", 10}};
      if (values.is_object()) {
        if (values.contains(ref_text + "[" + fc_text + "]")) {
          element = values[ref_text + "[" + fc_text + "]"];
        } else if (values.contains(ref_text)) {
          element = values[ref_text];
        }
      }
      element["ref"] = ref;
      out.push_back(std::move(element));
    }
    return {{"values", std::move(out)}};
  }
  if (op == "identify") {
    const std::string ip = request.value("ip", "");
    json port = request.value("port", json(102));
    json table = Section("identify");
    json fields = table.is_object() && table.contains(ip) ? table[ip] : json();
    if (fields.is_object() && fields.contains("delay_ms")) {
      json delay = fields["delay_ms"];
      fields.erase("delay_ms");
      mu.unlock();
      Sleep(delay);
      mu.lock();
    }
    if (!fields.is_object() || fields.value("identified", true) == false) {
      std::string reason = "no IEC 61850 association (MMS error 2)";
      if (fields.is_object() && fields.contains("reason")) reason = fields["reason"];
      return {{"ip", ip}, {"port", port}, {"identified", false}, {"reason", reason}};
    }
    json devices = Section("devices");
    json reply = {{"ip", ip},           {"port", port},
                  {"identified", true}, {"connect_ms", 1},
                  {"vendor", ""},       {"model", ""},
                  {"revision", ""},     {"devices", devices.is_array() ? devices : json::array()}};
    for (auto& [k, v] : fields.items()) reply[k] = v;
    return reply;
  }
  throw std::runtime_error("Unknown operation: " + op);
}

void SignalThread(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    json events;
    {
      std::lock_guard lock(mu);
      Load();
      events = Section("on_signal");
      if (!events.is_array())
        events = json::array({{{"event", "live_connection"}, {"state", "closed"}}});
      for (const json& e : events) {
        if (e.is_object() && e.value("state", json()) == "closed") connected = false;
      }
    }
    for (const json& e : events) framechannel::WriteFrame(e);
  }
}

framechannel::Next Handle(const json& request) {
  std::string id = framechannel::RequestId(request);
  std::string op = request.value("op", "");
  std::unique_lock lock(mu);
  Load();
  if (json log = Section("log"); log.is_string()) {
    std::ofstream(log.get<std::string>(), std::ios::app) << request.dump() << "\n";
  }
  json ops = Section("ops");
  json rule = ops.is_object() && ops.contains(op) ? ops[op] : json::object();
  if (rule.contains("delay_ms")) {
    lock.unlock();
    Sleep(rule["delay_ms"]);
    lock.lock();
  }
  if (rule.contains("grow_mib")) {
    for (int i = 0; i < rule["grow_mib"].get<int>(); i++) {
      void* more =
          mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (more == MAP_FAILED) std::_Exit(2);
      std::memset(more, 1, 1 << 20);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (rule.contains("exit")) std::_Exit(rule["exit"].get<int>());
  json reply;
  if (op == "stop" && !rule.contains("error")) {
    lock.unlock();
    framechannel::WriteFrame(framechannel::DoneReply(id));
    return framechannel::Next::kStop;
  }
  if (rule.contains("error")) {
    reply = framechannel::ErrorReply(
        id, rule["error"].is_string() ? rule["error"].get<std::string>() : rule["error"].dump());
  } else {
    try {
      json result = rule.contains("result") ? rule["result"] : Answer(op, request);
      reply = framechannel::ResultReply(id, std::move(result));
    } catch (const std::exception& e) {
      reply = framechannel::ErrorReply(id, e.what());
    }
  }
  lock.unlock();
  framechannel::WriteFrame(reply);
  if (rule.contains("events")) SendLater(rule["events"], rule.value("events_delay_ms", json()));
  if (rule.contains("exit_after")) {
    // Leave the events a moment to go out first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::_Exit(rule["exit_after"].get<int>());
  }
  return framechannel::Next::kContinue;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    script_path = argv[1];
  } else if (const char* env = std::getenv("FAKE_LIVE_SCRIPT")) {
    script_path = env;
  } else {
    script_path = std::string(argv[0]) + ".json";
  }
  framechannel::OpenFrameOutput();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(SignalThread, set).detach();
  {
    std::lock_guard lock(mu);
    Load();
    if (json pid = Section("pid_file"); pid.is_string()) {
      std::ofstream(pid.get<std::string>()) << getpid() << "\n";
    }
  }
  return framechannel::RunRequestLoop(framechannel::ReadFrame, Handle, stderr);
}

// Fakes of the lab set-up's ports for its tests: the PC's adapters with a lab card whose
// addresses a fake lab-network service changes, the project, a runtime with a real life lock,
// an ARP cache answered by hand and the address rules.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apperr/error.h"
#include "labnet/rules.h"
#include "labsetup/service.h"
#include "platform/test_util.h"

namespace labsetup::testing {

inline constexpr char kLab[] = "{0A1B2C3D-0000-1111-2222-333344445555}";
inline constexpr char kEth[] = "{E0E0E0E0-0000-1111-2222-333344445555}";
inline constexpr char kWifi[] = "{F1F1F1F1-0000-1111-2222-333344445555}";
inline constexpr const char* kAddressText = labnet::kErrAddress;

inline netcfg::Adapter Card(const std::string& guid, const std::string& name,
                            const std::string& kind, const std::vector<std::string>& ips,
                            const std::string& status = "Up") {
  netcfg::Adapter a;
  a.guid = guid;
  a.name = name;
  a.kind = kind;
  a.status = status;
  for (const std::string& ip : ips) {
    const size_t slash = ip.find('/');
    a.addresses.push_back({ip.substr(0, slash),
                           slash == std::string::npos ? 32 : std::stoi(ip.substr(slash + 1)), false,
                           "Manual"});
  }
  return a;
}

// The PC and the lab-network service. Requests are recorded; the service changes the lab
// card's (or a real card's) address list the way the real one does.
struct FakeWindows {
  std::mutex mu;
  bool installed = true, running = true;
  std::string lab_card = kLab;
  std::vector<netcfg::Adapter> adapters = {Card(kLab, "Trevalinor Lab", "virtual_lab", {}),
                                           Card(kEth, "Ethernet", "ethernet", {"192.168.1.10/24"})};
  std::string version = "3";
  std::vector<Request> requests;
  // Before the service answers: may throw (a lost answer) or change the reply.
  std::function<void(const Request&)> before;
  std::function<void(const Request&, Reply&)> after;
  std::map<std::string, std::string> refuse;  // address -> reason the service gives
  Approved approved;
  bool has_approved = false;
  std::map<std::string, std::vector<std::string>> ours;
  std::vector<std::set<std::string>> freed;
  std::atomic<int> adapter_reads{0};

  netcfg::Adapter* Find(const std::string& guid) {
    for (auto& a : adapters) {
      if (a.guid == guid) return &a;
    }
    return nullptr;
  }
  std::vector<std::string> On(const std::string& guid) {
    std::vector<std::string> out;
    if (auto* a = Find(guid)) {
      for (const auto& ad : a->addresses) out.push_back(ad.ip);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void Put(const std::string& guid, const std::string& ip, bool skip_as_source = false) {
    Find(guid)->addresses.push_back({ip, 32, skip_as_source, "Manual"});
  }
  std::vector<std::string> Ops() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const Request& r : requests) {
      std::string text = r.op;
      if (!r.ip.empty()) text += " ip=" + r.ip;
      if (!r.ips.empty()) {
        text += " ips=";
        for (size_t i = 0; i < r.ips.size(); ++i) text += (i ? "," : "") + r.ips[i];
      }
      if (!r.card.empty()) text += " card";
      out.push_back(text);
    }
    return out;
  }

  Reply Serve(const Request& request) {
    {
      std::lock_guard lock(mu);
      requests.push_back(request);
    }
    if (before) before(request);
    std::lock_guard lock(mu);
    Reply reply;
    reply.version = version;
    const std::string guid = request.card.empty() ? lab_card : request.card;
    netcfg::Adapter* card = Find(guid);
    if (!card) {
      reply.message = "the Trevalinor Lab card is missing; use Repair on the lab network page";
      return reply;
    }
    reply.ok = true;
    const std::vector<std::string> wanted =
        request.ips.empty() ? std::vector<std::string>{request.ip} : request.ips;
    std::map<std::string, std::string> failed;
    if (request.op != "status") {
      for (const std::string& ip : wanted) {
        if (auto it = refuse.find(ip); it != refuse.end()) {
          failed[ip] = it->second;
          continue;
        }
        auto& list = card->addresses;
        auto at = std::find_if(list.begin(), list.end(), [&](auto& a) { return a.ip == ip; });
        if (request.op == "add" && at == list.end()) {
          list.push_back({ip, 32, !request.card.empty(), "Manual"});
        }
        if (request.op == "remove" && at != list.end()) list.erase(at);
      }
    }
    if (!failed.empty()) {
      reply.ok = false;
      reply.message = failed.begin()->second;
      if (request.ips_present || !request.card.empty()) reply.failed = failed;
    }
    for (const auto& a : card->addresses) reply.addresses.push_back(a.ip);
    std::sort(reply.addresses.begin(), reply.addresses.end());
    if (after) after(request, reply);
    return reply;
  }

  Windows Table() {
    Windows w;
    w.adapters = [this] {
      ++adapter_reads;
      std::lock_guard lock(mu);
      return adapters;
    };
    w.state = [this] { return std::pair{installed, running}; };
    w.card = [this] { return lab_card; };
    w.call = [this](const Request& r) { return Serve(r); };
    w.ping = [](const std::string& address, uint32_t) {
      Pinged p;
      p.ok = address == "10.9.0.1";
      p.ms = p.ok ? 1 : 0;
      p.ttl = p.ok ? 128 : 0;
      return p;
    };
    w.ours = [this] { return ours; };
    w.free_ours = [this](const std::set<std::string>& s) { freed.push_back(s); };
    if (has_approved) w.approved = [this] { return approved; };
    return w;
  }
};

struct FakeProjects : Projects {
  std::mutex mu;
  std::vector<IED> ieds;
  std::string mode, guid;
  std::map<std::string, std::string> in_use, reserved;
  std::vector<std::string> log;
  std::string fail_set;  // SetLabIP throws this when not empty
  std::vector<IED> SimulatedIEDs() override {
    std::lock_guard lock(mu);
    return ieds;
  }
  std::pair<std::string, std::string> Network() override {
    std::lock_guard lock(mu);
    return {mode, guid};
  }
  void UseCard(const std::map<std::string, std::string>& addresses, const std::string& card,
               const std::string& label) override {
    std::lock_guard lock(mu);
    for (IED& ied : ieds) {
      if (auto it = addresses.find(ied.id); it != addresses.end()) ied.lab_ip = it->second;
    }
    mode = "lab";
    guid = card;
    log.push_back("UseCard " + card + " " + label);
  }
  void SetLabIP(const std::string& id, const std::string& address) override {
    std::lock_guard lock(mu);
    log.push_back("SetLabIP " + id + " " + address);
    if (!fail_set.empty()) throw apperr::New(fail_set);
    for (IED& ied : ieds) {
      if (ied.id == id) ied.lab_ip = address;
    }
  }
  std::map<std::string, std::string> InUse() override { return in_use; }
  std::map<std::string, std::string> Reserved() override { return reserved; }
};

// The runtime: Start and Stop hold the life lock and call the hooks the way the Coordinator
// does (EnsureForRun before a start, the release after a stop).
struct FakeRuntime : Runtime {
  std::mutex life;
  std::mutex mu;
  std::vector<std::string> running;
  std::string state = "stopped";
  std::vector<std::string> log;
  std::function<void(const std::vector<std::string>&)> on_start;  // the lab hook
  std::function<void()> on_stop;
  std::string fail_start;
  std::vector<std::string> Running() override {
    std::lock_guard lock(mu);
    return running;
  }
  void Start(const std::vector<std::string>& ids) override {
    std::lock_guard l(life);
    {
      std::lock_guard lock(mu);
      log.push_back("Start " + ids.front());
    }
    if (!fail_start.empty()) throw apperr::New(fail_start);
    if (on_start) on_start(ids);
    std::lock_guard lock(mu);
    running.insert(running.end(), ids.begin(), ids.end());
  }
  void Stop(const std::vector<std::string>& ids) override {
    std::lock_guard l(life);
    {
      std::lock_guard lock(mu);
      log.push_back("Stop " + ids.front());
      for (const auto& id : ids)
        running.erase(std::remove(running.begin(), running.end(), id), running.end());
    }
    if (on_stop) on_stop();
  }
  void Stopped(const std::function<void()>& fn) override {
    std::lock_guard l(life);
    if (!Running().empty()) throw apperr::New("Stop the simulation before editing its structure");
    fn();
  }
};

// The ARP answers of the test: a table by "address source"; a question that is not in it is
// answered only when the bench closes (it stays "checking").
struct Arp {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, bool> table;
  bool closing = false;
  bool Ask(const std::string& address, const std::string& source) {
    std::unique_lock lock(mu);
    for (;;) {
      if (auto it = table.find(address + " " + source); it != table.end()) return it->second;
      if (closing) return false;
      cv.wait(lock);
    }
  }
  void Set(const std::string& address, const std::string& source, bool used) {
    std::lock_guard lock(mu);
    table[address + " " + source] = used;
    cv.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu);
    closing = true;
    cv.notify_all();
  }
};

// An elevator that runs the lab helper in the test: writes the result it is given.
struct FakeElevator : platform::Elevator {
  std::vector<std::vector<std::string>> runs;
  std::function<std::string(const std::string& command)> result;  // "" writes nothing
  bool refuse = false;
  uint32_t Elevate(const std::string&, const std::vector<std::string>& args) override {
    runs.push_back(args);
    if (refuse) throw platform::ErrNotPermitted();
    const std::string text = result ? result(args.at(0)) : "";
    if (!text.empty()) std::ofstream(args.at(2)) << text;
    return 0;
  }
};

// A service over the fakes with its journal in a temporary folder.
struct Bench {
  platform::testing::TempFolder dir;
  FakeWindows win;
  std::shared_ptr<FakeProjects> projects = std::make_shared<FakeProjects>();
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  Arp arp;
  std::shared_ptr<Asker> asker = std::make_shared<Asker>();
  std::mutex clock_mu;
  Asker::Clock::time_point clock{};
  std::shared_ptr<FakeElevator> elevator = std::make_shared<FakeElevator>();
  std::shared_ptr<netcfg::Journal> journal;
  Service s;
  int ids = 0;

  Bench() {
    journal = std::make_shared<netcfg::Journal>(dir.path() + "/network/lab_journal.jsonl",
                                                [] { return std::chrono::system_clock::now(); });
    std::ofstream(dir.path() + "/trevalinor_labnet") << "#!/bin/sh\n";
    // The asker's waits run on a clock of their own, so a question nobody answers costs no time.
    asker->Ask = [this](const std::string& a, const std::string& s) { return arp.Ask(a, s); };
    asker->Now = [this] {
      std::lock_guard lock(clock_mu);
      return clock;
    };
    asker->Sleep = [this](std::chrono::milliseconds d) {
      {
        std::lock_guard lock(clock_mu);
        clock += d;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    Wire();
  }
  ~Bench() { arp.Close(); }
  // An answer the asker has already had.
  void Known(const std::string& address, const std::string& source, bool used) {
    arp.Set(address, source, used);
    asker->Wait({{address, source}});
  }
  // Takes the fakes' table again (after changing whether approvals exist).
  void Wire() {
    s.projects = projects;
    s.runtime = runtime;
    s.windows = win.Table();
    s.asker = asker;
    s.elevator = elevator;
    s.program = dir.path() + "/trevalinor_labnet";
    s.directory = dir.path();
    s.journal = journal;
    s.new_id = [this] { return "id" + std::to_string(++ids); };
  }
  void Lab(std::vector<IED> ieds) {
    projects->ieds = std::move(ieds);
    projects->mode = "lab";
    projects->guid = kLab;
  }
  // Journal records as "event kind ip [for] result".
  std::vector<std::string> Records() {
    std::vector<std::string> out;
    for (const auto& r : journal->Records()) {
      const pyjson::Object& item = *r->Find("item")->AsObject();
      auto text = [](const pyjson::Object& o, const char* k) {
        const pyjson::Value* v = o.Find(k);
        return v && v->IsString() ? v->AsString() : std::string();
      };
      std::string line = text(*r, "event") + " " + text(item, "kind") + " " + text(item, "ip");
      if (!text(item, "for").empty()) line += " [" + text(item, "for") + "]";
      if (!text(*r, "result").empty()) line += " " + text(*r, "result");
      out.push_back(line);
    }
    return out;
  }
  void Record(const std::string& event, const std::string& kind, const std::string& ip,
              const std::string& card = kLab) {
    auto item = pyjson::NewObject();
    item->Set("kind", kind).Set("card", card).Set("ip", ip);
    journal->Append(event, item, "", pyjson::Value(""));
  }
};

}  // namespace labsetup::testing

#include "tools/scan/service.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <optional>

#include "apperr/error.h"
#include "base/latch.h"
#include "base/queue.h"
#include "tools/numlog/numlog.h"
#include "tools/pytext/pytext.h"

namespace tools::scan {

namespace {

using namespace std::chrono_literals;

constexpr size_t kRangeProbes = 64;
constexpr size_t kNetworkProbes = 256;
constexpr auto kIdentifyTimeout = 10s;
constexpr auto kStopWait = 15s;
constexpr auto kHookGap = 250ms;
constexpr char kIdentifying[] = "Identifying\u2026";

Value Copy(const Value& v) {
  if (const pyjson::Object* o = v.GetObject()) {
    auto c = pyjson::NewObjectSize(o->Len());
    for (const auto& e : o->entries()) c->Set(e.key, e.value);
    return c;
  }
  return v;
}

// Seconds to one decimal, halves to even.
double Tenths(double seconds) { return std::nearbyint(seconds * 10) / 10; }

int PortNumber(const Value& port) {
  if (const bool* b = port.GetBool()) return *b ? 1 : 0;
  if (const int64_t* i = port.GetInt()) return static_cast<int>(*i);
  return 0;
}

std::string TextOf(const Value& v) {
  const std::string* s = v.GetString();
  return s ? *s : pytext::Repr(v);
}

std::optional<uint32_t> Numeric(const Value& ip) {
  const std::string* s = ip.GetString();
  return s ? ParseAddress(*s) : std::nullopt;
}

}  // namespace

// One search: its stop and done signals.
struct Service::Search {
  std::atomic<bool> stop{false};
  base::Latch done;
};

Service::Service(std::string executable, memory::Store* memory, Prober probe,
                 worker::Spawner spawn, LocalProber probe_from, NeighbourReader neighbours)
    : executable_(std::move(executable)),
      memory_(memory),
      probe_(probe ? std::move(probe)
                   : Prober([](const std::string& host, int port) {
                       return platform::ProbeTCP("", host, port);
                     })),
      probe_from_(probe_from ? std::move(probe_from)
                             : LocalProber([](const std::string& local, const std::string& host,
                                              int port) {
                                 return platform::ProbeTCP(local, host, port);
                               })),
      spawn_(spawn ? std::move(spawn) : worker::Spawner(worker::Spawn)),
      neighbours_(neighbours ? std::move(neighbours) : NeighbourReader(platform::Neighbours)) {
  state_ = pyjson::NewObject();
  state_->Set("state", "idle")
      .Set("range", "")
      .Set("port", 102)
      .Set("total", 0)
      .Set("probed", 0)
      .Set("found", pyjson::NewList())
      .Set("message", "")
      .Set("started", Value())
      .Set("seconds", 0);
  found_ = pyjson::NewList();
}

Service::~Service() {
  std::shared_ptr<Search> search;
  {
    std::lock_guard lock(mu_);
    search = search_;
  }
  if (search) search->stop = true;
  if (run_.joinable()) run_.join();
}

void Service::CheckPort(const Value& port) {
  bool ok = false;
  if (const bool* b = port.GetBool()) ok = *b;
  if (const int64_t* i = port.GetInt()) ok = *i >= 1 && *i <= 65535;
  if (!ok) {
    throw apperr::ValueError("The port must be a number between 1 and 65535 (IEC 61850 uses 102)");
  }
}

ObjectPtr Service::Preview(const Value& range, const Value& port) {
  const Plan plan = PlanRange(range);
  CheckPort(port);
  auto out = pyjson::NewObject();
  out->Set("range", plan.range)
      .Set("count", plan.count)
      .Set("first", plan.first)
      .Set("last", plan.last)
      .Set("port", port);
  return out;
}

void Service::OnChange(std::function<void(const std::string&)> hook) {
  hook_.store(hook ? std::make_shared<const std::function<void(const std::string&)>>(
                         std::move(hook))
                   : nullptr);
}

void Service::Changed() {
  if (auto hook = hook_.load()) (*hook)("scan");
}

void Service::JoinRun() {
  // The previous search has raised done: its thread is about to end.
  if (run_.joinable()) run_.join();
}

ObjectPtr Service::Start(const Value& range, const Value& port) {
  const Plan plan = PlanRange(range);
  CheckPort(port);
  if (!std::filesystem::exists(executable_)) {
    throw apperr::RuntimeError(
        "The live client (tavrin_live) is not built yet; rebuild the native programs");
  }
  auto search = std::make_shared<Search>();
  {
    std::lock_guard lock(mu_);
    if (search_ && !search_->done.IsSet()) {
      throw apperr::ValueError("A scan is already running; stop it first");
    }
    search_ = search;
  }
  if (memory_ != nullptr) {
    try {
      auto find = pyjson::NewObject();
      find->Set("range", plan.range).Set("port", port);
      memory_->Update("find", *find);
    } catch (...) {
      // No search is running: the next Start is accepted.
      search->done.Set();
      throw;
    }
  }
  std::vector<Target> targets;
  {
    std::lock_guard lock(mu_);
    state_ = pyjson::NewObject();
    state_->Set("state", "scanning")
        .Set("range", plan.range)
        .Set("port", port)
        .Set("total", plan.count)
        .Set("probed", 0)
        .Set("found", pyjson::NewList())
        .Set("message", "Looking for IEDs on " + std::to_string(plan.count) + " address(es)")
        .Set("started", numlog::Now())
        .Set("seconds", 0);
    found_ = pyjson::NewList();
    groups_ = nullptr;
    mode_.clear();
  }
  for (const std::string& host : plan.hosts) targets.push_back({host, "", -1});
  JoinRun();
  run_ = std::jthread([this, search, targets = std::move(targets), p = PortNumber(port)] {
    Run(search, targets, p);
  });
  Changed();
  return Status();
}

void Service::StartGroups(const std::string& mode, const std::string& range,
                          const std::vector<Group>& groups, const Value& port) {
  CheckPort(port);
  std::unique_lock lock(mu_);
  if (!std::filesystem::exists(executable_)) {
    throw apperr::RuntimeError(
        "The live client (tavrin_live) is not built yet; rebuild the native programs");
  }
  if (search_ && !search_->done.IsSet()) {
    throw apperr::ValueError("A scan is already running; stop it first");
  }
  std::vector<Target> targets;
  for (const Group& g : groups) {
    for (const std::string& host : g.hosts) {
      targets.push_back({host, g.local, static_cast<int>(&g - groups.data())});
    }
  }
  // A refused start leaves the last results in place.
  if (targets.empty()) {
    throw apperr::ValueError("Nothing to scan: no connected network card has an address");
  }
  groups_ = pyjson::NewList();
  for (const Group& g : groups) {
    auto o = pyjson::NewObject();
    o->Set("key", g.key)
        .Set("card", g.card)
        .Set("card_name", g.card_name)
        .Set("range", g.range)
        .Set("local", g.local)
        .Set("total", static_cast<int64_t>(g.hosts.size()))
        .Set("probed", 0)
        .Set("found", 0)
        .Set("checked_at", Value());
    groups_->push_back(o);
  }
  found_ = pyjson::NewList();
  auto search = std::make_shared<Search>();
  search_ = search;
  mode_ = mode;
  state_ = pyjson::NewObject();
  state_->Set("state", "scanning")
      .Set("range", range)
      .Set("port", port)
      .Set("total", static_cast<int64_t>(targets.size()))
      .Set("probed", 0)
      .Set("found", pyjson::NewList())
      .Set("message", "Looking for IEDs on " + CountText(static_cast<int64_t>(targets.size())) +
                          " address(es) in " + CountText(static_cast<int64_t>(groups.size())) +
                          " network(s)")
      .Set("started", numlog::Now())
      .Set("seconds", 0);
  const std::set<std::string> first = FirstHosts(groups, neighbours_());
  if (!first.empty()) {
    std::stable_partition(targets.begin(), targets.end(),
                          [&](const Target& t) { return first.count(t.host) > 0; });
  }
  JoinRun();
  run_ = std::jthread([this, search, targets = std::move(targets), p = PortNumber(port)] {
    RunLive(search, targets, p);
  });
  lock.unlock();
  Changed();
}

platform::ProbeResult Service::ProbeOne(const Target& t, int port) {
  return t.local.empty() ? probe_(t.host, port) : probe_from_(t.local, t.host, port);
}

ObjectPtr Service::FoundEntry(const Target& t, double ms) const {
  auto entry = pyjson::NewObject();
  entry->Set("ip", t.host)
      .Set("port", *state_->Find("port"))
      .Set("tcp_ms", ms)
      .Set("identified", Value())
      .Set("vendor", "")
      .Set("model", "")
      .Set("revision", "")
      .Set("devices", pyjson::NewList())
      .Set("reason", kIdentifying);
  if (groups_ && t.group >= 0 && static_cast<size_t>(t.group) < groups_->size()) {
    const pyjson::Object& g = *(*groups_)[t.group].GetObject();
    entry->Set("group", *g.Find("key"))
        .Set("card_name", *g.Find("card_name"))
        .Set("range", *g.Find("range"))
        .Set("local", *g.Find("local"));
  }
  return entry;
}

void Service::CountProbe(int group, bool open) {
  state_->Set("probed", state_->Find("probed")->AsInt() + 1);
  if (!groups_ || group < 0 || static_cast<size_t>(group) >= groups_->size()) return;
  pyjson::Object& g = *(*groups_)[group].GetObject();
  const int64_t probed = g.Find("probed")->AsInt() + 1;
  g.Set("probed", probed);
  if (open) g.Set("found", g.Find("found")->AsInt() + 1);
  if (probed == g.Find("total")->AsInt()) g.Set("checked_at", numlog::Now());
}

void Service::Run(std::shared_ptr<Search> search, std::vector<Target> targets, int port) {
  try {
    std::mutex slots_mu;
    std::condition_variable slots_cv;
    std::vector<std::optional<platform::ProbeResult>> slots(targets.size());
    std::atomic<size_t> next{0};
    {
      std::vector<std::jthread> probes;
      for (size_t i = 0; i < std::min(kRangeProbes, targets.size()); ++i) {
        probes.emplace_back([&] {
          for (size_t k; (k = next.fetch_add(1)) < targets.size();) {
            const platform::ProbeResult r =
                search->stop ? platform::ProbeResult{} : ProbeOne(targets[k], port);
            {
              std::lock_guard lock(slots_mu);
              slots[k] = r;
            }
            slots_cv.notify_all();
          }
        });
      }
      std::vector<Target> open;
      for (size_t k = 0; k < targets.size(); ++k) {
        platform::ProbeResult r;
        {
          std::unique_lock lock(slots_mu);
          slots_cv.wait(lock, [&] { return slots[k].has_value(); });
          r = *slots[k];
        }
        {
          std::lock_guard lock(mu_);
          CountProbe(targets[k].group, r.open);
          if (r.open) found_->push_back(FoundEntry(targets[k], r.ms));
        }
        Changed();
        if (r.open) open.push_back(targets[k]);
      }
      probes.clear();  // joins
      if (!search->stop && !open.empty()) Identify(search, open);
    }
    Finish(search);
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  Changed();
  search->done.Set();
}

Value Service::Ask(worker::Process& live, const Target& t) {
  auto args = pyjson::NewObject();
  {
    std::lock_guard lock(mu_);
    args->Set("ip", t.host).Set("port", *state_->Find("port")).Set("timeout_ms", 3000);
  }
  if (!t.local.empty()) args->Set("local", t.local);
  try {
    live.SetPeer(t.host);
    const Value reply = live.Request("identify", kIdentifyTimeout, args.get());
    return reply.IsObject() ? reply : Value(pyjson::NewObject());
  } catch (const std::exception& e) {
    auto failed = pyjson::NewObject();
    failed->Set("identified", false).Set("reason", std::string(e.what()));
    return failed;
  }
}

void Service::Identify(const std::shared_ptr<Search>& search, const std::vector<Target>& open) {
  {
    std::lock_guard lock(mu_);
    state_->Set("message", "Asking " + std::to_string(open.size()) + " device(s) who they are");
  }
  Changed();
  std::shared_ptr<worker::Process> live;
  try {
    live = spawn_(executable_, nullptr);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
  std::optional<std::string> start_error;
  for (const Target& t : open) {
    if (search->stop) break;
    Update(t.host, AskFree(live, start_error, t));
  }
  if (live) live->Close();
}

Value Service::AskFree(std::shared_ptr<worker::Process>& live,
                       std::optional<std::string>& start_error, const Target& t) {
  // A worker that a timed-out identify ended is replaced, so that the next device is asked by
  // a free one.
  if (live && !live->Alive()) {
    live->Close();
    live = nullptr;
  }
  if (!live && !start_error) {
    try {
      live = spawn_(executable_, nullptr);
    } catch (const std::exception& e) {
      start_error = e.what();
    }
  }
  if (start_error) {
    auto failed = pyjson::NewObject();
    failed->Set("identified", false).Set("reason", *start_error);
    return failed;
  }
  return Ask(*live, t);
}

void Service::RunLive(std::shared_ptr<Search> search, std::vector<Target> targets, int port) {
  try {
    base::Queue<Target> open_targets(targets.size() + 1);
    std::jthread identify([&] {
      std::shared_ptr<worker::Process> live;
      std::optional<std::string> start_error;
      while (auto t = open_targets.Pop()) {
        if (search->stop) continue;  // only drain
        Update(t->host, AskFree(live, start_error, *t));
      }
      if (live) live->Close();
    });
    std::mutex hook_mu;
    std::optional<std::chrono::steady_clock::time_point> last_hook;
    std::atomic<size_t> next{0};
    {
      std::vector<std::jthread> probes;
      for (size_t i = 0; i < std::min(kNetworkProbes, targets.size()); ++i) {
        probes.emplace_back([&] {
          for (size_t k; (k = next.fetch_add(1)) < targets.size();) {
            const Target& t = targets[k];
            const platform::ProbeResult r =
                search->stop ? platform::ProbeResult{} : ProbeOne(t, port);
            {
              std::lock_guard lock(mu_);
              CountProbe(t.group, r.open);
              if (r.open) {
                ObjectPtr entry = FoundEntry(t, r.ms);
                const auto address = ParseAddress(t.host);
                auto at = std::upper_bound(
                    found_->begin(), found_->end(), address,
                    [](const std::optional<uint32_t>& a, const Value& e) {
                      return a < Numeric(*e.GetObject()->Find("ip"));
                    });
                found_->insert(at, entry);
              }
            }
            if (r.open) open_targets.Push(t);
            bool call = false;
            {
              std::lock_guard lock(hook_mu);
              const auto now = std::chrono::steady_clock::now();
              if (r.open || !last_hook || now - *last_hook >= kHookGap) {
                last_hook = now;
                call = true;
              }
            }
            if (call) Changed();
          }
        });
      }
    }  // probes joined
    {
      std::lock_guard lock(mu_);
      int64_t waiting = 0;
      for (const Value& e : *found_) waiting += e.GetObject()->Find("identified")->IsNull();
      if (waiting > 0 && !search->stop) {
        state_->Set("message", "Asking " + CountText(waiting) + " device(s) who they are");
      }
    }
    Changed();
    open_targets.Close();
    identify.join();
    Finish(search);
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  Changed();
  search->done.Set();
}

void Service::Update(const std::string& host, const Value& reply) {
  const pyjson::Object* r = reply.GetObject();
  {
    std::lock_guard lock(mu_);
    for (Value& e : *found_) {
      pyjson::Object& entry = *e.GetObject();
      if (!entry.Find("ip")->IsString() || entry.Find("ip")->AsString() != host) continue;
      if (r != nullptr) {
        for (const char* key : {"identified", "vendor", "model", "revision", "devices",
                                "connect_ms"}) {
          if (const Value* v = r->Find(key)) entry.Set(key, *v);
        }
      }
      std::string reason;
      for (const char* key : {"reason", "identity_note", "devices_note"}) {
        const Value* v = r ? r->Find(key) : nullptr;
        if (v && pyjson::Truthy(*v)) reason += (reason.empty() ? "" : "; ") + TextOf(*v);
      }
      entry.Set("reason", reason);
    }
  }
  Changed();
}

void Service::Finish(const std::shared_ptr<Search>& search) {
  std::lock_guard lock(mu_);
  const Value* started = state_->Find("started");
  if (started && started->IsFloat()) {
    state_->Set("seconds", Tenths(numlog::Now() - started->AsFloat()));
  }
  const size_t found = found_->size();
  if (search->stop) {
    state_->Set("state", "stopped");
    state_->Set("message", "Stopped. " + std::to_string(found) + " device(s) found so far.");
    return;
  }
  state_->Set("state", "done");
  if (found == 0) {
    state_->Set("message", "Done. No device answered on this port.");
    return;
  }
  size_t identified = 0;
  for (const Value& e : *found_) identified += pyjson::Truthy(*e.GetObject()->Find("identified"));
  state_->Set("message", "Done. " + std::to_string(found) + " address(es) answer on port " +
                             TextOf(*state_->Find("port")) + ", " + std::to_string(identified) +
                             " identified as IEC 61850.");
}

void Service::Fail(const std::string& message) {
  std::lock_guard lock(mu_);
  state_->Set("state", "failed");
  state_->Set("message", "The scan stopped: " + message);
}

ObjectPtr Service::Stop() {
  std::shared_ptr<Search> search;
  {
    std::lock_guard lock(mu_);
    search = search_;
  }
  if (search) {
    search->stop = true;
    search->done.WaitFor(kStopWait);
  }
  ObjectPtr status = Status();
  Changed();
  return status;
}

ObjectPtr Service::StatusLocked() const {
  auto out = pyjson::NewObjectSize(state_->Len() + 2);
  for (const auto& e : state_->entries()) out->Set(e.key, e.value);
  auto found = pyjson::NewList();
  for (const Value& e : *found_) found->push_back(Copy(e));
  out->Set("found", found);
  if (groups_) {
    auto groups = pyjson::NewList();
    for (const Value& g : *groups_) groups->push_back(Copy(g));
    out->Set("mode", mode_).Set("groups", groups);
  }
  const std::string& state = out->Find("state")->AsString();
  if (state == "idle" && memory_ != nullptr) {
    const ObjectPtr settings = memory_->Get();
    const Value* find = settings->Find("find");
    const pyjson::Object* f = find ? find->GetObject() : nullptr;
    const Value* range = f ? f->Find("range") : nullptr;
    const Value* port = f ? f->Find("port") : nullptr;
    out->Set("range", range ? *range : Value()).Set("port", port ? *port : Value());
  }
  if (state == "scanning") {
    const Value* started = out->Find("started");
    if (started && started->IsFloat()) {
      out->Set("seconds", Tenths(numlog::Now() - started->AsFloat()));
    }
  }
  return out;
}

ObjectPtr Service::Status() const {
  std::lock_guard lock(mu_);
  return StatusLocked();
}

bool Service::Scanning() const {
  std::lock_guard lock(mu_);
  return state_->Find("state")->AsString() == "scanning";
}

Service::Snap Service::Snapshot() const {
  std::lock_guard lock(mu_);
  return {state_->Find("state")->AsString(), *state_->Find("probed"), *state_->Find("total")};
}

}  // namespace tools::scan

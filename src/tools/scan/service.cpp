#include "tools/scan/service.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <optional>

#include "apperr/error.h"
#include "base/latch.h"
#include "base/queue.h"
#include "pyjson/measure.h"
#include "tools/numlog/numlog.h"
#include "tools/pytext/pytext.h"

namespace tools::scan {

namespace {

using namespace std::chrono_literals;

constexpr size_t kRangeProbes = 64;
constexpr size_t kNetworkProbes = 256;
// Devices asked at once, each by a worker of its own: a slow or silent device holds one worker
// for its whole time, the others go on.
constexpr size_t kIdentifyWorkers = 16;
// The worker's own limits for one device are 3 s each for the association, Identify, the device
// list, Conclude and the release; the wait adds room for a busy machine, so that a device that
// uses each limit to the full is answered by the worker, not ended by this side.
constexpr auto kIdentifyTimeout = 5 * 3s + 5s;
// What a found entry keeps of a device, whatever it sends: its first names with their count,
// texts cut to a few hundred octets (as the answer writes them, escapes counted), and one budget
// of names for the whole search, so that the answer and its push updates stay small for any
// number of hostile devices.
constexpr size_t kSummaryNames = 100;
constexpr size_t kDeviceNameBytes = 32 * 1024;
constexpr size_t kSearchNameBytes = 6 * 1024 * 1024;
constexpr size_t kTextBytes = 256;
constexpr size_t kReasonBytes = 512;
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

// The octets a value takes in the answer.
size_t EncodedSize(const Value& v) {
  if (const std::string* s = v.GetString()) {
    std::string out;
    pyjson::AppendString(out, *s);
    return out.size();
  }
  return pyjson::Compact(v).size();
}

// The text, or its longest head (whole characters) that with "…" takes at most `limit` octets
// as the answer writes it.
std::string Clip(std::string_view text, size_t limit) {
  constexpr size_t kMark = 6;  // "…" as the answer writes it
  std::string scratch;
  size_t used = 2;  // the quotes
  size_t cut = 0;   // the end of the head that leaves room for the mark
  for (size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    len = std::min(len, text.size() - at);
    scratch.clear();
    pyjson::AppendString(scratch, text.substr(at, len));
    used += scratch.size() - 2;
    if (used > limit) return std::string(text.substr(0, cut)) + "\u2026";
    at += len;
    if (used + kMark <= limit) cut = at;
  }
  return std::string(text);
}

// What one kept name costs in memory: its place in the list, and what it holds beyond that as
// the decoder counts it (a text too long to be held inside the value has a block of its own).
size_t NameMemory(const Value& name) {
  return sizeof(Value) + static_cast<size_t>(pyjson::Measure::Of(name).Bytes());
}

// `names` as a found entry keeps them: the first ones that fit the device's size and what is
// left of the search's budget (taken from it, in written octets), and what they cost in memory.
pyjson::ListPtr SummaryNames(const Value& names, size_t& budget, size_t& memory) {
  auto kept = pyjson::NewList();
  memory = 0;
  const pyjson::List* list = names.GetList();
  if (list == nullptr) return kept;
  size_t used = 2;
  for (const Value& name : *list) {
    if (kept->size() >= kSummaryNames) break;
    const size_t size = EncodedSize(name) + 1;
    if (used + size > kDeviceNameBytes || size > budget) break;
    used += size;
    budget -= size;
    memory += NameMemory(name);
    kept->push_back(name);
  }
  return kept;
}

// A reply's scalar as an entry keeps it: texts cut, lists and objects left out.
std::optional<Value> Scalar(const Value& v) {
  if (const std::string* s = v.GetString()) return Value(Clip(*s, kTextBytes));
  if (v.IsList() || v.IsObject()) return std::nullopt;
  return v;
}

}  // namespace

// One search: its stop and done signals.
struct Service::Search {
  std::atomic<bool> stop{false};
  base::Latch done;
  // The workers asking a device now: a stop ends them, so that it needs no wait for a slow
  // device's whole time.
  std::mutex asking_mu;
  std::set<std::shared_ptr<worker::Process>> asking;

  void Halt() {
    stop = true;
    std::lock_guard lock(asking_mu);
    for (const auto& live : asking) {
      if (auto* killer = dynamic_cast<worker::Killer*>(live.get())) killer->Kill();
    }
  }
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
  if (search) search->Halt();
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
    by_host_.clear();
    names_left_ = kSearchNameBytes;
    names_held_.Reset();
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
  by_host_.clear();
  names_left_ = kSearchNameBytes;
  names_held_.Reset();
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

void Service::AddFound(ObjectPtr entry) {
  by_host_[entry->Find("ip")->AsString()].push_back(entry.get());
  found_->push_back(std::move(entry));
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
          if (r.open) AddFound(FoundEntry(targets[k], r.ms));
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
  Workers workers;
  try {
    workers.spare = spawn_(executable_, nullptr);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
  base::Queue<Target> queue(open.size() + 1);
  for (const Target& t : open) queue.Push(t);
  queue.Close();
  IdentifyAll(search, queue, open.size(), workers);
  if (workers.spare) workers.spare->Close();
}

void Service::IdentifyAll(const std::shared_ptr<Search>& search, base::Queue<Target>& queue,
                          size_t most, Workers& workers) {
  std::vector<std::jthread> askers;
  for (size_t i = 0; i < std::min(kIdentifyWorkers, most); ++i) {
    askers.emplace_back([&] {
      std::shared_ptr<worker::Process> live;
      while (auto t = queue.Pop()) {
        if (search->stop) continue;  // only drain
        Value reply = AskFree(search, workers, live, *t);
        // A stop may have ended the worker under the request: its entry stays unanswered.
        if (!search->stop) Update(t->host, reply);
      }
      if (live) live->Close();
    });
  }
}

Value Service::AskFree(const std::shared_ptr<Search>& search, Workers& workers,
                       std::shared_ptr<worker::Process>& live, const Target& t) {
  // A worker that a timed-out identify ended is replaced, so that the next device is asked by
  // a free one.
  if (live && !live->Alive()) {
    live->Close();
    live = nullptr;
  }
  if (!live) {
    // One start at a time: after a failed one no other is tried.
    std::lock_guard lock(workers.mu);
    if (workers.spare) {
      live = std::move(workers.spare);
    } else if (!workers.start_error) {
      try {
        live = spawn_(executable_, nullptr);
      } catch (const std::exception& e) {
        workers.start_error = e.what();
      }
    }
    if (!live) {
      auto failed = pyjson::NewObject();
      failed->Set("identified", false).Set("reason", Clip(*workers.start_error, kReasonBytes));
      return failed;
    }
  }
  {
    // Halt raises the flag before it takes the lock: a worker entered here is either seen by
    // it or never asks.
    std::lock_guard lock(search->asking_mu);
    if (search->stop) return Value();
    search->asking.insert(live);
  }
  Value reply = Ask(*live, t);
  std::lock_guard lock(search->asking_mu);
  search->asking.erase(live);
  return reply;
}

void Service::RunLive(std::shared_ptr<Search> search, std::vector<Target> targets, int port) {
  try {
    base::Queue<Target> open_targets(targets.size() + 1);
    Workers workers;
    std::jthread identify([&] { IdentifyAll(search, open_targets, targets.size(), workers); });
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
              // Appended while the search runs, so that a push watcher is sent the new entry
              // alone; Finish puts the list in address order.
              if (r.open) AddFound(FoundEntry(t, r.ms));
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

void Service::SetBudget(std::shared_ptr<native::DeviceBudget> budget) {
  std::lock_guard lock(mu_);
  budget_ = std::move(budget);
}

void Service::Update(const std::string& host, const Value& reply) {
  const pyjson::Object* r = reply.GetObject();
  std::string reason;
  for (const char* key : {"reason", "identity_note", "devices_note"}) {
    const Value* v = r ? r->Find(key) : nullptr;
    if (v && pyjson::Truthy(*v)) {
      reason += (reason.empty() ? "" : "; ") + Clip(TextOf(*v), kReasonBytes);
    }
  }
  reason = Clip(reason, kReasonBytes);
  {
    std::lock_guard lock(mu_);
    std::optional<Value> names;
    Value count;
    const std::vector<pyjson::Object*> none;
    auto entries = by_host_.find(host);
    for (pyjson::Object* e : entries == by_host_.end() ? none : entries->second) {
      pyjson::Object& entry = *e;
      if (r != nullptr) {
        for (const char* key : {"identified", "vendor", "model", "revision"}) {
          const Value* v = r->Find(key);
          if (std::optional<Value> kept = v ? Scalar(*v) : std::nullopt) entry.Set(key, *kept);
        }
        if (const Value* devices = r->Find("devices")) {
          // The first names and how many the device lists.
          if (!names) {
            // The names kept are held in the budget of what is kept of devices' models too, at
            // what they cost in memory; without room there, only their count is kept.
            size_t left = names_left_;
            size_t memory = 0;
            pyjson::ListPtr summary = SummaryNames(*devices, left, memory);
            native::Lease held = budget_->TryTake(memory);
            if (held || left == names_left_) {
              names_left_ = left;
              names_held_.Join(std::move(held));
              names = Value(summary);
            } else {
              names = Value(pyjson::NewList());
            }
            const Value* listed = r->Find("devices_count");
            const pyjson::List* list = devices->GetList();
            count = listed && listed->IsInt()
                        ? *listed
                        : Value(static_cast<int64_t>(list ? list->size() : 0));
          }
          entry.Set("devices", *names);
        }
        if (const Value* v = r->Find("connect_ms")) {
          if (std::optional<Value> kept = Scalar(*v)) entry.Set("connect_ms", *kept);
        }
        if (names) entry.Set("devices_count", count);
      }
      entry.Set("reason", reason);
    }
  }
  Changed();
}

// Puts the found entries in address order (an equal address keeps its place).
void Service::SortFound() {
  std::stable_sort(found_->begin(), found_->end(), [](const Value& a, const Value& b) {
    return Numeric(*a.GetObject()->Find("ip")) < Numeric(*b.GetObject()->Find("ip"));
  });
}

void Service::Finish(const std::shared_ptr<Search>& search) {
  std::lock_guard lock(mu_);
  SortFound();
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
  SortFound();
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
    search->Halt();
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

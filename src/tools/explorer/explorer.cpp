#include "tools/explorer/explorer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include "apperr/error.h"
#include "native/ceiling.h"
#include "tools/numlog/numlog.h"
#include "tools/pytext/pytext.h"
#include "typedcmd/typedcmd.h"

namespace tools::explorer {
namespace {

using namespace std::chrono_literals;
using apperr::Kind;

constexpr std::string_view kLostMessage =
    "The device closed the connection. Press Connect to try again.";
constexpr std::string_view kLostRetry = "Press Connect to try again.";
constexpr std::string_view kConnectFirst = "Connect to a device first";
constexpr size_t kMaxWatch = 200;
constexpr size_t kMaxRead = 200;
constexpr size_t kMaxCacheBytes = size_t{64} << 20;
constexpr auto kMinPollGap = 50ms;
constexpr auto kStopWait = 10s;

apperr::Error Invalid(std::string_view text) {
  return apperr::Error(Kind::kInvalid, std::string(text));
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

const Value& Member(const Object& o, std::string_view key) {
  static const Value kNone;
  const Value* v = o.Find(key);
  return v ? *v : kNone;
}

ObjectPtr CopyObject(const Object& o) {
  ObjectPtr copy = pyjson::NewObjectSize(o.Len());
  for (const auto& e : o.entries()) copy->Set(e.key, e.value);
  return copy;
}

}  // namespace

std::shared_ptr<Service> Service::New(std::string executable, std::shared_ptr<memory::Store> memory,
                                      std::shared_ptr<control::Operator> control, Emitter emit) {
  return std::shared_ptr<Service>(
      new Service(std::move(executable), std::move(memory), std::move(control), std::move(emit)));
}

Service::Service(std::string executable, std::shared_ptr<memory::Store> memory,
                 std::shared_ptr<control::Operator> control, Emitter emit)
    : executable_(std::move(executable)),
      spawn_(worker::Spawn),
      budget_(native::EngineDeviceBudget()),
      share_(budget_->Share()),
      kept_(native::EngineKeptBudget()),
      emit_(emit ? std::move(emit) : Emitter([](const std::string&, ObjectPtr) {})),
      memory_(std::move(memory)),
      control_(std::move(control)),
      poll_stop_(std::make_shared<base::Latch>()) {}

Service::~Service() { Close(); }

void Service::SetSpawner(worker::Spawner spawn) { spawn_ = std::move(spawn); }

void Service::SetBudget(std::shared_ptr<native::DeviceBudget> budget) {
  budget_ = std::move(budget);
  share_ = budget_->Share();
}

void Service::SetKeptBudget(std::shared_ptr<native::DeviceBudget> kept) { kept_ = std::move(kept); }

void Service::OnChange(ChangeHook hook) {
  hook_.store(hook ? std::make_shared<const ChangeHook>(std::move(hook)) : nullptr);
}

void Service::Changed() {
  if (auto hook = hook_.load()) (*hook)("explorer");
}

void Service::SetMessage(std::string text) {
  {
    std::lock_guard lock(mu_);
    message_ = std::move(text);
  }
  Changed();
}

Service::Endpoint Service::GetEndpoint() {
  std::lock_guard lock(mu_);
  if (!port_) return {};
  return {host_, *port_, true};
}

// --- The worker ---

bool Service::Alive() {
  std::lock_guard lock(mu_);
  return process_ && process_->Alive();
}

std::shared_ptr<worker::Process> Service::Worker() {
  std::lock_guard spawn_lock(spawn_mu_);
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (process_ && process_->Alive()) return process_;
    generation = ++spawned_;
  }
  std::weak_ptr<Service> self = weak_from_this();
  std::shared_ptr<worker::Process> fresh =
      spawn_(executable_, [self, generation](const ObjectPtr& event) {
        if (auto s = self.lock()) s->Event(generation, event);
      });
  fresh->SetBudget(share_);
  Value hello;
  try {
    hello = fresh->Request("hello", 10s, nullptr);
  } catch (...) {
    fresh->Close();
    throw;
  }
  if (!control::HasCapability(hello, "explore")) {
    fresh->Close();
    throw apperr::Error(Kind::kUnavailable,
                        "The live client is outdated; rebuild the native programs");
  }
  std::lock_guard lock(mu_);
  process_ = fresh;
  generation_ = generation;
  return fresh;
}

Value Service::Request(std::string_view op, worker::Duration timeout, const Object* args,
                       native::Lease* kept) {
  std::shared_ptr<worker::Process> process;
  {
    std::lock_guard lock(mu_);
    if (process_ && state_ == "connected") process = process_;
  }
  if (!process) throw Invalid(kConnectFirst);
  if (kept != nullptr) return process->RequestKept(op, timeout, args, *kept);
  return process->Request(op, timeout, args);
}

void Service::Event(uint64_t generation, const ObjectPtr& event) {
  const std::string* name = Member(*event, "event").GetString();
  if (name == nullptr) return;
  // The reason the worker gives when it ended the association itself for what the device did.
  const std::string* error = nullptr;
  if (*name == "live_connection") {
    const std::string* state = Member(*event, "state").GetString();
    if (state == nullptr || *state != "closed") return;
    error = Member(*event, "error").GetString();
  } else if (*name == "worker_failed") {
    // A live worker that died is no connection any more: only its own failure counts. Ended at
    // its memory ceiling, it says so.
    error = native::CeilingReason(*event);
    std::lock_guard lock(mu_);
    if (generation != generation_ || state_ != "connected") return;
  } else {
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (state_ == "connected") {
      state_ = "lost";
      message_ =
          error != nullptr && !error->empty()
              ? fmt::format("The connection to the device was ended: {}. {}", *error, kLostRetry)
              : std::string(kLostMessage);
      poll_stop_->Set();
    }
  }
  Changed();
}

std::shared_ptr<worker::Process> Service::TakeWorker() {
  std::lock_guard lock(mu_);
  std::shared_ptr<worker::Process> p = std::move(process_);
  process_.reset();
  return p;
}

// --- Connection ---

ObjectPtr Service::ConnectThrough(const Value& host, const Value& port, const std::string& local) {
  const CheckedEndpoint endpoint = CheckEndpoint(host, port);
  std::unique_lock connect_lock(connect_mu_);
  struct Notify {
    Service* s;
    std::unique_lock<std::mutex>& lock;
    ~Notify() {
      lock.unlock();
      s->Changed();
    }
  } notify{this, connect_lock};
  bool same = false;
  {
    std::lock_guard lock(mu_);
    same = state_ == "connected" && port_ && host_ == endpoint.host &&
           pytext::Equal(*port_, endpoint.port) && local_ == local;
  }
  if (same && Alive()) return Status();
  return Connecting(endpoint.host, endpoint.port, local);
}

ObjectPtr Service::Connecting(const std::string& host, const Value& port,
                              const std::string& local) {
  Disconnect();
  if (!Exists(executable_)) {
    throw apperr::Error(
        Kind::kUnavailable,
        "The live client (tavrin_live) is not built yet; rebuild the native programs");
  }
  const std::string endpoint = EndpointKey(host, port);
  {
    std::lock_guard lock(mu_);
    state_ = "connecting";
    message_ = "Connecting to " + endpoint;
    host_ = host;
    port_ = port;
    local_ = local;
  }
  Changed();
  try {
    std::shared_ptr<worker::Process> process = Worker();
    process->SetPeer(host);
    Object args;
    args.Set("ip", host).Set("port", port).Set("timeout_ms", int64_t{5000});
    if (!local.empty()) args.Set("local", local);
    process->Request("connect", 15s, &args);
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mu_);
      state_ = "failed";
      message_ = e.what();
    }
    std::string text = "Could not open an IEC 61850 association to " + endpoint;
    if (local.empty()) {
      text += ". Check the address, the cable and that the device allows another client.";
    } else {
      text += " from the chosen card (" + local +
              "). That card may not reach this address: choose another card or let the system "
              "choose.";
    }
    throw apperr::Error(Kind::kUnavailable, text);
  }
  {
    std::lock_guard lock(mu_);
    state_ = "connected";
    message_ = "Connected to " + endpoint;
  }
  ObjectPtr payload = pyjson::NewObject();
  payload->Set("host", host).Set("port", port);
  emit_("explorer_connected", payload);
  if (!memory_) return Status();
  try {
    return StartWatching();
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mu_);
      message_ =
          std::string("Connected (read-only). Automatic watching did not start: ") + e.what();
    }
    return Status();
  }
}

ObjectPtr Service::Disconnect() {
  StopPolling();
  std::shared_ptr<worker::Process> process;
  {
    std::lock_guard lock(mu_);
    cache_.clear();
    cache_bytes_ = 0;
    values_.clear();
    if (state_ != "disconnected") {
      state_ = "disconnected";
      message_ = "Disconnected";
    }
    process = process_;
  }
  if (process && process->Alive()) {
    try {
      process->Request("disconnect", 10s, nullptr);
    } catch (const std::exception&) {
      if (auto p = TakeWorker()) p->Close();
    }
  }
  ObjectPtr status = Status();
  Changed();
  return status;
}

void Service::Close() {
  StopPolling();
  JoinWarm();
  if (auto p = TakeWorker()) p->Close();
  std::vector<std::jthread> polls;
  {
    std::lock_guard lock(tasks_mu_);
    closed_ = true;
    polls.swap(polls_);
  }
  for (auto& t : polls) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

void Service::JoinWarm() {
  std::jthread warm;
  {
    std::lock_guard lock(tasks_mu_);
    warm = std::move(warm_);
  }
  if (warm.joinable() && warm.get_id() != std::this_thread::get_id()) warm.join();
}

ObjectPtr Service::Warm() {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    start = !process_ && Exists(executable_);
  }
  if (start) {
    std::lock_guard lock(tasks_mu_);
    // A task still running will produce the worker; a finished one is joined first.
    if (!closed_ && !warm_busy_.exchange(true)) {
      if (warm_.joinable()) warm_.join();
      warm_ = std::jthread([this] {
        try {
          Worker();
        } catch (const std::exception& e) {
          SetMessage(e.what());
        }
        warm_busy_ = false;
      });
    }
  }
  return Status();
}

ObjectPtr Service::SectionOf(const ObjectPtr& settings) {
  const Object* section = Member(*settings, "explorer").GetObject();
  return section ? CopyObject(*section) : pyjson::NewObject();
}

ObjectPtr Service::Status() {
  ObjectPtr remembered;
  if (memory_) {
    remembered = SectionOf(memory_->Get());
  } else {
    remembered = pyjson::NewObject();
    remembered->Set("host", "").Set("port", int64_t{102});
  }
  ObjectPtr status = pyjson::NewObject();
  std::lock_guard lock(mu_);
  status->Set("state", state_).Set("message", message_);
  if (port_) {
    status->Set("host", host_).Set("port", *port_);
  } else {
    status->Set("host", Member(*remembered, "host")).Set("port", Member(*remembered, "port"));
  }
  pyjson::ListPtr rows = pyjson::NewList();
  rows->reserve(watch_.size());
  for (const Value& item : watch_) {
    ObjectPtr row = CopyObject(*item.AsObject());
    auto it = values_.find(Text(Member(*row, "ref")));
    if (it != values_.end()) {
      for (const auto& e : it->second->entries()) row->Set(e.key, e.value);
    } else {
      row->Set("text", "").Set("status", "pending").Set("at", Value());
    }
    rows->push_back(Value(row));
  }
  status->Set("watch", Value(rows))
      .Set("interval_ms", interval_)
      .Set("polling", polling_)
      .Set("reads", reads_);
  if (!local_.empty() && port_) status->Set("local", local_);
  return status;
}

ObjectPtr Service::Activity() {
  std::lock_guard lock(mu_);
  ObjectPtr a = pyjson::NewObject();
  a->Set("state", state_)
      .Set("host", port_ ? host_ : std::string())
      .Set("polling", polling_)
      .Set("watched", static_cast<int64_t>(watch_.size()));
  return a;
}

// --- Browsing and reading ---

Value Service::Cached(const std::string& key, const std::function<Value(native::Lease&)>& fetch) {
  std::shared_ptr<const std::string> kept;
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) kept = it->second.text;
  }
  // Parsed again for each answer, outside the lock: a parsed tree costs several times its text,
  // so a large one takes its text's share of the device budget while it is built, as the
  // worker's frame of it did.
  if (kept) {
    native::Lease parsing;
    if (kept->size() > native::kFreeFrameOctets) {
      try {
        parsing = share_->Take(kept->size());
      } catch (const native::DeviceBudgetError& e) {
        throw apperr::RuntimeError(e.what());
      }
    }
    return pyjson::Decode(*kept);
  }
  // The reply's share of the device budget in transit is held until the answer is built.
  native::Lease reply;
  Value value = fetch(reply);
  // A device's model is the device's to size: the cache holds what browsing fetched as text,
  // which is what it costs, up to a budget, and starts again when the next answer would pass it
  // or the kept budget has no room for it; an answer that finds no room then is not cached.
  auto text = std::make_shared<const std::string>(pyjson::Compact(value));
  const size_t bytes = key.size() + text->size();
  std::lock_guard lock(mu_);
  native::Lease held = kept_->TryTake(bytes);
  // The cache is the one holder of the kept budget that can start again at any time, so it
  // takes at most a quarter of it and leaves the rest to what cannot (the live sessions).
  const size_t most = std::min(kMaxCacheBytes, kept_->Total() / 4);
  if (cache_bytes_ + bytes > most || !held) {
    cache_.clear();
    cache_bytes_ = 0;
    if (!held) held = kept_->TryTake(bytes);
  }
  if (held && bytes <= most &&
      cache_.emplace(key, CacheEntry{std::move(text), std::move(held)}).second) {
    cache_bytes_ += bytes;
  }
  return value;
}

Value Service::Names(const Object& args, native::Lease& kept) {
  Value reply = Request("explore", 30s, &args, &kept);
  const Object* o = reply.GetObject();
  const Value* names = o ? o->Find("names") : nullptr;
  if (names == nullptr) throw KeyError("KeyError: 'names'");
  return *names;
}

Value Service::Devices() {
  return Cached("devices", [this](native::Lease& kept) { return Names(Object(), kept); });
}

Value Service::Nodes(const std::string& device) {
  return Cached(std::string("nodes\0", 6) + device, [&](native::Lease& kept) {
    Object args;
    args.Set("device", device);
    return Names(args, kept);
  });
}

ObjectPtr Service::Node(const std::string& ref) {
  if (std::count(ref.begin(), ref.end(), '/') != 1) {
    throw Invalid("A logical node reference looks like LD/LN, for example IED1CTRL/XCBR1");
  }
  Value view = Cached(std::string("node\0", 5) + ref, [&](native::Lease& kept) {
    Object args;
    args.Set("node", ref);
    Value reply = Request("explore", 60s, &args, &kept);
    static const Object kEmpty;
    const Object* o = reply.GetObject();
    return Value(NodeView(ref, o ? *o : kEmpty));
  });
  return view.AsObject();
}

ObjectPtr Service::Read(const List& items) {
  if (items.empty() || items.size() > kMaxRead) {
    throw Invalid("Read between 1 and 200 attributes at a time");
  }
  Split split = SplitSBO(items);
  Value reply;
  if (!split.read.empty()) {
    pyjson::ListPtr refs = pyjson::NewList();
    refs->reserve(split.read.size());
    for (const Value& item : split.read) {
      const Object* o = item.GetObject();
      ObjectPtr r = pyjson::NewObjectSize(2);
      r->Set("ref", o ? Member(*o, "ref") : Value()).Set("fc", o ? Member(*o, "fc") : Value());
      refs->push_back(Value(r));
    }
    Object args;
    args.Set("refs", Value(refs));
    reply = Request("read", 30s, &args);
    std::lock_guard lock(mu_);
    ++reads_;
  }
  const double at = numlog::Now();
  ObjectPtr result = pyjson::NewObject();
  for (const std::string& ref : split.skipped) result->Set(ref, Value(NotRead(at)));
  const Object* o = reply.GetObject();
  const List* values = o ? Member(*o, "values").GetList() : nullptr;
  if (values) {
    for (const Value& ev : *values) {
      const Object* element = ev.GetObject();
      if (element == nullptr) continue;
      if (const Value* structure = element->Find("structure")) {
        if (const Object* s = structure->GetObject()) {
          for (const auto& e : s->entries())
            result->Set(e.key, Value(Described(e.key, e.value, at)));
        }
        continue;
      }
      const std::string ref = Text(Member(*element, "ref"));
      if (const Value* value = element->Find("value")) {
        result->Set(ref, Value(Described(ref, *value, at)));
        continue;
      }
      const Value& error = Member(*element, "error");
      std::string text;
      if (error.IsString() && error.AsString() == "access_error") {
        text =
            "device refused the read (access error " + Text(Member(*element, "access_error")) + ")";
      } else {
        // The worker's words for the number, when it gives them.
        const Value* words = element->Find("error_text");
        text = "read failed (MMS error " + Text(error) +
               (words != nullptr && words->IsString() ? ": " + words->AsString() : "") + ")";
      }
      ObjectPtr record = pyjson::NewObjectSize(4);
      record->Set("raw", Value()).Set("text", text).Set("status", "error").Set("at", at);
      result->Set(ref, Value(record));
    }
  }
  {
    std::lock_guard lock(mu_);
    for (const auto& e : result->entries()) values_[e.key] = e.value.AsObject();
  }
  Changed();
  return result;
}

// --- Watch list and polling ---

ObjectPtr Service::SetWatch(const List& items, const Value& interval) {
  struct Notify {
    Service* s;
    ~Notify() { s->Changed(); }
  } notify{this};
  List watch;
  std::vector<std::pair<std::string, std::string>> seen;
  for (const Value& item : items) {
    const Object* o = item.GetObject();
    const Object empty;
    const Object& it = o ? *o : empty;
    std::string ref = Text(Member(it, "ref"));
    std::string fc = Text(Member(it, "fc"));
    if (std::find(seen.begin(), seen.end(), std::pair(ref, fc)) != seen.end()) continue;
    seen.emplace_back(ref, fc);
    const Value* type = it.Find("type");
    ObjectPtr w = pyjson::NewObjectSize(3);
    w->Set("ref", ref).Set("fc", fc).Set("type", type ? Text(*type) : std::string());
    watch.push_back(Value(w));
  }
  if (watch.size() > kMaxWatch) throw Invalid("The watch list holds at most 200 attributes");
  std::optional<int64_t> new_interval;
  if (!interval.IsNull()) {
    new_interval = pytext::Int64(interval);
    if (!new_interval || *new_interval < 500 || *new_interval > 60000) {
      throw Invalid("Choose a poll interval between 0.5 and 60 seconds");
    }
  }
  {
    const double at = numlog::Now();
    std::lock_guard lock(mu_);
    if (new_interval) interval_ = *new_interval;
    watch_ = std::move(watch);
    for (const Value& w : watch_) {
      const Object& o = *w.AsObject();
      if (SelectsOnRead(Member(o, "ref"), Member(o, "fc"))) {
        values_[Member(o, "ref").AsString()] = NotRead(at);
      }
    }
  }
  if (memory_) Remember();
  return Status();
}

void Service::Remember() {
  const Endpoint endpoint = GetEndpoint();
  if (!endpoint.present) return;
  ObjectPtr section = SectionOf(memory_->Get());
  const Object* by_host = Member(*section, "watch_by_host").GetObject();
  ObjectPtr copy = by_host ? CopyObject(*by_host) : pyjson::NewObject();
  pyjson::ListPtr list = pyjson::NewList();
  int64_t interval = 0;
  {
    std::lock_guard lock(mu_);
    for (const Value& w : watch_) {
      const Object& o = *w.AsObject();
      ObjectPtr item = pyjson::NewObjectSize(3);
      item->Set("ref", Member(o, "ref")).Set("fc", Member(o, "fc")).Set("type", Member(o, "type"));
      list->push_back(Value(item));
    }
    interval = interval_;
  }
  copy->Set(EndpointKey(endpoint.host, endpoint.port), Value(list));
  Object changes;
  changes.Set("host", endpoint.host)
      .Set("port", endpoint.port)
      .Set("interval_ms", interval)
      .Set("watch_by_host", Value(copy));
  memory_->Update("explorer", changes);
}

ObjectPtr Service::StartWatching() {
  const Endpoint endpoint = GetEndpoint();
  ObjectPtr section = SectionOf(memory_->Get());
  List list;
  if (const Object* by_host = Member(*section, "watch_by_host").GetObject()) {
    if (const Value* l = by_host->Find(EndpointKey(endpoint.host, endpoint.port))) {
      if (const List* items = l->GetList()) list = *items;
    }
  }
  if (list.empty()) list = BuildWatch();
  if (list.empty()) return Status();
  SetWatch(list, Member(*section, "interval_ms"));
  return StartPolling();
}

List Service::BuildWatch() {
  List proposal;
  Value devices = Devices();
  const List* device_list = devices.GetList();
  if (device_list == nullptr) return MergeWatch(proposal);
  for (const Value& device_value : *device_list) {
    const std::string device = Text(device_value);
    Value nodes = Nodes(device);
    std::vector<std::string> names;
    if (const List* node_list = nodes.GetList()) {
      for (const Value& n : *node_list) names.push_back(Text(n));
    }
    for (const std::string& ref : KeyNodes(device, names)) {
      ObjectPtr view;
      try {
        view = Node(ref);
      } catch (const worker::Timeout&) {
        throw;
      } catch (const apperr::Error& e) {
        // The device refused or could not describe this node.
        if (e.kind() == Kind::kUnavailable) continue;
        throw;
      }
      List points = KeyPoints(*view);
      proposal.insert(proposal.end(), points.begin(), points.end());
    }
  }
  return MergeWatch(proposal);
}

ObjectPtr Service::StartPolling() {
  struct Notify {
    Service* s;
    ~Notify() { s->Changed(); }
  } notify{this};
  {
    std::lock_guard lock(mu_);
    if (watch_.empty()) throw Invalid("Add attributes to the watch list first");
  }
  Request("hello", 30s, nullptr);
  StopPolling();
  auto stop = std::make_shared<base::Latch>();
  auto done = std::make_shared<base::Latch>();
  {
    std::lock_guard tasks(tasks_mu_);
    if (closed_) return Status();
    {
      std::lock_guard lock(mu_);
      poll_stop_ = stop;
      poll_done_ = done;
      polling_ = true;
    }
    // Tasks that ended are joined here; one that outlived its stop is kept until it ends.
    std::erase_if(polls_, [](std::jthread& t) { return !t.joinable(); });
    polls_.emplace_back([this, stop, done] { Poll(stop, done); });
  }
  return Status();
}

void Service::Poll(std::shared_ptr<base::Latch> stop, std::shared_ptr<base::Latch> done) {
  while (!stop->IsSet()) {
    const auto start = std::chrono::steady_clock::now();
    List watch;
    int64_t interval = 0;
    {
      std::lock_guard lock(mu_);
      watch = watch_;
      interval = interval_;
    }
    if (!watch.empty()) {
      try {
        Read(watch);
      } catch (const std::exception& e) {
        SetMessage(std::string("Polling paused: ") + e.what());
        break;
      }
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    const auto gap = std::max<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(interval) - spent, kMinPollGap);
    stop->WaitFor(gap);
  }
  {
    std::lock_guard lock(mu_);
    // A task that outlived its stop does not clear the flag of the task that replaced it.
    if (poll_stop_ == stop) polling_ = false;
  }
  Changed();
  done->Set();
}

ObjectPtr Service::StopPolling() {
  std::shared_ptr<base::Latch> stop, done;
  {
    std::lock_guard lock(mu_);
    stop = poll_stop_;
    done = std::move(poll_done_);
    poll_done_.reset();
  }
  stop->Set();
  if (done) done->WaitFor(kStopWait);
  {
    std::lock_guard lock(mu_);
    polling_ = false;
  }
  ObjectPtr status = Status();
  Changed();
  return status;
}

// --- Commands ---

namespace {

struct Connection {
  std::string host;
  Value port;
  std::string local;
};

std::string TypedSummary(const std::string& action, const Object& result) {
  const Value& ok = Member(result, "ok");
  if (ok.IsBool() && ok.AsBool()) {
    const Value& canceled = Member(result, "canceled");
    const Value& selected = Member(result, "selected");
    if (action == "cancel") {
      return canceled.IsBool() && canceled.AsBool()
                 ? "The selection was canceled."
                 : "Nothing was selected, so there was nothing to cancel.";
    }
    if (action == "select") {
      return selected.IsBool() && selected.AsBool()
                 ? "Selected. Send Operate before the time runs out, or Cancel."
                 : "This control operates directly; no select is needed.";
    }
  }
  return control::Summary(result);
}

}  // namespace

ObjectPtr Service::Command(const std::string& action, const std::string& ref,
                           const std::string& kind, const Value& value, const Value& options,
                           bool confirmed) {
  static constexpr std::pair<std::string_view, std::string_view> kActions[] = {
      {"select", "typed_select"}, {"operate", "typed_operate"}, {"cancel", "typed_cancel"}};
  std::string op;
  for (const auto& [a, o] : kActions) {
    if (a == action) op = o;
  }
  if (op.empty()) throw Invalid("Action must be select, operate or cancel");
  if (action != "cancel" && !confirmed) throw Invalid("Confirm the command first");
  typedcmd::Options parsed = typedcmd::ParseOptions(options);
  Connection c;
  {
    std::lock_guard lock(mu_);
    if (state_ != "connected" || !port_) throw Invalid(kConnectFirst);
    c = {host_, *port_, local_};
  }
  if (parsed.or_cat == 0) parsed.or_cat = 3;
  Object args;
  args.Set("ip", c.host).Set("port", c.port).Set("ref", ref);
  typedcmd::Fields(parsed, args);
  if (!c.local.empty()) args.Set("local", c.local);
  if (action == "operate" || !value.IsNull()) {
    typedcmd::Control control;
    control.ref = ref;
    control.value_kind = kind == "enum" ? "int" : kind;
    typedcmd::WireValue wire = typedcmd::Wire(value, Value(), control);
    args.Set("value", wire.value).Set("kind", kind);
  }
  if (action == "operate") args.Set("require_select", false);
  auto* typed = dynamic_cast<control::TypedOperator*>(control_.get());
  if (typed == nullptr) {
    throw apperr::Error(Kind::kUnavailable,
                        "The control program is outdated; rebuild the native programs");
  }
  ObjectPtr result = typed->Typed(op, args);
  std::string summary = TypedSummary(action, *result);
  ObjectPtr event = pyjson::NewObject();
  event->Set("host", c.host)
      .Set("ref", ref)
      .Set("value", value)
      .Set("action", action)
      .Set("ok", Member(*result, "ok"))
      .Set("result", summary);
  emit_("explorer_command", event);
  ObjectPtr answer = pyjson::NewObject();
  answer->Set("result", Value(result)).Set("summary", summary);
  return answer;
}

ObjectPtr Service::Operate(const std::string& ref, const Value& value, const Value& options,
                           bool confirmed) {
  if (!confirmed) throw Invalid("Confirm the command first");
  Connection c;
  {
    std::lock_guard lock(mu_);
    if (state_ != "connected" || !port_) throw Invalid(kConnectFirst);
    c = {host_, *port_, local_};
  }
  Value with_local = options;
  if (!c.local.empty()) {
    ObjectPtr o = options.IsObject() ? CopyObject(*options.AsObject()) : pyjson::NewObject();
    o->Set("local", c.local);
    with_local = Value(o);
  }
  if (!control_) {
    throw apperr::Error(Kind::kUnavailable,
                        "The control program (tavrin_control) is not built yet; rebuild the "
                        "native programs");
  }
  ObjectPtr result = control_->Operate(c.host, c.port, ref, value, with_local);
  std::string summary = control::Summary(*result);
  ObjectPtr event = pyjson::NewObject();
  event->Set("host", c.host)
      .Set("ref", ref)
      .Set("value", value)
      .Set("ok", Member(*result, "ok"))
      .Set("result", summary);
  emit_("explorer_command", event);
  Value observed;
  try {
    const std::string status_ref = ref + ".stVal";
    ObjectPtr item = pyjson::NewObject();
    item->Set("ref", status_ref).Set("fc", "ST");
    ObjectPtr read = Read(List{Value(item)});
    if (const Value* r = read->Find(status_ref)) observed = *r;
  } catch (const std::exception&) {
    // The operate stands; only its observation is missing.
  }
  ObjectPtr answer = pyjson::NewObject();
  answer->Set("result", Value(result)).Set("summary", summary).Set("observed", observed);
  return answer;
}

}  // namespace tools::explorer

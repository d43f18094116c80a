#include "push/area.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "apperr/error.h"
#include "base/hex.h"
#include "base/random.h"

namespace push {

namespace detail {

// One entry of a client's outbox: a frame, or no frame for "the instance's current full frame".
struct Outgoing {
  std::shared_ptr<Instance> in;
  Frame frame;
  int64_t rev = 0;
};

// One front-end tab. Every field below `mu` is guarded by it.
struct Client {
  explicit Client(std::string client_id) : id(std::move(client_id)) {}

  const std::string id;
  std::mutex mu;
  // The instance followed under each topic name.
  std::map<std::string, std::shared_ptr<Instance>, std::less<>> topics;
  // What the stream still has to send, at most one entry per topic name, and its positions.
  std::vector<Outgoing> outbox;
  std::unordered_map<std::string, size_t> index;
  // The highest revision handed to the stream per instance.
  std::unordered_map<const Instance*, int64_t> sent;
  // Present only while a stream is attached.
  std::shared_ptr<Wake> wake;
  int64_t attached = 0;
  int64_t streams = 0;
  TimerPtr expiry;

  void Signal() {
    if (wake) wake->Signal();
  }

  void StopExpiry() {
    if (expiry) {
      expiry->Stop();
      expiry.reset();
    }
  }

  // The topic's entry becomes a request for the instance's current full frame.
  void SetFull(const std::string& name, std::shared_ptr<Instance> in) {
    auto it = index.find(name);
    if (it != index.end()) {
      outbox[it->second] = {std::move(in), nullptr, 0};
    } else {
      index.emplace(name, outbox.size());
      outbox.push_back({std::move(in), nullptr, 0});
    }
  }

  void Offer(const std::shared_ptr<Instance>& in, const Frame& frame, int64_t revision) {
    const std::string& name = in->topic().name;
    auto followed = topics.find(name);
    if (followed == topics.end() || followed->second != in) return;
    auto sent_at = sent.find(in.get());
    if (sent_at != sent.end() && sent_at->second >= revision) return;
    auto it = index.find(name);
    if (it != index.end()) {
      // Two frames waiting for one topic: the current full frame replaces both.
      outbox[it->second] = {in, nullptr, 0};
    } else {
      index.emplace(name, outbox.size());
      outbox.push_back({in, frame, revision});
    }
    Signal();
  }

  // A full frame of the named topics the client follows (every followed topic for null).
  void WantFull(const std::vector<std::string>* names) {
    if (names) {
      for (const std::string& name : *names) {
        auto it = topics.find(name);
        if (it != topics.end()) SetFull(it->first, it->second);
      }
    } else {
      for (const auto& [name, in] : topics) SetFull(name, in);
    }
    Signal();
  }
};

const std::string* StringMember(const pyjson::Object& object, std::string_view key) {
  const pyjson::Value* v = object.Find(key);
  return v ? v->GetString() : nullptr;
}

void Wake::Signal() {
  std::lock_guard lock(mu_);
  token_ = true;
  if (waiting_) waiting_->request_stop();
}

void Wake::Wait(const std::function<void(std::stop_token)>& wait) {
  std::stop_source source;
  {
    std::lock_guard lock(mu_);
    if (token_) {
      token_ = false;
      return;
    }
    waiting_ = &source;
  }
  wait(source.get_token());
  std::lock_guard lock(mu_);
  waiting_ = nullptr;
  token_ = false;
}

}  // namespace detail

namespace {

using std::chrono::milliseconds;

template <typename D>
D Or(D value, D fallback) {
  return value > D::zero() ? value : fallback;
}

std::map<std::string, TopicPtr, std::less<>> ByName(const std::vector<TopicPtr>& topics) {
  std::map<std::string, TopicPtr, std::less<>> out;
  for (const auto& t : topics) out.emplace(t->name, t);
  return out;
}

}  // namespace

Area::Area(Options options)
    : bus_(std::move(options.bus)),
      values_(std::move(options.values)),
      listen_(std::move(options.listen)),
      clock_(options.clock ? std::move(options.clock) : std::make_shared<WallClock>()),
      topics_(ByName(options.topics)),
      names_(Names(options.topics)),
      epoch_(options.epoch.empty() ? base::HexLower(base::RandomBytes(8)) : options.epoch),
      beat_(Or(options.beat, milliseconds(10'000))),
      gather_(Or(options.gather, milliseconds(16))),
      settle_(Or(options.settle, milliseconds(1))),
      grace_(Or(options.grace, milliseconds(30'000))),
      clients_(options.clients > 0 ? static_cast<size_t>(options.clients) : 32) {
  auto paths = pyjson::NewObject();
  for (const auto& t : options.topics) {
    if (t->path.empty()) continue;
    auto params = pyjson::NewList();
    for (const auto& p : t->params) params->push_back(p);
    auto entry = pyjson::NewObject();
    entry->Set("t", t->name).Set("params", params);
    paths->Set(t->path, entry);
  }
  auto names = pyjson::NewList();
  for (const auto& n : names_) names->push_back(n);
  capabilities_ = pyjson::NewObject();
  capabilities_->Set("epoch", epoch_).Set("paths", paths).Set("push", 1).Set("topics", names);
}

Area::~Area() { Close(); }

std::shared_ptr<Area> New(Options options) {
  auto area = std::make_shared<Area>(std::move(options));
  area->Start();
  return area;
}

void Area::Start() {
  build_task_ = std::jthread([this] { BuildLoop(stop_.get_token()); });
  // Only events published after New concern the area.
  const int64_t cursor = bus_ ? bus_->Sequence() : 0;
  bus_task_ = std::jthread([this, cursor] { ReadBus(cursor, stop_.get_token()); });
}

void Area::Close() {
  std::call_once(closing_, [this] {
    stop_.request_stop();
    {
      std::lock_guard lock(mu_);
      std::vector<ClientPtr> all;
      for (const auto& [id, client] : by_id_) all.push_back(client);
      for (const auto& client : all) DropLocked(client);
    }
    if (build_task_.joinable()) build_task_.join();
    if (bus_task_.joinable()) bus_task_.join();
  });
}

TopicPtr Area::FindTopic(std::string_view name) const {
  auto it = topics_.find(name);
  return it == topics_.end() ? nullptr : it->second;
}

void Area::ReadBus(int64_t cursor, std::stop_token stop) {
  if (!bus_) return;
  while (true) {
    std::vector<events::EventPtr> batch = bus_->After(cursor, std::chrono::hours(24), stop);
    if (stop.stop_requested()) return;
    for (const auto& e : batch) {
      cursor = e->id;
      if (e->kind != "signal") {
        if (listen_) listen_(*e);
        Changed(e->kind);
      } else if (!values_) {
        // Without a feed, the bus's signal events stand for the value changes.
        const std::string* ied = detail::StringMember(*e->payload, "ied_id");
        const std::string* ref = detail::StringMember(*e->payload, "ref");
        ValueChanged(ied ? *ied : std::string(), ref ? *ref : std::string());
      }
    }
  }
}

void Area::Changed(std::string_view kind) {
  const bool global = IsGlobalKind(kind);
  std::lock_guard lock(mu_);
  for (const auto& [key, held] : instances_) {
    if (global || TriggeredBy(held.instance->topic(), kind)) held.instance->Mark();
  }
}

void Area::ValueChanged(const std::string& ied_id, const std::string& ref) {
  std::lock_guard lock(mu_);
  for (const auto& [key, held] : instances_) {
    const Topic& topic = held.instance->topic();
    if (ied_id.empty() || (topic.values && topic.values(ied_id, ref))) held.instance->Mark();
  }
}

void Area::Queue(std::shared_ptr<detail::Instance> instance) {
  {
    std::lock_guard lock(build_mu_);
    builds_.push_back(std::move(instance));
  }
  build_wake_.notify_one();
}

void Area::BuildLoop(std::stop_token stop) {
  std::vector<InstancePtr> batch;
  while (true) {
    {
      std::unique_lock lock(build_mu_);
      build_wake_.wait(lock, stop, [&] { return !builds_.empty(); });
      if (stop.stop_requested()) return;
      batch.swap(builds_);
      building_ = true;
    }
    for (const auto& instance : batch) instance->Build();
    batch.clear();
    {
      std::lock_guard lock(build_mu_);
      building_ = false;
    }
    idle_.notify_all();
  }
}

void Area::WaitIdle() {
  std::unique_lock lock(build_mu_);
  idle_.wait(lock, [&] { return builds_.empty() && !building_; });
}

void Area::Publish(detail::Instance& instance, const Frame& frame, int64_t revision) {
  std::lock_guard lock(mu_);
  auto it = instances_.find(instance.key());
  if (it == instances_.end() || it->second.instance.get() != &instance) return;
  for (detail::Client* client : it->second.subs) {
    std::lock_guard client_lock(client->mu);
    client->Offer(it->second.instance, frame, revision);
  }
}

Area::ClientPtr Area::ClientLocked(const std::string& id) {
  auto it = by_id_.find(id);
  if (it != by_id_.end()) return it->second;
  if (by_id_.size() >= clients_) {
    throw apperr::RuntimeError("Too many app windows are open; close one and reload");
  }
  auto client = std::make_shared<detail::Client>(id);
  by_id_.emplace(id, client);
  std::lock_guard lock(client->mu);
  ArmExpiryLocked(client, 0);
  return client;
}

void Area::ArmExpiryLocked(const ClientPtr& client, int64_t streams) {
  client->expiry = clock_->AfterFunc(
      grace_, [area = weak_from_this(), weak = std::weak_ptr<detail::Client>(client), streams] {
        auto self = area.lock();
        auto c = weak.lock();
        if (self && c) self->Expire(c, streams);
      });
}

void Area::Expire(const ClientPtr& client, int64_t streams) {
  std::lock_guard lock(mu_);
  {
    std::lock_guard client_lock(client->mu);
    if (client->attached != 0 || client->streams != streams) return;
  }
  auto it = by_id_.find(client->id);
  if (it != by_id_.end() && it->second == client) DropLocked(client);
}

void Area::DropLocked(const ClientPtr& client) {
  {
    std::lock_guard lock(client->mu);
    client->StopExpiry();
    client->Signal();
    client->attached = 0;
    client->wake.reset();
    for (const auto& [name, in] : client->topics) ReleaseLocked(in, *client);
    client->topics.clear();
    client->outbox.clear();
    client->index.clear();
  }
  auto it = by_id_.find(client->id);
  if (it != by_id_.end() && it->second == client) by_id_.erase(it);
}

Area::InstancePtr Area::AcquireLocked(const TopicPtr& topic, std::string query,
                                      detail::Client& client) {
  std::string key = topic->name + "?" + query;
  auto it = instances_.find(key);
  if (it == instances_.end()) {
    InstancePtr in = detail::Instance::Make(topic, std::move(query), clock_, weak_from_this());
    it = instances_.emplace(std::move(key), Held{std::move(in), {}}).first;
    if (topic->values && ++value_users_ == 1 && values_) {
      cancel_values_ =
          values_([area = weak_from_this()](const std::string& ied, const std::string& ref) {
            if (auto self = area.lock()) self->ValueChanged(ied, ref);
          });
    }
  }
  it->second.subs.insert(&client);
  it->second.instance->Mark();
  return it->second.instance;
}

void Area::ReleaseLocked(const InstancePtr& instance, detail::Client& client) {
  client.sent.erase(instance.get());
  auto it = instances_.find(instance->key());
  if (it == instances_.end() || it->second.instance != instance) return;
  it->second.subs.erase(&client);
  if (!it->second.subs.empty()) return;
  instances_.erase(it);
  instance->Close();
  if (instance->topic().values && --value_users_ == 0 && cancel_values_) {
    auto cancel = std::move(cancel_values_);
    cancel_values_ = nullptr;
    cancel();
  }
}

void Area::Subscribe(const std::string& id, const std::vector<Want>& wants,
                     const std::vector<std::string>& resync) {
  std::lock_guard lock(mu_);
  ClientPtr client = ClientLocked(id);
  std::lock_guard client_lock(client->mu);
  std::set<std::string_view> named;
  for (const Want& want : wants) {
    const std::string& name = want.topic->name;
    named.insert(name);
    std::string query = Query(*want.topic, want.params.get());
    auto it = client->topics.find(name);
    if (it != client->topics.end() && it->second->query() == query) continue;
    InstancePtr in = AcquireLocked(want.topic, std::move(query), *client);
    if (it != client->topics.end()) {
      InstancePtr old = std::move(it->second);
      it->second = in;
      ReleaseLocked(old, *client);
    } else {
      client->topics.emplace(name, in);
    }
    client->SetFull(name, in);
    client->Signal();
  }
  for (auto it = client->topics.begin(); it != client->topics.end();) {
    if (named.count(it->first)) {
      ++it;
      continue;
    }
    auto at = client->index.find(it->first);
    if (at != client->index.end()) client->outbox[at->second].in.reset();
    InstancePtr old = std::move(it->second);
    it = client->topics.erase(it);
    ReleaseLocked(old, *client);
  }
  // Compact the outbox: entries left without an instance go, the rest keep their order.
  auto& outbox = client->outbox;
  outbox.erase(std::remove_if(outbox.begin(), outbox.end(),
                              [](const detail::Outgoing& o) { return o.in == nullptr; }),
               outbox.end());
  client->index.clear();
  for (size_t i = 0; i < outbox.size(); ++i) client->index.emplace(outbox[i].in->topic().name, i);

  if (!resync.empty()) {
    client->WantFull(&resync);
    for (const std::string& name : resync) {
      auto it = client->topics.find(name);
      if (it != client->topics.end()) it->second->Mark();
    }
  }
}

Area::Attachment Area::Attach(const std::string& id) {
  std::lock_guard lock(mu_);
  ClientPtr client = ClientLocked(id);
  std::lock_guard client_lock(client->mu);
  client->Signal();  // a stream still attached finds itself replaced
  client->StopExpiry();
  client->attached = ++client->streams;
  client->wake = std::make_shared<detail::Wake>();
  client->WantFull(nullptr);
  for (const auto& [name, in] : client->topics) in->Mark();
  return {client, client->attached, client->wake};
}

void Area::Detach(const ClientPtr& client, int64_t attached) {
  std::lock_guard lock(mu_);
  std::lock_guard client_lock(client->mu);
  if (client->attached != attached) return;
  client->attached = 0;
  client->wake.reset();
  auto it = by_id_.find(client->id);
  if (it != by_id_.end() && it->second == client) ArmExpiryLocked(client, client->streams);
}

bool Area::Drain(detail::Client& client, int64_t attached, std::vector<Frame>& out) {
  std::lock_guard lock(client.mu);
  if (attached != client.attached) return false;
  for (detail::Outgoing& entry : client.outbox) {
    Frame frame = std::move(entry.frame);
    int64_t rev = entry.rev;
    if (!frame) std::tie(frame, rev) = entry.in->FullFrame();
    if (!frame) continue;
    out.push_back(std::move(frame));
    int64_t& sent = client.sent[entry.in.get()];
    sent = std::max(sent, rev);
  }
  client.outbox.clear();
  client.index.clear();
  return true;
}

std::string ClientID(std::string_view text) {
  bool ok = !text.empty() && text.size() <= 64;
  for (char c : text) {
    if (!ok) break;
    ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
  }
  if (!ok) throw apperr::ValueError("Send the tab id as client");
  return std::string(text);
}

}  // namespace push

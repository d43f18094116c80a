#include "events/bus.h"

#include <limits>

#include "httpapi/body.h"
#include "httpapi/respond.h"
#include "pycompat/pycompat.h"

namespace events {

namespace {

// The payload's members as ", key: value" pieces; notes whether a key is reserved.
std::string EncodePayload(const pyjson::Object& payload, bool& reserved) {
  std::string out;
  reserved = false;
  for (const auto& e : payload.entries()) {
    if (e.key == "id" || e.key == "kind" || e.key == "timestamp") reserved = true;
    out += ", ";
    pyjson::AppendString(out, e.key);
    out += ": ";
    pyjson::AppendValue(out, e.value, pyjson::kStyleSpaced);
  }
  return out;
}

std::string Envelope(int64_t id, std::string_view kind, std::string_view members,
                     double timestamp) {
  std::string out = "{\"id\": ";
  out += std::to_string(id);
  out += ", \"kind\": ";
  pyjson::AppendString(out, kind);
  out += ", \"timestamp\": ";
  pyjson::AppendFloat(out, timestamp);
  out += members;
  out += '}';
  return out;
}

std::string EncodeOverridden(const Event& e) {
  auto obj = pyjson::NewObjectSize(3 + e.payload->Len());
  obj->Set("id", e.id).Set("kind", e.kind).Set("timestamp", e.timestamp);
  for (const auto& m : e.payload->entries()) obj->Set(m.key, m.value);
  return pyjson::Dumps(obj);
}

}  // namespace

Bus::Bus() : ring_(kRingSize), now_(pycompat::TimeTime) {}

EventPtr Bus::Publish(std::string_view kind, pyjson::ObjectPtr payload) {
  if (!payload) payload = pyjson::NewObject();
  bool reserved = false;
  std::string members = EncodePayload(*payload, reserved);

  auto event = std::make_shared<Event>();
  event->kind = std::string(kind);
  event->payload = std::move(payload);
  {
    std::lock_guard lock(mu_);
    event->id = ++sequence_;
    event->timestamp = now_();
    if (!reserved) {
      event->data = Envelope(event->id, event->kind, members, event->timestamp);
    } else {
      try {
        event->data = EncodeOverridden(*event);
      } catch (...) {
        --sequence_;
        throw;
      }
    }
    if (count_ == kRingSize) DropOldest();
    ring_[(start_ + count_) % kRingSize] = event;
    ++count_;
    bytes_ += event->data.size();
    while (bytes_ > kMaxBytes && count_ > 1) DropOldest();
    ++generation_;
  }
  changed_.notify_all();
  return event;
}

void Bus::DropOldest() {
  bytes_ -= ring_[start_]->data.size();
  ring_[start_].reset();
  start_ = (start_ + 1) % kRingSize;
  --count_;
}

EventPtr Bus::MakeResync() const {
  auto e = std::make_shared<Event>();
  e->id = sequence_;
  e->kind = "resync";
  e->timestamp = now_();
  e->payload = pyjson::NewObject();
  e->data = Envelope(e->id, e->kind, "", e->timestamp);
  return e;
}

std::vector<EventPtr> Bus::After(int64_t cursor, std::chrono::nanoseconds wait,
                                 std::stop_token done) {
  std::unique_lock lock(mu_);
  if (wait > std::chrono::nanoseconds::zero() && cursor >= sequence_) {
    uint64_t gen = generation_;
    changed_.wait_for(lock, done, wait, [&] { return generation_ != gen; });
  }
  std::vector<EventPtr> out;
  if (count_ == 0) return out;
  const int64_t oldest = ring_[start_]->id;
  if (cursor != 0 && cursor < oldest - 1) {
    out.push_back(MakeResync());
    return out;
  }
  if (cursor >= sequence_) return out;
  for (int64_t j = std::max(cursor + 1, oldest); j <= sequence_; ++j) {
    out.push_back(ring_[(start_ + static_cast<size_t>(j - oldest)) % kRingSize]);
  }
  return out;
}

int64_t Bus::Sequence() const {
  std::lock_guard lock(mu_);
  return sequence_;
}

namespace {

int64_t StartCursor(const httpapi::Request& request) {
  std::optional<std::string> after = httpapi::Arg(request, "after");
  std::optional<std::string> text = httpapi::Header(request, "Last-Event-ID");
  if (!text) text = after;
  if (!text) return 0;
  pyjson::Value v = pycompat::ParseInt(*text);
  if (const int64_t* i = v.GetInt()) return *i < 0 ? 0 : *i;
  return v.AsBigInt() > 0 ? std::numeric_limits<int64_t>::max() : 0;
}

void Stream(Bus& bus, std::chrono::nanoseconds heartbeat, httpapi::ResponseWriter& w,
            httpapi::Request& r) {
  int64_t cursor = StartCursor(r);
  w.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  if (r.method == "HEAD") return;
  std::string text = "retry: 1000\n\n";
  while (true) {
    if (!w.Write(text)) return;
    w.Flush();
    auto batch = bus.After(cursor, heartbeat, r.done);
    if (r.done.stop_requested()) return;
    if (batch.empty()) {
      text = ": heartbeat\n\n";
      continue;
    }
    text.clear();
    for (const auto& e : batch) {
      text += "id: ";
      text += std::to_string(e->id);
      text += "\ndata: ";
      text += e->data;
      text += "\n\n";
    }
    cursor = batch.back()->id;
  }
}

}  // namespace

std::vector<api::Route> Area::Routes() {
  std::chrono::nanoseconds beat = heartbeat_ > std::chrono::milliseconds::zero()
                                      ? std::chrono::nanoseconds(heartbeat_)
                                      : std::chrono::nanoseconds(std::chrono::seconds(10));
  auto bus = bus_;
  return {{"GET", "/api/v1/events",
           httpapi::Handle([bus, beat](httpapi::ResponseWriter& w, httpapi::Request& r) {
             Stream(*bus, beat, w, r);
           }),
           false}};
}

}  // namespace events

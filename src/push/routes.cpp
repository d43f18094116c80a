// The push routes: capabilities, the subscription set of a tab, and the tab's event stream,
// which carries bus events and push frames together.
#include <condition_variable>
#include <limits>
#include <optional>
#include <thread>

#include "apperr/error.h"
#include "httpapi/body.h"
#include "httpapi/respond.h"
#include "push/area.h"
#include "pycompat/pycompat.h"

namespace push {

namespace {

using Steady = std::chrono::steady_clock;

constexpr size_t kMaxTopicsBody = 65'536;

apperr::Error UsageError() {
  return apperr::ValueError(
      "Send {\"client\": tab id, \"topics\": [{\"t\": name, \"params\": {}}], \"resync\": "
      "[names]}");
}

// The first value of a query argument by the standard form decoding, which never fails.
std::string QueryValue(std::string_view query, std::string_view name) {
  // Takes the parts between the ampersands one by one and compares names after decoding. With
  // "a=1&client=x%2Fy" and the name client, the first part is skipped and the second gives "x/y";
  // a bare "client" gives an empty string, the same as no match.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = part.find('=');
    if (part.empty() || httpapi::UnquotePlus(part.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : httpapi::UnquotePlus(part.substr(eq + 1));
  }
  return {};
}

// The bus cursor a stream starts after: "Last-Event-ID", else the `after` argument, else 0.
int64_t StartCursor(const httpapi::Request& request) {
  // A header that is present but empty still wins over `after`, and ParseInt then refuses the
  // empty text.
  std::optional<std::string> text = httpapi::Header(request, "Last-Event-ID");
  if (!text) text = httpapi::Arg(request, "after");
  if (!text) return 0;
  pyjson::Value v = pycompat::ParseInt(*text);
  // Numbers outside int64_t do not fail: a positive one becomes the largest cursor, and a negative
  // one becomes 0, as -5 does.
  if (const int64_t* i = v.GetInt()) return *i < 0 ? 0 : *i;
  return v.AsBigInt() > 0 ? std::numeric_limits<int64_t>::max() : 0;
}

std::string ReadLimited(httpapi::Request& request) {
  std::string data;
  if (!request.body) return data;
  data.resize(kMaxTopicsBody);
  size_t n = 0;
  // One Read may return only part of the body, so the loop goes on until it gets 0 bytes or the
  // buffer is full. A longer body is cut here without an error; Decode then refuses it if the JSON
  // is left incomplete.
  while (n < kMaxTopicsBody) {
    size_t got = request.body->Read(data.data() + n, kMaxTopicsBody - n);
    if (got == 0) break;
    n += got;
  }
  data.resize(n);
  return data;
}

// A member that is a list, or null when absent or null; UsageError for anything else.
const pyjson::List* OptionalList(const pyjson::Object& body, std::string_view key) {
  const pyjson::Value* v = body.Find(key);
  if (!v || v->IsNull()) return nullptr;
  if (!v->IsList()) throw UsageError();
  return v->GetList();
}

void AppendHello(std::string& out, std::string_view epoch, std::string_view client) {
  out += "event: push\ndata: {\"t\":\"hello\",\"epoch\":";
  pyjson::AppendString(out, epoch);
  out += ",\"client\":";
  pyjson::AppendString(out, client);
  out += "}\n\n";
}

}  // namespace

std::vector<api::Route> Area::Routes() {
  // Each handler holds its own reference, so the area lives as long as any of its routes. The area
  // must already be owned by a shared_ptr when this runs.
  std::shared_ptr<Area> self = shared_from_this();
  auto route = [&](const char* method, const char* pattern,
                   void (Area::*fn)(httpapi::ResponseWriter&, httpapi::Request&)) {
    return api::Route{method, pattern,
                      httpapi::Handle([self, fn](httpapi::ResponseWriter& w, httpapi::Request& r) {
                        ((*self).*fn)(w, r);
                      }),
                      false, static_cast<int64_t>(kMaxTopicsBody)};
  };
  return {route("GET", "/api/v1/capabilities", &Area::Capabilities),
          route("GET", "/api/v1/push", &Area::Stream),
          route("PUT", "/api/v1/push/topics", &Area::PutTopics)};
}

void Area::Capabilities(httpapi::ResponseWriter& w, httpapi::Request&) {
  httpapi::WriteJSON(w, 200, capabilities_);
}

void Area::PutTopics(httpapi::ResponseWriter& w, httpapi::Request& r) {
  pyjson::Value decoded;
  try {
    decoded = pyjson::Decode(ReadLimited(r));
  } catch (const std::exception&) {
    throw UsageError();
  }
  const pyjson::Object* body = decoded.GetObject();
  if (!body) throw UsageError();
  const std::string* client = detail::StringMember(*body, "client");
  std::string id = ClientID(client ? *client : std::string_view());

  std::vector<Want> wants;
  auto accepted = pyjson::NewList();
  auto unknown = pyjson::NewList();
  if (const pyjson::List* topics = OptionalList(*body, "topics")) {
    for (const pyjson::Value& item : *topics) {
      const pyjson::Object* object = item.GetObject();
      const std::string* name = object ? detail::StringMember(*object, "t") : nullptr;
      TopicPtr topic = name ? FindTopic(*name) : nullptr;
      if (!topic) {
        // An item that is no object or has no string "t" is reported as an empty name, so the tab
        // still sees that one was refused.
        unknown->push_back(name ? *name : std::string());
        continue;
      }
      const pyjson::Value* params = object->Find("params");
      wants.push_back({topic, params && params->IsObject() ? params->AsObject() : nullptr});
      accepted->push_back(*name);
    }
  }
  std::vector<std::string> resync;
  if (const pyjson::List* names = OptionalList(*body, "resync")) {
    for (const pyjson::Value& item : *names) {
      if (const std::string* s = item.GetString()) resync.push_back(*s);
    }
  }
  // Both lists are parsed before this call, so a usage error leaves the subscriptions of the tab
  // as they were.
  Subscribe(id, wants, resync);
  auto answer = pyjson::NewObject();
  answer->Set("epoch", epoch_).Set("topics", accepted).Set("unknown", unknown);
  httpapi::WriteJSON(w, 200, answer);
}

void Area::Stream(httpapi::ResponseWriter& w, httpapi::Request& r) {
  const std::string id = ClientID(QueryValue(r.raw_query, "client"));
  int64_t cursor = StartCursor(r);
  // The id and the cursor are checked first, so a bad request is refused before it attaches or
  // sends headers.
  Attachment at = Attach(id);
  struct DetachOnExit {
    Area& area;
    const Attachment& at;
    // Runs on each way out, by return or exception; declared after `at`, it is destroyed while
    // `at` still exists.
    ~DetachOnExit() { area.Detach(at.client, at.attached); }
  } detach_on_exit{*this, at};
  // The end of the request wakes a waiting stream at once.
  std::stop_callback on_done(r.done, [wake = at.wake] { wake->Signal(); });

  w.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  if (r.method == "HEAD") return;

  std::string out;
  out.reserve(4096);
  out += "retry: 1000\n\n";
  AppendHello(out, epoch_, id);
  Steady::time_point last_write = Steady::now();
  std::optional<Steady::time_point> last_batch;
  std::vector<events::EventPtr> batch;
  std::vector<Frame> frames;
  std::mutex pause_mu;
  std::condition_variable_any pause;

  while (true) {
    if (!out.empty()) {
      if (!w.Write(out)) return;
      w.Flush();
      last_write = Steady::now();
    }
    if (last_batch) {
      // Only the rest of the pause is waited out: with a gather_ of 100 ms and 30 ms gone since
      // the last batch, 70 ms. The predicate is constant false, so only the time or the end of the
      // request ends it.
      auto left = *last_batch + gather_ - Steady::now();
      if (left > Steady::duration::zero()) {
        std::unique_lock lock(pause_mu);
        pause.wait_for(lock, r.done, left, [] { return false; });
        if (r.done.stop_requested()) return;
      }
    }
    batch = bus_ ? bus_->After(cursor, {}) : std::vector<events::EventPtr>{};
    if (batch.empty()) {
      // Waits no longer than until the next heartbeat is due: with a beat_ of 10 s and a write 4 s
      // ago, 6 s.
      auto left = std::max(beat_ - (Steady::now() - last_write), Steady::duration::zero());
      at.wake->Wait([&](std::stop_token wake) {
        if (bus_) {
          batch = bus_->After(cursor, left, wake);
        } else {
          std::unique_lock lock(pause_mu);
          pause.wait_for(lock, wake, left, [] { return false; });
        }
      });
      if (!batch.empty()) {
        // The cursor has not moved yet, so reading again from it returns the first events together
        // with those that came during the sleep.
        std::this_thread::sleep_for(settle_);
        batch = bus_->After(cursor, {});
      }
    }
    if (r.done.stop_requested()) return;
    frames.clear();
    // False means that this attachment is over, as when a newer stream took the client or the area
    // closed.
    if (!Drain(*at.client, at.attached, frames)) return;
    last_batch = batch.empty() ? std::nullopt : std::optional(Steady::now());

    out.clear();
    for (const auto& e : batch) {
      out += "id: ";
      out += std::to_string(e->id);
      out += "\ndata: ";
      out += e->data;
      out += "\n\n";
      cursor = e->id;
    }
    // Frames carry no id line, so the last event id that a browser sends on reconnect stays a bus
    // cursor.
    for (const Frame& f : frames) {
      out += "event: push\ndata: ";
      out += *f;
      out += "\n\n";
    }
    // A line that starts with a colon is a comment to the event stream reader, so it keeps the
    // connection busy without an event.
    if (out.empty() && Steady::now() - last_write >= beat_) out = ": heartbeat\n\n";
  }
}

}  // namespace push

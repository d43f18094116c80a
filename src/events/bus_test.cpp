#include "events/bus.h"

#include <gtest/gtest.h>

#include <thread>

#include "httpapi/http.h"

namespace events {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Bus> FixedBus(double t = 1718000000.25) {
  auto bus = std::make_shared<Bus>();
  bus->SetClock([t] { return t; });
  return bus;
}

// Records each write as one chunk; refuses the write after `limit` chunks, which ends a stream.
class ChunkWriter : public httpapi::ResponseWriter {
 public:
  explicit ChunkWriter(size_t limit) : limit_(limit) {}
  httpapi::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view bytes) override {
    if (chunks_.size() >= limit_) return false;
    WriteHeader(200);
    chunks_.emplace_back(bytes);
    return true;
  }
  bool Flush() override {
    flushes_++;
    return true;
  }
  httpapi::Headers headers_;
  int status_ = 0;
  std::vector<std::string> chunks_;
  size_t limit_;
  int flushes_ = 0;
};

TEST(Bus, IdsRingAndResync) {
  auto bus = FixedBus();
  EXPECT_EQ(bus->Sequence(), 0);
  EXPECT_TRUE(bus->After(0, 0ms).empty());
  EXPECT_EQ(bus->Publish("a")->id, 1);
  for (int i = 0; i < 5000; ++i) bus->Publish("a");
  auto all = bus->After(0, 0ms);
  ASSERT_EQ(all.size(), 5000u);
  EXPECT_EQ(all.front()->id, 2);
  EXPECT_EQ(all.back()->id, 5001);

  for (int i = 0; i < 99; ++i) bus->Publish("a");  // kept: 101..5100
  EXPECT_EQ(bus->After(100, 0ms).size(), 5000u);
  auto resync = bus->After(99, 0ms);
  ASSERT_EQ(resync.size(), 1u);
  EXPECT_EQ(resync[0]->id, 5100);
  EXPECT_EQ(resync[0]->kind, "resync");
  EXPECT_EQ(resync[0]->data, "{\"id\": 5100, \"kind\": \"resync\", \"timestamp\": 1718000000.25}");
  EXPECT_EQ(bus->Sequence(), 5100);  // the resync used no id
  EXPECT_EQ(bus->After(5098, 0ms).size(), 2u);
  EXPECT_TRUE(bus->After(5100, 0ms).empty());
  EXPECT_TRUE(bus->After(9999, 0ms).empty());
}

// Large events leave the ring as soon as the kept records pass the byte budget, oldest first,
// and a reader behind them is told to resync; a single event beyond the budget still stays.
TEST(Bus, ByteBudget) {
  auto bus = FixedBus();
  const std::string text(1 << 20, 'x');
  for (int i = 0; i < 100; ++i) bus->Publish("big", pyjson::Object::FromEntries({{"text", text}}));
  auto kept = bus->After(0, 0ms);
  size_t bytes = 0;
  for (const auto& e : kept) bytes += e->data.size();
  EXPECT_LE(bytes, Bus::kMaxBytes);
  EXPECT_GE(kept.size(), 30u);
  EXPECT_EQ(kept.back()->id, 100);
  EXPECT_EQ(kept.front()->id, 101 - static_cast<int64_t>(kept.size()));
  EXPECT_EQ(bus->After(1, 0ms).at(0)->kind, "resync");
  bus->Publish("huge", pyjson::Object::FromEntries({{"text", std::string(40 << 20, 'y')}}));
  kept = bus->After(0, 0ms);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]->id, 101);
  bus->Publish("a");
  EXPECT_EQ(bus->After(0, 0ms).size(), 1u);
  EXPECT_EQ(bus->After(0, 0ms)[0]->id, 102);
}

TEST(Bus, Records) {
  auto bus = FixedBus();
  auto p = pyjson::NewObject();
  p->Set("ied_ids", pyjson::NewList({pyjson::Value("x")})).Set("count", 1);
  EXPECT_EQ(bus->Publish("ieds_removed", p)->data,
            "{\"id\": 1, \"kind\": \"ieds_removed\", \"timestamp\": 1718000000.25, \"ied_ids\": "
            "[\"x\"], \"count\": 1}");
  auto o = pyjson::NewObject();
  o->Set("id", "x").Set("n", 1);
  auto e = bus->Publish("k", o);
  EXPECT_EQ(e->id, 2);
  EXPECT_EQ(e->data, "{\"id\": \"x\", \"kind\": \"k\", \"timestamp\": 1718000000.25, \"n\": 1}");
  EXPECT_EQ(e->payload, o);

  bus->SetClock([] { return 5.0; });
  auto bad = pyjson::NewObject();
  bad->Set("x", pyjson::Value(pyjson::ListPtr()));
  EXPECT_THROW(bus->Publish("k", bad), pyjson::Error);
  bad->Set("kind", pyjson::Value(pyjson::ListPtr()));
  EXPECT_THROW(bus->Publish("k", bad), pyjson::Error);
  EXPECT_EQ(bus->Sequence(), 2);
  EXPECT_EQ(bus->Publish("k")->data, "{\"id\": 3, \"kind\": \"k\", \"timestamp\": 5.0}");
}

TEST(Bus, WaitEndsOnPublishTimeoutOrDone) {
  auto bus = FixedBus();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(bus->After(0, 30ms).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);

  std::jthread publisher([&] {
    std::this_thread::sleep_for(20ms);
    bus->Publish("wake");
  });
  auto got = bus->After(0, 60s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->kind, "wake");

  // An event not above a far cursor ends the wait, empty.
  std::jthread again([&] {
    std::this_thread::sleep_for(20ms);
    bus->Publish("x");
  });
  EXPECT_TRUE(bus->After(100, 60s).empty());

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_TRUE(bus->After(100, 60s, stop.get_token()).empty());
}

class StreamTest : public ::testing::Test {
 protected:
  StreamTest() : bus_(FixedBus()), area_(bus_, 10ms) { handler_ = area_.Routes()[0].handler; }

  // Runs the stream until the writer has taken `chunks` writes.
  ChunkWriter Run(const std::string& target, size_t chunks, const char* last_event_id = nullptr,
                  const char* method = "GET") {
    httpapi::Request r = httpapi::NewRequest(method, target);
    if (last_event_id) r.headers.Set("Last-Event-ID", last_event_id);
    ChunkWriter w(chunks);
    handler_(w, r);
    return w;
  }

  std::shared_ptr<Bus> bus_;
  Area area_;
  httpapi::Handler handler_;
};

TEST_F(StreamTest, Route) {
  auto routes = area_.Routes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].method, "GET");
  EXPECT_EQ(routes[0].pattern, "/api/v1/events");
  EXPECT_FALSE(routes[0].polled);
}

TEST_F(StreamTest, SendsBatchesThenHeartbeats) {
  auto o = pyjson::NewObject();
  o->Set("id", "x");
  bus_->Publish("a", o);
  bus_->Publish("b");
  ChunkWriter w = Run("/api/v1/events", 3);
  EXPECT_EQ(w.status_, 200);
  EXPECT_EQ(*w.headers_.Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(*w.headers_.Get("Cache-Control"), "no-cache");
  ASSERT_EQ(w.chunks_.size(), 3u);
  EXPECT_EQ(w.chunks_[0], "retry: 1000\n\n");
  EXPECT_EQ(w.chunks_[1],
            "id: 1\ndata: {\"id\": \"x\", \"kind\": \"a\", \"timestamp\": 1718000000.25}\n\n"
            "id: 2\ndata: {\"id\": 2, \"kind\": \"b\", \"timestamp\": 1718000000.25}\n\n");
  EXPECT_EQ(w.chunks_[2], ": heartbeat\n\n");
  EXPECT_EQ(w.flushes_, 3);
}

TEST_F(StreamTest, Cursors) {
  for (int i = 0; i < 8; ++i) bus_->Publish("e");
  auto first_id = [](const ChunkWriter& w) {
    return w.chunks_.size() < 2 ? std::string() : w.chunks_[1].substr(0, w.chunks_[1].find('\n'));
  };
  EXPECT_EQ(first_id(Run("/api/v1/events?after=3", 2, "7")), "id: 8");
  EXPECT_EQ(first_id(Run("/api/v1/events?after=3", 2)), "id: 4");
  EXPECT_EQ(first_id(Run("/api/v1/events?after=-5", 2)), "id: 1");
  EXPECT_EQ(first_id(Run("/api/v1/events?after=%2B6", 2)), "id: 7");
  EXPECT_EQ(first_id(Run("/api/v1/events?after=99999999999999999999", 2)), ": heartbeat");
  EXPECT_EQ(first_id(Run("/api/v1/events?after=-99999999999999999999", 2)), "id: 1");
}

TEST_F(StreamTest, BadCursorAndHead) {
  httpapi::Recorder w;
  httpapi::Request r = httpapi::NewRequest("GET", "/api/v1/events?after=abc");
  handler_(w, r);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"error\":\"invalid literal for int() with base 10: 'abc'\"}\n");
  httpapi::Recorder empty;
  httpapi::Request e = httpapi::NewRequest("GET", "/api/v1/events?after=2");
  e.headers.Set("Last-Event-ID", "");
  handler_(empty, e);
  EXPECT_EQ(empty.status(), 400);

  httpapi::Recorder h;
  httpapi::Request head = httpapi::NewRequest("HEAD", "/api/v1/events");
  handler_(h, head);
  EXPECT_EQ(h.status(), 200);
  EXPECT_EQ(*h.headers().Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(h.body(), "");
}

TEST_F(StreamTest, EndsWhenRequestIsDone) {
  std::stop_source stop;
  httpapi::Request r = httpapi::NewRequest("GET", "/api/v1/events");
  r.done = stop.get_token();
  ChunkWriter w(1000);
  std::jthread stopper([&] {
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
  });
  Area slow(bus_, 60000ms);
  slow.Routes()[0].handler(w, r);
  EXPECT_EQ(w.chunks_.size(), 1u);
}

}  // namespace
}  // namespace events

/*
 * Runs the push routes without a server: requests are built by hand and passed straight to the
 * handlers of an Area. Short answers go into a Recorder; a stream runs on a thread of its own and
 * writes into a StreamWriter, which the test polls with Shows. The bus, the fake clock and the
 * fake routes belong to the fixture, so a test can publish events, move time or change an answer
 * while a stream runs. Make must come first in a test, since it creates the area and its handlers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "push/area.h"
#include "push/test_util.h"

namespace push {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Collects the writes of a stream; thread-safe so that a test can watch a running stream.
class StreamWriter : public httpapi::ResponseWriter {
 public:
  httpapi::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    std::lock_guard lock(mu_);
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (fail_) return false;
    if (status_ == 0) status_ = 200;
    chunks_.emplace_back(bytes);
    return true;
  }
  bool Flush() override { return true; }
  std::vector<std::string> Chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }
  // Takes no lock of its own: Chunks locks mu_, and locking a std::mutex twice on one thread is
  // undefined.
  std::string Text() {
    std::string out;
    for (const auto& c : Chunks()) out += c;
    return out;
  }
  void Fail() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  int status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  httpapi::Headers headers_;

 private:
  std::mutex mu_;
  int status_ = 0;
  std::vector<std::string> chunks_;
  bool fail_ = false;
};

class RoutesTest : public ::testing::Test {
 protected:
  // A fixed epoch lets the tests compare whole bodies. The handlers are stored by method and
  // pattern, such as "PUT /api/v1/push/topics".
  void Make(std::chrono::milliseconds beat = 10s, int clients = 0) {
    Options o;
    o.bus = bus_;
    o.topics = Catalog(routes_.Index(), nullptr, nullptr).topics;
    o.clock = clock_;
    o.beat = beat;
    o.clients = clients;
    o.epoch = "0123456789abcdef";
    area_ = New(std::move(o));
    for (const auto& r : area_->Routes()) handlers_[r.method + " " + r.pattern] = r.handler;
  }
  void TearDown() override {
    if (area_) area_->Close();
  }

  httpapi::Recorder Put(std::string body) {
    httpapi::Request r = httpapi::NewRequest("PUT", "/api/v1/push/topics", std::move(body));
    httpapi::Recorder w;
    handlers_.at("PUT /api/v1/push/topics")(w, r);
    return w;
  }
  httpapi::Recorder Get(const std::string& target, const char* last_event_id = nullptr,
                        const char* method = "GET") {
    httpapi::Request r = httpapi::NewRequest(method, target);
    if (last_event_id) r.headers.Set("Last-Event-ID", last_event_id);
    httpapi::Recorder w;
    // The query is cut off for the lookup, and the key starts with GET whatever the method, so a
    // HEAD request reaches the GET handler.
    handlers_.at("GET " + target.substr(0, target.find('?')))(w, r);
    return w;
  }

  // A stream running on its own thread until Stop.
  struct Running {
    // The request watches this source, not the jthread's own stop token, so a stream must be ended
    // by Stop, a replacement, a failed write or Close before Running is destroyed.
    std::stop_source stop;
    StreamWriter w;
    std::jthread thread;
    void Stop() {
      stop.request_stop();
      thread.join();
    }
  };
  std::unique_ptr<Running> Open(const std::string& target, const char* last_event_id = nullptr) {
    auto run = std::make_unique<Running>();
    httpapi::Handler h = handlers_.at("GET /api/v1/push");
    std::string id = last_event_id ? last_event_id : "";
    run->thread = std::jthread([h, target, id, r = run.get()] {
      httpapi::Request req = httpapi::NewRequest("GET", target);
      if (!id.empty()) req.headers.Set("Last-Event-ID", id);
      req.done = r->stop.get_token();
      h(r->w, req);
    });
    return run;
  }
  static bool Shows(Running& run, std::string_view text) {
    return testing::Eventually([&] { return run.w.Text().find(text) != std::string::npos; });
  }

  // Declared before area_ and handlers_, so it is destroyed after them; the handlers from Index
  // keep a pointer to it.
  testing::FakeRoutes routes_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<events::Bus> bus_ = std::make_shared<events::Bus>();
  std::shared_ptr<Area> area_;
  std::map<std::string, httpapi::Handler> handlers_;
};

TEST_F(RoutesTest, RoutesAndCapabilities) {
  Make();
  auto routes = area_->Routes();
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].method + " " + routes[0].pattern, "GET /api/v1/capabilities");
  EXPECT_EQ(routes[1].method + " " + routes[1].pattern, "GET /api/v1/push");
  EXPECT_EQ(routes[2].method + " " + routes[2].pattern, "PUT /api/v1/push/topics");
  httpapi::Recorder w = Get("/api/v1/capabilities");
  EXPECT_EQ(w.status(), 200);
  pyjson::Value caps = pyjson::Decode(w.body());
  const pyjson::Object& o = *caps.AsObject();
  EXPECT_EQ(o.Find("epoch")->AsString(), "0123456789abcdef");
  EXPECT_EQ(o.Find("push")->AsInt(), 1);
  const pyjson::List& topics = *o.Find("topics")->AsList();
  // The catalogue has 22 main, 4 SNMP and 5 project topics, 31 in all, and the fake index holds a
  // route for each, so none is missing. The list starts with activity although the catalogue
  // starts with health: the names are not in catalogue order.
  ASSERT_EQ(topics.size(), 31u);
  EXPECT_EQ(topics.front().AsString(), "activity");
  const pyjson::Object& paths = *o.Find("paths")->AsObject();
  EXPECT_EQ(paths.Len(), 31u);
  // The paths have lost their /api/v1 prefix, and params keep the order of the spec, not that of
  // the alphabet.
  EXPECT_EQ(pyjson::Compact(*paths.Find("/tools/gateway/points")),
            "{\"params\":[\"protocol\",\"offset\",\"limit\"],\"t\":\"gateway.points\"}");
  EXPECT_EQ(pyjson::Compact(*paths.Find("/goose/messages")),
            "{\"params\":[\"ied\"],\"t\":\"goose.messages\"}");
  EXPECT_EQ(pyjson::Compact(*paths.Find("/health")), "{\"params\":[],\"t\":\"health\"}");
}

TEST_F(RoutesTest, PutTopics) {
  Make();
  // The number 5 and the object with a numeric "t" both come back as empty names, and the repeated
  // health is accepted twice, so the two lists together account for each item sent.
  httpapi::Recorder ok = Put(
      "{\"client\":\"tab-1\",\"topics\":[{\"t\":\"health\"},{\"t\":\"nope\"},{\"t\":\"health\"},"
      "5,{\"t\":3},{\"t\":\"gateway.points\",\"params\":{\"protocol\":\"iec104\"}}],"
      "\"resync\":[\"health\",1]}");
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body(),
            "{\"epoch\":\"0123456789abcdef\",\"topics\":[\"health\",\"health\","
            "\"gateway.points\"],\"unknown\":[\"nope\",\"\",\"\"]}\n");
  area_->WaitIdle();
  EXPECT_EQ(routes_.LastTarget("/api/v1/tools/gateway/points"),
            "/api/v1/tools/gateway/points?protocol=iec104");
  EXPECT_EQ(Put("{\"client\":\"tab-1\",\"topics\":null,\"resync\":null}").status(), 200);

  const std::string usage =
      "{\"error\":\"Send {\\\"client\\\": tab id, \\\"topics\\\": [{\\\"t\\\": name, "
      "\\\"params\\\": {}}], \\\"resync\\\": [names]}\"}\n";
  const std::string bad_id = "{\"error\":\"Send the tab id as client\"}\n";
  struct Case {
    std::string body;
    const std::string& want;
  };
  // The padded body is longer than 65,536 bytes, so ReadLimited cuts off its end and the rest is
  // no complete JSON. The last three pass the JSON checks and fail on the id.
  Case cases[] = {
      {"not json", usage},
      {"[1]", usage},
      {"{\"client\":\"tab\",\"topics\":\"health\"}", usage},
      {"{\"client\":\"tab\",\"resync\":\"health\"}", usage},
      {"{\"client\":\"tab\",\"topics\":[],\"pad\":\"" + std::string(65'536, 'x') + "\"}", usage},
      {"{\"topics\":[]}", bad_id},
      {"{\"client\":7}", bad_id},
      {"{\"client\":\"a/b\"}", bad_id},
  };
  for (const Case& c : cases) {
    httpapi::Recorder w = Put(c.body);
    EXPECT_EQ(w.status(), 400) << c.body.substr(0, 60);
    EXPECT_EQ(w.body(), c.want) << c.body.substr(0, 60);
  }
}

TEST_F(RoutesTest, LimitAnswers503) {
  Make(10s, 1);
  EXPECT_EQ(Put("{\"client\":\"one\"}").status(), 200);
  httpapi::Recorder put = Put("{\"client\":\"two\"}");
  EXPECT_EQ(put.status(), 503);
  EXPECT_EQ(put.body(), "{\"error\":\"Too many app windows are open; close one and reload\"}\n");
  EXPECT_EQ(Get("/api/v1/push?client=two").status(), 503);
}

TEST_F(RoutesTest, StreamRefusesBadIdsAndCursors) {
  // The refused ids are a missing one, an empty one, one of 65 characters, one with a slash after
  // decoding and one with a byte outside ASCII. With a limit of one client, the later HEAD also
  // shows that none of them took the place.
  Make(10s, 1);
  for (const std::string& target : std::vector<std::string>{
           "/api/v1/push", "/api/v1/push?client=", "/api/v1/push?client=" + std::string(65, 'a'),
           "/api/v1/push?client=a%2Fb", "/api/v1/push?client=%FF"}) {
    httpapi::Recorder w = Get(target);
    EXPECT_EQ(w.status(), 400) << target;
    EXPECT_EQ(w.body(), "{\"error\":\"Send the tab id as client\"}\n") << target;
  }
  httpapi::Recorder abc = Get("/api/v1/push?client=tab&after=abc");
  EXPECT_EQ(abc.status(), 400);
  EXPECT_EQ(abc.body(), "{\"error\":\"invalid literal for int() with base 10: 'abc'\"}\n");
  // The empty header is sent here, because Get tests the pointer, not the text; it hides after=1
  // and is refused as a number.
  EXPECT_EQ(Get("/api/v1/push?client=tab&after=1", "").status(), 400);

  httpapi::Recorder head = Get("/api/v1/push?client=tab", nullptr, "HEAD");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(*head.headers().Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(*head.headers().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(head.body(), "");
  // The HEAD request left the client detached: once its grace ran out, another id fits.
  EXPECT_EQ(Put("{\"client\":\"other\"}").status(), 503);
  clock_->Advance(30s);
  EXPECT_EQ(Put("{\"client\":\"other\"}").status(), 200);
}

TEST_F(RoutesTest, StreamCarriesEventsFramesAndHeartbeats) {
  Make(300ms);
  bus_->Publish("first");
  // The first 64 characters, 63 times a and a hyphen, make an id of the greatest accepted length;
  // the refusal test uses 65.
  const std::string id = std::string(63, 'a') + "-_.Z9";
  auto run = Open("/api/v1/push?client=" + id.substr(0, 64));
  ASSERT_TRUE(Shows(*run, "id: 1\n"));
  std::vector<std::string> chunks = run->w.Chunks();
  EXPECT_EQ(chunks[0],
            "retry: 1000\n\nevent: push\ndata: {\"t\":\"hello\",\"epoch\":\"0123456789abcdef\","
            "\"client\":\"" +
                id.substr(0, 64) + "\"}\n\n");
  EXPECT_THAT(chunks[1], StartsWith("id: 1\ndata: {\"id\": 1, \"kind\": \"first\""));

  // Set before the PUT, so that the first fetch finds this body and the first frame is a full one
  // with rev 1.
  routes_.Set("/api/v1/sv", "{\"n\":1}");
  ASSERT_EQ(Put("{\"client\":\"" + id.substr(0, 64) + "\",\"topics\":[{\"t\":\"sv\"}]}").status(),
            200);
  ASSERT_TRUE(Shows(*run, "event: push\ndata: {\"t\":\"sv\",\"rev\":1,\"full\":{\"n\":1}}\n\n"));
  ASSERT_TRUE(Shows(*run, ": heartbeat\n\n"));
  run->Stop();
  EXPECT_EQ(run->w.status(), 200);
  EXPECT_EQ(*run->w.headers_.Get("Content-Type"), "text/event-stream; charset=utf-8");
}

TEST_F(RoutesTest, StreamCursorsAndBatches) {
  Make();
  for (int i = 0; i < 8; ++i) bus_->Publish("e");
  // The header's 7 beats after=3, so only event 8 is sent. Without a header, after=3 starts at
  // event 4, and -5 counts as 0 and starts at event 1.
  auto from_header = Open("/api/v1/push?client=t1&after=3", "7");
  auto from_after = Open("/api/v1/push?client=t2&after=3");
  auto negative = Open("/api/v1/push?client=t3&after=-5");
  ASSERT_TRUE(Shows(*from_header, "id: 8\n"));
  ASSERT_TRUE(Shows(*from_after, "id: 8\n"));
  ASSERT_TRUE(Shows(*negative, "id: 8\n"));
  EXPECT_EQ(from_header->w.Text().find("id: 7\n"), std::string::npos);
  EXPECT_THAT(from_after->w.Chunks()[1], StartsWith("id: 4\n"));
  EXPECT_THAT(negative->w.Chunks()[1], StartsWith("id: 1\n"));
  // Events that arrive together go out in one write.
  for (int i = 0; i < 20; ++i) bus_->Publish("burst");
  ASSERT_TRUE(Shows(*from_after, "id: 28\n"));
  std::vector<std::string> chunks = from_after->w.Chunks();
  // The hello and events 4 to 8 take two writes, which leaves at most two for the 20 events 9 to
  // 28.
  EXPECT_LE(chunks.size(), 4u);
  from_header->Stop();
  from_after->Stop();
  negative->Stop();
}

TEST_F(RoutesTest, NewerStreamReplacesOlderAndCloseEndsStreams) {
  Make();
  auto first = Open("/api/v1/push?client=tab");
  ASSERT_TRUE(Shows(*first, "hello"));
  Put("{\"client\":\"tab\",\"topics\":[{\"t\":\"health\"}]}");
  ASSERT_TRUE(Shows(*first, "\"t\":\"health\",\"rev\":1"));
  auto second = Open("/api/v1/push?client=tab");
  // The first ends at its next wake-up; the second starts with a full frame of every topic.
  first->thread.join();
  ASSERT_TRUE(Shows(*second, "\"t\":\"health\",\"rev\":1"));
  // A stream whose write fails ends; the client stays for the grace time.
  second->w.Fail();
  // The stream notices the failing writer only when it writes, so an event gives it something to
  // send.
  bus_->Publish("anything");
  second->thread.join();
  auto third = Open("/api/v1/push?client=tab");
  ASSERT_TRUE(Shows(*third, "\"t\":\"health\",\"rev\":1"));
  area_->Close();
  // No Stop here: the join returns only because Close ended the stream.
  third->thread.join();
}

}  // namespace
}  // namespace push

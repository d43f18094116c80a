/*
 * Checks the catalogue, the in-process getter, the query text and the matching rules of push
 * topics without a running server. FakeRoutes supplies an index of GET handlers which Catalog
 * binds to its entries, and the checks then pick topics by name or position and read their fields.
 * The getter tests bypass the catalogue and wrap small lambdas directly, so that status, body,
 * request and log output can be compared. The query and trigger tests also build bare topics by
 * hand to reach edge cases such as empty triggers.
 */
#include "push/topic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "httpapi/respond.h"
#include "push/test_util.h"

namespace push {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The pointer is borrowed from the shared topics in `c`, so the result must outlive its use. An
// unknown name gives null.
const Topic* Named(const CatalogResult& c, std::string_view name) {
  for (const auto& t : c.topics) {
    if (t->name == name) return t.get();
  }
  return nullptr;
}

TEST(Catalog, BindsEveryTopicToItsRouteInOrder) {
  testing::FakeRoutes routes;
  CatalogResult all = Catalog(
      routes.Index(), [] { return true; }, [] { return false; });
  // Fatal on a mismatch, since the checks below index the vector up to 26.
  ASSERT_EQ(all.topics.size(), 31u);
  EXPECT_TRUE(all.missing.empty());
  EXPECT_EQ(all.topics.front()->name, "health");
  // These two positions pin the order inside the list, which the first and last names alone would
  // not.
  EXPECT_EQ(all.topics[22]->name, "snmp.status");
  EXPECT_EQ(all.topics[26]->name, "project.history");
  EXPECT_EQ(all.topics.back()->name, "network.lab");
  // The stored path lacks the "/api/v1" prefix, while the missing list further down carries full
  // patterns.
  EXPECT_EQ(Named(all, "goose.overview")->path, "/goose");
  EXPECT_EQ(Named(all, "snmp.values")->path, "/tools/snmp/read/values");
  const Topic* points = Named(all, "gateway.points");
  EXPECT_EQ(points->kind, 1);
  EXPECT_EQ(points->list, "points");
  EXPECT_EQ(points->key, "id");
  EXPECT_THAT(points->params, ElementsAre("protocol", "offset", "limit"));
  EXPECT_EQ(points->gap, std::chrono::seconds(1));
  EXPECT_EQ(Named(all, "master.points")->key, "key");
  EXPECT_EQ(Named(all, "scan")->kind, 1);
  EXPECT_EQ(Named(all, "scan")->list, "found");
  EXPECT_EQ(Named(all, "scan")->key, "ip");
  EXPECT_THAT(Named(all, "master.points")->params, ElementsAre("offset", "limit"));
  EXPECT_EQ(Named(all, "health")->ignore, "checked_at");
  // ValuePredicate is a plain function pointer, so the binding can be checked by address; a
  // std::function could not be compared this way.
  EXPECT_EQ(Named(all, "health")->values, &ModeRef);
  EXPECT_EQ(Named(all, "goose.messages")->values, &AnyValue);
  EXPECT_EQ(Named(all, "sv")->values, nullptr);

  // A pattern without a GET route is reported; the others keep their order.
  CatalogResult partial = Catalog(routes.Index("/api/v1/network/lab"), nullptr, nullptr);
  EXPECT_EQ(partial.topics.size(), 30u);
  EXPECT_THAT(partial.missing, ElementsAre("/api/v1/network/lab"));
  // network.lab is the last entry, so leaving it out shifts nothing and index i names the same
  // topic in both results.
  for (size_t i = 0; i < partial.topics.size(); ++i) {
    EXPECT_EQ(partial.topics[i]->name, all.topics[i]->name);
  }
}

TEST(Catalog, PeriodicRefreshFollowsThePredicates) {
  testing::FakeRoutes routes;
  // Captured by reference: the flip further down must show through the stored predicate, which
  // proves that it is asked anew at each call and not sampled while the catalogue is built.
  bool running = false;
  CatalogResult with = Catalog(
      routes.Index(), [&] { return running; }, [] { return true; });
  for (const char* name : {"health", "goose.links", "goose.overview", "sv", "live.sessions"}) {
    const Topic* t = Named(with, name);
    EXPECT_EQ(t->every, std::chrono::seconds(1)) << name;
    // Calling an empty std::function throws, so its presence is settled before the calls below.
    ASSERT_TRUE(t->refresh_while) << name;
  }
  EXPECT_FALSE(Named(with, "health")->refresh_while());
  running = true;
  EXPECT_TRUE(Named(with, "health")->refresh_while());
  EXPECT_EQ(Named(with, "scan")->every, std::chrono::seconds(1));

  CatalogResult without = Catalog(routes.Index(), nullptr, nullptr);
  for (const char* name :
       {"health", "goose.links", "goose.overview", "sv", "live.sessions", "scan"}) {
    EXPECT_EQ(Named(without, name)->every.count(), 0) << name;
  }
  const Topic* lab = Named(without, "network.lab");
  EXPECT_EQ(lab->every, std::chrono::seconds(3));
  // The lab topic carries a predicate that holds although both arguments were null.
  EXPECT_TRUE(lab->refresh_while());
}

TEST(HandlerGetter, ReadsTheRouteInProcess) {
  struct Case {
    const char* what;
    httpapi::Handler handler;
    int status;
    std::string body;
  };
  Case cases[] = {
      {"body without status", [](auto& w, auto&) { w.Write("{\"a\":1}"); }, 200, "{\"a\":1}"},
      {"nothing written", [](auto&, auto&) {}, 200, ""},
      {"404 then body",
       [](auto& w, auto&) {
         // The first status set is the one answered; the later 500 changes nothing.
         w.WriteHeader(404);
         w.WriteHeader(500);
         w.Write("x");
       },
       404, "x"},
      {"engine error answer",
       httpapi::Handle([](auto&, auto&) { throw httpapi::HTTPError(503, "busy"); }), 503,
       "{\"error\":\"busy\"}\n"},
  };
  for (const Case& c : cases) {
    Answer a = HandlerGetter("/api/v1/x", c.handler)("", {});
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.body) << c.what;
    // An earlier body handed in as the buffer leaves nothing of itself in the answer.
    Answer again = HandlerGetter("/api/v1/x", c.handler)("", "{\"stale\":[1,2,3]}");
    // The buffer lends its memory alone: even the case that writes nothing must come back empty
    // and not with the stale text.
    EXPECT_EQ(again.body, c.body) << c.what;
  }

  // Receives a copy of the request, so it can be inspected after the getter has returned; the
  // second call overwrites it.
  httpapi::Request seen;
  Getter get =
      HandlerGetter("/api/v1/tools/gateway/points", [&](auto&, httpapi::Request& r) { seen = r; });
  get("protocol=iec104", {});
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path, "/api/v1/tools/gateway/points");
  EXPECT_EQ(seen.raw_query, "protocol=iec104");
  EXPECT_EQ(seen.remote_addr, "127.0.0.1:0");
  get("", {});
  // An empty query text adds no "?", so the request counts as having no query.
  EXPECT_FALSE(seen.has_query);
}

TEST(HandlerGetter, PanicGivesTheGenericAnswer) {
  ::testing::internal::CaptureStderr();
  Answer a = HandlerGetter("/api/v1/boom",
                           [](auto&, auto&) { throw std::logic_error("bad state"); })("", {});
  std::string log = ::testing::internal::GetCapturedStderr();
  // The expected text starts with a space, so the logged line must hold at least that before
  // "push:".
  EXPECT_THAT(log, HasSubstr(" push: GET /api/v1/boom panicked: bad state\n"));
  EXPECT_EQ(a.status, 500);
  Answer generic = InternalError();
  EXPECT_EQ(a.body, generic.body);
  EXPECT_EQ(generic.status, 500);
  EXPECT_THAT(generic.body, HasSubstr("internal error"));
  EXPECT_THAT(generic.body, ::testing::Not(HasSubstr("\"internal\"")));
}

TEST(Topic, QueryText) {
  Topic points;
  points.params = {"protocol"};
  Topic messages;
  messages.params = {"ied"};
  Topic two;
  // Listed z before a, while the wanted text is "a=true&z=1.5": the order comes from sorting, not
  // from the topic.
  two.params = {"z", "a"};
  Topic none;
  struct Case {
    const Topic* topic;
    pyjson::ObjectPtr params;
    std::string want;
  };
  auto obj = [](std::initializer_list<std::pair<const char*, pyjson::Value>> members) {
    auto o = pyjson::NewObject();
    for (const auto& [k, v] : members) o->Set(k, v);
    return o;
  };
  // A list goes out in the compact form [1,"x"] and is then form-encoded: "[" becomes %5B, ","
  // %2C, each quote %22 and "]" %5D.
  auto list = pyjson::NewList({1, "x"});
  Case cases[] = {
      {&points, obj({{"protocol", "iec104"}}), "protocol=iec104"},
      {&points, obj({{"protocol", nullptr}}), ""},
      {&points, obj({}), ""},
      {&points, nullptr, ""},
      {&messages, obj({{"ied", 7}}), "ied=7"},
      {&messages, obj({{"ied", "a b&c"}}), "ied=a+b%26c"},
      {&messages, obj({{"ied", list}}), "ied=%5B1%2C%22x%22%5D"},
      {&messages, obj({{"ied", "-_.~é"}}), "ied=-_.~%C3%A9"},
      {&two, obj({{"a", true}, {"z", 1.5}}), "a=true&z=1.5"},
      {&none, obj({{"protocol", "iec104"}}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Query(*c.topic, c.params.get()), c.want) << c.want;
}

TEST(Topic, TriggersAndGlobalKinds) {
  testing::FakeRoutes routes;
  CatalogResult c = Catalog(routes.Index(), nullptr, nullptr);
  // Collects the names in catalogue order, so ElementsAre checks the order as well as the set.
  auto concerned = [&](std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& t : c.topics) {
      if (TriggeredBy(*t, kind)) out.push_back(t->name);
    }
    return out;
  };
  EXPECT_THAT(concerned("source_failed"), ElementsAre("test.panel"));
  EXPECT_THAT(concerned("sources"), ElementsAre("test.panel"));
  // The bare word concerns no topic while "scenario_started" concerns three, so no trigger may be
  // "scenario" or "scenario*".
  EXPECT_THAT(concerned("scenario"), ElementsAre());
  EXPECT_THAT(concerned("scenario_started"),
              ElementsAre("test.panel", "scenario.runs", "activity"));
  EXPECT_THAT(concerned("gateway_command"), ElementsAre("activity", "gateway.status"));
  EXPECT_THAT(concerned("project.saved"), ElementsAre("project.autosave"));
  EXPECT_THAT(concerned("master.points"), ElementsAre("gateway.points", "master.points"));

  Topic star;
  // With nothing before the star the prefix is empty, and every kind begins with it, the empty one
  // included.
  star.triggers = {"*"};
  EXPECT_TRUE(TriggeredBy(star, ""));
  EXPECT_TRUE(TriggeredBy(star, "anything"));
  Topic empty;
  // Without a star the whole kind must be equal, so an empty trigger is no wildcard.
  empty.triggers = {""};
  EXPECT_TRUE(TriggeredBy(empty, ""));
  EXPECT_FALSE(TriggeredBy(empty, "a"));

  for (const char* kind : {"runtime", "ied_runtime", "project_changed", "resync"}) {
    EXPECT_TRUE(IsGlobalKind(kind)) << kind;
  }
  EXPECT_FALSE(IsGlobalKind("runtime_"));
}

TEST(Topic, ValuePredicates) {
  EXPECT_TRUE(ModeRef("ied", ""));
  EXPECT_TRUE(ModeRef("", "LD0/LLN0.Mod.stVal"));
  EXPECT_TRUE(ModeRef("ied", "LD0/LLN0.Beh.stVal"));
  EXPECT_TRUE(ModeRef("ied", "LD0/LLN0.Sim.stVal"));
  EXPECT_FALSE(ModeRef("ied", "LD0/LLN0.Mod.q"));
  // The suffix includes its leading dot, so a reference that is just "Mod.stVal" does not match.
  EXPECT_FALSE(ModeRef("ied", "Mod.stVal"));
  EXPECT_TRUE(AnyValue("", "x"));
}

TEST(Topic, NamesSortByBytes) {
  auto make = [](const char* name) {
    auto t = std::make_shared<Topic>();
    t->name = name;
    return TopicPtr(t);
  };
  // In byte order "Z" (0x5A) comes before the lower-case letters (from 0x61), and a name before
  // longer ones that begin with it.
  EXPECT_THAT(Names({make("sv"), make("goose.links"), make("goose"), make("Z")}),
              ElementsAre("Z", "goose", "goose.links", "sv"));
}

}  // namespace
}  // namespace push

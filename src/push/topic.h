// The push topic catalogue: the live views of the front end, each bound to the GET route that
// answers it, read inside the process, and the rules that decide whether a change concerns one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpapi/http.h"
#include "pyjson/value.h"

namespace push {

// What a topic's route answered: the HTTP status and the body.
struct Answer {
  int status = 0;
  std::string body;
};

// Calls a route's GET handler in-process with a query text (without "?"). `buffer` is a text
// the caller no longer needs: the body may be written into its memory (emptied first), so that
// a large answer read again and again needs no fresh memory each time. Never throws for a
// failing handler: that gives the engine's generic 500 answer.
using Getter = std::function<Answer(std::string_view query, std::string buffer)>;

// A predicate without arguments; empty means absent.
using Predicate = std::function<bool()>;
// Whether one runtime value change (IED id, data reference) concerns a topic.
using ValuePredicate = bool (*)(std::string_view ied_id, std::string_view ref);

// One push topic. Not changed after Catalog; read without locks by every task.
struct Topic {
  std::string name;
  // The route pattern without the leading "/api/v1".
  std::string path;
  Getter get;
  // 0: one document; 1: an object carrying a keyed list (delta frames possible).
  uint8_t kind = 0;
  // Kind 1: the top-level member holding the list, and the member identifying each item.
  std::string list;
  std::string key;
  // Subscription parameters passed to the route as query arguments.
  std::vector<std::string> params;
  // One top-level member left out when deciding whether the answer changed; may be empty.
  std::string ignore;
  // Least time between two rebuilds of an instance; zero means 100 ms.
  std::chrono::milliseconds gap{0};
  // Period of the unconditional refresh (zero: none), armed only while `refresh_while` holds
  // (absent: always).
  std::chrono::milliseconds every{0};
  Predicate refresh_while;
  // Change kinds that concern the topic; "x*" matches every kind beginning with "x".
  std::vector<std::string> triggers;
  // Absent: no single value change concerns the topic.
  ValuePredicate values = nullptr;
};
using TopicPtr = std::shared_ptr<const Topic>;

// One catalogue entry: the full route pattern and the topic without path and getter.
struct Spec {
  std::string pattern;
  Topic topic;
};

// The GET handlers by full route pattern. The first handler entered for a pattern wins.
class RouteIndex {
 public:
  // Enters the handler unless the pattern is already there; true when it was entered.
  bool Add(std::string pattern, httpapi::Handler handler);
  const httpapi::Handler* Find(std::string_view pattern) const;
  // The in-process getter of the pattern's handler, or nullopt when the pattern is unknown.
  std::optional<push::Getter> Getter(std::string_view pattern) const;
  size_t size() const { return handlers_.size(); }

 private:
  std::map<std::string, httpapi::Handler, std::less<>> handlers_;
};

// The 31 catalogue entries in their fixed order. `running` gives health, goose.links,
// goose.overview, sv and live.sessions a 1 s refresh while it holds, `searching` gives scan
// one; either may be absent (no such refresh). network.lab always refreshes every 3 s.
std::vector<Spec> Specs(Predicate running, Predicate searching);

struct CatalogResult {
  std::vector<TopicPtr> topics;
  // Patterns of entries whose GET route the index does not hold, in catalogue order.
  std::vector<std::string> missing;
};
CatalogResult Catalog(const RouteIndex& index, Predicate running, Predicate searching);

// The getter over one handler: a GET request for the pattern (plus "?" and the query when it is
// not empty) from "127.0.0.1:0", served straight into an in-memory writer over the buffer. A
// handler that throws is logged to stderr as "push: GET <pattern> panicked: <what>" and answered
// with InternalError(). A status never set is 200.
push::Getter HandlerGetter(std::string pattern, httpapi::Handler handler);

// The engine's generic failure answer: 500 with the fixed internal-error text.
Answer InternalError();

// The topics' names in ascending byte order.
std::vector<std::string> Names(const std::vector<TopicPtr>& topics);

// The query text of a subscription: the topic's parameters found in `params` (null and
// missing members left out; texts as they are, other values in the compact form), sorted by
// name and form-encoded. Empty when the topic has no parameters or params is null.
std::string Query(const Topic& topic, const pyjson::Object* params);

// Whether one of the topic's triggers matches the change kind (the global kinds are tested by
// the caller).
bool TriggeredBy(const Topic& topic, std::string_view kind);

// The change kinds that concern every topic: "runtime", "ied_runtime", "project_changed",
// "resync".
bool IsGlobalKind(std::string_view kind);

// True for an empty reference or one ending in ".Mod.stVal", ".Beh.stVal" or ".Sim.stVal".
bool ModeRef(std::string_view ied_id, std::string_view ref);
// Always true.
bool AnyValue(std::string_view ied_id, std::string_view ref);

}  // namespace push

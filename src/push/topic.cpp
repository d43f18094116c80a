/*
 * Builds the catalogue of push topics and the calls that fetch their answers inside the process.
 * Small helpers each take a Spec, change it and return it, so a topic is described by nested
 * calls. Catalog joins these specs with the handlers of a RouteIndex, which must be filled before,
 * and gives each topic found there a getter. A getter takes a query, as Query builds it, and runs
 * the handler with a made-up request and a Recorder. TriggeredBy, IsGlobalKind and the value
 * predicates sort out which events and values matter to a topic.
 */
#include "push/topic.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <exception>
#include <stdexcept>

#include "httpapi/respond.h"

namespace push {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Spec Entry(std::string_view name, std::string_view pattern, std::vector<std::string> triggers) {
  Spec s;
  s.pattern = std::string(pattern);
  s.topic.name = std::string(name);
  s.topic.triggers = std::move(triggers);
  return s;
}

// kind 1 marks an answer with a list whose entries are told apart by one member: for scan the list
// is "found" and the key "ip".
Spec Keyed(Spec s, std::string_view list, std::string_view key) {
  s.topic.kind = 1;
  s.topic.list = std::string(list);
  s.topic.key = std::string(key);
  return s;
}

// With both catalogue predicates null, as in the tests, only network.lab gets a refresh time.
Spec Refreshed(Spec s, milliseconds every, const Predicate& while_pred) {
  if (!while_pred) return s;  // an absent predicate means no periodic refresh
  s.topic.every = every;
  s.topic.refresh_while = while_pred;
  return s;
}

Spec WithGap(Spec s, milliseconds gap) {
  s.topic.gap = gap;
  return s;
}

Spec WithValues(Spec s, ValuePredicate values) {
  s.topic.values = values;
  return s;
}

Spec WithParams(Spec s, std::vector<std::string> params) {
  s.topic.params = std::move(params);
  return s;
}

void MainSpecs(std::vector<Spec>& out, const Predicate& running, const Predicate& searching) {
  const milliseconds kSecond = seconds(1);
  Spec health = Entry("health", "/api/v1/health", {"live_*", "goose_*", "sv_*", "mms_access"});
  health.topic.ignore = "checked_at";
  out.push_back(WithValues(
      Refreshed(WithGap(std::move(health), milliseconds(250)), kSecond, running), ModeRef));
  out.push_back(
      Refreshed(Entry("goose.links", "/api/v1/goose/links", {"goose_*"}), kSecond, running));
  out.push_back(Refreshed(Entry("goose.overview", "/api/v1/goose", {"goose_*"}), kSecond, running));
  out.push_back(Entry("goose.share", "/api/v1/goose/share",
                      {"goose_share", "goose_conflict", "goose_uplink"}));
  out.push_back(Refreshed(Entry("sv", "/api/v1/sv", {"sv_*"}), kSecond, running));
  out.push_back(Refreshed(Entry("live.sessions", "/api/v1/live", {"live_*", "goose_status"}),
                          kSecond, running));
  out.push_back(Entry("mms.access", "/api/v1/mms/access", {"mms_access"}));
  out.push_back(WithValues(Entry("test.panel", "/api/v1/project/test-panel",
                                 {"source*", "pulse_*", "scenario_*", "live_*"}),
                           AnyValue));
  out.push_back(Entry("scenario.runs", "/api/v1/scenarios/runs", {"scenario_*"}));
  out.push_back(WithGap(Entry("activity", "/api/v1/activity",
                              {"gateway.status", "master.status", "explorer", "scan", "scenario_*",
                               "gateway_*", "master_*", "explorer_*"}),
                        milliseconds(250)));
  // Both triggers are needed: "gateway_*" keeps its underscore when compared, so it does not match
  // the kind "gateway.status".
  out.push_back(Entry("gateway.status", "/api/v1/tools/gateway", {"gateway.status", "gateway_*"}));
  out.push_back(Entry("gateway.config", "/api/v1/tools/gateway/config", {"gateway.status"}));
  // The calls work from the inside out: Entry makes the spec, Keyed names the list and its key,
  // WithParams the accepted arguments, WithGap sets 1 s, and WithValues adds a predicate that is
  // true for any value.
  out.push_back(WithValues(
      WithGap(WithParams(Keyed(Entry("gateway.points", "/api/v1/tools/gateway/points",
                                     {"gateway.points", "gateway.status", "master.points"}),
                               "points", "id"),
                         {"protocol", "offset", "limit"}),
              kSecond),
      AnyValue));
  out.push_back(
      Keyed(Entry("gateway.commands", "/api/v1/tools/gateway/commands", {"gateway.commands"}),
            "entries", "seq"));
  out.push_back(
      Keyed(Entry("gateway.traffic", "/api/v1/tools/gateway/traffic", {"gateway.traffic"}),
            "entries", "seq"));
  out.push_back(Entry("master.status", "/api/v1/tools/master", {"master.status", "master_*"}));
  out.push_back(Entry("master.config", "/api/v1/tools/master/config", {"master.status"}));
  // The received values come in pages: a window follows the page its subscriber shows.
  out.push_back(WithGap(WithParams(Keyed(Entry("master.points", "/api/v1/tools/master/points",
                                               {"master.points", "master.status"}),
                                         "points", "key"),
                                   {"offset", "limit"}),
                        kSecond));
  out.push_back(
      Keyed(Entry("master.commands", "/api/v1/tools/master/commands", {"master.commands"}),
            "entries", "seq"));
  out.push_back(Keyed(Entry("master.traffic", "/api/v1/tools/master/traffic", {"master.traffic"}),
                      "entries", "seq"));
  out.push_back(Entry("explorer", "/api/v1/tools/explorer", {"explorer", "explorer_*"}));
  // The search's found entries are a keyed list: a watcher is sent the entries that changed
  // (and the counters around them), never the whole answer again for each probe or each second.
  out.push_back(Refreshed(Keyed(Entry("scan", "/api/v1/tools/scan", {"scan"}), "found", "ip"),
                          kSecond, searching));
}

void SNMPSpecs(std::vector<Spec>& out) {
  out.push_back(Entry("snmp.status", "/api/v1/tools/snmp", {"snmp.status"}));
  out.push_back(WithParams(
      Keyed(Entry("snmp.values", "/api/v1/tools/snmp/read/values", {"snmp.values", "snmp.status"}),
            "values", "oid"),
      {"after"}));
  out.push_back(Keyed(Entry("snmp.requests", "/api/v1/tools/snmp/requests", {"snmp.requests"}),
                      "entries", "seq"));
  out.push_back(
      Keyed(Entry("snmp.traps", "/api/v1/tools/snmp/traps", {"snmp.traps"}), "entries", "seq"));
}

void ProjectSpecs(std::vector<Spec>& out) {
  out.push_back(Entry("project.history", "/api/v1/project/history", {}));
  out.push_back(Entry("project.autosave", "/api/v1/project/autosave", {"project.saved"}));
  out.push_back(Entry("goose.members", "/api/v1/goose/members", {}));
  out.push_back(WithValues(
      WithGap(WithParams(Entry("goose.messages", "/api/v1/goose/messages", {"goose_*"}), {"ied"}),
              seconds(1)),
      AnyValue));
  // The predicate is constant true, so this 3 s refresh does not depend on the predicates given to
  // Specs.
  out.push_back(
      Refreshed(Entry("network.lab", "/api/v1/network/lab", {}), seconds(3), [] { return true; }));
}

// An in-process response writer whose body can be taken without a copy.
class Recorder final : public httpapi::ResponseWriter {
 public:
  Recorder() = default;
  // Takes over the caller's string for its allocated room and drops its old text, so a getter
  // called again and again need not allocate each time.
  explicit Recorder(std::string buffer) : body_(std::move(buffer)) { body_.clear(); }
  httpapi::Headers& Header() override { return header_; }
  void WriteHeader(int code) override {
    // Only the first status counts, so a later WriteHeader cannot change it, even when a Write has
    // settled it at 200.
    if (status_ == 0) status_ = code;
  }
  bool Write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    body_.append(bytes);
    return true;
  }
  bool Flush() override { return true; }

  // Moves the body out, so it is the last call on a recorder. A handler that wrote nothing gives
  // status 200 and an empty body.
  Answer Take() { return {status_ == 0 ? 200 : status_, std::move(body_)}; }

 private:
  httpapi::Headers header_;
  int status_ = 0;
  std::string body_;
};

void LogPanic(const std::string& pattern, std::string_view what) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as 2025/01. The line is built
  // whole and written by one fwrite, so lines from several threads do not mix.
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} push: GET {} panicked: {}\n",
                                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                 local.tm_hour, local.tm_min, local.tm_sec, pattern, what);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void FormEscape(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Works on bytes, and they must be unsigned: with a negative char, c >> 4 would index outside
  // kHex. The text "a b/c" becomes "a+b%2Fc", as the byte 0x2F gives the digits 2 and F.
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

bool RouteIndex::Add(std::string pattern, httpapi::Handler handler) {
  // For a pattern added twice, emplace keeps the first handler and the result is false.
  return handlers_.emplace(std::move(pattern), std::move(handler)).second;
}

const httpapi::Handler* RouteIndex::Find(std::string_view pattern) const {
  auto it = handlers_.find(pattern);
  return it == handlers_.end() ? nullptr : &it->second;
}

std::optional<Getter> RouteIndex::Getter(std::string_view pattern) const {
  const httpapi::Handler* handler = Find(pattern);
  if (!handler) return std::nullopt;
  // The getter receives copies of the pattern and the handler, so it may outlive the index; the
  // tests hand Catalog a temporary one.
  return HandlerGetter(std::string(pattern), *handler);
}

std::vector<Spec> Specs(Predicate running, Predicate searching) {
  std::vector<Spec> out;
  out.reserve(31);
  MainSpecs(out, running, searching);
  SNMPSpecs(out);
  ProjectSpecs(out);
  return out;
}

CatalogResult Catalog(const RouteIndex& index, Predicate running, Predicate searching) {
  static constexpr std::string_view kPrefix = "/api/v1";
  CatalogResult result;
  for (Spec& spec : Specs(std::move(running), std::move(searching))) {
    // A pattern with no handler is no error: it goes to `missing` and its topic is left out of the
    // catalogue.
    std::optional<push::Getter> get = index.Getter(spec.pattern);
    if (!get) {
      result.missing.push_back(spec.pattern);
      continue;
    }
    // Only spec.topic is moved from, so spec.pattern can still be read below.
    auto topic = std::make_shared<Topic>(std::move(spec.topic));
    std::string_view path = spec.pattern;
    if (path.substr(0, kPrefix.size()) == kPrefix) path.remove_prefix(kPrefix.size());
    topic->path = std::string(path);
    topic->get = std::move(*get);
    result.topics.push_back(std::move(topic));
  }
  return result;
}

// The result turns an HTTP handler into a plain call: a query and a spare buffer go in, an Answer
// comes out. The query must already be escaped, as Query returns it, since it is appended
// unchanged. Exceptions of the handler become an InternalError answer.
Getter HandlerGetter(std::string pattern, httpapi::Handler handler) {
  return [pattern = std::move(pattern), handler = std::move(handler)](std::string_view query,
                                                                      std::string buffer) {
    std::string target = pattern;
    if (!query.empty()) {
      target += '?';
      target += query;
    }
    httpapi::Request request;
    try {
      request = httpapi::NewRequest("GET", target);
    } catch (const std::exception&) {
      return InternalError();
    }
    // No connection stands behind this request, so it is given a loopback address.
    request.remote_addr = "127.0.0.1:0";
    Recorder recorder(std::move(buffer));
    try {
      handler(recorder, request);
    } catch (const std::exception& e) {
      LogPanic(pattern, e.what());
      return InternalError();
    } catch (...) {
      LogPanic(pattern, "unknown exception");
      return InternalError();
    }
    return recorder.Take();
  };
}

Answer InternalError() {
  // A failure that is no engine error: the error writer gives its generic answer.
  Recorder recorder;
  httpapi::WriteError(recorder, std::make_exception_ptr(std::runtime_error("internal")));
  return recorder.Take();
}

std::vector<std::string> Names(const std::vector<TopicPtr>& topics) {
  std::vector<std::string> names;
  names.reserve(topics.size());
  for (const auto& t : topics) names.push_back(t->name);
  std::sort(names.begin(), names.end());
  return names;
}

// Names outside topic.params are ignored, and the pairs are sorted by name, so the order in the
// request does not matter: for gateway.points, {"protocol":"iec104","offset":0,"x":1} gives
// "offset=0&protocol=iec104".
std::string Query(const Topic& topic, const pyjson::Object* params) {
  if (!params || topic.params.empty()) return {};
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& name : topic.params) {
    const pyjson::Value* v = params->Find(name);
    if (!v || v->IsNull()) continue;
    // A string goes in as its bare text; through Compact it would gain quotes. Other values use
    // their JSON text, such as 5 or true.
    if (const std::string* s = v->GetString()) {
      pairs.emplace_back(name, *s);
      continue;
    }
    try {
      pairs.emplace_back(name, pyjson::Compact(*v));
    } catch (const pyjson::Error&) {
      // A value the encoder refuses adds nothing.
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    FormEscape(out, name);
    out += '=';
    FormEscape(out, value);
  }
  return out;
}

// "goose_*" matches "goose_status" but not "goose.links"; "source*" also matches "source" itself,
// since the star may stand for nothing.
bool TriggeredBy(const Topic& topic, std::string_view kind) {
  for (const std::string& trigger : topic.triggers) {
    if (trigger == kind) return true;
    if (!trigger.empty() && trigger.back() == '*') {
      std::string_view prefix(trigger.data(), trigger.size() - 1);
      if (kind.substr(0, prefix.size()) == prefix) return true;
    }
  }
  return false;
}

bool IsGlobalKind(std::string_view kind) {
  static constexpr std::array<std::string_view, 4> kGlobal = {"runtime", "ied_runtime",
                                                              "project_changed", "resync"};
  // Kinds are compared whole: "project_changed" is global, "project_changed_x" is not, and a star
  // has no meaning here.
  return std::find(kGlobal.begin(), kGlobal.end(), kind) != kGlobal.end();
}

bool ModeRef(std::string_view, std::string_view ref) {
  if (ref.empty()) return true;
  for (std::string_view end : {".Mod.stVal", ".Beh.stVal", ".Sim.stVal"}) {
    // The size check comes first because with a shorter ref the subtraction would wrap and substr
    // would throw. "LLN0.Mod.stVal" matches, "LLN0.Mod.q" does not.
    if (ref.size() >= end.size() && ref.substr(ref.size() - end.size()) == end) return true;
  }
  return false;
}

bool AnyValue(std::string_view, std::string_view) { return true; }

}  // namespace push

// The scripted live worker as its users drive it: through the tools' worker client.
#include "fakelive/fake_live.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/worker/worker.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pyjson::ObjectPtr;
using pyjson::Value;
using tools::worker::Process;

constexpr auto kLong = 30s;

// Folds a failed request into the text "error: " plus its message, so one string comparison covers
// both outcomes. Empty args send a null argument object, which is how the table's bare calls such
// as "disconnect" go out. The local `a` owns the decoded object while Request uses the raw
// pointer.
std::string Ask(Process& p, const std::string& op, const std::string& args = "") {
  try {
    ObjectPtr a = args.empty() ? nullptr : pyjson::Decode(args).AsObject();
    return pyjson::Compact(p.Request(op, kLong, a.get()));
  } catch (const apperr::Error& e) {
    return "error: " + e.message();
  }
}

// Collects events as compact text. The callback captures `this`, so the object must outlive the
// process that calls it; the test therefore declares it before spawning. Nothing is removed from
// all_, so a text seen once satisfies each later wait for that same text.
class Events {
 public:
  tools::worker::EventCallback Callback() {
    return [this](const ObjectPtr& e) {
      std::lock_guard lock(mu_);
      all_.push_back(pyjson::Compact(Value(e)));
      cv_.notify_all();
    };
  }
  // Succeeds at once if the event came before the call, because the predicate is checked before
  // sleeping. The whole compact text must match, key order included; false means 30 s passed
  // without it.
  bool WaitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] {
      for (const auto& e : all_)
        if (e == text) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> all_;
};

TEST(FakeLive, AnswersFromItsScript) {
  fakelive::Folder f;
  // nlohmann::json makes a brace list an object only when every element is a pair starting with a
  // string, so {"LLN0", "XCBR1"} stays an array. The values key "LD0/XCBR1.Pos.q[ST]" answers for
  // ST alone, while the one without brackets answers for whatever fc is asked.
  f.Script({{"capabilities", {"explore"}},
            {"devices", {"LD0"}},
            {"nodes", {{"LD0", {"LLN0", "XCBR1"}}}},
            {"views",
             {{"LD0/XCBR1", {{"name", "XCBR1"}, {"leaves", json::array()}}},
              {"LD0/BIG", {{"generate_leaves", 3}}}}},
            {"values",
             {{"LD0/XCBR1.Pos.stVal", {{"value", {{"be", 2}, {"bits", 2}, {"le", 1}}}}},
              {"LD0/XCBR1.Pos.q[ST]", {{"error", 7}}}}},
            {"refuse", {"127.0.0.9"}}});
  auto p = tools::worker::Spawn(f.Program(), nullptr);
  // Each call is "op|arguments". The order matters because one worker keeps the association from
  // row to row: the refused connect leaves it closed, the next opens it, a third is rejected, and
  // after disconnect even an empty read fails.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hello", R"({"capabilities":["explore"]})"},
      {R"(explore|{})", "error: Not connected"},
      {R"(connect|{"ip":"127.0.0.9","port":1102})",
       "error: Could not connect to 127.0.0.9:1102 (MMS error 2)"},
      {R"(connect|{"ip":"127.0.0.1","port":1102})",
       R"({"connected":true,"ip":"127.0.0.1","port":1102})"},
      {R"(connect|{"ip":"127.0.0.1"})", "error: Already connected"},
      {R"(explore|{})", R"({"names":["LD0"]})"},
      {R"(explore|{"device":"LD0"})", R"({"names":["LLN0","XCBR1"]})"},
      {R"(explore|{"node":"LD0/XCBR1"})", R"({"leaves":[],"name":"XCBR1"})"},
      {R"(explore|{"node":"LD0/NONE"})",
       "error: Could not read the variables of LD0/NONE (MMS error 10)"},
      {R"(read|{"refs":[{"ref":"LD0/XCBR1.Pos.stVal","fc":"ST"},{"ref":"LD0/XCBR1.Pos.q","fc":"ST"},{"ref":"X","fc":"MX"}]})",
       R"({"values":[{"ref":"LD0/XCBR1.Pos.stVal","value":{"be":2,"bits":2,"le":1}},)"
       R"({"error":7,"ref":"LD0/XCBR1.Pos.q"},{"access_error":10,"error":"access_error","ref":"X"}]})"},
      {"disconnect", "true"},
      {R"(read|{"refs":[]})", "error: Not connected"},
      {R"(identify|{"ip":"127.0.0.3"})",
       R"J({"identified":false,"ip":"127.0.0.3","port":102,"reason":"no IEC 61850 association (MMS error 2)"})J"},
      {"nothing", "error: Unknown operation: nothing"},
  };
  for (const auto& [call, want] : cases) {
    const auto bar = call.find('|');
    const std::string op = call.substr(0, bar);
    // Without the check, npos + 1 would wrap to 0 and the operation's own name would be passed as
    // its arguments.
    const std::string args = bar == std::string::npos ? "" : call.substr(bar + 1);
    EXPECT_EQ(Ask(*p, op, args), want) << call;
  }
  // A generated view and a read of more than 2000 references.
  ASSERT_EQ(Ask(*p, "connect", R"({"ip":"127.0.0.1"})").substr(0, 16), R"({"connected":tru)");
  json view = json::parse(Ask(*p, "explore", R"({"node":"LD0/BIG"})"));
  EXPECT_EQ(view["name"], "BIG");
  ASSERT_EQ(view["leaves"].size(), 3u);
  EXPECT_EQ(view["leaves"][2]["ref"], "LD0/BIG.A2.mag.f");
  json refs = json::array();
  // One reference over the limit; the fake checks the size before it looks up a single value, so
  // the whole read fails.
  for (int i = 0; i < 2001; ++i) refs.push_back({{"ref", "X"}, {"fc", "ST"}});
  EXPECT_EQ(Ask(*p, "read", json{{"refs", refs}}.dump()),
            "error: At most 2000 references per read");
  p->Close();
  // Five explores in the table plus the one for LD0/BIG. The two that failed count too, since the
  // fake logs a request before it answers.
  EXPECT_EQ(f.Count("explore"), 6);
}

TEST(FakeLive, ScriptedOperationsEventsAndSignals) {
  fakelive::Folder f;
  auto script = json{
      {"identify",
       {{"127.0.0.5", {{"delay_ms", 20}, {"vendor", "V"}}},
        {"127.0.0.6",
         {{"identified", false}, {"reason", "no IEC 61850 association (MMS error 5)"}}}}},
      {"devices", {"LD0"}},
      {"ops",
       {{"read", {{"error", "boom"}}},
        {"connect",
         {{"events", {{{"event", "live_connection"}, {"state", "connected"}}}}, {"delay_ms", 10}}},
        {"explore", {{"result", {{"names", {"X"}}}}}}}}};
  f.Script(script);
  Events events;
  auto p = tools::worker::Spawn(f.Program(), events.Callback());
  // The fields are laid over the defaults, so vendor becomes "V" while model stays empty. delay_ms
  // is taken out before that and does not show in the reply. No association is needed.
  EXPECT_EQ(Ask(*p, "identify", R"({"ip":"127.0.0.5","port":1102})"),
            R"({"connect_ms":1,"devices":["LD0"],"identified":true,"ip":"127.0.0.5","model":"",)"
            R"("port":1102,"revision":"","vendor":"V"})");
  EXPECT_EQ(
      Ask(*p, "identify", R"({"ip":"127.0.0.6"})"),
      R"J({"identified":false,"ip":"127.0.0.6","port":102,"reason":"no IEC 61850 association (MMS error 5)"})J");
  EXPECT_EQ(Ask(*p, "connect", R"({"ip":"127.0.0.1"})"),
            R"({"connected":true,"ip":"127.0.0.1","port":102})");
  EXPECT_TRUE(events.WaitFor(R"({"event":"live_connection","state":"connected"})"));
  // A scripted error or result replaces the built-in answer, including its check for an
  // association.
  EXPECT_EQ(Ask(*p, "read", R"({"refs":[]})"), "error: boom");
  EXPECT_EQ(Ask(*p, "explore", "{}"), R"({"names":["X"]})");

  // The default signal event ends the association.
  f.Signal();
  EXPECT_TRUE(events.WaitFor(R"({"event":"live_connection","state":"closed"})"));
  // The explore rule would go on answering "X" with no association, so it has to go before the
  // built-in check can show. The fake clears its connected flag before it writes the closed event,
  // so having seen the event is enough to rely on it.
  script["ops"] = json::object();
  f.Script(script);
  EXPECT_EQ(Ask(*p, "explore", "{}"), "error: Not connected");

  // An exit without a reply.
  script["ops"] = {{"hello", {{"exit", 4}}}};
  f.Script(script);
  // The fake ends with status 4 before writing a frame, so the client sees only the closed pipe.
  EXPECT_EQ(Ask(*p, "hello"), "error: Native worker pipe closed");
  p->Close();
}

}  // namespace

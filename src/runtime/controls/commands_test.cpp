/*
 * Drives the control-command code of the runtime from option parsing up to whole operate, select
 * and cancel calls, with a scripted Python program standing in for the native workers. The early
 * tests call the parsers, value checks and selection memory directly. The later ones build a
 * FakeFolder, whose script decides what the worker replies and whose log shows what was sent, and
 * RunFixture adds a Coordinator with IED "A" already running. Time comes from a fake clock that
 * the tests advance, so expiries and regulator delays need no real waiting. Many tests count
 * logged requests after a refusal, because a refusal has to happen before anything reaches the
 * worker.
 */
#include "runtime/controls/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/controls/typed_command.h"
#include "runtime/coordinator.h"
#include "runtime/equipment/tap_changer.h"
#include "runtime/pyval/pyval.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pyjson::Decode;
using pyjson::Value;

// TRV_SOURCE_DIR must expand to a string literal, as it is joined to the path by literal
// concatenation. The path serves both as the symlink target in FakeFolder and as the IED worker
// program in RunFixture.
const std::string kFake = TRV_SOURCE_DIR "/src/native/testdata/fake_worker.py";

// Runs fn and turns a thrown apperr::Error into its message, so a refusal can be compared as text.
// The kind and code outputs are written only when such an error is thrown; after a call that
// succeeds they keep the value of an earlier one. Other exception types pass through and fail the
// test.
std::string ErrorText(const std::function<void()>& fn, apperr::Kind* kind = nullptr,
                      std::string* code = nullptr) {
  try {
    fn();
  } catch (const apperr::Error& e) {
    if (kind) *kind = e.kind();
    if (code) *code = e.code();
    return e.message();
  }
  return "<no error>";
}

// Each row is decoded and read by CommandOptionsFrom. "null" counts as not given while "{}" counts
// as given, a difference OptionChanges later relies on to decide whether stored options are
// rewritten.
TEST(CommandOptionsTest, FromRequestTable) {
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
    // Compared only for accepted rows, like or_cat below; in refused rows both are fillers.
    bool given;
    int64_t or_cat;
  };
  const std::string cat = "Originator category (orCat) must be a whole number from 0 to 8";
  const std::string ident =
      "Originator identification (orIdent) must be text of at most 64 characters";
  // A whole float such as 3.0 is accepted as 3, while true, 2.5 and integers too large for 64 bits
  // get the range message. The row with foo, bar and orcat 99 shows that unknown keys are reported
  // before bad values, and in sorted order rather than input order.
  const std::vector<Case> cases = {
      {"null", "", false, 0},
      {"{}", "", true, 0},
      {"[]", "Command options must be a JSON object", false, 0},
      {R"({"orcat": 3.0})", "", true, 3},
      {R"({"orcat": 8})", "", true, 8},
      {R"({"orcat": 9})", cat, false, 0},
      {R"({"orcat": -1})", cat, false, 0},
      {R"({"orcat": true})", cat, false, 0},
      {R"({"orcat": 2.5})", cat, false, 0},
      {R"({"orcat": 1e15})", cat, false, 0},
      {R"({"orcat": 99999999999999999999})", cat, false, 0},
      {R"({"foo": 1, "bar": true, "orcat": 99})", "Unknown command option: bar, foo", false, 0},
      {R"({"test": null})", "Command option test must be true or false", false, 0},
      {R"({"synchro_check": 1})", "Command option synchro_check must be true or false", false, 0},
      {R"({"orident": ")" + std::string(64, 'a') + R"("})", "", true, 0},
      {R"({"orident": ")" + std::string(33 * 2, '\0') + R"("})", "", true, 0},
      {R"({"orident": 5})", ident, false, 0},
  };
  for (const auto& c : cases) {
    std::string json = c.json;
    // The row holding zero bytes is only a marker: its text is replaced here and its empty error
    // field is not used. The replacement is refused although it has just 33 characters, so the
    // limit of 64 is counted in UTF-8 bytes.
    if (json.find('\0') != std::string::npos) {
      // 33 two-byte characters: 66 bytes.
      std::string two;
      for (int i = 0; i < 33; ++i) two += "\xc3\xa9";
      json = R"({"orident": ")" + two + R"("})";
      Value v = Decode(json);
      EXPECT_EQ(ErrorText([&] { CommandOptionsFrom(&v); }), ident);
      continue;
    }
    Value v = Decode(json);
    if (c.error.empty()) {
      auto [options, given] = CommandOptionsFrom(&v);
      EXPECT_EQ(given, c.given) << json;
      EXPECT_EQ(options.or_cat, c.or_cat) << json;
    } else {
      // The kind is checked along with the text because callers can tell invalid input from an
      // unavailable worker by it.
      apperr::Kind kind{};
      EXPECT_EQ(ErrorText([&] { CommandOptionsFrom(&v); }, &kind), c.error) << json;
      EXPECT_EQ(kind, apperr::Kind::kInvalid);
    }
  }
  // A null pointer means that the caller sent no options at all, and is treated like a JSON null.
  auto [none, given] = CommandOptionsFrom(nullptr);
  EXPECT_FALSE(given);
}

// The equipment reader and the typed routes' parser differ on unknown keys, whole floats and
// their texts.
TEST(CommandOptionsTest, ContrastWithTypedParser) {
  struct Case {
    std::string json;
    bool equipment_ok;
    bool typed_ok;
  };
  // The rows cover all four combinations: 3.0 passes only the equipment reader, an unknown key
  // passes only the typed parser, 3 passes both and 9 passes neither.
  for (const Case& c : std::vector<Case>{{R"({"orcat": 3.0})", true, false},
                                         {R"({"foo": 1})", false, true},
                                         {R"({"orcat": 3})", true, true},
                                         {R"({"orcat": 9})", false, false}}) {
    Value v = Decode(c.json);
    // Both flags start as accepted and only an apperr::Error clears them, so another exception
    // type ends the test instead of counting as a refusal.
    bool equipment = true, typed = true;
    try {
      CommandOptionsFrom(&v);
    } catch (const apperr::Error&) {
      equipment = false;
    }
    try {
      typedcmd::ParseOptions(v);
    } catch (const apperr::Error&) {
      typed = false;
    }
    EXPECT_EQ(equipment, c.equipment_ok) << c.json;
    EXPECT_EQ(typed, c.typed_ok) << c.json;
  }
}

TEST(CommandOptionsTest, StoredAndChanges) {
  // Stored options are read leniently, unlike a request: a bad value is converted or dropped and
  // does not raise an error. Here test is 1, which is not a Boolean, and so reads as false, while
  // orcat 2.5 becomes 3.
  auto data = Decode(R"({"command_options": {"test": 1, "interlock_check": true, "orcat": 2.5,
                         "orident": "X"}})")
                  .AsObject();
  auto stored = StoredOptions(data.get());
  EXPECT_FALSE(stored.test);
  EXPECT_TRUE(stored.interlock_check);
  EXPECT_EQ(stored.or_cat, 3);
  EXPECT_EQ(stored.or_ident, "X");
  // Halves round away from zero, so -2.5 gives -3 and not -2. The stored reader also does no range
  // check here, since -3 lies outside the 0 to 8 that a request must keep to.
  auto negative = Decode(R"({"command_options": {"orcat": -2.5}})").AsObject();
  EXPECT_EQ(StoredOptions(negative.get()).or_cat, -3);
  EXPECT_EQ(
      StoredOptions(Decode(R"({"command_options": {"orcat": true}})").AsObject().get()).or_cat, 1);

  // {} is given: a node with other stored options is rewritten to all-false.
  auto test_node = Decode(R"({"command_options": {"test": true}})").AsObject();
  auto changes = OptionChanges(test_node.get(), typedcmd::Options{}, true);
  ASSERT_TRUE(changes);
  EXPECT_EQ(
      pyjson::Compact(changes),
      R"({"command_options":{"test":false,"interlock_check":false,"synchro_check":false,"orcat":0,"orident":""}})");
  // With given false the stored options are left alone, even though they differ from the defaults
  // passed in. The result is then a null pointer, not an empty object.
  EXPECT_FALSE(OptionChanges(test_node.get(), typedcmd::Options{}, false));
  typedcmd::Options same;
  same.test = true;
  // Options equal to the stored ones produce no change either, which spares the project a needless
  // edit.
  EXPECT_FALSE(OptionChanges(test_node.get(), same, true));
}

// TypedValue checks a value against the control's class and limits, then returns the form to send.
// A refusal names the control by the label passed in, here "P".
TEST(TypedValuesTest, ClassesBoundsAndWords) {
  auto inc = Decode(R"({"cdc": "INC", "min": 1, "max": 17})").AsObject();
  auto apc = Decode(R"({"cdc": "APC", "min": 0, "step": 0.5})").AsObject();
  auto enc = Decode(R"({"cdc": "ENC", "labels": {"off": 0, "on": 1}})").AsObject();
  auto bare_enc = Decode(R"({"cdc": "ENC"})").AsObject();
  auto bsc = Decode(R"({"cdc": "BSC"})").AsObject();
  auto spc = Decode(R"({"cdc": "SPC"})").AsObject();
  // The step is true, which is not a number, so it is ignored: the refusal for this control
  // mentions only the bounds. The bounds are chosen so that both print in exponent form.
  auto big = Decode(R"({"cdc": "APC", "min": 0.00001, "max": 1000000, "step": true})").AsObject();
  struct Case {
    pyjson::ObjectPtr control;
    std::string value;
    std::string want;  // the sent value as JSON, or the refusal
  };
  // Integer and float classes normalise in opposite directions: INC turns 5.0 into 5 and APC turns
  // 2 into 2.0. For steps the distance from min counts: 0.75 / 0.5 is 1.5 steps and is refused,
  // 1.5 / 0.5 is 3 and passes. An ENC value is given and returned as its label, so the number 1 is
  // refused even though the label "on" stands for it.
  const std::vector<Case> cases = {
      {inc, "20", "P takes values from 1 up to 17, not 20."},
      {inc, "2.5", "P takes a whole number from 1 up to 17."},
      {inc, "5.0", "5"},
      {inc, "true", "P takes a whole number from 1 up to 17."},
      {apc, "0.75", "P takes values from 0 in steps of 0.5, so 0.75 is between two steps."},
      {apc, "1.5", "1.5"},
      {apc, "2", "2.0"},
      {apc, "-1", "P takes values from 0 in steps of 0.5, not -1."},
      {apc, "\"1\"", "P takes a number from 0 in steps of 0.5."},
      {big, "2000000", "P takes values from 1e-05 up to 1e+06, not 2e+06."},
      {enc, "\"on\"", "\"on\""},
      {enc, "1", "P takes one of: off, on."},
      {bare_enc, "\"on\"",
       "P has no list of values in this IED's model, so nothing can be chosen."},
      {bsc, "\"higher\"", "\"higher\""},
      {bsc, "1", "P is a raise/lower command: send \"higher\" (Raise) or \"lower\" (Lower)."},
      {spc, "1",
       "P is sent as true or false: on or off for a single command, close or open for a double "
       "command."},
      {Decode(R"({"cdc": "XYZ"})").AsObject(), "1",
       "P uses a XYZ control, which Trevalinor cannot command."},
  };
  for (const auto& c : cases) {
    std::string got;
    std::string code;
    try {
      // A success and a refusal land in the same string, so one comparison covers both kinds of
      // row.
      got = pyjson::Compact(TypedValue(*c.control, Decode(c.value), "P"));
    } catch (const apperr::Error& e) {
      got = e.message();
      code = e.code();
      // Whatever the reason, a refused value carries the code "validation", including the control
      // class that is not supported.
      EXPECT_EQ(code, "validation");
    }
    EXPECT_EQ(got, c.want) << c.control->MarshalJSON() << " " << c.value;
  }
  // The text follows printf's %g: six significant digits, and an exponent once the number reaches
  // 1e+06 or falls below 0.0001. Messages with bounds and steps use this form.
  EXPECT_EQ(GeneralNumber(100000), "100000");
  EXPECT_EQ(GeneralNumber(0.0001), "0.0001");
  EXPECT_EQ(GeneralNumber(-1.25e-7), "-1.25e-07");
  EXPECT_EQ(GeneralNumber(1e100), "1e+100");
  // A model may be stored as a whole float, so 2.0 still names sbo-normal. Numbers out of range
  // and a number held as text give an empty name and no error.
  for (const auto& [model, name] : std::vector<std::pair<std::string, std::string>>{
           {"2.0", "sbo-normal"}, {"4", "sbo-enhanced"}, {"5", ""}, {"-1", ""}, {"\"2\"", ""}}) {
    auto control = pyjson::NewObject();
    control->Set("model", Decode(model));
    EXPECT_EQ(ControlModelName(*control), name) << model;
  }
}

// A selection is remembered per IED and control reference with its span in milliseconds, and Take
// both reads and removes it.
TEST(TypedSelectsTest, MemoryOnAFakeClock) {
  base::FakeClock clock;
  TypedSelects s(&clock);
  s.Remember("A", "r", 30000);
  // One millisecond short of the span, the selection must still be valid.
  clock.Advance(29999ms);
  auto taken = s.Take("A", "r");
  EXPECT_TRUE(taken.found);
  EXPECT_FALSE(taken.expired);
  EXPECT_FALSE(s.Take("A", "r").found);  // taking removes it
  s.Remember("A", "r", 1000);
  // Exactly at the end of the span the selection already counts as expired. Take still reports it
  // as found together with its span, so the caller can say how long it lasted.
  clock.Advance(1000ms);
  taken = s.Take("A", "r");
  EXPECT_TRUE(taken.expired);
  EXPECT_EQ(taken.span_ms, 1000);
  s.Remember("A", "x", 1000);
  // "AB" begins with "A" on purpose: forgetting an IED must match the whole id and not a prefix of
  // the stored key.
  s.Remember("AB", "x", 1000);
  s.ForgetIed("A");
  EXPECT_FALSE(s.Take("A", "x").found);
  EXPECT_TRUE(s.Take("AB", "x").found);
}

// A folder with "tavrin_control" (the scripted fake worker) and the script and request log the
// fake reads and writes through its environment.
class FakeFolder {
 public:
  // The environment is process-wide and a worker inherits it when it starts, so the folder has to
  // exist before its worker is launched. Two live folders would share these variables, with the
  // later one winning, so tests build them one after another.
  explicit FakeFolder(const std::string& script) {
    // The process id keeps parallel test processes apart and the counter keeps folders within one
    // process apart. The removal that follows clears leftovers of an earlier process that had the
    // same id.
    dir_ = fs::temp_directory_path() /
           ("trv_cmd_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The link gives the script the program name that the runtime looks for in its native folder.
    // Removing the folder later deletes the link but not the script it points to.
    fs::create_symlink(kFake, dir_ / "tavrin_control");
    // The temporary stream is closed at the end of the statement, so the script is completely on
    // disk before a worker can read it.
    std::ofstream(dir_ / "script.json") << script;
    setenv("TRV_FAKE_WORKER", (dir_ / "script.json").c_str(), 1);
    setenv("TRV_FAKE_LOG", (dir_ / "log.jsonl").c_str(), 1);
  }
  ~FakeFolder() {
    unsetenv("TRV_FAKE_WORKER");
    unsetenv("TRV_FAKE_LOG");
    fs::remove_all(dir_);
  }
  std::string dir() const { return dir_.string(); }
  std::string program() const { return (dir_ / "tavrin_control").string(); }
  // The requests of the given op so far.
  std::vector<pyjson::ObjectPtr> Requests(const std::string& op) const {
    // The log is read afresh on each call, so a count reflects the moment of asking. If nothing
    // has been logged the file may not exist; the loop then does not run and the list is empty.
    std::vector<pyjson::ObjectPtr> out;
    std::ifstream in(dir_ / "log.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto req = Decode(line).AsObject();
      if (req->Find("op") && req->Find("op")->AsString() == op) out.push_back(req);
    }
    return out;
  }

 private:
  // Shared by all FakeFolder objects in the process; it only grows, so a name is not reused after
  // a folder is removed.
  static inline int counter_ = 0;
  fs::path dir_;
};

// A key with its reply list and not a whole JSON object: tests splice it into the "ops" object and
// put a comma before the next operation. It announces both capabilities, so typed commands are
// available unless a test scripts its own hello.
const std::string kHello =
    R"("hello": [{"reply": {"ok": true, "result": {"capabilities": ["control_mux_v1", "typed_commands"]}}}])";

pyjson::ObjectPtr Ied() {
  // The controls cover the cases the tests need: model 4 needs a select, model 1 operates directly
  // and model 0 is status-only. CF1 is marked writable yet has the functional constraint CF, which
  // lets tests reach the refusal of edits at run time. Each call decodes a new object, so a change
  // made through one copy does not show in another.
  return Decode(R"({"id": "A", "name": "IED1", "controls": [
      {"ref": "LD0/CSWI1.Pos", "cdc": "DPC", "model": 4, "status": "LD0/CSWI1.Pos.stVal"},
      {"ref": "LD0/XCBR2.Pos", "cdc": "DPC", "model": 1, "status": "LD0/XCBR2.Pos.stVal"},
      {"ref": "LD0/GGIO1.SPCSO1", "cdc": "SPC", "model": 1},
      {"ref": "LD0/GGIO1.Ind", "cdc": "SPC", "model": 0}],
    "signals": [
      {"ref": "LD0/CSWI1.Pos.stVal", "kind": "Dbpos", "fc": "ST", "writable": true},
      {"ref": "LD0/XCBR2.Pos.stVal", "kind": "Dbpos", "fc": "ST", "writable": true},
      {"ref": "LD0/GGIO1.Ind1.stVal", "kind": "BOOLEAN", "fc": "ST", "writable": true},
      {"ref": "LD0/GGIO1.CF1", "kind": "BOOLEAN", "fc": "CF", "writable": true}]})")
      .AsObject();
}

// The address and port are those the tests pass to Operate; the message is built from them, so
// changing one side means changing the other.
const std::string kFailed =
    "MMS control failed or command termination was not received from 127.0.0.9:10102";

// A worker that cannot be started and one whose hello goes wrong look the same to the caller: one
// message, of kind kUnavailable.
TEST(CommandClientTest, StartAndHelloFaults) {
  base::FakeClock clock;
  {
    CommandClient client("/nonexistent/tavrin_control", 0ms, &clock);
    EXPECT_EQ(ErrorText([&] { client.Client(); }), "Bundled MMS client is unavailable");
  }
  // The three faults are a reply without a result, an error reply and a process that exits without
  // replying.
  for (const std::string& hello :
       {std::string(R"("hello": [{"reply": {"ok": true}}])"),
        std::string(R"("hello": [{"reply": {"ok": false, "error": "x"}}])"),
        std::string(R"("hello": [{"exit": 2}])")}) {
    FakeFolder fake(R"({"ops": {)" + hello + "}}");
    CommandClient client(fake.program(), 0ms, &clock);
    apperr::Kind kind{};
    EXPECT_EQ(ErrorText([&] { client.Client(); }, &kind), "Bundled MMS client is unavailable")
        << hello;
    EXPECT_EQ(kind, apperr::Kind::kUnavailable);
  }
  // control_mux_v1 without typed_commands: usable for Boolean commands, not for typed ones.
  FakeFolder fake(
      R"({"ops": {"hello": [{"reply": {"ok": true, "result": {"capabilities": ["control_mux_v1"]}}}]}})");
  CommandClient client(fake.program(), 0ms, &clock);
  // The second member of the pair tells whether the worker announced typed_commands. Its absence
  // is no fault in itself; only TypedWorker turns it into an error.
  EXPECT_FALSE(client.Client().second);
  EXPECT_EQ(ErrorText([&] { client.TypedWorker(); }),
            "The control program is outdated; rebuild the native programs");
}

// The scripted "result_with_request" puts the received request into the reply, so the test can
// inspect exactly what Operate sent.
TEST(CommandClientTest, CanvasOperateReplies) {
  base::FakeClock clock;
  FakeFolder fake(R"({"ops": {)" + kHello + R"(,
      "canvas_operate": [{"result_with_request": {"ok": true}}]}})");
  CommandClient client(fake.program(), 0ms, &clock);
  auto ied = Ied();
  auto result = client.Operate(*ied, "running", "LD0/GGIO1.SPCSO1", true, 10102, "127.0.0.9");
  auto req = result->Find("request")->AsObject();
  // The conditional avoids dereferencing a null pointer when the key is absent, so a missing
  // keep_ms shows up as a failed comparison and not as a crash.
  EXPECT_EQ(pyjson::Compact(req->Find("keep_ms") ? *req->Find("keep_ms") : Value()), "0");
  EXPECT_EQ(req->Find("ip")->AsString(), "127.0.0.9");
  EXPECT_EQ(req->Find("port")->AsInt(), 10102);
  EXPECT_TRUE(req->Find("value")->AsBool());

  // The checks before anything is sent, in their order.
  EXPECT_EQ(ErrorText([&] { client.Operate(*ied, "stopped", "nope", 1, 1, "h"); }),
            "Control value must be boolean");
  // The order is proven by removing one fault at a time: the first call has a bad value, an
  // unknown reference and a stopped IED, this one has the last two, and the next has only the
  // stopped IED.
  EXPECT_EQ(ErrorText([&] { client.Operate(*ied, "stopped", "nope", true, 1, "h"); }),
            "Unknown control object");
  EXPECT_EQ(ErrorText([&] { client.Operate(*ied, "stopped", "LD0/GGIO1.SPCSO1", true, 1, "h"); }),
            "IED must be running to operate equipment");
  // Only the first, successful call was logged; the three refused ones never reached the worker.
  EXPECT_EQ(fake.Requests("canvas_operate").size(), 1u);
}

TEST(CommandClientTest, CanvasOperateFailures) {
  base::FakeClock clock;
  auto ied = Ied();
  // A reply counts as success only if the result itself says ok is true. An outer ok with an inner
  // false, a result without ok, an error reply and an exit in mid-request all end in the same
  // message, and the worker's own text "boom" is not passed on.
  for (const std::string& reply :
       {std::string(R"([{"reply": {"ok": true, "result": {"ok": false}}}])"),
        std::string(R"([{"reply": {"ok": true, "result": {"done": true}}}])"),
        std::string(R"([{"reply": {"ok": false, "error": "boom"}}])"),
        std::string(R"([{"exit": 3}])")}) {
    FakeFolder fake(R"({"ops": {)" + kHello + R"(, "canvas_operate": )" + reply + "}}");
    CommandClient client(fake.program(), 0ms, &clock);
    apperr::Kind kind{};
    EXPECT_EQ(
        ErrorText(
            [&] { client.Operate(*ied, "running", "LD0/GGIO1.SPCSO1", false, 10102, "127.0.0.9"); },
            &kind),
        kFailed)
        << reply;
    EXPECT_EQ(kind, apperr::Kind::kUnavailable);
  }
  // No reply within the (shortened) limit: the one time-out failure, of kind 3.
  FakeFolder fake(R"({"ops": {)" + kHello + R"(, "canvas_operate": [{"sleep": 5}]}})");
  CommandLimits limits;
  // The limit is cut to 200 ms to keep the test quick, yet the expected message still says 15
  // seconds: the text is fixed and does not follow the configured limit.
  limits.canvas = 200ms;
  CommandClient client(fake.program(), 0ms, &clock, limits);
  apperr::Kind kind{};
  EXPECT_EQ(
      ErrorText(
          [&] { client.Operate(*ied, "running", "LD0/GGIO1.SPCSO1", false, 10102, "127.0.0.9"); },
          &kind),
      "Command '[tavrin_probe]' timed out after 15 seconds");
  EXPECT_EQ(kind, apperr::Kind::kUnavailable);
}

// The client keeps one worker and starts another only when the old one is dead, until Close ends
// this for good.
TEST(CommandClientTest, ReplacedAfterExitAndRefusedAfterClose) {
  base::FakeClock clock;
  FakeFolder fake(R"({"ops": {)" + kHello + "}}");
  CommandClient client(fake.program(), 0ms, &clock);
  client.Warm();
  client.Warm();
  auto first = client.Client().first;
  EXPECT_EQ(first, client.Client().first);  // one worker for both warm-ups and the call
  first->Kill();
  // Waiting for the exit matters: asked too early, the client could still see the killed worker as
  // alive and hand it out again.
  first->Done().Wait();
  auto second = client.Client().first;
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->Alive());
  // One hello per started worker, so the count of two confirms that the two warm-ups and the first
  // calls shared a single process.
  EXPECT_EQ(fake.Requests("hello").size(), 2u);
  client.Close();
  EXPECT_FALSE(second->Alive());
  EXPECT_EQ(ErrorText([&] { client.Client(); }), "Bundled MMS client is unavailable");
  client.Warm();  // refused quietly
  // Closing a second time must do no harm, since an owner may close explicitly and again in its
  // destructor.
  client.Close();
}

// A Coordinator with one running simulated IED served by the fake, and the fake as its control
// worker.
class StaticProject final : public Project {
 public:
  explicit StaticProject(pyjson::ObjectPtr p) : p_(std::move(p)) {}
  // Hands out the same object each time, so a change made to the project in place is seen by later
  // callers.
  pyjson::ObjectPtr Current() override { return p_; }
  void AssignIP(const std::string&, const std::string&) override {}
  void NodeData(const std::string& node_id, const pyjson::ObjectPtr& data) override {
    // Edits may come from other threads than the test's. They are stored as JSON text, so a later
    // change to the data object cannot alter what was recorded.
    std::lock_guard lock(mu);
    edits.emplace_back(node_id, pyjson::Compact(data));
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> edits;
  void Source(const std::string&, const std::string&, const pyjson::ObjectPtr&) override {}

 private:
  pyjson::ObjectPtr p_;
};

// Despite its name this bus keeps what is published: events are held in order, and waiting tests
// are woken by each new one.
class NullBus final : public Bus {
 public:
  // The payload pointer is stored as it is, without a copy, and is returned unchanged to the
  // publisher.
  pyjson::ObjectPtr Publish(const std::string& kind, const pyjson::ObjectPtr& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(kind, payload);
    cv.notify_all();
    return payload;
  }
  // The events of that kind so far, waiting (up to 20 s) until there are at least n.
  std::vector<pyjson::ObjectPtr> Of(const std::string& kind, size_t n = 0) {
    std::unique_lock lock(mu);
    std::vector<pyjson::ObjectPtr> out;
    cv.wait_for(lock, 20s, [&] {
      // The predicate runs again at each wake-up and rebuilds the list from the start; without the
      // clear, events seen before would be counted twice. After a time-out the list holds what has
      // arrived so far, so the caller's size check fails with a real number. With n left at 0 the
      // call returns at once.
      out.clear();
      for (const auto& [k, p] : events) {
        if (k == kind) out.push_back(p);
      }
      return out.size() >= n;
    });
    return out;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, pyjson::ObjectPtr>> events;
};

// Replaces the Coordinator's timed wait. The requested seconds are ignored and the predicate is
// never true, so the call returns only when a stop is requested. Timed work therefore does not run
// by itself, and a test moves it on by advancing the clock and calling Cycle.
bool Idle(double, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
  return false;
}

struct RunFixture {
  // The ops text is appended after update_batch inside the same JSON object, so it must be empty
  // or begin with a comma. The project passed in is modified: its IED list is replaced by a longer
  // one.
  explicit RunFixture(const std::string& ops, pyjson::ObjectPtr project = nullptr)
      : fake(R"({"ops": {)" + kHello + R"(, "update_batch": [{"echo_updates": true}])" + ops +
             "}}") {
    if (!project) project = pyjson::NewObject();
    auto ieds = pyjson::NewList();
    // IED "A" goes first, followed by the project's own IEDs. The new list is filled completely
    // before it replaces the old one, which is still being read here.
    ieds->push_back(Ied());
    if (auto more = project->Find("ieds")) {
      for (const auto& i : *more->AsList()) ieds->push_back(i);
    }
    project->Set("ieds", ieds);
    Options opt;
    opt.native_dir = fake.dir();
    opt.bus = bus;
    // The same object is kept in store with its concrete type, so tests can read the recorded
    // edits that the Project interface does not offer.
    opt.project = store = std::make_shared<StaticProject>(project);
    opt.clock = &clock;
    opt.wait = Idle;
    c = std::make_unique<Coordinator>(std::move(opt));
    auto model = std::make_shared<IedModel>(Ied());
    run = std::make_shared<runtime::Running>(model, c->tables().ForModel(model), Ied());
    // The IED worker is the fake script started directly, and it inherits the script and log
    // variables set by FakeFolder. Its update_batch operation echoes updates, which is how writes
    // to points succeed.
    run->worker = native::StartIed(kFake, {});
    run->host = "127.0.0.9";
    run->port = 10102;
    run->actor.Start();
    {
      // SetRunLocked expects the caller to hold the state lock. The inner block releases it before
      // SetIedState is called.
      std::lock_guard lock(c->StateLock());
      c->SetRunLocked({{"A", run}});
    }
    c->SetIedState("A", "running");
  }
  // Closing first stops the Coordinator's work while all the members below still exist.
  ~RunFixture() { c->Close(); }
  // Aimed at the model 4 control, so by default a command goes through the select-before-operate
  // path; tests change the fields they need to vary.
  TypedCommand Command(Value value) {
    TypedCommand cmd;
    cmd.ied_id = "A";
    cmd.ref = "LD0/CSWI1.Pos";
    cmd.value = std::move(value);
    return cmd;
  }
  // The order of these members matters. The folder is built first because the workers need its
  // environment, and destroyed last. The Coordinator is declared last and so destroyed first,
  // while the clock it points to is still alive.
  FakeFolder fake;
  base::FakeClock clock;
  std::shared_ptr<NullBus> bus = std::make_shared<NullBus>();
  std::shared_ptr<StaticProject> store;
  std::shared_ptr<runtime::Running> run;
  std::unique_ptr<Coordinator> c;
};

TEST(TypedControlsTest, SelectionMemoryAndRequireSelect) {
  // The scripted select grants 30000 ms, and the operate reply returns the request so that
  // require_select can be read from it.
  RunFixture f(
      R"(, "typed_select": [{"reply": {"ok": true, "result": {"ok": true, "expires_ms": 30000}}}],
      "typed_operate": [{"result_with_request": {"ok": true}}])");
  SelectResult selected = f.c->SelectTyped(f.Command(true));
  EXPECT_EQ(selected.model, "sbo-enhanced");
  EXPECT_EQ(selected.expires_ms, 30000);
  auto select_req = f.fake.Requests("typed_select").at(0);
  // The command set no originator, so these are the defaults filled in by the typed path: category
  // 3 and the program's own identification.
  EXPECT_EQ(select_req->Find("or_cat")->AsInt(), 3);
  EXPECT_EQ(select_req->Find("or_ident")->AsString(), "Trevalinor");
  EXPECT_EQ(select_req->Find("kind")->AsString(), "bool");

  // Right after the select: sent with require_select true.
  auto reply = f.c->OperateTyped(f.Command(true));
  EXPECT_TRUE(reply->Find("request")->AsObject()->Find("require_select")->AsBool());

  // 31 s after a 30 s selection: refused here, nothing sent; the next one selects anew.
  f.c->SelectTyped(f.Command(true));
  // The selection is 31 s old when used, but the message names the 30 s that were granted and not
  // the time that passed.
  f.clock.Advance(31s);
  apperr::Kind kind{};
  std::string code;
  EXPECT_EQ(ErrorText([&] { f.c->OperateTyped(f.Command(true)); }, &kind, &code),
            "Select expired after 30 s. Press Select again.");
  EXPECT_EQ(code, "conflict");
  EXPECT_EQ(f.fake.Requests("typed_operate").size(), 1u);
  // The refusal has already removed the expired selection, so the same control can be operated
  // now, with require_select false. Category 7 shows that an explicit originator replaces the
  // default of 3.
  auto cmd = f.Command(false);
  cmd.options.or_cat = 7;
  reply = f.c->OperateTyped(cmd);
  auto req = reply->Find("request")->AsObject();
  EXPECT_FALSE(req->Find("require_select")->AsBool());
  EXPECT_EQ(req->Find("or_cat")->AsInt(), 7);

  // A standard control takes Booleans only.
  EXPECT_EQ(ErrorText([&] { f.c->OperateTyped(f.Command(1)); }), "Control value must be boolean");
  // Forgotten when the IED stops.
  f.c->SelectTyped(f.Command(true));
  // A stopped IED has lost its selections, so a remembered one would make the next operate demand
  // a selection that the device no longer holds.
  f.c->ControlsStopped({"A"});
  EXPECT_EQ(f.c->commands().selects().Size(), 0u);
}

// The outer ok of the scripted reply is true and the inner one false: the exchange worked but the
// device said no. Its error text is then passed to the caller under the code "conflict".
TEST(TypedControlsTest, RefusalsBeforeSending) {
  RunFixture f(
      R"(, "typed_select": [{"reply": {"ok": true, "result": {"ok": false, "error": "Blocked"}}}])");
  std::string code;
  EXPECT_EQ(ErrorText([&] { f.c->SelectTyped(f.Command(true)); }, nullptr, &code), "Blocked");
  EXPECT_EQ(code, "conflict");
  // A refused select must not be remembered, otherwise the next operate would be sent with
  // require_select true.
  EXPECT_EQ(f.c->commands().selects().Size(), 0u);
  auto cmd = f.Command(true);
  cmd.ied_id = "B";
  EXPECT_EQ(ErrorText([&] { f.c->SelectTyped(cmd); }, nullptr, &code), "Unknown IED");
  EXPECT_EQ(code, "not_found");
  cmd = f.Command(true);
  cmd.ref = "LD0/GGIO1.Ind";
  EXPECT_EQ(ErrorText([&] { f.c->SelectTyped(cmd); }),
            "This object is status-only; it cannot be operated");
  cmd.ref = "LD0/None";
  EXPECT_EQ(ErrorText([&] { f.c->SelectTyped(cmd); }), "Unknown control object");
  cmd = f.Command(true);
  // The typed path words this refusal differently from the equipment option reader, so the two
  // texts are not interchangeable.
  cmd.options.or_cat = 9;
  EXPECT_EQ(ErrorText([&] { f.c->SelectTyped(cmd); }),
            "Originator category must be between 0 and 8 (3 is remote control)");
  // An sbo-enhanced select without a value fails in the conversion.
  EXPECT_NE(ErrorText([&] { f.c->SelectTyped(f.Command(nullptr)); }), "<no error>");
  // Checks are for typed controls only, and nothing is sent for SPC/DPC.
  auto checks = Decode(R"({"blocked": true})").AsObject();
  EXPECT_EQ(ErrorText([&] { f.c->SetControlChecks("A", "LD0/CSWI1.Pos", *checks); }),
            "Simulated checks are for typed controls (INC, ENC, APC, BAC, BSC, ISC)");
  // The single logged select is the first one, which the device refused. The unknown IED, bad
  // reference, bad category and missing value added none.
  EXPECT_EQ(f.fake.Requests("typed_select").size(), 1u);
  // Only the state changes here and the run stays installed, so the state alone is enough to
  // refuse the command.
  f.c->SetIedState("A", "stopped");
  EXPECT_EQ(ErrorText([&] { f.c->SelectTyped(f.Command(true)); }),
            "IED must be running to operate equipment");
}

TEST(TypedControlsTest, CancelOutcomes) {
  struct Case {
    std::string reply;
    std::string want;
  };
  const std::string no_cancel =
      "This device's model has no Cancel for LD0/CSWI1.Pos, so the device keeps the selection "
      "until its time runs out. Press Operate to send the command, or wait.";
  // client_error is looked at only when ok is false: 22 with ok false means that the model has no
  // Cancel, while 22 with ok true is a plain success. Another number, here 21, gives the general
  // refusal.
  for (const Case& c : std::vector<Case>{
           {R"({"ok": false, "client_error": 22})", no_cancel},
           {R"({"ok": true, "client_error": 22})", "<no error>"},
           {R"({"ok": false, "client_error": 21})", "The device refused the command"},
       }) {
    // A new fixture per row gives each case its own worker script, log and selection memory.
    RunFixture f(
        R"(, "typed_select": [{"reply": {"ok": true, "result": {"ok": true, "expires_ms": 5000}}}],
        "typed_cancel": [{"reply": {"ok": true, "result": )" +
        c.reply + "}}]");
    f.c->SelectTyped(f.Command(true));
    EXPECT_EQ(ErrorText([&] { f.c->CancelTyped("A", "LD0/CSWI1.Pos"); }), c.want) << c.reply;
    // Only a successful cancel drops the remembered selection. After a failed one the device may
    // still hold it, and keeping the entry lets a following operate go through it.
    EXPECT_EQ(f.c->commands().selects().Size(), c.want == "<no error>" ? 0u : 1u);
    auto req = f.fake.Requests("typed_cancel").at(0);
    // Cancel goes out with the same default originator category as the select it withdraws.
    EXPECT_EQ(req->Find("or_cat")->AsInt(), 3);
    EXPECT_FALSE(req->Find("test")->AsBool());
  }
}

TEST(TypedControlsTest, OperateControlEntry) {
  RunFixture f(R"(, "canvas_operate": [{"reply": {"ok": true, "result": {"ok": true}}}])");
  EXPECT_TRUE(f.c->OperateControl("A", "LD0/GGIO1.SPCSO1", true)->Find("ok")->AsBool());
  std::string code;
  EXPECT_EQ(ErrorText([&] { f.c->OperateControl("Z", "x", true); }, nullptr, &code), "Unknown IED");
  EXPECT_EQ(code, "not_found");
  EXPECT_NO_THROW(f.c->KnownIed("A"));
  {
    // Installing an empty set removes the run of "A". The id is still known from the project, so
    // the refusal is "IED is not running" and not "Unknown IED".
    std::lock_guard lock(f.c->StateLock());
    f.c->SetRunLocked({});
  }
  EXPECT_EQ(ErrorText([&] { f.c->OperateControl("A", "LD0/GGIO1.SPCSO1", true); }),
            "IED is not running");
}

// The diagram of the equipment tests: IED A (simulated, running), R (real) and O (skipped).
pyjson::ObjectPtr Diagram() {
  // Node "cb" commands XCBR2 but maps its state to CSWI1, so a test can tell that feedback goes to
  // the mapped point and not to the control's own status. The rest mostly carry one fault each: an
  // empty binding, a real, skipped or unknown IED, a control class that does not suit the
  // equipment, a CF point, or a two-way button with only its "on" half bound.
  return Decode(R"({"ieds": [{"id": "R", "name": "Relay", "role": "real", "controls": []},
                             {"id": "O", "name": "Spare", "role": "off", "controls": []}],
    "diagram": {"nodes": [
      {"id": "cb", "data": {"kind": "CB", "label": "CB1",
        "control_binding": {"ied_id": "A", "ref": "LD0/XCBR2.Pos"},
        "state_mapping": {"mode": "direct", "source": {"ied_id": "A", "ref": "LD0/CSWI1.Pos.stVal"}}}},
      {"id": "sbo", "data": {"kind": "CB", "label": "CB2",
        "control_binding": {"ied_id": "A", "ref": "LD0/CSWI1.Pos"},
        "command_options": {"test": true}}},
      {"id": "nob", "data": {"kind": "DS", "label": "D", "control_binding": {}}},
      {"id": "real", "data": {"kind": "CB", "control_binding": {"ied_id": "R", "ref": "X"}}},
      {"id": "off", "data": {"kind": "CB", "control_binding": {"ied_id": "O", "ref": "X"}}},
      {"id": "unk", "data": {"kind": "CB", "control_binding": {"ied_id": "Z", "ref": "X"}}},
      {"id": "spc", "data": {"kind": "ES", "control_binding": {"ied_id": "A", "ref": "LD0/GGIO1.SPCSO1"}}},
      {"id": "trip", "data": {"kind": "TRIP_RELAY", "control_binding": {"ied_id": "A", "ref": "LD0/XCBR2.Pos"}}},
      {"id": "ct", "data": {"kind": "CT", "control_binding": {"ied_id": "A", "ref": "LD0/GGIO1.SPCSO1"}}},
      {"id": "cf", "data": {"kind": "CB", "control_binding": {"ied_id": "A", "ref": "LD0/XCBR2.Pos"},
        "state_mapping": {"mode": "single_to_dbpos", "source": {"ied_id": "A", "ref": "LD0/GGIO1.CF1"}}}},
      {"id": "half", "data": {"kind": "DOUBLE_BUTTON", "off_label": "Stop",
        "on_control": {"ied_id": "A", "ref": "LD0/GGIO1.SPCSO1"}}},
      {"id": "halfnolabel", "data": {"kind": "DOUBLE_BUTTON",
        "on_control": {"ied_id": "A", "ref": "LD0/GGIO1.SPCSO1"}}}
    ]}})")
      .AsObject();
}

// A single reply entry without the list brackets; the tests add these where they splice it in.
const std::string kOk = R"({"reply": {"ok": true, "result": {"ok": true}}})";

TEST(EquipmentTest, PlanRefusals) {
  RunFixture f(R"(, "canvas_operate": [)" + kOk + "]", Diagram());
  std::string code;
  // The fixture marks only IED "A" as running, while equipment commands also need the overall run
  // state, which ForceState sets afterwards.
  EXPECT_EQ(ErrorText([&] { f.c->Operate("cb", std::nullopt, "close"); }),
            "Run the IEDs before operating equipment");
  f.c->ForceState("running");
  struct Case {
    std::string node;
    std::string action;
    std::string want;
  };
  // "trip" and "cb" share one control but only "trip" is incompatible, so the equipment kind takes
  // part in the check. "cf" fails before sending because its feedback could not be written. The
  // last two rows show that the half is named by its off_label, with "Off" used when there is
  // none.
  const std::vector<Case> cases = {
      {"nope", "close", "Unknown equipment"},
      {"nob", "close", "Equipment has no command mapping"},
      {"real", "close",
       "Relay is a real device, so nothing was sent from here. Real equipment is operated only "
       "from Tools (VOD Irivozez or the gateway), after a confirmation."},
      {"off", "close",
       "Spare is skipped in this project's run. Set it to 'Simulate' to operate it."},
      {"unk", "close", "Unknown IED"},
      {"spc", "close", "Equipment command mapping is incompatible"},
      {"trip", "operate", "Equipment command mapping is incompatible"},
      {"cf", "close", "Mapped equipment state point cannot be updated while running"},
      {"half", "off",
       "No command is linked to the Stop half of this two-way button. Choose one in its Command "
       "section."},
      {"halfnolabel", "off",
       "No command is linked to the Off half of this two-way button. Choose one in its Command "
       "section."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText([&] { f.c->Operate(c.node, std::nullopt, c.action); }), c.want) << c.node;
  }
  // None of the refusals above may have sent anything, including those found late in planning,
  // such as the feedback point that cannot be updated.
  EXPECT_EQ(f.fake.Requests("canvas_operate").size(), 0u);
  // The options are checked as well, on a node that could otherwise be operated.
  Value bad = Decode(R"({"bogus": 1})");
  EXPECT_EQ(ErrorText([&] { f.c->OperateWith("cb", std::nullopt, "close", &bad); }),
            "Unknown command option: bogus");
}

TEST(EquipmentTest, OperateWritesFeedbackAndStoresPosition) {
  RunFixture f(R"(, "canvas_operate": [)" + kOk + R"(],
      "typed_operate": [{"result_with_request": {"ok": true}}])",
               Diagram());
  f.c->ForceState("running");
  auto result = f.c->Operate("cb", std::nullopt, "close");
  // Closing writes the double-point value 2 to the mapped state point, while the command itself
  // carries the Boolean true, seen in wire_value.
  EXPECT_EQ(pyjson::Compact(*result->Find("feedback")),
            R"([{"ied_id":"A","ref":"LD0/CSWI1.Pos.stVal","value":2}])");
  EXPECT_TRUE(result->Find("wire_value")->AsBool());
  auto applied = f.bus->Of("equipment_feedback_applied");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0]->Find("changed_count")->AsInt(), 1);
  EXPECT_EQ(f.fake.Requests("canvas_operate").size(), 1u);
  // The position is stored as a word, "closed" for the double-point value 2, so the project does
  // not depend on the point's type.
  EXPECT_EQ(f.store->edits.back().second, R"({"initial_position":"closed"})");

  // orcat 0 alone counts as no options (canvas_operate); orcat 3 goes typed and is stored.
  Value zero = Decode(R"({"orcat": 0})");
  f.c->OperateWith("cb", std::nullopt, "open", &zero);
  // The second request is again a plain canvas_operate, so the typed path was not taken for orcat
  // 0.
  EXPECT_EQ(f.fake.Requests("canvas_operate").size(), 2u);
  Value three = Decode(R"({"orcat": 3})");
  result = f.c->OperateWith("cb", std::nullopt, "open", &three);
  EXPECT_EQ(f.fake.Requests("typed_operate").size(), 1u);
  EXPECT_EQ(
      f.store->edits.back().second,
      R"({"initial_position":"open","command_options":{"test":false,"interlock_check":false,"synchro_check":false,"orcat":3,"orident":""}})");

  // The test flag: nothing written, nothing stored but the options.
  Value test = Decode(R"({"test": true})");
  // Taken just before the call, so the check below can demand exactly one more edit: the options,
  // without a position.
  const size_t edits = f.store->edits.size();
  result = f.c->OperateWith("cb", std::nullopt, "close", &test);
  EXPECT_EQ(result->Find("message")->AsString(), "Test command accepted; equipment not moved");
  EXPECT_EQ(pyjson::Compact(*result->Find("feedback")), "[]");
  ASSERT_EQ(f.store->edits.size(), edits + 1);
  EXPECT_EQ(f.store->edits.back().second.find("initial_position"), std::string::npos);
  EXPECT_EQ(f.bus->Of("equipment_test_command").size(), 1u);
}

// The local window is shorter than the device's, so the runtime gives up a selection before the
// device does. 6000 ms keeps 90 percent, 5400, while 6001 ms loses a flat 3000 and leaves 3001. 1
// ms truncates to 0, and a negative time also gives 0.
TEST(EquipmentTest, SelectWindowsAndOperateThroughSelection) {
  for (const auto& [device, local] : std::vector<std::pair<int64_t, int64_t>>{
           {30000, 27000}, {6000, 5400}, {6001, 3001}, {0, 0}, {-5, 0}, {1, 0}}) {
    EXPECT_EQ(LocalWindow(device), local) << device;
  }
  RunFixture f(
      R"(, "typed_select": [{"reply": {"ok": true, "result": {"ok": true, "expires_ms": 30000}}}],
      "typed_operate": [{"result_with_request": {"ok": true}}],
      "typed_cancel": [)" +
          kOk + "]",
      Diagram());
  f.c->ForceState("running");
  // Selecting a directly operated control is refused with advice and not silently accepted, as
  // there is nothing to hold on the device.
  EXPECT_EQ(ErrorText([&] { f.c->EquipmentSelect("cb", "close", nullptr); }),
            "CB1 is operated directly (direct-normal), so it needs no Select. Press Close to send "
            "the command.");
  EXPECT_EQ(ErrorText([&] { f.c->EquipmentSelect("trip", "operate", nullptr); }),
            "Only a breaker, disconnector, earth switch or two-way button is selected before it "
            "operates");
  auto selected = f.c->EquipmentSelect("sbo", "close", nullptr);
  // The device granted 30000 ms; the caller is told the shortened 27000.
  EXPECT_EQ(selected->Find("expires_ms")->AsInt(), 27000);
  EXPECT_EQ(selected->Find("model")->AsString(), "sbo-enhanced");
  // Another action is refused naming the held one; the selection stays.
  EXPECT_EQ(ErrorText([&] { f.c->Operate("sbo", std::nullopt, "open"); }),
            "CB2 is selected to close. Press Operate to close it, or Cancel first.");
  // The held action operates through the selection (require_select true).
  auto result = f.c->Operate("sbo", std::nullopt, "close");
  EXPECT_TRUE(result->Find("command")
                  ->AsObject()
                  ->Find("request")
                  ->AsObject()
                  ->Find("require_select")
                  ->AsBool());
  // A selection that ran out: event and refusal, nothing sent; the next one goes directly.
  f.c->EquipmentSelect("sbo", "close", nullptr);
  // Exactly at 27 s the selection counts as run out, although the device's own 30 s have not
  // passed yet.
  f.clock.Advance(27s);
  EXPECT_EQ(ErrorText([&] { f.c->Operate("sbo", std::nullopt, "close"); }),
            "The selection of CB2 ran out after 27 s, so nothing was sent. Press Close again to "
            "select it.");
  EXPECT_EQ(f.bus->Of("equipment_select_expired").size(), 1u);
  // The one typed operate is the earlier successful one. Neither the refused "open" nor the
  // expired "close" was sent.
  EXPECT_EQ(f.fake.Requests("typed_operate").size(), 1u);
  // Cancel: nothing held, then held.
  EXPECT_FALSE(f.c->EquipmentCancel("sbo")->Find("cancelled")->AsBool());
  f.c->EquipmentSelect("sbo", "open", nullptr);
  EXPECT_TRUE(f.c->EquipmentCancel("sbo")->Find("cancelled")->AsBool());
  EXPECT_EQ(f.bus->Of("equipment_select_cancelled").size(), 1u);
  // A whole Stop forgets the held selections.
  f.c->EquipmentSelect("sbo", "open", nullptr);
  // The second argument marks the stop of the whole run, after which a cancel finds nothing held.
  f.c->ControlsStopped({"A"}, true);
  EXPECT_FALSE(f.c->EquipmentCancel("sbo")->Find("cancelled")->AsBool());
}

// The consumer is held inside the handler by a flag, which makes the fill level of the queue
// predictable: one item in hand and at most two waiting.
TEST(FeedbackQueueTest, BoundGenerationAndMissingValue) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool taken = false;
  std::vector<std::string> processed;
  std::vector<std::pair<std::string, std::string>> events;
  // The queue takes a handler for its consumer thread, a function for reporting failures and the
  // bound, here 2. Both functions use the locals above by reference, so those are declared first
  // and outlive the queue.
  FeedbackQueue q(
      [&](const FeedbackQueue::Item& item) {
        std::unique_lock lock(mu);
        taken = true;
        cv.notify_all();
        // Waiting releases the mutex, so the test thread and the failure function can take it
        // while the handler is blocked.
        cv.wait(lock, [&] { return release; });
        processed.push_back(pyjson::Compact(*item.event->Find("ref")));
      },
      [&](const std::string& kind, const pyjson::ObjectPtr& payload) {
        std::lock_guard lock(mu);
        events.emplace_back(kind, pyjson::Compact(payload));
      },
      2);
  auto event = [](const std::string& ref, const std::string& ctl) {
    return Decode(R"({"ref": ")" + ref + R"(", "ctl_value": )" + ctl + "}").AsObject();
  };
  // Without ctl_value the event is refused on entry and reported as a failure; it takes no place
  // in the queue and is missing from the processed list.
  q.Enqueue("A", Decode(R"({"ref": "r0"})").AsObject());
  // The consumer holds r1 before the rest arrive, so r2 and r3 fill the queue and r4 is the
  // one dropped.
  q.Enqueue("A", event("r1", "true"));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return taken; });
  }
  for (int i = 2; i <= 4; ++i) q.Enqueue("A", event("r" + std::to_string(i), "true"));
  {
    // Both failures are already present when Enqueue has returned, so they are reported by the
    // calling thread and need no wait. The mutex must not be held during Enqueue, because the
    // failure function locks it too.
    std::lock_guard lock(mu);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(
        events[0].second,
        R"({"ied_id":"A","control_ref":"r0","message":"Native control event has no Boolean ctlVal"})");
    EXPECT_EQ(events.back().first, "equipment_feedback_failed");
    EXPECT_EQ(
        events.back().second,
        R"({"ied_id":"A","control_ref":"r4","message":"Equipment feedback queue is full; this control's feedback was dropped"})");
    // Set under the mutex so that the waiting handler cannot miss the change between its check and
    // its sleep.
    release = true;
  }
  cv.notify_all();
  // Close returns only after the waiting items have been handled, so processed can be compared
  // below without the lock.
  q.Close();
  EXPECT_EQ(processed, (std::vector<std::string>{R"("r1")", R"("r2")", R"("r3")"}));

  // Items of an older generation are stale.
  FeedbackQueue g([](const FeedbackQueue::Item&) {}, [](auto&, auto&) {});
  FeedbackQueue::Item item;
  // A new queue starts at generation 0, so this item is current until Clear moves the queue on.
  // Nodes then returns null for it and the handler has nothing to work on.
  item.generation = 0;
  item.event = event("r", "true");
  EXPECT_TRUE(g.Nodes(item));
  g.Clear();
  EXPECT_FALSE(g.Nodes(item));
}

TEST(FeedbackTest, ExternalControlMovesBoundNode) {
  RunFixture f("", Diagram());
  f.c->ForceState("running");
  // Builds the index from control reference to bound nodes; without it an event finds no node to
  // update.
  f.c->ControlsRunStarting(f.store->Current());
  // Three nodes are bound to this control: the breaker, the trip relay (no mapping) and the
  // breaker whose mapping points at a CF attribute. The last one's write is refused, so each
  // event gives two observations and one failure.
  auto of_cb = [&](size_t n) {
    std::vector<pyjson::ObjectPtr> out;
    // Each event also produces an observation for the trip relay, so n events for "cb" mean
    // waiting for 2n in total: of_cb(2) waits for four and returns two.
    for (const auto& e : f.bus->Of("equipment_feedback_observed", n * 2)) {
      if (e->Find("node_id")->AsString() == "cb") out.push_back(e);
    }
    return out;
  };
  // A control applied from outside: nobody called Operate, and the runtime learns of it only
  // through this event. The true in ctl_value is what becomes the action "close" on the node.
  auto applied = Decode(R"({"event": "control_applied", "ref": "LD0/XCBR2.Pos", "ctl_value": true,
                           "status_ref": "LD0/XCBR2.Pos.stVal", "value": 2})")
                     .AsObject();
  f.c->feedback_queue().Enqueue("A", applied);
  auto observed = of_cb(1);
  ASSERT_EQ(observed.size(), 1u);
  const auto failed = f.bus->Of("equipment_feedback_failed", 1);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->Find("node_id")->AsString(), "cf");
  EXPECT_EQ(failed[0]->Find("message")->AsString(), "This attribute is not runtime-editable");
  EXPECT_EQ(
      pyjson::Compact(observed[0]),
      R"({"node_id":"cb","control_ref":"LD0/XCBR2.Pos","target_count":1,"changed_count":1,"action":"close","wire_value":true,"origin":"native_control"})");
  // The same again: the point shows it already, nothing written.
  f.c->feedback_queue().Enqueue("A", applied);
  observed = of_cb(2);
  ASSERT_EQ(observed.size(), 2u);
  // target_count would still be 1; only the number of real changes falls to 0, because the point
  // already holds 2 from the first event.
  EXPECT_EQ(observed[1]->Find("changed_count")->AsInt(), 0);
  // After a Stop the index is gone: a queued event writes nothing.
  f.c->ControlsStopped({"A"}, true);
  f.c->feedback_queue().Enqueue("A", applied);
  // Closing finishes the queue before the count is taken, so a late observation cannot slip in
  // after the check.
  f.c->Close();
  EXPECT_EQ(of_cb(2).size(), 2u);
}

TEST(GooseSendTest, RefusalsBeforeAnyEvent) {
  auto project = Decode(R"({"diagram": {"nodes": [
      {"id": "ied", "data": {"kind": "IED"}},
      {"id": "iedA", "data": {"kind": "IED", "ied_id": "A"}},
      {"id": "cb", "data": {"kind": "CB", "label": "CB9"}},
      {"id": "lost", "data": {"kind": "CB", "goose_link": {"ied_id": "Z", "gocb_ref": "x"}}}]}})")
                     .AsObject();
  RunFixture f("", project);
  // The block reference matches nothing, so even a request that passes the equipment checks is
  // refused later on.
  auto request =
      Decode(R"({"action": "value", "gocb_ref": "none", "ref": "x", "value": 1})").AsObject();
  std::string code;
  // The run is not started yet and still the answer is "Unknown equipment": the node is looked up
  // before the run state. The next check shows that the run state in turn comes before the missing
  // link.
  EXPECT_EQ(ErrorText([&] { f.c->SendGoose("nope", *request); }, nullptr, &code),
            "Unknown equipment");
  EXPECT_EQ(code, "validation");
  EXPECT_EQ(ErrorText([&] { f.c->SendGoose("cb", *request); }),
            "Run the IEDs to send GOOSE. Press Run, then try again.");
  f.c->ForceState("running");
  EXPECT_EQ(ErrorText([&] { f.c->SendGoose("ied", *request); }),
            "This IED component has no IED yet. Choose one in its sheet while the IEDs are "
            "stopped.");
  EXPECT_EQ(ErrorText([&] { f.c->SendGoose("cb", *request); }),
            "CB9 has no GOOSE link. Add one in its sheet while the IEDs are stopped.");
  EXPECT_EQ(ErrorText([&] { f.c->SendGoose("lost", *request); }, nullptr, &code), "Unknown IED");
  EXPECT_EQ(code, "not_found");
  // IED A publishes nothing (its GOOSE publishing is not on): the domain's refusal.
  EXPECT_NE(ErrorText([&] { f.c->SendGoose("iedA", *request); }, nullptr, &code), "<no error>");
  EXPECT_EQ(code, "validation");
  // The event belongs to a send that is really attempted, so none of the refusals may publish it.
  EXPECT_TRUE(f.bus->Of("goose_send_requested").empty());
}

TEST(EquipmentTest, ButtonsWithoutCommands) {
  // Most nodes differ in a single setting, so each refusal points to one rule: the reset delay,
  // the mapping mode or the type of the state point. None of the push buttons has a command, so a
  // press works directly on the mapped point.
  auto project = Decode(R"({"diagram": {"nodes": [
      {"id": "latch", "data": {"kind": "PUSH_BUTTON", "push_mode": "latching_status",
        "state_mapping": {"mode": "direct", "source": {"ied_id": "A", "ref": "LD0/GGIO1.Ind1.stVal"}}}},
      {"id": "pulse", "data": {"kind": "PUSH_BUTTON", "push_mode": "self_resetting", "push_reset_ms": 1000.0,
        "state_mapping": {"mode": "direct", "source": {"ied_id": "A", "ref": "LD0/GGIO1.Ind1.stVal"}}}},
      {"id": "short", "data": {"kind": "PUSH_BUTTON", "push_mode": "self_resetting", "push_reset_ms": 50,
        "state_mapping": {"mode": "direct", "source": {"ied_id": "A", "ref": "LD0/GGIO1.Ind1.stVal"}}}},
      {"id": "single", "data": {"kind": "PUSH_BUTTON", "push_mode": "latching_status",
        "state_mapping": {"mode": "single_to_dbpos", "source": {"ied_id": "A", "ref": "LD0/GGIO1.Ind1.stVal"}}}},
      {"id": "pos", "data": {"kind": "PUSH_BUTTON", "push_mode": "self_resetting",
        "state_mapping": {"mode": "direct", "source": {"ied_id": "A", "ref": "LD0/CSWI1.Pos.stVal"}}}},
      {"id": "two", "data": {"kind": "DOUBLE_BUTTON",
        "state_mapping": {"mode": "direct", "source": {"ied_id": "A", "ref": "LD0/CSWI1.Pos.stVal"}}}},
      {"id": "onhalf", "data": {"kind": "DOUBLE_BUTTON",
        "on_control": {"ied_id": "A", "ref": "LD0/GGIO1.SPCSO1"}}}]}})")
                     .AsObject();
  RunFixture f(R"(, "canvas_operate": [{"result_with_request": {"ok": true}}])", project);
  f.c->ForceState("running");
  EXPECT_EQ(ErrorText([&] { f.c->Operate("latch", std::nullopt, ""); }),
            "Latching push button requires a Boolean state point");  // no value yet
  // A latch needs a current value to invert. With true in the table the press below writes false,
  // which is stored as position "open".
  f.run->table->Set("LD0/GGIO1.Ind1.stVal", true);
  f.run->table->Set("LD0/CSWI1.Pos.stVal", 1);
  auto result = f.c->Operate("latch", std::nullopt, "press");
  EXPECT_EQ(pyjson::Compact(*result->Find("feedback")),
            R"([{"ied_id":"A","ref":"LD0/GGIO1.Ind1.stVal","value":false}])");
  EXPECT_EQ(f.store->edits.back().second, R"({"initial_position":"open"})");
  // An action of "press" or an empty one is fine for a push button; "on" belongs to the two-way
  // button.
  EXPECT_EQ(ErrorText([&] { f.c->Operate("latch", std::nullopt, "on"); }),
            "Action is incompatible with this equipment");
  // The delay is 1000.0 in the project: a float is refused here even when it is whole, unlike
  // orcat in the command options.
  EXPECT_EQ(ErrorText([&] { f.c->Operate("pulse", std::nullopt, ""); }),
            "Self-resetting push button requires a reset delay in milliseconds");
  // 50 ms is refused by the pulse itself, before anything is written or stored.
  const size_t edits = f.store->edits.size();
  const std::string refused = ErrorText([&] { f.c->Operate("short", std::nullopt, ""); });
  EXPECT_NE(refused, "<no error>");
  // Makes sure that the refusal concerns the delay and does not merely say that the pulse function
  // is missing.
  EXPECT_EQ(refused.find("not available"), std::string::npos) << refused;
  EXPECT_EQ(f.store->edits.size(), edits);
  // The point itself is Boolean, but the mapping mode turns it into a double point, and that alone
  // rules it out for a push button.
  EXPECT_EQ(ErrorText([&] { f.c->Operate("single", std::nullopt, ""); }),
            "Assign a Boolean state point before pressing this button");
  // This node also lacks a reset delay, so the state point is checked before the delay.
  EXPECT_EQ(ErrorText([&] { f.c->Operate("pos", std::nullopt, ""); }),
            "Self-resetting push button requires a Boolean state point");
  // A two-way button without commands latches its point.
  EXPECT_EQ(ErrorText([&] { f.c->Operate("two", std::nullopt, "press"); }),
            "Choose On or Off for this two-way button");
  // The point was set to 1 above, so "on" really changes it to the double-point value 2.
  result = f.c->Operate("two", std::nullopt, "on");
  EXPECT_EQ(pyjson::Compact(*result->Find("feedback")),
            R"([{"ied_id":"A","ref":"LD0/CSWI1.Pos.stVal","value":2}])");
  EXPECT_EQ(pyjson::Compact(f.bus->Of("equipment_button_applied").back()),
            R"({"node_id":"two","action":"on","value":"closed"})");
  // A bound "on" half always sends true to its single-point control.
  result = f.c->Operate("onhalf", std::nullopt, "on");
  auto req = result->Find("command")->AsObject()->Find("request")->AsObject();
  EXPECT_EQ(req->Find("ref")->AsString(), "LD0/GGIO1.SPCSO1");
  EXPECT_TRUE(req->Find("value")->AsBool());
  EXPECT_EQ(f.store->edits.back().second, R"({"initial_position":"closed"})");
}

// A tap changer on a second simulated IED, regulated by the runtime's own cadence on the fake
// clock through the fake control worker: from tap 9 at 140 kV one "lower" every 30 s of run
// time; the 100 s of a pause in between do not count.
TEST(TapChangerRunTest, RegulatesOnTheCadenceAndStandsStillWhilePaused) {
  const std::string tap = "LD0/ATCC1.TapPos.stVal";
  const std::string lv = "LD0/MMXU1.PhV.mag.f";
  // The tap position and the voltage are writable points of the simulated IED, since the runtime
  // itself writes the new tap and the resulting voltage after each step.
  auto b = Decode(R"({"id": "B", "name": "Tx", "controls": [
      {"ref": "LD0/GGIO1.SPCSO1", "cdc": "SPC", "model": 1},
      {"ref": "LD0/GGIO1.SPCSO2", "cdc": "SPC", "model": 1}],
    "signals": [{"ref": "LD0/ATCC1.TapPos.stVal", "kind": "INT32", "fc": "ST", "writable": true},
      {"ref": "LD0/MMXU1.PhV.mag.f", "kind": "FLOAT32", "fc": "MX", "writable": true}]})")
               .AsObject();
  auto project = pyjson::NewObject();
  auto ieds = pyjson::NewList();
  ieds->push_back(b);
  project->Set("ieds", ieds);
  // One control raises and another lowers, and the regulator is enabled with a fixed 140 kV
  // source. No delay or target is given, so the 30 s cadence and the target band come from
  // defaults.
  project->Set("diagram", Decode(R"({"nodes": [{"id": "T1", "data": {"kind": "TAP_TRANSFORMER",
      "label": "T1", "tap_changer": {"command_mode": "spc_pair",
        "raise_control": {"ied_id": "B", "ref": "LD0/GGIO1.SPCSO1"},
        "lower_control": {"ied_id": "B", "ref": "LD0/GGIO1.SPCSO2"},
        "tap_source": {"ied_id": "B", "ref": "LD0/ATCC1.TapPos.stVal"},
        "voltage_source": {"ied_id": "B", "ref": "LD0/MMXU1.PhV.mag.f"},
        "avr": {"enabled": true, "source_kv": 140}}}}]})"));
  RunFixture f(R"(, "canvas_operate": [)" + kOk + "]", project);
  auto model = std::make_shared<IedModel>(b);
  auto run = std::make_shared<runtime::Running>(model, f.c->tables().ForModel(model), b);
  run->worker = native::StartIed(kFake, {});
  run->host = "127.0.0.10";
  run->port = 10102;
  run->actor.Start();
  {
    // The set of runs is replaced as a whole, so "A" has to be listed again next to "B".
    std::lock_guard lock(f.c->StateLock());
    f.c->SetRunLocked({{"A", f.run}, {"B", run}});
  }
  f.c->SetIedState("B", "running");
  // The starting tap must be in the table before the controls are reset, since the first voltage
  // is worked out from it.
  run->table->Set(tap, 9);
  f.c->ForceState("running");
  f.c->ResetControls(pyval::Map(project, "diagram"));
  f.c->Operate("T1", std::nullopt, "auto");
  // At tap 9 the low-voltage side shows 140 / 12 = 11.6667 kV, which is too high, so the regulator
  // starts to lower.
  EXPECT_EQ(run->table->Get(lv).value_or(Value()).AsFloat(), 11.6667);

  std::vector<double> steps;  // clock seconds of each regulator step
  double clock_s = 0;
  // 2300 ticks of 100 ms make 230 s of clock time. The pause lasts from tick 600 to tick 1600,
  // that is from 60 s to 160 s, which leaves 130 s of run time.
  for (int i = 0; i < 2300; ++i) {
    if (i == 600) f.c->ForceState("paused");
    if (i == 1600) f.c->ForceState("running");
    f.clock.Advance(100ms);
    clock_s += 0.1;
    f.c->Cycle();
    // The command started by this cycle must be finished before the clock moves on, otherwise its
    // event could be counted in a later tick.
    f.c->taps().Join();
    // At most one step is recorded per tick, by comparing the number of request events with the
    // steps noted so far.
    if (f.bus->Of("tap_command_requested").size() > steps.size()) steps.push_back(clock_s);
  }
  // Must be an ASSERT, because the loop below indexes four elements.
  ASSERT_EQ(steps.size(), 4u);
  // In run time the steps come at 30, 60, 90 and 120 s; the last two appear 100 s later on the
  // clock because of the pause.
  const double want[] = {30, 60, 190, 220};
  // The tolerance of 0.15 s allows one tick of 0.1 s plus the rounding of the summed clock value.
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(steps[i], want[i], 0.15) << i;
  EXPECT_EQ(f.fake.Requests("canvas_operate").size(), 4u);
  // Four steps down from 9 give 5. Each step took 1.25 percent of the starting voltage, so 11.6667
  // * 0.95 = 11.0833 kV.
  EXPECT_EQ(run->table->Get(tap).value_or(Value()).AsInt(), 5);
  EXPECT_EQ(run->table->Get(lv).value_or(Value()).AsFloat(), 11.0833);
  // The regulator is still on automatic but reports in_band with no time remaining, so it has
  // stopped because the voltage is close enough and not because the loop ended.
  EXPECT_EQ(pyjson::Compact(f.c->taps().States().at(0)),
            R"({"node_id":"T1:avr","value":{"auto":true,"regulator":true,"state":"in_band",)"
            R"("remaining_s":0.0,"deviation_pct":0.8,"lv_kv":11.0833}})");
}

}  // namespace
}  // namespace runtime

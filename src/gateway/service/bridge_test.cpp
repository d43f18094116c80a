/*
 * Runs a MasterConverter against a scripted master and compares whole strings, so a change in
 * wording, key order or number type fails a test. The fixture keeps a raw pointer to the fake it
 * hands over, and the tests change link, section, rows and reply through it between calls. The
 * fake's log shows what the converter asked of the master and in which order.
 */
#include "gateway/service/bridge.h"

#include <gtest/gtest.h>

#include "gateway/service/test_fakes.h"

namespace gateway::service {
namespace {

using testing::Obj;

// A master with a scripted link, table, rows and command replies.
class FakeMaster : public RemoteMaster {
 public:
  // One route from upstream double command 7001 to device address 12. The table test relies on it
  // for its "route:1" row.
  ObjectPtr section = Obj(R"({"protocol":"iec104","routes":[
      {"upstream_kind":"command_double","upstream":7001,"kind":"double","address":12}]})");
  bool link = true;
  ObjectPtr table = pyjson::NewObject();
  // Null until a test sets it, as before the first connection.
  ListPtr device;
  ListPtr points = pyjson::NewList();
  // Points, WaitAsked and Command write here; Config, LinkOpen and WithTable leave no trace, so an
  // empty log does not mean the master was not called.
  std::vector<std::string> log;
  // A function and not a fixed object, so a test can also make the command throw.
  std::function<ObjectPtr(const ObjectPtr&)> reply = [](const ObjectPtr&) {
    return Obj(R"({"ok":true,"text":"done"})");
  };

  ObjectPtr Config() override { return section; }
  bool LinkOpen() override { return link; }
  ListPtr Points() override {
    log.push_back("points");
    return points;
  }
  bool WaitAsked(std::chrono::milliseconds limit) override {
    // The limit arrives in milliseconds, which is why the 60 s wait reads "wait 60000".
    log.push_back("wait " + std::to_string(limit.count()));
    return true;
  }
  ObjectPtr Command(const ObjectPtr& command, const std::string& who) override {
    log.push_back(who + " " + pyjson::Compact(command));
    return reply(command);
  }
  void WithTable(
      const std::function<void(const Object& table, const ListPtr& device)>& fn) override {
    // Calls fn at once on the caller's thread, with the live table and not a copy.
    fn(*table, device);
  }
};

class ConverterBridgeTest : public ::testing::Test {
 protected:
  ConverterBridgeTest() {
    auto fake = std::make_unique<FakeMaster>();
    // Taken before the move, since fake is empty afterwards. The pointer stays valid as long as
    // conv_ lives.
    m_ = fake.get();
    conv_ = std::make_unique<MasterConverter>(std::move(fake));
  }
  // Gives "ok" when nothing was thrown, so a comparison with an error text also fails if the
  // refusal is missing.
  std::string Failure(const std::function<void()>& f) {
    try {
      f();
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // Three rows for three outcomes: ticked and good, ticked but invalid, and one that is not ticked
  // and has no value.
  void Received() {
    m_->points = pyjson::Decode(R"j([
      {"key":"single:1","group":"single","group_name":"Single point","address":1,"label":"Breaker","ticked":true,
       "value_text":"ON","quality_text":"good","good":true,"stale":false},
      {"key":"float:2","group":"float","group_name":"Measured (float)","address":2,"label":"","ticked":true,
       "value_text":"1.5","quality_text":"invalid","good":false,"stale":false},
      {"key":"single:3","group":"single","group_name":"Single point","address":3,"label":"Off","ticked":false}])j")
                     .AsList();
  }
  FakeMaster* m_;
  std::unique_ptr<MasterConverter> conv_;
};

TEST_F(ConverterBridgeTest, PointsNeedTheLinkAndWaitForTheFirstRead) {
  m_->link = false;
  EXPECT_EQ(Failure([&] { conv_->Points("iec104"); }),
            "Connect to the device first: the converter serves the points Trevalinor reads from "
            "it");
  EXPECT_TRUE(m_->log.empty()) << "no wait without a link";

  m_->link = true;
  // The default route maps to a point of its own, so the list is empty only with the routes
  // removed too.
  m_->section->Set("routes", pyjson::NewList());
  EXPECT_EQ(Failure([&] { conv_->Points("iec104"); }),
            "No watched points from the device yet. Ask for all values, or tick the points to "
            "serve.");
  // One wait and one read, in that order. The refused call before added nothing.
  EXPECT_EQ(m_->log, (std::vector<std::string>{"wait 60000", "points"}));

  Received();
  m_->section->Set("routes", pyjson::Decode(R"([
      {"upstream_kind":"command_double","upstream":7001,"kind":"double","address":12},
      {"upstream_kind":"command_single","upstream":1,"kind":"single","address":5}])"));
  auto mapped = conv_->Points("iec104");
  std::vector<std::string> ids;
  for (const Value& p : *mapped.points) ids.push_back(Text(p.AsObject(), "id"));
  // The row that is not ticked is left out. The second route is dropped with a note, while the
  // first still becomes "route:1".
  EXPECT_EQ(ids, (std::vector<std::string>{"remote:single:1", "remote:float:2", "route:1"}));
  ASSERT_EQ(mapped.notes.size(), 1u);
  EXPECT_NE(mapped.notes[0].find("Command route 2"), std::string::npos) << mapped.notes[0];
}

TEST_F(ConverterBridgeTest, SampleFromTheReceivedRow) {
  // Covers the gaps a row can have: "single:2" lacks the time, "float:5" the value, and "float:6"
  // everything.
  m_->table = Obj(R"({"single:1":{"group":"single","value":1.0,"quality":0,"time_ms":1700},
      "single:2":{"group":"single","value":1,"quality":128},
      "binary:3":{"group":"binary","value":true,"quality":0},
      "binary:4":{"group":"binary","value":false,"quality":1},
      "float:5":{"group":"float","quality":0},"float:6":{}})");
  // Puts id, value, quality, time and the source flag on one line. The value is printed as JSON,
  // so 1 and 1.0 differ.
  auto sample = [&](const char* key, const char* kind) {
    auto point = pyjson::NewObject();
    point->Set("id", std::string("remote:") + key).Set("kind", kind).Set("remote", key);
    Sample s = conv_->SampleOf(*point);
    return s.id + " " + pyjson::Compact(s.value) + " " + pyjson::Compact(s.quality) + " " +
           pyjson::Compact(s.time_ms) + (s.source_ok ? " ok" : " not ok");
  };
  // No device record yet: the section's protocol reads the quality.
  EXPECT_EQ(sample("single:1", "single"), "remote:single:1 1 0 1700 ok");
  // The same stored 1.0 comes out as 1 for a single and as 1.0 for a float: the point's kind
  // decides the type.
  EXPECT_EQ(sample("single:1", "float"), "remote:single:1 1.0 0 1700 ok");
  EXPECT_EQ(sample("single:2", "single"), "remote:single:2 1 2 0 not ok") << "invalid flag";
  // The quality is 0 here although the source is not ok, so a reader must look at source_ok and
  // not at the quality alone.
  EXPECT_EQ(sample("float:5", "float"), "remote:float:5 0 0 0 not ok") << "no value";
  EXPECT_EQ(sample("float:6", "float"), "remote:float:6 0 0 0 not ok") << "an empty row";
  EXPECT_EQ(sample("float:9", "float"), "remote:float:9 0 0 0 not ok") << "no row";

  // The device's protocol reads it once a connection recorded one: DNP3 without its online flag.
  m_->device = pyjson::Decode(R"(["dnp3","10.0.0.2",20000])").AsList();
  EXPECT_EQ(sample("binary:3", "single"), "remote:binary:3 1 2 0 not ok");
  // Quality 1 has the online flag set, so false is served as a good 0.
  EXPECT_EQ(sample("binary:4", "single"), "remote:binary:4 0 0 0 ok");
  m_->link = false;
  // Same row as before; losing the link alone turns the quality to 2 and the source to not ok.
  EXPECT_EQ(sample("binary:4", "single"), "remote:binary:4 0 2 0 not ok");

  EXPECT_THROW(conv_->SampleOf(*Obj(R"({"id":"remote:x","remote":"binary:4"})")), std::exception)
      << "a point without kind";
}

TEST_F(ConverterBridgeTest, RelayPerRouteKind) {
  struct Case {
    const char* point;
    bool on, allowed;
    const char* want;  // ok, text, then the command sent (or nothing)
  };
  // A double is sent as 2 or 1, a single, coil or binary output as 1 or 0. A route without
  // "select" sends false, and "code" comes last because it is added last.
  const Case cases[] = {
      {R"({"id":"remote:single:1"})", true, false, "false this point is not a command"},
      {R"({"route":{"kind":"double","address":12,"select":true}})", true, false,
       "false commands to real devices are switched off in the gateway settings"},
      {R"({"route":{"kind":"double","address":12,"select":true}})", true, true,
       R"(true done SCADA via the converter {"kind":"double","address":12,"value":2,"select":true})"},
      {R"({"route":{"kind":"double","address":12}})", false, true,
       R"(true done SCADA via the converter {"kind":"double","address":12,"value":1,"select":false})"},
      {R"({"route":{"kind":"single","address":5}})", true, true,
       R"(true done SCADA via the converter {"kind":"single","address":5,"value":1,"select":false})"},
      {R"({"route":{"kind":"coil","address":3}})", false, true,
       R"(true done SCADA via the converter {"kind":"coil","address":3,"value":0,"select":false})"},
      {R"({"route":{"kind":"binary_output","address":4,"select":false}})", true, true,
       R"(true done SCADA via the converter )"
       R"({"kind":"binary_output","address":4,"value":1,"select":false,"code":"latch"})"},
  };
  for (const auto& c : cases) {
    // The fake is shared by the cases, so old entries would be taken for commands of this one. A
    // refused case expects no entry at all, which proves nothing was sent.
    m_->log.clear();
    auto [ok, text] = conv_->Relay(*Obj(c.point), c.on, c.allowed);
    std::string got = std::string(ok ? "true " : "false ") + text;
    for (const auto& l : m_->log) got += " " + l;
    EXPECT_EQ(got, c.want) << c.point;
  }
  const char* routed = R"({"route":{"kind":"single","address":5}})";
  // Ok is the number 0 and the text a list, to show that truthiness decides and that any value can
  // be printed.
  m_->reply = [](const ObjectPtr&) { return Obj(R"({"ok":0,"text":["refused"]})"); };
  EXPECT_EQ(conv_->Relay(*Obj(routed), true, true),
            (std::pair<bool, std::string>{false, "['refused']"}));
  // A reply without text is still a success, with an empty string.
  m_->reply = [](const ObjectPtr&) { return Obj(R"({"ok":true})"); };
  EXPECT_EQ(conv_->Relay(*Obj(routed), true, true), (std::pair<bool, std::string>{true, ""}));
  m_->reply = [](const ObjectPtr&) -> ObjectPtr {
    throw apperr::Error(apperr::Kind::kInvalid, "Not connected to the device; press Connect first");
  };
  // The master's exception passes through Relay unchanged; it is not turned into a false result.
  EXPECT_EQ(Failure([&] { conv_->Relay(*Obj(routed), true, true); }),
            "Not connected to the device; press Connect first");
}

TEST_F(ConverterBridgeTest, TableRowsForValuesAndCommands) {
  m_->link = false;
  Received();
  // Rows are present, so the empty table is due to the link alone.
  EXPECT_TRUE(conv_->Table("iec104")->empty());
  m_->link = true;
  std::string got;
  ListPtr rows = conv_->Table("iec104");
  for (const Value& v : *rows) {
    const Object& r = *v.AsObject();
    got += Text(&r, "id") + " | " + Text(&r, "value_text") + " | " +
           (r.Find("online")->AsBool() ? "online" : "offline") + " | " + Text(&r, "ied_name") +
           " " + Text(&r, "ied_role") + (r.Find("monitor_only")->AsBool() ? " monitor" : "") + "\n";
  }
  // The invalid value keeps its text but is offline, and the command route has no value to show.
  EXPECT_EQ(got,
            "remote:single:1 | ON \u00b7 good | online | Device real\n"
            "remote:float:2 | 1.5 \u00b7 invalid | offline | Device real\n"
            "route:1 | relayed to the device | offline | Device real\n");
}

}  // namespace
}  // namespace gateway::service

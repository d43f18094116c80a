// The control worker without a device: the envelope, the arguments read before any connection,
// the operations that need no device, and the value and text tables.
#include "tavrin_control/worker.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin_control {
namespace {

using nlohmann::json;

class Replies {
 public:
  framechannel::FrameSink sink() {
    return [this](const json& frame) {
      std::lock_guard lock(mutex_);
      frames_.push_back(frame);
    };
  }
  std::vector<json> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(frames_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<json> frames_;
};

TEST(ControlWorkerTest, EnvelopeAndDeviceFreeOperations) {
  const std::string hello =
      R"({"capabilities":["control_operate","control_models_all","control_mux_v1","typed_commands","typed_local"]})";
  struct Case {
    const char* request;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"version":1,"id":"a","op":"hello","x":{"y":1},"ip":5})",
       R"({"id":"a","ok":true,"result":)" + hello + "}"},
      {R"({"version":1.7,"id":"b","op":"hello"})",
       R"({"id":"b","ok":true,"result":)" + hello + "}"},
      {R"({"version":true,"id":"c","op":"hello"})",
       R"({"id":"c","ok":true,"result":)" + hello + "}"},
      {R"({"version":1,"op":"close_all"})", R"({"id":"","ok":true,"result":true})"},
      {R"({"id":"d","op":"hello"})",
       R"({"error":"Protocol version must be 1","id":"d","ok":false})"},
      {R"({"version":false,"id":"d","op":"hello"})",
       R"({"error":"Protocol version must be 1","id":"d","ok":false})"},
      {R"({"version":"1","id":"d","op":"hello"})",
       R"({"error":"[json.exception.type_error.302] type must be number, but is string","id":"d","ok":false})"},
      {R"({"version":1,"id":"e","op":"Operate"})",
       R"({"error":"Unknown operation Operate","id":"e","ok":false})"},
      {R"({"version":1,"id":"e","op":"close_all "})",
       R"({"error":"Unknown operation close_all ","id":"e","ok":false})"},
      {R"({"version":1,"id":"e"})",
       R"({"error":"[json.exception.out_of_range.403] key 'op' not found","id":"e","ok":false})"},
      {R"({"version":1,"id":"e","op":["hello"]})",
       R"({"error":"[json.exception.type_error.302] type must be string, but is array","id":"e","ok":false})"},
      // Arguments read before any connection is tried.
      {R"({"version":1,"id":"f","op":"operate","ref":"X/Y.Z"})",
       R"({"error":"[json.exception.out_of_range.403] key 'ip' not found","id":"f","ok":false})"},
      {R"({"version":1,"id":"f","op":"operate","ip":7,"ref":"X/Y.Z"})",
       R"({"error":"[json.exception.type_error.302] type must be string, but is number","id":"f","ok":false})"},
      {R"({"version":1,"id":"f","op":"operate","ip":"127.0.0.1","port":"102","ref":"X/Y.Z"})",
       R"({"error":"[json.exception.type_error.302] type must be number, but is string","id":"f","ok":false})"},
      {R"({"version":1,"id":"f","op":"operate","ip":"127.0.0.1","port":null,"ref":"X/Y.Z"})",
       R"({"error":"[json.exception.type_error.302] type must be number, but is null","id":"f","ok":false})"},
      {R"({"version":1,"id":"f","op":"operate","ip":"127.0.0.1"})",
       R"({"error":"[json.exception.out_of_range.403] key 'ref' not found","id":"f","ok":false})"},
      {R"({"version":1,"id":"f","op":"operate","ip":"127.0.0.1","ref":"X/Y.Z","local":false})",
       R"({"error":"[json.exception.type_error.302] type must be string, but is boolean","id":"f","ok":false})"},
      {R"({"version":1,"id":"g","op":"typed_select","ip":"127.0.0.1"})",
       R"({"error":"[json.exception.out_of_range.403] key 'ref' not found","id":"g","ok":false})"},
      {R"({"version":1,"id":"g","op":"typed_operate","ip":"127.0.0.1","ref":{}})",
       R"({"error":"[json.exception.type_error.302] type must be string, but is object","id":"g","ok":false})"},
      {R"({"version":1,"id":"g","op":"canvas_operate","port":102})",
       R"({"error":"[json.exception.out_of_range.403] key 'ip' not found","id":"g","ok":false})"},
      {R"({"version":1,"id":"g","op":"canvas_operate","ip":"127.0.0.1","port":[1]})",
       R"({"error":"[json.exception.type_error.302] type must be number, but is array","id":"g","ok":false})"},
      // Nothing remembered: no device is asked, the callers' option keys are ignored.
      {R"({"version":1,"id":"h","op":"typed_cancel","ip":"127.0.0.1","port":1,"ref":"X/Y.Z","or_cat":"x"})",
       R"({"id":"h","ok":true,"result":{"add_cause":0,"add_cause_text":"","canceled":false,"expires_ms":0,"model":"unknown","ok":true,"operated":false,"ref":"X/Y.Z","selected":false,"terminated":null}})"},
      {R"({"version":1,"id":"h","op":"typed_cancel","ip":"127.0.0.1","port":true})",
       R"({"error":"[json.exception.out_of_range.403] key 'ref' not found","id":"h","ok":false})"},
  };
  Replies replies;
  Worker worker(replies.sink());
  for (const Case& c : cases) {
    EXPECT_EQ(worker.Handle(json::parse(c.request)), framechannel::Next::kContinue);
    const std::vector<json> frames = replies.Take();
    ASSERT_EQ(frames.size(), 1u) << c.request;
    EXPECT_EQ(frames[0].dump(), c.reply) << c.request;
  }
  EXPECT_EQ(worker.Handle(json::parse(R"({"version":1,"id":"s","op":"stop","x":1})")),
            framechannel::Next::kStop);
  EXPECT_EQ(replies.Take(), std::vector<json>{json::parse(R"({"id":"s","ok":true})")});
}

TEST(ControlWorkerTest, ConnectFailuresCarryTheMmsCodes) {
  struct Case {
    const char* ip;
    int64_t port;
    const char* error;
  };
  const Case cases[] = {
      // Nothing listens on port 1 of the loopback: refused.
      {"127.0.0.1", 1,
       "Could not connect to 127.0.0.1:1 (MMS error 5: connection-rejected (cannot connect to "
       "127.0.0.1:1: Connection refused))"},
      // Numeric addresses are read as written, never as octal.
      {"010.0.0.5", 102,
       "Could not connect to 010.0.0.5:102 (MMS error 99: unknown-error (invalid address "
       "\"010.0.0.5\"))"},
      {"127.0.0.1", 70000,
       "Could not connect to 127.0.0.1:70000 (MMS error 99: unknown-error (the port is out of "
       "range))"},
      {"127.0.0.1", -1,
       "Could not connect to 127.0.0.1:-1 (MMS error 99: unknown-error (the port is out of "
       "range))"},
  };
  Replies replies;
  Worker worker(replies.sink());
  for (const Case& c : cases) {
    for (const char* op : {"operate", "typed_select", "typed_operate"}) {
      worker.Handle(json{{"version", 1},
                         {"id", op},
                         {"op", op},
                         {"ip", c.ip},
                         {"port", c.port},
                         {"ref", "X/Y.Z"},
                         {"value", true}});
      const std::vector<json> frames = replies.Take();
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0], json({{"error", c.error}, {"id", op}, {"ok", false}})) << op;
    }
  }
}

TEST(ControlValueTest, TypedKindsAndValues) {
  using mms::Type;
  struct Case {
    const char* kind;
    std::optional<Type> type;
    const char* value;
    const char* error;  // "" when accepted
    int64_t sent;       // the integer, bit code or Boolean sent
  };
  const Case cases[] = {
      {"bool", Type::kBoolean, "true", "", 1},
      {"bool", Type::kBoolean, "1", "This control does not take on/off values", 0},
      {"bool", Type::kInteger, "true", "This control does not take on/off values", 0},
      {"int", Type::kInteger, "2147483647", "", 2147483647},
      {"int", Type::kInteger, "-2147483648", "", -2147483648LL},
      {"int", Type::kInteger, "2147483648", "The number is too large for this control", 0},
      {"int", Type::kInteger, "-2147483649", "The number is too large for this control", 0},
      {"int", Type::kInteger, "18446744073709551615", "The number is too large for this control",
       0},
      {"int", Type::kInteger, "3e9", "The number is too large for this control", 0},
      {"int", Type::kInteger, "true", "", 1},
      {"enum", Type::kInteger, "4.0", "", 4},
      {"int", Type::kInteger, "2.5", "This command needs a whole number", 0},
      {"int", Type::kInteger, "\"3\"", "This command needs a whole number", 0},
      {"int", Type::kBoolean, "2.5", "This control does not take whole numbers", 0},
      {"float", Type::kFloat, "1", "", 1},
      {"float", Type::kStructure, "2.5", "", 2},
      {"float", Type::kFloat, "true", "This command needs a number", 0},
      {"float", Type::kFloat, "1e300", "The number is too large for this control", 0},
      {"float", Type::kInteger, "1.5", "This control does not take analogue values", 0},
      {"step", Type::kBitString, "\"stop\"", "", 0},
      {"step", Type::kBitString, "\"lower\"", "", 1},
      {"step", Type::kBitString, "\"higher\"", "", 2},
      {"step", Type::kBitString, "\"Higher\"", "A step command is higher, lower or stop", 0},
      {"step", Type::kBitString, "2", "A step command is higher, lower or stop", 0},
      {"step", Type::kInteger, "\"stop\"", "This control does not take higher/lower steps", 0},
      {"Bool", Type::kBoolean, "true", "Value kind must be bool, int, enum, float or step", 0},
      {"int", std::nullopt, "1", "This control does not take whole numbers", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.value);
    if (*c.error != '\0') {
      try {
        TypedControlValue(c.kind, c.type, json::parse(c.value));
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      continue;
    }
    const mms::Value v = TypedControlValue(c.kind, c.type, json::parse(c.value));
    if (v.Is(Type::kBoolean)) {
      EXPECT_EQ(v.ToBool() ? 1 : 0, c.sent);
    } else if (v.Is(Type::kBitString)) {
      EXPECT_EQ(v.BitSize(), 2u);
      EXPECT_EQ(v.BitsBe(), static_cast<uint32_t>(c.sent));
    } else if (v.Is(Type::kFloat)) {
      EXPECT_EQ(static_cast<int64_t>(v.ToDouble()), c.sent);
    } else {
      EXPECT_EQ(v.ToInt64(), c.sent);
    }
  }
}

TEST(ControlValueTest, OperateValues) {
  using mms::Type;
  EXPECT_TRUE(OperateValue(Type::kBoolean, json(2)).ToBool());
  EXPECT_FALSE(OperateValue(Type::kBoolean, json(0.9)).ToBool());
  EXPECT_EQ(OperateValue(Type::kInteger, json(true)).ToInt64(), 1);
  EXPECT_EQ(OperateValue(Type::kInteger, json(1.9)).ToInt64(), 1);
  EXPECT_EQ(OperateValue(Type::kInteger, json(-2147483648LL)).ToInt64(), -2147483648LL);
  for (const json& v : {json(2147483648LL), json(-2147483649LL), json(1e12),
                        json(std::numeric_limits<uint64_t>::max())}) {
    EXPECT_THROW(
        {
          try {
            OperateValue(Type::kInteger, v);
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "The number is too large for this control");
            throw;
          }
        },
        std::runtime_error)
        << v;
  }
  EXPECT_THROW(OperateValue(Type::kBoolean, json("on")), json::type_error);
  try {
    OperateValue(Type::kFloat, json(1));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "This control expects a value type Trevalinor cannot send yet (only on/off and "
                 "integer steps)");
  }
}

TEST(ControlTextsTest, TablesAndKeys) {
  EXPECT_EQ(AddCauseText(0), "unknown");
  EXPECT_EQ(AddCauseText(10), "blocked by interlocking");
  EXPECT_EQ(AddCauseText(27), "locked by another client");
  EXPECT_EQ(AddCauseText(28), "unknown");
  EXPECT_EQ(AddCauseText(-1), "unknown");
  EXPECT_EQ(ControlModelName(4), "sbo-with-enhanced-security");
  EXPECT_EQ(ControlModelName(5), "unknown");
  EXPECT_EQ(TypedModelName(3), "direct-enhanced");
  EXPECT_EQ(TypedModelName(-1), "unknown");
  EXPECT_EQ(ConnectionKey("10.0.0.5", 102, ""), "10.0.0.5:102");
  EXPECT_EQ(ConnectionKey("10.0.0.5", 102, "192.168.1.10"), "192.168.1.10>10.0.0.5:102");
}

}  // namespace
}  // namespace tavrin_control

// Control objects against a scripted device on loopback: every control model, refusals with
// their AddCause, negative, late and missing terminations, the command structures sent (control
// numbers, T, originator, check bits) and the control values a type takes.
#include "iec61850/client/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "iec61850/client/testing/scripted_controls.h"
#include "iec61850/model_reader.h"
#include "iec61850/server_test_util.h"

namespace iec61850::client {
namespace {

using namespace std::chrono_literals;
using mms::Value;
using mms::client::ClientError;
using mms::client::ErrorCode;
using testing::ControlScript;
using testing::ScriptedControls;

constexpr char kDirectObject[] = "P1CTRL/GGIO1.SPCSO1";
constexpr char kSboNormalObject[] = "P1CTRL/GGIO1.SPCSO2";
constexpr char kDirectEnhancedObject[] = "P1CTRL/GGIO1.SPCSO3";
constexpr char kSboEnhancedObject[] = "P1CTRL/GGIO1.SPCSO4";

// A script with the changes `change` makes to the default one.
template <typename F>
ControlScript With(F change) {
  ControlScript script;
  change(script);
  return script;
}

// A termination handler's calls, as the probe and the workers count them.
struct TerminationLog {
  std::atomic<int> calls{0};
  std::atomic<int> last{0};  // +1 positive, -1 negative
  void Attach(ControlObject& control) {
    control.SetCommandTerminationHandler([this](ControlObject& c) {
      const LastApplError e = c.last_appl_error();
      last = (e.error == 0 && e.add_cause == 0) ? 1 : -1;
      ++calls;
    });
  }
  bool WaitCalls(int n, std::chrono::milliseconds limit = 3s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (calls < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return calls >= n;
  }
};

// Waits until the device has sent `count` terminations, then reads through `client`: the
// terminations went out before the read's answer, so the client has handed them on by then.
void TerminationsHandedOn(testing::ServedModel& served, size_t count) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (served.controls.TerminationsSent() < count && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  served.client.ReadValue(std::string(kDirectObject) + ".stVal", Fc::kST);
}

class Controls : public ::testing::Test, public testing::ServedModel {
 protected:
  bool StVal(const std::string& object) {
    return client.ReadValue(object + ".stVal", Fc::kST).ToBool();
  }
  std::vector<testing::ReceivedCommand> Sent() { return controls.Received(); }
  // Components of a received Oper/SBOw/Cancel: 0 ctlVal, 1 origin, 2 ctlNum, 3 T, 4 Test, 5 Check.
  static const Value& Part(const testing::ReceivedCommand& c, size_t i) {
    return c.value.element(i);
  }
};

TEST_F(Controls, CreateReadsModelAndValueType) {
  struct Case {
    const char* reference;
    int32_t model;
    std::optional<mms::Type> ctl_val;
  };
  const Case cases[] = {
      {kDirectObject, kDirectNormal, mms::Type::kBoolean},
      {kSboEnhancedObject, kSboEnhanced, mms::Type::kBoolean},
      {"P1CTRL/GGIO1.SPCSO5", kStatusOnly, std::nullopt},
      {"P1CTRL/GGIO1.ISCSO1", kDirectNormal, mms::Type::kInteger},
      {"P1CTRL/GGIO1.APCSO1", kDirectNormal, mms::Type::kStructure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    auto control = ControlObject::Create(client, c.reference);
    EXPECT_EQ(control->control_model(), c.model);
    EXPECT_EQ(control->ctl_val_type(), c.ctl_val);
  }
  for (const char* missing : {"P1CTRL/GGIO1.Nothing", "P1CTRL/MMXU1.TotW", "GGIO1.SPCSO1"}) {
    SCOPED_TRACE(missing);
    EXPECT_THROW(ControlObject::Create(client, missing), ClientError);
  }
  EXPECT_TRUE(client.is_connected());
}

TEST_F(Controls, DirectNormalOperates) {
  auto control = ControlObject::Create(client, kDirectObject);
  EXPECT_TRUE(control->Operate(Value::Boolean(true)));
  EXPECT_EQ(control->last_error(), ErrorCode::kOk);
  EXPECT_TRUE(StVal(kDirectObject));
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].step, "Oper");
}

TEST_F(Controls, SboNormalSelectsByReadingSbo) {
  auto control = ControlObject::Create(client, kSboNormalObject);
  EXPECT_TRUE(control->Select());
  EXPECT_TRUE(control->Operate(Value::Boolean(true)));
  EXPECT_TRUE(StVal(kSboNormalObject));
  // Without a selection the device refuses (object not selected).
  EXPECT_FALSE(control->Operate(Value::Boolean(false)));
  EXPECT_EQ(control->last_error(), ErrorCode::kAccessDenied);
  EXPECT_EQ(control->last_appl_error().add_cause, 18);
  // A device that answers the SBO read with an empty text does not select.
  controls.SetScript(kSboNormalObject, With([](ControlScript& s) { s.refuse_select = 3; }));
  EXPECT_FALSE(control->Select());
  EXPECT_NE(control->last_error(), ErrorCode::kOk);
}

TEST_F(Controls, EnhancedModelsSettleOnTheirTermination) {
  for (const char* reference : {kDirectEnhancedObject, kSboEnhancedObject}) {
    SCOPED_TRACE(reference);
    auto control = ControlObject::Create(client, reference);
    TerminationLog log;
    log.Attach(*control);
    if (control->control_model() == kSboEnhanced) {
      ASSERT_TRUE(control->SelectWithValue(Value::Boolean(true)));
    }
    ASSERT_TRUE(control->Operate(Value::Boolean(true)));
    ASSERT_TRUE(log.WaitCalls(1));
    EXPECT_EQ(log.last, 1);
    EXPECT_EQ(control->last_appl_error().add_cause, 0);
    EXPECT_TRUE(StVal(reference));
  }
}

TEST_F(Controls, RefusalCarriesAddCauseBeforeTheWriteReturns) {
  struct Case {
    const char* name;
    ControlScript script;
    bool select;  // the refusal is the select's
    int add_cause;
  };
  const Case cases[] = {
      {"operate refused", With([](ControlScript& s) { s.refuse_operate = 10; }), false, 10},
      {"select refused", With([](ControlScript& s) { s.refuse_select = 8; }), true, 8},
      {"no origin echoed", With([](ControlScript& s) {
         s.refuse_operate = 2;
         s.echo_origin = false;
       }),
       false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controls.SetScript(kSboEnhancedObject, c.script);
    auto control = ControlObject::Create(client, kSboEnhancedObject);
    control->SetOriginator("Trevalinor", 3);
    const bool selected = control->SelectWithValue(Value::Boolean(true));
    EXPECT_EQ(selected, !c.select);
    if (selected) {
      EXPECT_FALSE(control->Operate(Value::Boolean(true)));
    }
    EXPECT_EQ(control->last_error(), ErrorCode::kAccessDenied);
    EXPECT_EQ(control->last_appl_error().add_cause, c.add_cause);
    EXPECT_EQ(control->last_appl_error().error, 1);
  }
}

TEST_F(Controls, SecondSelectOfTheSameObjectIsRefused) {
  auto first = ControlObject::Create(client, kSboEnhancedObject);
  auto second = ControlObject::Create(client, kSboEnhancedObject);
  ASSERT_TRUE(first->SelectWithValue(Value::Boolean(true)));
  EXPECT_FALSE(second->SelectWithValue(Value::Boolean(true)));
  EXPECT_EQ(second->last_appl_error().add_cause, kAddCauseObjectAlreadySelected);
  // The refusal names the second object's command only.
  EXPECT_EQ(first->last_appl_error(), (LastApplError{first->last_appl_error().ctl_num, 0, 0}));
  TerminationLog log;
  log.Attach(*first);
  EXPECT_TRUE(first->Operate(Value::Boolean(true)));
  EXPECT_TRUE(log.WaitCalls(1));
  EXPECT_EQ(log.last, 1);
}

TEST_F(Controls, NegativeAndMissingTerminations) {
  auto control = ControlObject::Create(client, kDirectEnhancedObject);
  TerminationLog log;
  log.Attach(*control);
  controls.SetScript(kDirectEnhancedObject, With([](ControlScript& s) {
                       s.termination = ControlScript::Termination::kNegative;
                       s.negative_add_cause = 10;
                     }));
  ASSERT_TRUE(control->Operate(Value::Boolean(true)));
  ASSERT_TRUE(log.WaitCalls(1));
  EXPECT_EQ(log.last, -1);
  EXPECT_EQ(control->last_appl_error().add_cause, 10);

  controls.SetScript(kDirectEnhancedObject, With([](ControlScript& s) {
                       s.termination = ControlScript::Termination::kNone;
                     }));
  ASSERT_TRUE(control->Operate(Value::Boolean(false)));
  EXPECT_FALSE(log.WaitCalls(2, 300ms));
  EXPECT_EQ(control->last_appl_error().add_cause, 0);
}

// A termination that arrives after its command was given up must not settle the next one.
TEST_F(Controls, LateTerminationNeverSettlesANewerCommand) {
  auto control = ControlObject::Create(client, kDirectEnhancedObject);
  TerminationLog log;
  log.Attach(*control);
  controls.SetScript(kDirectEnhancedObject,
                     With([](ControlScript& s) { s.termination_delay = 400ms; }));
  ASSERT_TRUE(control->Operate(Value::Boolean(true)));
  // The client gives up and sends the next command, whose termination never comes.
  controls.SetScript(kDirectEnhancedObject, With([](ControlScript& s) {
                       s.termination = ControlScript::Termination::kNone;
                     }));
  ASSERT_TRUE(control->Operate(Value::Boolean(false)));
  TerminationsHandedOn(*this, 1);
  EXPECT_EQ(controls.TerminationsSent(), 1u);
  EXPECT_EQ(log.calls, 0);

  // A stale termination sent right before the real one is passed over.
  controls.SetScript(kDirectEnhancedObject,
                     With([](ControlScript& s) { s.stale_termination_first = true; }));
  ASSERT_TRUE(control->Operate(Value::Boolean(true)));
  ASSERT_TRUE(log.WaitCalls(1));
  EXPECT_EQ(controls.TerminationsSent(), 3u);
  EXPECT_EQ(log.calls, 1);
}

TEST_F(Controls, HandlerRemovalStopsCalls) {
  auto control = ControlObject::Create(client, kDirectEnhancedObject);
  TerminationLog log;
  log.Attach(*control);
  control->SetCommandTerminationHandler({});
  ASSERT_TRUE(control->Operate(Value::Boolean(true)));
  TerminationsHandedOn(*this, 1);
  EXPECT_EQ(log.calls, 0);
  // Destroying an object with a termination on its way is safe.
  controls.SetScript(kDirectEnhancedObject,
                     With([](ControlScript& s) { s.termination_delay = 100ms; }));
  log.Attach(*control);
  ASSERT_TRUE(control->Operate(Value::Boolean(false)));
  control.reset();
  TerminationsHandedOn(*this, 2);
  EXPECT_EQ(log.calls, 0);
  EXPECT_EQ(controls.TerminationsSent(), 2u);
}

TEST_F(Controls, CommandStructuresCarryNumbersTimeOriginAndChecks) {
  auto control = ControlObject::Create(client, kSboEnhancedObject);
  control->SetOriginator("bench", 2);
  control->SetInterlockCheck(true);
  control->SetTestMode(true);
  control->UseConstantT(true);
  ASSERT_TRUE(control->SelectWithValue(Value::Boolean(true)));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(control->Operate(Value::Boolean(true)));
  ASSERT_TRUE(control->SelectWithValue(Value::Boolean(false)));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(control->Cancel());
  control->UseConstantT(false);
  ASSERT_TRUE(control->SelectWithValue(Value::Boolean(true)));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(control->Operate(Value::Boolean(true)));

  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 6u);
  const std::vector<std::string> steps = {"SBOw", "Oper", "SBOw", "Cancel", "SBOw", "Oper"};
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].step, steps[i]);
  // A select and its operate or cancel share a control number; the next command takes a new
  // one.
  const auto num = [&](size_t i) { return Part(sent[i], 2).ToUint64(); };
  EXPECT_EQ(num(0), num(1));
  EXPECT_EQ(num(2), num(3));
  EXPECT_EQ(num(2), num(0) + 1);
  EXPECT_EQ(num(4), num(2) + 1);
  // T stays with the constant setting, and is fresh without it.
  const auto t = [&](size_t i) { return Part(sent[i], 3).UtcMs(); };
  EXPECT_EQ(t(0), t(1));
  EXPECT_EQ(t(2), t(3));
  EXPECT_LT(t(4), t(5));
  // Originator, test flag and check bits (synchro-check first, then interlock-check).
  const Value& origin = Part(sent[1], 1);
  EXPECT_EQ(origin.element(0).ToInt64(), 2);
  EXPECT_EQ(origin.element(1).octets(), (std::vector<uint8_t>{'b', 'e', 'n', 'c', 'h'}));
  EXPECT_TRUE(Part(sent[1], 4).ToBool());
  EXPECT_FALSE(Part(sent[1], 5).Bit(0));
  EXPECT_TRUE(Part(sent[1], 5).Bit(1));
  EXPECT_EQ(Part(sent[3], 0), Value::Boolean(false));  // the cancel carries the selected value
  // Commands of different objects take different numbers.
  auto other = ControlObject::Create(client, kDirectObject);
  ASSERT_TRUE(other->Operate(Value::Boolean(true)));
  EXPECT_EQ(Part(Sent().back(), 2).ToUint64(), num(5) + 1);
}

TEST_F(Controls, ControlValuesFitTheType) {
  auto integer = ControlObject::Create(client, "P1CTRL/GGIO1.ISCSO1");
  EXPECT_TRUE(integer->Operate(Value::Integer(-7, 32)));
  EXPECT_EQ(client.ReadValue("P1CTRL/GGIO1.ISCSO1.stVal", Fc::kST), Value::Integer(-7, 32));
  for (const Value& refused : {Value::Integer(300, 32), Value::Integer(-129, 32),
                               Value::Unsigned(128, 32), Value::Boolean(true)}) {
    SCOPED_TRACE(mms::ToString(refused));
    try {
      integer->Operate(refused);
      ADD_FAILURE() << "accepted";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.code(), ErrorCode::kInvalidArgument);
    }
  }
  EXPECT_EQ(Sent().size(), 1u);  // nothing refused reached the device

  auto analogue = ControlObject::Create(client, "P1CTRL/GGIO1.APCSO1");
  EXPECT_EQ(analogue->ControlValue(Value::Float(12.6f)),
            Value::Structure({Value::Integer(13, 32), Value::Float(12.6f)}));
  EXPECT_TRUE(analogue->Operate(Value::Double(-2.5)));
  EXPECT_EQ(Part(Sent().back(), 0),
            Value::Structure({Value::Integer(-3, 32), Value::Float(-2.5f)}));
  EXPECT_THROW(analogue->ControlValue(Value::Double(1e12)), ClientError);  // i cannot hold it

  auto analog_float = ControlObject::Create(client, "P1CTRL/GGIO1.FLTSO1");
  EXPECT_EQ(analog_float->ControlValue(Value::Integer(3)), Value::Float(3.0f));
  auto boolean = ControlObject::Create(client, kDirectObject);
  EXPECT_THROW(boolean->ControlValue(Value::Integer(1)), ClientError);
  EXPECT_THROW(boolean->SetOriginator("x", 300), ClientError);  // orCat is an INT8 enum
}

TEST_F(Controls, CancelAndLostSelection) {
  auto control = ControlObject::Create(client, kSboEnhancedObject);
  ASSERT_TRUE(control->SelectWithValue(Value::Boolean(true)));
  EXPECT_TRUE(controls.Selected(kSboEnhancedObject));
  EXPECT_TRUE(control->Cancel());
  EXPECT_FALSE(controls.Selected(kSboEnhancedObject));
  EXPECT_FALSE(control->Cancel());
  EXPECT_EQ(control->last_appl_error().add_cause, 18);
  // The device's operate after the selection was canceled is refused.
  EXPECT_FALSE(control->Operate(Value::Boolean(true)));
  client.Close();
  EXPECT_FALSE(control->Operate(Value::Boolean(true)));
  EXPECT_EQ(control->last_error(), ErrorCode::kNotConnected);
}

}  // namespace
}  // namespace iec61850::client

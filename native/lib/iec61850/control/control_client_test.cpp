// The control model served to the IEC 61850 client's control objects: their commands, the
// LastApplError they store and the CommandTermination they wait for.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "iec61850/client/connection.h"
#include "iec61850/client/control.h"
#include "iec61850/control/control.h"
#include "iec61850/model_reader.h"
#include "iec61850/server_test_util.h"
#include "netio/clock.h"

namespace iec61850::control {
namespace {

class ControlClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::make_unique<testing::IedRunner>(
        ReadModelFile(std::string(TRV_SOURCE_DIR) +
                      "/native/lib/iec61850/control/testdata/controls.cfg"),
        IedServerOptions{}, [this](IedServer& server) {
          controls_ = std::make_unique<ControlService>(server);
          for (const char* name : {"SPCSO1", "SPCSO2", "SPCSO3", "SPCSO4", "SPCSO5", "SPCSO6"}) {
            ControlObject& object =
                controls_->Install(*server.model().Find(std::string("C1CTRL/GGIO1.") + name));
            object.SetAcceptanceCheck([this](ControlAction& action, const mms::Value*, bool, bool) {
              if (!blocked_) return CheckResult::kAccepted;
              action.SetAddCause(AddCause::kBlockedByProcess);
              return CheckResult::kObjectAccessDenied;
            });
            object.SetOperateHandler([this](ControlAction& action, const mms::Value&, bool) {
              operated_at_ = netio::NowMs();
              if (!fail_) return HandlerResult::kOk;
              action.SetAddCause(AddCause::kBlockedByInterlocking);
              return HandlerResult::kFailed;
            });
          }
          controls_->Find(*server.model().Find("C1CTRL/GGIO1.SPCSO6"))->AcceptModelWrites();
        });
    ied_.Connect("127.0.0.1", runner_->port());
  }
  void TearDown() override { runner_.reset(); }

  std::unique_ptr<client::ControlObject> Control(const std::string& name) {
    auto control = client::ControlObject::Create(ied_, "C1CTRL/GGIO1." + name);
    control->SetOriginator("bench", 3);
    control->SetCommandTerminationHandler([this](client::ControlObject&) {
      std::lock_guard lock(mu_);
      ++terminations_;
      cv_.notify_all();
    });
    return control;
  }
  bool WaitTerminations(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::kWait, [&] { return terminations_ >= count; });
  }

  std::atomic<bool> blocked_{false};
  std::atomic<bool> fail_{false};
  std::atomic<uint64_t> operated_at_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int terminations_ = 0;
  std::unique_ptr<ControlService> controls_;
  std::unique_ptr<testing::IedRunner> runner_;
  client::IedConnection ied_;
};

TEST_F(ControlClientTest, EveryModelAsTheClientSeesIt) {
  auto direct = Control("SPCSO1");
  EXPECT_EQ(direct->control_model(), client::kDirectNormal);
  EXPECT_TRUE(direct->Operate(mms::Value::Boolean(true)));
  blocked_ = true;
  EXPECT_FALSE(direct->Operate(mms::Value::Boolean(false)));
  EXPECT_EQ(direct->last_appl_error().add_cause, static_cast<int>(AddCause::kBlockedByProcess));
  blocked_ = false;

  auto sbo = Control("SPCSO2");
  EXPECT_TRUE(sbo->Select());
  EXPECT_TRUE(sbo->Operate(mms::Value::Boolean(true)));
  EXPECT_TRUE(sbo->Select());
  EXPECT_TRUE(sbo->Cancel());

  auto enhanced = Control("SPCSO3");
  EXPECT_TRUE(enhanced->Operate(mms::Value::Boolean(true)));
  ASSERT_TRUE(WaitTerminations(1));
  EXPECT_EQ(enhanced->last_appl_error().add_cause, 0);
  fail_ = true;
  EXPECT_TRUE(enhanced->Operate(mms::Value::Boolean(false)));
  ASSERT_TRUE(WaitTerminations(2));
  EXPECT_EQ(enhanced->last_appl_error().add_cause,
            static_cast<int>(AddCause::kBlockedByInterlocking));
  fail_ = false;

  auto sbo_enhanced = Control("SPCSO4");
  EXPECT_TRUE(sbo_enhanced->SelectWithValue(mms::Value::Boolean(true)));
  EXPECT_TRUE(sbo_enhanced->Operate(mms::Value::Boolean(true)));
  ASSERT_TRUE(WaitTerminations(3));
  EXPECT_EQ(sbo_enhanced->last_appl_error().add_cause, 0);
  // A second client cannot select what the first holds. It is ready before the select, which
  // holds for 300 ms only.
  client::IedConnection other;
  other.Connect("127.0.0.1", runner_->port());
  auto rival = client::ControlObject::Create(other, "C1CTRL/GGIO1.SPCSO4");
  EXPECT_TRUE(sbo_enhanced->SelectWithValue(mms::Value::Boolean(false)));
  EXPECT_FALSE(rival->SelectWithValue(mms::Value::Boolean(false)));
  EXPECT_EQ(rival->last_appl_error().add_cause, client::kAddCauseObjectAlreadySelected);
}

TEST_F(ControlClientTest, TimeActivatedOperate) {
  auto timed = Control("SPCSO5");
  ASSERT_EQ(timed->control_model(), client::kDirectEnhanced);
  EXPECT_FALSE(timed->Operate(mms::Value::Boolean(true), netio::NowMs() - 1000));
  EXPECT_EQ(timed->last_appl_error().add_cause, static_cast<int>(AddCause::kTimeLimitOver));

  const uint64_t at = netio::NowMs() + 300;
  EXPECT_TRUE(timed->Operate(mms::Value::Boolean(true), at));
  ASSERT_TRUE(WaitTerminations(1));
  EXPECT_GE(operated_at_.load(), at);
  EXPECT_EQ(timed->last_appl_error().error, 0);
  EXPECT_EQ(timed->last_appl_error().add_cause, 0);

  // Cancelled before its time: the termination says so.
  EXPECT_TRUE(timed->Operate(mms::Value::Boolean(false), netio::NowMs() + 5000));
  EXPECT_TRUE(timed->Cancel());
  ASSERT_TRUE(WaitTerminations(2));
  EXPECT_EQ(timed->last_appl_error().add_cause, static_cast<int>(AddCause::kAbortionByCancel));
}

TEST_F(ControlClientTest, SecondSelectAndTestFlagOfTheSelection) {
  // The probe's select-before-operate sequence: a second select of the object on the same
  // association is refused with object-already-selected, and the first one still operates.
  auto first = Control("SPCSO6");
  auto second = Control("SPCSO6");
  ASSERT_TRUE(first->SelectWithValue(mms::Value::Boolean(true)));
  EXPECT_FALSE(second->SelectWithValue(mms::Value::Boolean(true)));
  EXPECT_EQ(second->last_appl_error().add_cause, client::kAddCauseObjectAlreadySelected);
  EXPECT_TRUE(first->Operate(mms::Value::Boolean(true)));
  ASSERT_TRUE(WaitTerminations(1));
  EXPECT_EQ(first->last_appl_error().add_cause, 0);

  // The operate must repeat the Test flag of its select.
  first->SetTestMode(true);
  ASSERT_TRUE(first->SelectWithValue(mms::Value::Boolean(false)));
  first->SetTestMode(false);
  EXPECT_FALSE(first->Operate(mms::Value::Boolean(false)));
  EXPECT_EQ(first->last_appl_error().add_cause,
            static_cast<int>(AddCause::kInconsistentParameters));
  EXPECT_TRUE(first->Cancel());
}

TEST_F(ControlClientTest, ControlModelWrittenByAClient) {
  ied_.mms().Write(mms::ObjectName::Domain("C1CTRL", "GGIO1$CF$SPCSO6$ctlModel"),
                   mms::Value::Integer(3, 8));
  auto control = Control("SPCSO6");
  EXPECT_EQ(control->control_model(), client::kDirectEnhanced);
  EXPECT_TRUE(control->Operate(mms::Value::Boolean(true)));
  ASSERT_TRUE(WaitTerminations(1));
  EXPECT_EQ(control->last_appl_error().add_cause, 0);
}

}  // namespace
}  // namespace iec61850::control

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
          for (const char* name : {"SPCSO1", "SPCSO2", "SPCSO3", "SPCSO4"}) {
            ControlObject& object =
                controls_->Install(*server.model().Find(std::string("C1CTRL/GGIO1.") + name));
            object.SetAcceptanceCheck([this](ControlAction& action, const mms::Value*, bool, bool) {
              if (!blocked_) return CheckResult::kAccepted;
              action.SetAddCause(AddCause::kBlockedByProcess);
              return CheckResult::kObjectAccessDenied;
            });
            object.SetOperateHandler([this](ControlAction& action, const mms::Value&, bool) {
              if (!fail_) return HandlerResult::kOk;
              action.SetAddCause(AddCause::kBlockedByInterlocking);
              return HandlerResult::kFailed;
            });
          }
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
  // A second client cannot select what the first holds.
  EXPECT_TRUE(sbo_enhanced->SelectWithValue(mms::Value::Boolean(false)));
  client::IedConnection other;
  other.Connect("127.0.0.1", runner_->port());
  auto rival = client::ControlObject::Create(other, "C1CTRL/GGIO1.SPCSO4");
  EXPECT_FALSE(rival->SelectWithValue(mms::Value::Boolean(false)));
  EXPECT_EQ(rival->last_appl_error().add_cause, client::kAddCauseObjectAlreadySelected);
}

}  // namespace
}  // namespace iec61850::control

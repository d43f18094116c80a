#include "iec61850/control/control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iec61850/model_reader.h"
#include "iec61850/server_test_util.h"
#include "mms/client/connection.h"
#include "netio/clock.h"

namespace iec61850::control {
namespace {

using mms::DataAccessError;
using mms::Value;
using testing::IedRunner;
using testing::kWait;

constexpr char kDomain[] = "C1CTRL";

// An MMS association that keeps every InformationReport it receives.
class Client {
 public:
  explicit Client(uint16_t port) {
    connection.SetReportHandler([this](const mms::InformationReport& report) {
      std::lock_guard lock(mu_);
      reports_.push_back(report);
      cv_.notify_all();
    });
    connection.Connect("127.0.0.1", port);
  }
  DataAccessError Write(const std::string& item, const Value& value) {
    const std::vector<mms::ObjectName> names{mms::ObjectName::Domain(kDomain, item)};
    return connection.Write(names, std::vector<Value>{value}).front();
  }
  Value Read(const std::string& item) {
    return connection.Read(mms::ObjectName::Domain(kDomain, item));
  }
  mms::InformationReport Next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait, [&] { return !reports_.empty(); })) {
      throw std::runtime_error("no report arrived");
    }
    mms::InformationReport report = std::move(reports_.front());
    reports_.pop_front();
    return report;
  }
  bool Quiet(std::chrono::milliseconds wait = std::chrono::milliseconds(100)) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, wait, [&] { return !reports_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<mms::InformationReport> reports_;

 public:
  mms::client::Connection connection;
};

// Oper, SBOw (with Check) or Cancel (without) as a client writes it.
Value Command(bool ctl_val, int ctl_num, bool test = false, bool with_check = true,
              uint8_t check = 0, std::vector<uint8_t> ident = {'o', 'p'}) {
  std::vector<Value> parts{
      Value::Boolean(ctl_val),
      Value::Structure({Value::Integer(3, 8), Value::OctetString(std::move(ident))}),
      Value::Unsigned(static_cast<uint64_t>(ctl_num), 8), Value::UtcTime(0), Value::Boolean(test)};
  if (with_check) {
    Value bits = Value::BitString(2);
    bits.SetBit(0, (check & 1) != 0);
    bits.SetBit(1, (check & 2) != 0);
    parts.push_back(bits);
  }
  return Value::Structure(std::move(parts));
}
Value CancelOf(bool ctl_val, int ctl_num) { return Command(ctl_val, ctl_num, false, false); }

// The same for SPCSO5 and SPCSO6, whose commands carry operTm after ctlVal (0: none).
Value Timed(Value command, uint64_t oper_tm) {
  std::vector<Value> parts = command.elements();
  parts.insert(parts.begin() + 1, Value::UtcTime(oper_tm));
  return Value::Structure(std::move(parts));
}

struct Seen {
  std::string what;  // "accept", "pre", "operate", "select", "deselect"
  std::string object;
  bool value = false;
  bool test = false;
  int reason = -1;
  std::optional<int> or_cat;
  std::optional<int> ctl_num;
  std::string peer;
  bool locked = false;
};

Seen Mark(std::string what, std::string object, int reason = -1) {
  Seen seen;
  seen.what = std::move(what);
  seen.object = std::move(object);
  seen.reason = reason;
  return seen;
}

// The control objects of the test model, with hooks that record their calls and refuse as the
// switches say.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::make_unique<IedRunner>(
        ReadModelFile(std::string(TRV_SOURCE_DIR) +
                      "/native/lib/iec61850/control/testdata/controls.cfg"),
        IedServerOptions{}, [this](IedServer& server) {
          controls_ = std::make_unique<ControlService>(server);
          for (const char* name :
               {"SPCSO0", "SPCSO1", "SPCSO2", "SPCSO3", "SPCSO4", "SPCSO5", "SPCSO6"}) {
            Hook(controls_->Install(*server.model().Find(std::string("C1CTRL/GGIO1.") + name)),
                 server.model());
          }
          for (const char* name : {"SPCSO5", "SPCSO6"}) {
            controls_->Find(*server.model().Find(std::string("C1CTRL/GGIO1.") + name))
                ->AcceptModelWrites();
          }
        });
  }
  void TearDown() override { runner_.reset(); }

  void Hook(ControlObject& object, Model& model) {
    const std::string name = object.data_object().name();
    object.SetAcceptanceCheck(
        [this, name, &model](ControlAction& action, const Value* value, bool test, bool) {
          Record({"accept", name, value != nullptr && value->ToBool(), test, -1, action.or_cat(),
                  action.ctl_num(), action.connection() ? action.connection()->peer : "",
                  model.HeldByThisThread()});
          if (blocked_) {
            action.SetAddCause(AddCause::kBlockedByProcess);
            return CheckResult::kObjectAccessDenied;
          }
          if (value != nullptr && !value->ToBool() && refuse_false_) {
            action.SetAddCause(AddCause::kInconsistentParameters);
            return CheckResult::kObjectValueInvalid;
          }
          return CheckResult::kAccepted;
        });
    object.SetPreExecutionCheck(
        [this, name](ControlAction& action, const Value&, bool, bool synchro_check) {
          Record(Mark("pre", name));
          if (synchro_check && synchro_blocked_) {
            action.SetAddCause(AddCause::kBlockedBySynchrocheck);
            return HandlerResult::kFailed;
          }
          return HandlerResult::kOk;
        });
    object.SetOperateHandler(
        [this, name, &model](ControlAction& action, const Value& value, bool test) {
          Record({"operate", name, value.ToBool(), test, -1, action.or_cat(), action.ctl_num(),
                  action.connection() ? action.connection()->peer : "", model.HeldByThisThread()});
          if (fail_operate_) {
            action.SetAddCause(AddCause::kBlockedByInterlocking);
            return HandlerResult::kFailed;
          }
          if (!test) {
            ModelLock lock(model);
            model.Update(*model.FindAttribute("C1CTRL/GGIO1." + name + ".stVal"), value);
          }
          return HandlerResult::kOk;
        });
    object.SetSelectionHandler([this, name](ControlAction&, bool selected, SelectionReason reason) {
      Record(Mark(selected ? "select" : "deselect", name, static_cast<int>(reason)));
    });
  }

  void Record(Seen seen) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(seen));
    cv_.notify_all();
  }
  std::vector<Seen> Calls() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const Seen& s : Calls()) out.push_back(s.what + ":" + s.object);
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  bool WaitFor(const std::string& what, int reason) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      for (const Seen& s : seen_) {
        if (s.what == what && s.reason == reason) return true;
      }
      return false;
    });
  }

  std::atomic<bool> blocked_{false};
  std::atomic<bool> refuse_false_{false};
  std::atomic<bool> synchro_blocked_{false};
  std::atomic<bool> fail_operate_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  // Declared before the runner: the service outlives the server.
  std::unique_ptr<ControlService> controls_;
  std::unique_ptr<IedRunner> runner_;
};

// Checks a LastApplError report: the control object item, the AddCause and the echoed ctlNum and
// origin.
void ExpectLastApplError(const mms::InformationReport& report, const std::string& item,
                         AddCause cause, int ctl_num) {
  ASSERT_EQ(report.access.variables.size(), 1u);
  ASSERT_EQ(report.results.size(), 1u);
  const auto* name = &report.access.variables[0].name;
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->item, "LastApplError");
  const Value& error = report.results[0];
  ASSERT_EQ(error.ElementCount(), 5u);
  EXPECT_EQ(error.element(0).text(), std::string(kDomain) + "/" + item);
  EXPECT_EQ(error.element(1).ToInt64(), 1);
  EXPECT_EQ(error.element(2).element(0).ToInt64(), 3);
  EXPECT_EQ(error.element(2).element(1).octets(), (std::vector<uint8_t>{'o', 'p'}));
  EXPECT_EQ(error.element(3).ToInt64(), ctl_num);
  EXPECT_EQ(error.element(4).ToInt64(), static_cast<int>(cause));
}

TEST_F(ControlTest, InstalledModelsAndTimeouts) {
  const Model& model = runner_->model();
  const struct {
    const char* name;
    ControlModel model;
    uint32_t timeout;
  } cases[] = {{"SPCSO0", ControlModel::kStatusOnly, 30000},
               {"SPCSO1", ControlModel::kDirectNormal, 30000},
               {"SPCSO2", ControlModel::kSboNormal, 300},
               {"SPCSO3", ControlModel::kDirectEnhanced, 30000},
               {"SPCSO4", ControlModel::kSboEnhanced, 300}};
  for (const auto& c : cases) {
    ControlObject* object = controls_->Find(*model.Find(std::string("C1CTRL/GGIO1.") + c.name));
    ASSERT_NE(object, nullptr) << c.name;
    EXPECT_EQ(object->model(), c.model) << c.name;
    EXPECT_EQ(object->sbo_timeout_ms(), c.timeout) << c.name;
    EXPECT_EQ(object->reference(), std::string("C1CTRL/GGIO1.") + c.name);
  }
  EXPECT_THROW(controls_->Install(*model.Find("C1CTRL/GGIO1.SPCSO1.stVal")), std::invalid_argument);
}

TEST_F(ControlTest, DirectNormalOperatesWithoutLockAndRefusesWithAddCause) {
  Client client(runner_->port());
  EXPECT_EQ(client.Write("GGIO1$CO$SPCSO1$Oper", Command(true, 7)), DataAccessError::kSuccess);
  EXPECT_EQ(Names(), (std::vector<std::string>{"accept:SPCSO1", "pre:SPCSO1", "operate:SPCSO1"}));
  const Seen operate = Calls().back();
  EXPECT_TRUE(operate.value);
  EXPECT_FALSE(operate.test);
  EXPECT_FALSE(operate.locked);
  EXPECT_EQ(operate.or_cat, 3);
  EXPECT_EQ(operate.ctl_num, 7);
  EXPECT_FALSE(operate.peer.empty());
  EXPECT_TRUE(client.Read("GGIO1$ST$SPCSO1$stVal").ToBool());
  EXPECT_TRUE(client.Quiet());

  // The test flag reaches the hooks.
  Clear();
  EXPECT_EQ(client.Write("GGIO1$CO$SPCSO1$Oper", Command(false, 8, true)),
            DataAccessError::kSuccess);
  EXPECT_TRUE(Calls().back().test);
  EXPECT_TRUE(client.Read("GGIO1$ST$SPCSO1$stVal").ToBool());

  // A refused acceptance check: the hook's AddCause reaches LastApplError, nothing operates.
  Clear();
  blocked_ = true;
  EXPECT_EQ(client.Write("GGIO1$CO$SPCSO1$Oper", Command(false, 9)),
            DataAccessError::kObjectAccessDenied);
  ExpectLastApplError(client.Next(), "GGIO1$CO$SPCSO1$Oper", AddCause::kBlockedByProcess, 9);
  EXPECT_EQ(Names(), (std::vector<std::string>{"accept:SPCSO1"}));
  blocked_ = false;

  refuse_false_ = true;
  EXPECT_EQ(client.Write("GGIO1$CO$SPCSO1$Oper", Command(false, 10)),
            DataAccessError::kObjectValueInvalid);
  ExpectLastApplError(client.Next(), "GGIO1$CO$SPCSO1$Oper", AddCause::kInconsistentParameters, 10);
  refuse_false_ = false;

  // A failed pre-execution (synchro check asked for and blocked) and a failed operate.
  synchro_blocked_ = true;
  EXPECT_EQ(client.Write("GGIO1$CO$SPCSO1$Oper", Command(false, 11, false, true, 1)),
            DataAccessError::kObjectAccessDenied);
  ExpectLastApplError(client.Next(), "GGIO1$CO$SPCSO1$Oper", AddCause::kBlockedBySynchrocheck, 11);
  EXPECT_EQ(client.Write("GGIO1$CO$SPCSO1$Oper", Command(false, 12)), DataAccessError::kSuccess);
  synchro_blocked_ = false;
  fail_operate_ = true;
  EXPECT_EQ(client.Write("GGIO1$CO$SPCSO1$Oper", Command(true, 13)),
            DataAccessError::kObjectAccessDenied);
  ExpectLastApplError(client.Next(), "GGIO1$CO$SPCSO1$Oper", AddCause::kBlockedByInterlocking, 13);
}

TEST_F(ControlTest, StatusOnlyAndPartialWritesAreRefused) {
  Client client(runner_->port());
  EXPECT_EQ(client.Write("GGIO1$CO$SPCSO0$Oper", Command(true, 1)),
            DataAccessError::kObjectAccessDenied);
  ExpectLastApplError(client.Next(), "GGIO1$CO$SPCSO0$Oper", AddCause::kNotSupported, 1);
  EXPECT_EQ(client.Write("GGIO1$CO$SPCSO1$Oper$ctlVal", Value::Boolean(true)),
            DataAccessError::kObjectAccessDenied);
  EXPECT_TRUE(Names().empty());
}

TEST_F(ControlTest, SboNormalSelectsByReadingSbo) {
  Client a(runner_->port());
  Client b(runner_->port());
  // Operate before any select.
  EXPECT_EQ(a.Write("GGIO1$CO$SPCSO2$Oper", Command(true, 1)),
            DataAccessError::kObjectAccessDenied);
  ExpectLastApplError(a.Next(), "GGIO1$CO$SPCSO2$Oper", AddCause::kObjectNotSelected, 1);

  EXPECT_EQ(a.Read("GGIO1$CO$SPCSO2$SBO").text(), "C1CTRL/GGIO1$CO$SPCSO2$Oper");
  EXPECT_EQ(Names(), (std::vector<std::string>{"accept:SPCSO2", "select:SPCSO2"}));
  EXPECT_FALSE(Calls().front().locked);
  // Another client neither selects nor operates while a holds the selection.
  EXPECT_EQ(b.Read("GGIO1$CO$SPCSO2$SBO").text(), "");
  EXPECT_EQ(b.Write("GGIO1$CO$SPCSO2$Oper", Command(true, 2)),
            DataAccessError::kObjectAccessDenied);
  ExpectLastApplError(b.Next(), "GGIO1$CO$SPCSO2$Oper", AddCause::kLockedByOtherClient, 2);
  EXPECT_EQ(b.Write("GGIO1$CO$SPCSO2$Cancel", CancelOf(true, 2)),
            DataAccessError::kObjectAccessDenied);
  ExpectLastApplError(b.Next(), "GGIO1$CO$SPCSO2$Cancel", AddCause::kLockedByOtherClient, 2);

  Clear();
  EXPECT_EQ(a.Write("GGIO1$CO$SPCSO2$Oper", Command(true, 3)), DataAccessError::kSuccess);
  EXPECT_EQ(Names(), (std::vector<std::string>{"accept:SPCSO2", "pre:SPCSO2", "operate:SPCSO2",
                                               "deselect:SPCSO2"}));
  EXPECT_EQ(Calls().back().reason, static_cast<int>(SelectionReason::kOperated));
  // The selection ended with the operate.
  EXPECT_EQ(a.Write("GGIO1$CO$SPCSO2$Oper", Command(true, 4)),
            DataAccessError::kObjectAccessDenied);
  ExpectLastApplError(a.Next(), "GGIO1$CO$SPCSO2$Oper", AddCause::kObjectNotSelected, 4);

  // Cancel, then a refused select, then a time-out.
  EXPECT_EQ(a.Read("GGIO1$CO$SPCSO2$SBO").text(), "C1CTRL/GGIO1$CO$SPCSO2$Oper");
  EXPECT_EQ(a.Write("GGIO1$CO$SPCSO2$Cancel", CancelOf(true, 5)), DataAccessError::kSuccess);
  EXPECT_TRUE(WaitFor("deselect", static_cast<int>(SelectionReason::kCanceled)));
  blocked_ = true;
  EXPECT_EQ(a.Read("GGIO1$CO$SPCSO2$SBO").text(), "");
  blocked_ = false;
  EXPECT_EQ(b.Read("GGIO1$CO$SPCSO2$SBO").text(), "C1CTRL/GGIO1$CO$SPCSO2$Oper");
  EXPECT_TRUE(WaitFor("deselect", static_cast<int>(SelectionReason::kTimedOut)));
  EXPECT_EQ(b.Write("GGIO1$CO$SPCSO2$Oper", Command(true, 6)),
            DataAccessError::kObjectAccessDenied);
  ExpectLastApplError(b.Next(), "GGIO1$CO$SPCSO2$Oper", AddCause::kObjectNotSelected, 6);
}

TEST_F(ControlTest, SelectionEndsWithTheAssociation) {
  {
    Client a(runner_->port());
    EXPECT_EQ(a.Read("GGIO1$CO$SPCSO2$SBO").text(), "C1CTRL/GGIO1$CO$SPCSO2$Oper");
  }
  EXPECT_TRUE(WaitFor("deselect", static_cast<int>(SelectionReason::kDisconnected)));
}

// CommandTermination+: the Oper alone; CommandTermination-: LastApplError and the Oper.
void ExpectTermination(const mms::InformationReport& report, const std::string& item,
                       const Value& oper, std::optional<AddCause> cause, int ctl_num) {
  const size_t n = cause ? 2 : 1;
  ASSERT_EQ(report.access.variables.size(), n);
  ASSERT_EQ(report.results.size(), n);
  const auto* last = &report.access.variables[n - 1].name;
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->domain, kDomain);
  EXPECT_EQ(last->item, item);
  EXPECT_EQ(report.results[n - 1], oper);
  if (cause) {
    mms::InformationReport error{mms::VariableAccess{{report.access.variables[0]}, std::nullopt},
                                 {report.results[0]}};
    ExpectLastApplError(error, item, *cause, ctl_num);
  }
}

TEST_F(ControlTest, DirectEnhancedTerminatesEveryOperate) {
  Client client(runner_->port());
  const Value oper = Command(true, 21);
  EXPECT_EQ(client.Write("GGIO1$CO$SPCSO3$Oper", oper), DataAccessError::kSuccess);
  ExpectTermination(client.Next(), "GGIO1$CO$SPCSO3$Oper", oper, std::nullopt, 21);

  fail_operate_ = true;
  const Value failing = Command(false, 22);
  EXPECT_EQ(client.Write("GGIO1$CO$SPCSO3$Oper", failing), DataAccessError::kSuccess);
  ExpectTermination(client.Next(), "GGIO1$CO$SPCSO3$Oper", failing,
                    AddCause::kBlockedByInterlocking, 22);
  fail_operate_ = false;

  // A refusal before execution is the operate's own negative answer, without termination.
  blocked_ = true;
  EXPECT_EQ(client.Write("GGIO1$CO$SPCSO3$Oper", Command(true, 23)),
            DataAccessError::kObjectAccessDenied);
  ExpectLastApplError(client.Next(), "GGIO1$CO$SPCSO3$Oper", AddCause::kBlockedByProcess, 23);
  EXPECT_TRUE(client.Quiet());
}

TEST_F(ControlTest, SboEnhancedSelectsWithValue) {
  Client a(runner_->port());
  Client b(runner_->port());
  // The select goes through the acceptance check with its value.
  refuse_false_ = true;
  EXPECT_EQ(a.Write("GGIO1$CO$SPCSO4$SBOw", Command(false, 30)),
            DataAccessError::kObjectValueInvalid);
  ExpectLastApplError(a.Next(), "GGIO1$CO$SPCSO4$SBOw", AddCause::kInconsistentParameters, 30);
  refuse_false_ = false;

  EXPECT_EQ(a.Write("GGIO1$CO$SPCSO4$SBOw", Command(true, 31)), DataAccessError::kSuccess);
  EXPECT_TRUE(WaitFor("select", static_cast<int>(SelectionReason::kSelected)));
  EXPECT_EQ(b.Write("GGIO1$CO$SPCSO4$SBOw", Command(true, 32)),
            DataAccessError::kTemporarilyUnavailable);
  ExpectLastApplError(b.Next(), "GGIO1$CO$SPCSO4$SBOw", AddCause::kObjectAlreadySelected, 32);
  // The operate must carry the selected value.
  EXPECT_EQ(a.Write("GGIO1$CO$SPCSO4$Oper", Command(false, 33)),
            DataAccessError::kObjectAccessDenied);
  ExpectLastApplError(a.Next(), "GGIO1$CO$SPCSO4$Oper", AddCause::kInconsistentParameters, 33);

  Clear();
  const Value oper = Command(true, 34);
  EXPECT_EQ(a.Write("GGIO1$CO$SPCSO4$Oper", oper), DataAccessError::kSuccess);
  ExpectTermination(a.Next(), "GGIO1$CO$SPCSO4$Oper", oper, std::nullopt, 34);
  EXPECT_EQ(Names(), (std::vector<std::string>{"accept:SPCSO4", "pre:SPCSO4", "operate:SPCSO4",
                                               "deselect:SPCSO4"}));
  EXPECT_TRUE(a.Read("GGIO1$ST$SPCSO4$stVal").ToBool());

  // A synchro check refused at execution; the selection is gone with it.
  EXPECT_EQ(a.Write("GGIO1$CO$SPCSO4$SBOw", Command(false, 35)), DataAccessError::kSuccess);
  synchro_blocked_ = true;
  EXPECT_EQ(a.Write("GGIO1$CO$SPCSO4$Oper", Command(false, 36, false, true, 1)),
            DataAccessError::kObjectAccessDenied);
  ExpectLastApplError(a.Next(), "GGIO1$CO$SPCSO4$Oper", AddCause::kBlockedBySynchrocheck, 36);
  EXPECT_TRUE(WaitFor("deselect", static_cast<int>(SelectionReason::kFailed)));
  synchro_blocked_ = false;

  // Cancel ends the selection; the operate that would follow finds none.
  EXPECT_EQ(a.Write("GGIO1$CO$SPCSO4$SBOw", Command(true, 38)), DataAccessError::kSuccess);
  EXPECT_EQ(a.Write("GGIO1$CO$SPCSO4$Cancel", CancelOf(true, 38)), DataAccessError::kSuccess);
  EXPECT_TRUE(WaitFor("deselect", static_cast<int>(SelectionReason::kCanceled)));
  EXPECT_EQ(a.Write("GGIO1$CO$SPCSO4$Oper", Command(true, 38)),
            DataAccessError::kObjectAccessDenied);
  ExpectLastApplError(a.Next(), "GGIO1$CO$SPCSO4$Oper", AddCause::kObjectNotSelected, 38);

  // Selection time-out.
  EXPECT_EQ(b.Write("GGIO1$CO$SPCSO4$SBOw", Command(true, 37)), DataAccessError::kSuccess);
  EXPECT_TRUE(WaitFor("deselect", static_cast<int>(SelectionReason::kTimedOut)));
}

TEST_F(ControlTest, SecondSelectIsRefusedAndKeepsTheSelection) {
  // Long selections here: the test is about who may select, not about time-outs.
  runner_->Update({{"C1CTRL/GGIO1.SPCSO2.sboTimeout", Value::Unsigned(10000, 32)},
                   {"C1CTRL/GGIO1.SPCSO4.sboTimeout", Value::Unsigned(10000, 32)}});
  Client a(runner_->port());
  Client b(runner_->port());
  // sbo-with-normal-security: a further SBO read answers the empty text, the holder's too.
  EXPECT_EQ(a.Read("GGIO1$CO$SPCSO2$SBO").text(), "C1CTRL/GGIO1$CO$SPCSO2$Oper");
  EXPECT_EQ(a.Read("GGIO1$CO$SPCSO2$SBO").text(), "");
  EXPECT_EQ(b.Read("GGIO1$CO$SPCSO2$SBO").text(), "");
  // sbo-with-enhanced-security: object-already-selected, for the holder too.
  EXPECT_EQ(a.Write("GGIO1$CO$SPCSO4$SBOw", Command(true, 40)), DataAccessError::kSuccess);
  for (Client* client : {&a, &b}) {
    EXPECT_EQ(client->Write("GGIO1$CO$SPCSO4$SBOw", Command(true, 41)),
              DataAccessError::kTemporarilyUnavailable);
    ExpectLastApplError(client->Next(), "GGIO1$CO$SPCSO4$SBOw", AddCause::kObjectAlreadySelected,
                        41);
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"accept:SPCSO2", "select:SPCSO2", "accept:SPCSO4",
                                               "select:SPCSO4"}));
  // Both selections still hold.
  Clear();
  EXPECT_EQ(a.Write("GGIO1$CO$SPCSO2$Oper", Command(true, 42)), DataAccessError::kSuccess);
  const Value oper = Command(true, 43);
  EXPECT_EQ(a.Write("GGIO1$CO$SPCSO4$Oper", oper), DataAccessError::kSuccess);
  ExpectTermination(a.Next(), "GGIO1$CO$SPCSO4$Oper", oper, std::nullopt, 43);
  EXPECT_EQ(Names(), (std::vector<std::string>{"accept:SPCSO2", "pre:SPCSO2", "operate:SPCSO2",
                                               "deselect:SPCSO2", "accept:SPCSO4", "pre:SPCSO4",
                                               "operate:SPCSO4", "deselect:SPCSO4"}));
}

TEST_F(ControlTest, OperMustRepeatTheTestFlagOfSbow) {
  runner_->Update({{"C1CTRL/GGIO1.SPCSO4.sboTimeout", Value::Unsigned(10000, 32)}});
  Client client(runner_->port());
  for (const bool select_test : {true, false}) {
    SCOPED_TRACE(select_test);
    EXPECT_EQ(client.Write("GGIO1$CO$SPCSO4$SBOw", Command(true, 50, select_test)),
              DataAccessError::kSuccess);
    EXPECT_EQ(client.Write("GGIO1$CO$SPCSO4$Oper", Command(true, 51, !select_test)),
              DataAccessError::kObjectAccessDenied);
    ExpectLastApplError(client.Next(), "GGIO1$CO$SPCSO4$Oper", AddCause::kInconsistentParameters,
                        51);
    // The selection is still there for the operate that repeats the flag.
    Clear();
    const Value oper = Command(true, 52, select_test);
    EXPECT_EQ(client.Write("GGIO1$CO$SPCSO4$Oper", oper), DataAccessError::kSuccess);
    ExpectTermination(client.Next(), "GGIO1$CO$SPCSO4$Oper", oper, std::nullopt, 52);
    ASSERT_EQ(Names(), (std::vector<std::string>{"accept:SPCSO4", "pre:SPCSO4", "operate:SPCSO4",
                                                 "deselect:SPCSO4"}));
    EXPECT_EQ(Calls()[2].test, select_test);
  }
}

TEST_F(ControlTest, TimeActivatedOperateRunsAtOperTm) {
  Client a(runner_->port());
  Client b(runner_->port());
  const std::string item = "GGIO1$CO$SPCSO5$Oper";
  // An operTm that is not in the future.
  EXPECT_EQ(a.Write(item, Timed(Command(true, 60), netio::NowMs() - 1000)),
            DataAccessError::kObjectValueInvalid);
  ExpectLastApplError(a.Next(), item, AddCause::kTimeLimitOver, 60);
  EXPECT_TRUE(Names().empty());

  const uint64_t at = netio::NowMs() + 1000;
  const Value oper = Timed(Command(true, 61), at);
  EXPECT_EQ(a.Write(item, oper), DataAccessError::kSuccess);
  // Checked and answered now, executed at operTm.
  EXPECT_EQ(Names(), (std::vector<std::string>{"accept:SPCSO5"}));
  EXPECT_EQ(Calls()[0].or_cat, 3);
  // Meanwhile another operate is refused, and so is another client's Cancel.
  EXPECT_EQ(b.Write(item, Timed(Command(false, 62), at + 1000)),
            DataAccessError::kTemporarilyUnavailable);
  ExpectLastApplError(b.Next(), item, AddCause::kCommandAlreadyInExecution, 62);
  EXPECT_EQ(b.Write("GGIO1$CO$SPCSO5$Cancel", Timed(CancelOf(false, 62), 0)),
            DataAccessError::kObjectAccessDenied);
  ExpectLastApplError(b.Next(), "GGIO1$CO$SPCSO5$Cancel", AddCause::kLockedByOtherClient, 62);
  EXPECT_FALSE(a.Read("GGIO1$ST$SPCSO5$stVal").ToBool());

  const mms::InformationReport termination = a.Next();
  EXPECT_GE(netio::NowMs(), at);
  ExpectTermination(termination, item, oper, std::nullopt, 61);
  EXPECT_EQ(Names(), (std::vector<std::string>{"accept:SPCSO5", "pre:SPCSO5", "operate:SPCSO5"}));
  EXPECT_FALSE(Calls().back().locked);
  EXPECT_FALSE(Calls().back().peer.empty());
  EXPECT_TRUE(a.Read("GGIO1$ST$SPCSO5$stVal").ToBool());
  EXPECT_TRUE(b.Quiet());
}

TEST_F(ControlTest, TimeActivatedOperateEndsByCancelFailureOrDisconnect) {
  Client client(runner_->port());
  const std::string item = "GGIO1$CO$SPCSO5$Oper";
  // Cancel by its client: CommandTermination- with abortion-by-cancel, nothing executes.
  const Value canceled = Timed(Command(true, 70), netio::NowMs() + 5000);
  EXPECT_EQ(client.Write(item, canceled), DataAccessError::kSuccess);
  EXPECT_EQ(client.Write("GGIO1$CO$SPCSO5$Cancel", Timed(CancelOf(true, 70), 0)),
            DataAccessError::kSuccess);
  ExpectTermination(client.Next(), item, canceled, AddCause::kAbortionByCancel, 70);

  // The synchro check runs at operTm; its refusal is the CommandTermination-.
  synchro_blocked_ = true;
  const Value checked = Timed(Command(true, 71, false, true, 1), netio::NowMs() + 200);
  EXPECT_EQ(client.Write(item, checked), DataAccessError::kSuccess);
  ExpectTermination(client.Next(), item, checked, AddCause::kBlockedBySynchrocheck, 71);
  synchro_blocked_ = false;
  EXPECT_EQ(Names(), (std::vector<std::string>{"accept:SPCSO5", "accept:SPCSO5", "pre:SPCSO5"}));

  // Normal security: a failure at operTm is reported as LastApplError alone.
  runner_->Update({{"C1CTRL/GGIO1.SPCSO5.ctlModel", Value::Integer(1, 8)}});
  fail_operate_ = true;
  EXPECT_EQ(client.Write(item, Timed(Command(true, 73), netio::NowMs() + 200)),
            DataAccessError::kSuccess);
  ExpectLastApplError(client.Next(), item, AddCause::kBlockedByInterlocking, 73);
  fail_operate_ = false;

  // The end of its client's association drops a waiting operate.
  Clear();
  const uint64_t at = netio::NowMs() + 500;
  {
    Client leaving(runner_->port());
    EXPECT_EQ(leaving.Write(item, Timed(Command(true, 74), at)), DataAccessError::kSuccess);
  }
  while (netio::NowMs() < at + 300) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Names(), (std::vector<std::string>{"accept:SPCSO5"}));
  EXPECT_FALSE(client.Read("GGIO1$ST$SPCSO5$stVal").ToBool());
}

TEST_F(ControlTest, TimeActivatedOperateHoldsItsSelection) {
  Client a(runner_->port());
  Client b(runner_->port());
  EXPECT_EQ(a.Write("GGIO1$CO$SPCSO6$SBOw", Timed(Command(true, 90), 0)),
            DataAccessError::kSuccess);
  // operTm lies beyond the 300 ms sboTimeout: the accepted operate keeps the selection.
  const Value oper = Timed(Command(true, 91), netio::NowMs() + 700);
  EXPECT_EQ(a.Write("GGIO1$CO$SPCSO6$Oper", oper), DataAccessError::kSuccess);
  EXPECT_EQ(b.Write("GGIO1$CO$SPCSO6$SBOw", Timed(Command(true, 92), 0)),
            DataAccessError::kTemporarilyUnavailable);
  ExpectLastApplError(b.Next(), "GGIO1$CO$SPCSO6$SBOw", AddCause::kObjectAlreadySelected, 92);
  ExpectTermination(a.Next(), "GGIO1$CO$SPCSO6$Oper", oper, std::nullopt, 91);
  EXPECT_EQ(Names(), (std::vector<std::string>{"accept:SPCSO6", "select:SPCSO6", "accept:SPCSO6",
                                               "pre:SPCSO6", "operate:SPCSO6", "deselect:SPCSO6"}));
  EXPECT_EQ(Calls().back().reason, static_cast<int>(SelectionReason::kOperated));
}

TEST_F(ControlTest, ControlModelChangesWithTheNextCommand) {
  runner_->Update({{"C1CTRL/GGIO1.SPCSO6.sboTimeout", Value::Unsigned(10000, 32)}});
  Client client(runner_->port());
  ControlObject& object = *controls_->Find(*runner_->model().Find("C1CTRL/GGIO1.SPCSO6"));
  // ctlModel is configuration: writable only where the object accepts model writes, and only
  // with a model whose services the object has (SPCSO5 has neither SBO nor SBOw).
  const struct {
    const char* item;
    int model;
    DataAccessError error;
  } refused[] = {{"GGIO1$CF$SPCSO1$ctlModel", 3, DataAccessError::kObjectAccessDenied},
                 {"GGIO1$CF$SPCSO6$ctlModel", 7, DataAccessError::kObjectValueInvalid},
                 {"GGIO1$CF$SPCSO6$ctlModel", -1, DataAccessError::kObjectValueInvalid},
                 {"GGIO1$CF$SPCSO5$ctlModel", 2, DataAccessError::kObjectValueInvalid},
                 {"GGIO1$CF$SPCSO5$ctlModel", 4, DataAccessError::kObjectValueInvalid}};
  for (const auto& c : refused) {
    EXPECT_EQ(client.Write(c.item, Value::Integer(c.model, 8)), c.error) << c.item << c.model;
  }
  EXPECT_EQ(client.Read("GGIO1$CF$SPCSO6$ctlModel").ToInt64(), 4);

  // Direct with normal security from the next command on: operated without select or
  // termination.
  EXPECT_EQ(client.Write("GGIO1$CF$SPCSO6$ctlModel", Value::Integer(1, 8)),
            DataAccessError::kSuccess);
  EXPECT_EQ(client.Write("GGIO1$CO$SPCSO6$Oper", Timed(Command(true, 80), 0)),
            DataAccessError::kSuccess);
  EXPECT_EQ(object.model(), ControlModel::kDirectNormal);
  EXPECT_TRUE(client.Quiet());

  // A command under way keeps its model: a write is refused, an update waits for the next one.
  EXPECT_EQ(client.Write("GGIO1$CF$SPCSO6$ctlModel", Value::Integer(4, 8)),
            DataAccessError::kSuccess);
  EXPECT_EQ(client.Write("GGIO1$CO$SPCSO6$SBOw", Timed(Command(false, 81), 0)),
            DataAccessError::kSuccess);
  EXPECT_EQ(client.Write("GGIO1$CF$SPCSO6$ctlModel", Value::Integer(1, 8)),
            DataAccessError::kTemporarilyUnavailable);
  runner_->Update({{"C1CTRL/GGIO1.SPCSO6.ctlModel", Value::Integer(1, 8)}});
  const Value oper = Timed(Command(false, 82), 0);
  EXPECT_EQ(client.Write("GGIO1$CO$SPCSO6$Oper", oper), DataAccessError::kSuccess);
  ExpectTermination(client.Next(), "GGIO1$CO$SPCSO6$Oper", oper, std::nullopt, 82);
  EXPECT_EQ(client.Write("GGIO1$CO$SPCSO6$Oper", Timed(Command(true, 83), 0)),
            DataAccessError::kSuccess);
  EXPECT_EQ(object.model(), ControlModel::kDirectNormal);
  EXPECT_TRUE(client.Quiet());
  // Status-only refuses every control.
  runner_->Update({{"C1CTRL/GGIO1.SPCSO6.ctlModel", Value::Integer(0, 8)}});
  EXPECT_EQ(client.Write("GGIO1$CO$SPCSO6$Oper", Timed(Command(true, 84), 0)),
            DataAccessError::kObjectAccessDenied);
  ExpectLastApplError(client.Next(), "GGIO1$CO$SPCSO6$Oper", AddCause::kNotSupported, 84);
}

}  // namespace
}  // namespace iec61850::control

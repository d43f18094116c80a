// Test helper: a scripted IEC 61850 control model on an IedServer, and a model text with control
// objects of every control model, value types and report control blocks.
//
// Each control object answers as its script says: accepting or refusing selects, operates and
// cancels (a refusal sends LastApplError with the AddCause before the write response, as a
// device does), and sending the command termination of an enhanced model positive, negative,
// late or not at all. Everything a client sent is recorded for the test to look at.
//
//   ScriptedControls controls;
//   IedRunner ied(ReadModel(ScriptedModelText()), {}, [&](IedServer& s) { controls.Install(s); });
//   controls.SetScript("P1CTRL/GGIO1.SPCSO4", {.refuse_operate = 10});
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "iec61850/client/connection.h"
#include "iec61850/mms_mapping.h"
#include "iec61850/model.h"
#include "iec61850/model_reader.h"
#include "iec61850/server.h"
#include "iec61850/server_test_util.h"
#include "mms/pdu.h"
#include "mms/value.h"
#include "netio/clock.h"

namespace iec61850::client::testing {

// The logical device of the scripted model.
inline constexpr char kScriptedDevice[] = "P1CTRL";

// One controllable data object of the model text.
inline std::string ControlObjectText(const std::string& name, int control_model,
                                     const std::string& ctl_val, const std::string& st_val,
                                     bool with_operate = true) {
  std::string text =
      fmt::format("DO({} 0){{\n{}\nDA(q 0 23 0 2 0);\nDA(t 0 22 0 0 0);\n", name, st_val);
  text +=
      fmt::format("DA(ctlModel 0 12 4 1 0)={};\nDA(sboTimeout 0 9 4 1 0)=30000;\n", control_model);
  if (with_operate) {
    const std::string origin =
        "DA(origin 0 27 12 0 0){\nDA(orCat 0 12 12 0 0)=0;\nDA(orIdent 0 13 12 0 0);\n}\n";
    const std::string common = ctl_val + "\n" + origin +
                               "DA(ctlNum 0 6 12 0 0)=0;\nDA(T 0 22 12 0 0);\n"
                               "DA(Test 0 0 12 0 0)=0;\n";
    text += "DA(SBO 0 18 12 0 0);\n";
    text += "DA(SBOw 0 27 12 0 0){\n" + common + "DA(Check 0 24 12 0 0);\n}\n";
    text += "DA(Oper 0 27 12 0 0){\n" + common + "DA(Check 0 24 12 0 0);\n}\n";
    text += "DA(Cancel 0 27 12 0 0){\n" + common + "}\n";
  }
  return text + "}\n";
}

// IED "P1", device P1CTRL: GGIO1 with SPCSO1..4 (Boolean, control models 1..4), SPCSO5
// (status-only, no Oper), ISCSO1 (INT8 ctlVal, direct), APCSO1 (AnalogueValue ctlVal with i and
// f, direct), FLTSO1 (FLOAT32 ctlVal, direct); MMXU1.TotW.mag.f = 1.5; LLN0 with the dataset
// Events (SPCSO1.stVal, SPCSO4.stVal, MMXU1.TotW) and the blocks urcbEv01 (RptID "Ev", trigger
// dchg and gi, every optional field) and brcbEv01 (RptID "BrEv"), and urcbRefused01 without a
// dataset (enabling it is refused).
inline std::string ScriptedModelText() {
  const std::string bool_st = "DA(stVal 0 0 0 1 0)=0;";
  const std::string bool_ctl = "DA(ctlVal 0 0 12 0 0)=0;";
  std::string text =
      "MODEL(P1){\nLD(CTRL){\nLN(LLN0){\nDO(Mod 0){\nDA(stVal 0 12 0 1 0)=1;\n"
      "DA(q 0 23 0 2 0);\nDA(t 0 22 0 0 0);\nDA(ctlModel 0 12 4 1 0)=0;\n}\n"
      "DS(Events){\nDE(GGIO1$ST$SPCSO1$stVal);\nDE(GGIO1$ST$SPCSO4$stVal);\n"
      "DE(MMXU1$MX$TotW);\n}\n"
      "RC(urcbEv01 Ev 0 Events 1 17 255 0 0);\n"
      "RC(brcbEv01 BrEv 1 Events 1 17 255 0 0);\n"
      "RC(urcbRefused01 Refused 0 - 1 17 255 0 0);\n}\n";
  text += "LN(GGIO1){\n";
  for (int model = 1; model <= 4; ++model) {
    text += ControlObjectText(fmt::format("SPCSO{}", model), model, bool_ctl, bool_st);
  }
  text += ControlObjectText("SPCSO5", 0, bool_ctl, bool_st, false);
  text += ControlObjectText("ISCSO1", 1, "DA(ctlVal 0 1 12 0 0)=0;", "DA(stVal 0 3 0 1 0)=0;");
  text += ControlObjectText("APCSO1", 1,
                            "DA(ctlVal 0 27 12 0 0){\nDA(i 0 3 12 0 0)=0;\nDA(f 0 10 12 0 0)=0;\n}",
                            "DA(stVal 0 0 0 1 0)=0;");
  text += ControlObjectText("FLTSO1", 1, "DA(ctlVal 0 10 12 0 0)=0;", "DA(stVal 0 0 0 1 0)=0;");
  text +=
      "}\nLN(MMXU1){\nDO(TotW 0){\nDA(mag 0 27 1 5 0){\nDA(f 0 10 1 5 0)=1.5;\n}\n"
      "DA(q 0 23 1 2 0);\nDA(t 0 22 1 0 0);\n}\n}\n}\n}\n";
  return text;
}

// How one control object answers.
struct ControlScript {
  // Refuse every select (the SBO read answers an empty text; SBOw gets LastApplError with this
  // AddCause).
  std::optional<int> refuse_select;
  // Refuse a select of an object that is already selected with AddCause 19.
  bool refuse_reselect = true;
  // Refuse every operate with this AddCause.
  std::optional<int> refuse_operate;
  // Refuse every cancel with this AddCause.
  std::optional<int> refuse_cancel;
  // The LastApplError Error of refusals and negative terminations.
  int error = 1;
  // Enhanced models: the termination after an accepted operate.
  enum class Termination { kPositive, kNegative, kNone };
  Termination termination = Termination::kPositive;
  int negative_add_cause = 10;
  std::chrono::milliseconds termination_delay{0};
  // Before the real termination, send one that carries the control number before this
  // operate's (a late termination of an earlier command).
  bool stale_termination_first = false;
  // Echo the originator in LastApplError (a device may leave it empty).
  bool echo_origin = true;
};

// One command a client sent: "SBO" (a read), "SBOw", "Oper" or "Cancel".
struct ReceivedCommand {
  std::string object;  // the control object's reference
  std::string step;
  mms::Value value;  // the command structure (empty structure for SBO)
  std::string peer;
};

class ScriptedControls {
 public:
  // Installs the interceptors of every object with a ctlModel and an Oper or SBO (call in the
  // runner's setup, before Start), a periodic task for the terminations and a connection
  // handler that drops a leaving client's selections.
  void Install(IedServer& server) {
    server_ = &server;
    Model& model = server.model();
    for (const auto& device : model.devices()) {
      for (const auto& node : device->logical_nodes()) {
        for (const auto& child : node->nodes()) {
          if (child->Child("ctlModel") == nullptr) continue;
          const std::string reference = child->Reference();
          Node* object = child.get();
          for (const char* step : {"SBOw", "Oper", "Cancel"}) {
            if (Node* n = object->Child(step)) {
              server.SetWriteInterceptor(
                  *n, [this, reference, object, s = std::string(step)](
                          const InterceptedAccess& access, const mms::Value& value) {
                    return OnWrite(reference, *object, s, access, value);
                  });
            }
          }
          if (Node* sbo = object->Child("SBO")) {
            server.SetReadInterceptor(*sbo, [this, reference](const InterceptedAccess& a) {
              return std::optional<mms::Value>(OnSelectRead(reference, a));
            });
          }
        }
      }
    }
    server.SetConnectionHandler([this](const ConnectionInfo& connection, bool connected) {
      if (connected) return;
      std::lock_guard lock(mu_);
      std::erase_if(selections_,
                    [&](const auto& entry) { return entry.second.connection == connection.id; });
    });
    server.mms_server().AddPeriodicTask(
        mms::server::PeriodicTask{[this](uint64_t now) { SendDue(now); },
                                  [this](uint64_t) {
                                    std::lock_guard lock(mu_);
                                    uint64_t due = mms::server::kNoDueTime;
                                    for (const Pending& p : pending_) due = std::min(due, p.due_ms);
                                    return due;
                                  }});
  }

  void SetScript(const std::string& object, ControlScript script) {
    std::lock_guard lock(mu_);
    scripts_[object] = std::move(script);
  }

  std::vector<ReceivedCommand> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Waits until `count` commands have been received.
  bool WaitReceived(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return received_.size() >= count; });
  }
  // Terminations sent so far.
  size_t TerminationsSent() {
    std::lock_guard lock(mu_);
    return terminations_sent_;
  }
  bool Selected(const std::string& object) {
    std::lock_guard lock(mu_);
    return selections_.contains(object);
  }

 private:
  struct Selection {
    mms::server::ConnectionId connection = 0;
    mms::Value ctl_val;
  };
  struct Pending {
    uint64_t due_ms = 0;
    mms::server::ConnectionId connection = 0;
    mms::InformationReport report;
  };

  static int ModelOf(Model& model, Node& object) {
    ModelLock lock(model);
    const auto* attribute = static_cast<const DataAttribute*>(object.Child("ctlModel"));
    return static_cast<int>(attribute->value().ToInt64());
  }

  // "P1CTRL/GGIO1$CO$SPCSO4$Oper".
  static std::string ControlObjectName(Node& object, const std::string& step) {
    return object.logical_node().device().name() + "/" + object.logical_node().name() + "$CO$" +
           object.name() + "$" + step;
  }

  static mms::Value Part(const mms::Value& command, size_t index) {
    if (command.Is(mms::Type::kStructure) && index < command.ElementCount()) {
      return command.element(index);
    }
    return mms::Value::Integer(0, 8);
  }

  mms::InformationReport ApplErrorReport(Node& object, const std::string& step,
                                         const mms::Value& command, int error, int add_cause,
                                         bool echo_origin) {
    mms::Value origin = Part(command, 1);
    if (!echo_origin) {
      origin = mms::Value::Structure({mms::Value::Integer(0, 8), mms::Value::OctetString({})});
    }
    mms::InformationReport report;
    report.access = mms::VariableAccess::Variables({mms::ObjectName::Vmd("LastApplError")});
    report.results = {mms::Value::Structure(
        {mms::Value::VisibleString(ControlObjectName(object, step)), mms::Value::Integer(error, 8),
         std::move(origin), Part(command, 2), mms::Value::Integer(add_cause, 8)})};
    return report;
  }

  mms::DataAccessError Refuse(const InterceptedAccess& access, Node& object,
                              const std::string& step, const mms::Value& command,
                              const ControlScript& script, int add_cause) {
    server_->mms_server().SendInformationReport(
        access.connection.id,
        ApplErrorReport(object, step, command, script.error, add_cause, script.echo_origin));
    return mms::DataAccessError::kObjectAccessDenied;
  }

  mms::Value OnSelectRead(const std::string& reference, const InterceptedAccess& access) {
    std::lock_guard lock(mu_);
    received_.push_back(
        ReceivedCommand{reference, "SBO", mms::Value::Structure({}), access.connection.peer});
    cv_.notify_all();
    const ControlScript script = scripts_[reference];
    const bool taken = selections_.contains(reference);
    if (script.refuse_select || (taken && script.refuse_reselect)) {
      return mms::Value::VisibleString("");
    }
    selections_[reference] = Selection{access.connection.id, mms::Value::Boolean(false)};
    return mms::Value::VisibleString(reference);
  }

  mms::DataAccessError OnWrite(const std::string& reference, Node& object, const std::string& step,
                               const InterceptedAccess& access, const mms::Value& value) {
    if (access.variable.node != &access.node) return mms::DataAccessError::kObjectAccessDenied;
    const int control_model = ModelOf(server_->model(), object);
    std::unique_lock lock(mu_);
    received_.push_back(ReceivedCommand{reference, step, value, access.connection.peer});
    cv_.notify_all();
    const ControlScript script = scripts_[reference];
    const mms::Value ctl_val = Part(value, 0);
    auto selection = selections_.find(reference);
    const bool mine =
        selection != selections_.end() && selection->second.connection == access.connection.id;
    if (control_model == 0) return Refuse(access, object, step, value, script, 1);
    if (step == "SBOw") {
      if (control_model != 4) return Refuse(access, object, step, value, script, 1);
      if (script.refuse_select) {
        return Refuse(access, object, step, value, script, *script.refuse_select);
      }
      if (selection != selections_.end() && script.refuse_reselect) {
        return Refuse(access, object, step, value, script, 19);
      }
      selections_[reference] = Selection{access.connection.id, ctl_val};
      return mms::DataAccessError::kSuccess;
    }
    if (step == "Cancel") {
      if (script.refuse_cancel) {
        return Refuse(access, object, step, value, script, *script.refuse_cancel);
      }
      if (!mine) return Refuse(access, object, step, value, script, 18);
      selections_.erase(selection);
      return mms::DataAccessError::kSuccess;
    }
    // Oper.
    if (control_model == 2 || control_model == 4) {
      if (!mine) return Refuse(access, object, step, value, script, 18);
      if (control_model == 4 && !(selection->second.ctl_val == ctl_val)) {
        return Refuse(access, object, step, value, script, 26);
      }
      selections_.erase(selection);
    }
    if (script.refuse_operate) {
      return Refuse(access, object, step, value, script, *script.refuse_operate);
    }
    if (control_model == 3 || control_model == 4) {
      const uint64_t due = netio::NowMs() + static_cast<uint64_t>(script.termination_delay.count());
      if (script.stale_termination_first) {
        mms::Value stale = value;
        if (stale.ElementCount() > 2) {
          stale.element(2) = mms::Value::Unsigned((Part(value, 2).ToUint64() + 255) % 256, 8);
        }
        pending_.push_back(Pending{due, access.connection.id, Termination(object, stale, {})});
      }
      if (script.termination == ControlScript::Termination::kPositive) {
        pending_.push_back(Pending{due, access.connection.id, Termination(object, value, {})});
      } else if (script.termination == ControlScript::Termination::kNegative) {
        pending_.push_back(
            Pending{due, access.connection.id,
                    Termination(object, value,
                                ApplErrorReport(object, "Oper", value, script.error,
                                                script.negative_add_cause, script.echo_origin)
                                    .results.front())});
      }
    }
    lock.unlock();
    Store(object, ctl_val);
    return mms::DataAccessError::kSuccess;
  }

  static mms::InformationReport Termination(Node& object, const mms::Value& oper,
                                            std::optional<mms::Value> appl_error) {
    const mms::ObjectName oper_name =
        mms::ObjectName::Domain(object.logical_node().device().name(),
                                object.logical_node().name() + "$CO$" + object.name() + "$Oper");
    mms::InformationReport report;
    if (appl_error) {
      report.access =
          mms::VariableAccess::Variables({mms::ObjectName::Vmd("LastApplError"), oper_name});
      report.results = {std::move(*appl_error), oper};
    } else {
      report.access = mms::VariableAccess::Variables({oper_name});
      report.results = {oper};
    }
    return report;
  }

  // The new status of an accepted operate, where the status has the control value's type.
  void Store(Node& object, const mms::Value& ctl_val) {
    auto* st_val = static_cast<DataAttribute*>(object.Child("stVal"));
    if (st_val == nullptr) return;
    ModelLock lock(server_->model());
    if (st_val->value().type() == ctl_val.type() && ctl_val.Is(mms::Type::kBoolean)) {
      server_->Update(*st_val, ctl_val);
    } else if (st_val->value().Is(mms::Type::kInteger) && ctl_val.Is(mms::Type::kInteger)) {
      server_->Update(*st_val, mms::Value::Integer(ctl_val.ToInt64(), 32));
    }
  }

  void SendDue(uint64_t now) {
    std::vector<Pending> due;
    {
      std::lock_guard lock(mu_);
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->due_ms <= now) {
          due.push_back(std::move(*it));
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
      terminations_sent_ += due.size();
    }
    for (const Pending& p : due)
      server_->mms_server().SendInformationReport(p.connection, p.report);
  }

  IedServer* server_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, ControlScript> scripts_;
  std::map<std::string, Selection> selections_;
  std::vector<Pending> pending_;
  std::vector<ReceivedCommand> received_;
  size_t terminations_sent_ = 0;
};

// The scripted model served on loopback with its scripted controls, and one client connected
// to it.
class ServedModel {
 public:
  ServedModel()
      : ied(std::make_unique<iec61850::testing::IedRunner>(
            ReadModel(ScriptedModelText()), IedServerOptions{},
            [this](IedServer& server) { controls.Install(server); })) {
    client.Connect("127.0.0.1", ied->port());
  }

  ScriptedControls controls;
  std::unique_ptr<iec61850::testing::IedRunner> ied;
  IedConnection client;
};

}  // namespace iec61850::client::testing

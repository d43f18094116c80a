#include "tavrin_probe/probe.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "iec61850/client/control.h"
#include "iec61850/client/explorer.h"
#include "iec61850/client/reference.h"
#include "mms/client/error.h"
#include "mms/value.h"

namespace tavrin_probe {
namespace {

using iec61850::Fc;
using iec61850::client::ControlObject;
using iec61850::client::IedConnection;
using iec61850::client::LastApplError;
using mms::client::ClientError;
using mms::client::ErrorCode;
using nlohmann::json;

// Buffers of the value printer: a value text, a report member, a status text.
constexpr size_t kValueBuffer = 4096;
constexpr size_t kMemberBuffer = 1024;
constexpr size_t kStatusBuffer = 128;

// The enhanced models' wait for the command termination: 100 steps of 20 ms.
constexpr int kTerminationSteps = 100;
constexpr std::chrono::milliseconds kTerminationStep{20};
constexpr std::chrono::milliseconds kReportWindow{1800};

std::string Printed(const mms::Value& value, size_t buffer_size) {
  std::string buffer(buffer_size, '\0');
  buffer.resize(mms::Print(value, buffer.data(), buffer.size()));
  return buffer;
}

std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool Arg(const std::vector<std::string>& args, size_t index, std::string_view expected) {
  return args.size() > index && args[index] == expected;
}

// The termination flag of the control commands: 0 until the termination, then +1 positive
// (neither an error nor an AddCause) or -1.
void WatchTermination(ControlObject& control, std::atomic<int32_t>& flag) {
  control.SetCommandTerminationHandler([&flag](ControlObject& c) {
    const LastApplError error = c.last_appl_error();
    flag.exchange(error.error == 0 && error.add_cause == 0 ? 1 : -1);
  });
}

void WaitTermination(const std::atomic<int32_t>& flag) {
  for (int step = 0; step < kTerminationSteps && flag.load() == 0; ++step) {
    std::this_thread::sleep_for(kTerminationStep);
  }
}

// A control object that exists and takes Booleans, or nothing.
std::unique_ptr<ControlObject> BooleanControl(IedConnection& connection,
                                              const std::string& reference) {
  try {
    std::unique_ptr<ControlObject> control = ControlObject::Create(connection, reference);
    if (control->ctl_val_type() == mms::Type::kBoolean) return control;
  } catch (const ClientError&) {
  }
  return nullptr;
}

std::string StatusText(IedConnection& connection, const std::string& reference) {
  try {
    return Printed(connection.ReadValue(reference + ".stVal", Fc::kST), kStatusBuffer);
  } catch (const ClientError&) {
    return "read-failed";
  }
}

}  // namespace

std::optional<int32_t> ParseDecimal(std::string_view text) {
  const std::string copy(text);
  const char* begin = copy.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  const std::optional<int32_t> value = ParseDecimal(text);
  if (!value || *value < 0 || *value > 65535) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

json Browse(IedConnection& connection) { return iec61850::client::ExploreModel(connection); }

json Read(IedConnection& connection, const std::vector<std::string>& args) {
  const std::string fc_text = args.size() > 4 ? args[4] : "ST";
  const std::optional<Fc> fc = iec61850::client::FcFromText(fc_text);
  int code = static_cast<int>(ErrorCode::kInvalidArgument);
  std::string words = "read: " + std::string(mms::client::ErrorText(code)) +
                      " (no functional constraint " + fc_text + ")";
  std::optional<mms::Value> value;
  if (fc) {
    try {
      value = connection.ReadValue(args[3], *fc);
      code = 0;
    } catch (const ClientError& e) {
      code = e.number();
      words = mms::client::ErrorWords(e);
    }
  }
  json result{{"error", code}, {"ok", code == 0}};
  if (code != 0) result["error_text"] = words;
  if (value) result["value"] = Printed(*value, kValueBuffer);
  return result;
}

json Control(IedConnection& connection, const std::vector<std::string>& args) {
  std::unique_ptr<ControlObject> control = BooleanControl(connection, args[3]);
  if (!control) return json{{"ok", false}};
  std::atomic<int32_t> flag{0};
  WatchTermination(*control, flag);
  const mms::Value value = mms::Value::Boolean(Arg(args, 4, "true"));
  const int32_t model = control->control_model();
  bool ok = true;
  if (model == iec61850::client::kSboNormal) {
    ok = control->Select();
  } else if (model == iec61850::client::kSboEnhanced) {
    ok = control->SelectWithValue(value);
  }
  if (ok) ok = control->Operate(value);
  if (ok &&
      (model == iec61850::client::kDirectEnhanced || model == iec61850::client::kSboEnhanced)) {
    WaitTermination(flag);
    ok = flag.load() == 1;
  }
  control.reset();
  return json{{"ok", ok}};
}

json Reports(IedConnection& connection, const std::vector<std::string>& args, std::FILE* out) {
  using iec61850::client::RcbElement;
  const std::string& rcb = args[3];
  iec61850::client::RcbValues values;
  try {
    values = connection.GetRcbValues(rcb);
  } catch (const ClientError& e) {
    return json{{"error", e.number()}, {"error_text", mms::client::ErrorWords(e)}, {"ok", false}};
  }
  std::mutex mu;
  json reports = json::array();
  connection.InstallReportHandler(
      rcb, values.rpt_id().value_or(""), [&](const iec61850::client::ClientReport& report) {
        json entries = json::array();
        for (size_t i = 0; i < report.values.size(); ++i) {
          if (report.reasons[i] == 0 || !report.values[i]) continue;
          entries.push_back(json{{"index", i},
                                 {"reason", report.reasons[i]},
                                 {"value", Printed(*report.values[i], kMemberBuffer)}});
        }
        std::lock_guard lock(mu);
        reports.push_back(json{{"entries", std::move(entries)}});
      });
  const auto write = [&](RcbElement element, bool on) {
    try {
      connection.SetRcbElement(rcb, element, mms::Value::Boolean(on));
      return true;
    } catch (const ClientError&) {
      return false;
    }
  };
  const bool enabled = write(RcbElement::kRptEna, true);
  bool interrogated = false;
  if (enabled) {
    interrogated = write(RcbElement::kGi, true);
    std::fputs((Dump(json{{"ready", interrogated}}) + "\n").c_str(), out);
    std::fflush(out);
    const auto deadline = std::chrono::steady_clock::now() + kReportWindow;
    for (auto now = std::chrono::steady_clock::now(); now < deadline;
         now = std::chrono::steady_clock::now()) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          deadline - now, std::chrono::milliseconds(50)));
    }
    write(RcbElement::kRptEna, false);
  }
  connection.UninstallReportHandler(rcb);
  std::lock_guard lock(mu);
  return json{{"ok", enabled && interrogated}, {"reports", std::move(reports)}};
}

json SboTest(IedConnection& connection, const std::vector<std::string>& args) {
  const std::string& command = args[2];
  const std::string& reference = args[3];
  const bool value_bit = Arg(args, 4, "true");
  const auto sbo_control = [&]() -> std::unique_ptr<ControlObject> {
    std::unique_ptr<ControlObject> control = BooleanControl(connection, reference);
    if (control && control->control_model() != iec61850::client::kSboEnhanced) control.reset();
    if (control) control->UseConstantT(true);
    return control;
  };
  std::unique_ptr<ControlObject> control = sbo_control();
  if (!control) return json{{"error", "Control is not enhanced SBO Boolean"}, {"ok", false}};
  const mms::Value value = mms::Value::Boolean(value_bit);
  if (args.size() > 6 && !args[6].empty()) control->SetOriginator(args[6], 2);

  json result;
  result["before"] = StatusText(connection, reference);
  const bool selected = control->SelectWithValue(value);
  result["selected"] = selected;
  result["after_select"] = StatusText(connection, reference);

  if (command == "sbo-sequence") {
    std::unique_ptr<ControlObject> second = sbo_control();
    const bool repeated = second ? second->SelectWithValue(value) : false;
    const int32_t repeated_add_cause = second ? second->last_appl_error().add_cause : 0;
    std::atomic<int32_t> flag{0};
    WatchTermination(*control, flag);
    bool accepted = false;
    if (selected) {
      accepted = control->Operate(value);
      if (accepted) WaitTermination(flag);
    }
    const bool terminated = flag.load() == 1;
    result["repeated"] = repeated;
    result["repeated_add_cause"] = repeated_add_cause;
    result["operated"] = accepted && terminated;
    result["after_operate"] = StatusText(connection, reference);
    result["ok"] = selected && result["before"] == result["after_select"] && !repeated &&
                   repeated_add_cause == iec61850::client::kAddCauseObjectAlreadySelected &&
                   accepted && terminated;
    control.reset();
    second.reset();
  } else if (command == "sbo-cancel") {
    const bool canceled = selected && control->Cancel();
    result["canceled"] = canceled;
    result["ok"] = canceled;
  } else if (command == "sbo-timeout") {
    const int32_t wait = args.size() > 5 ? ParseDecimal(args[5]).value_or(0) : 0;
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    result["ok"] = selected;
  } else if (command == "sbo-fail") {
    const bool operated = selected && control->Operate(mms::Value::Boolean(!value_bit));
    result["operated"] = operated;
    result["ok"] = selected && !operated;
  } else if (command == "sbo-disconnect") {
    result["ok"] = selected;
  } else {
    result["error"] = "Unknown SBO action";
    result["ok"] = false;
  }
  return result;
}

int Run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  const std::optional<uint16_t> port = args.size() >= 3 ? ParsePort(args[1]) : std::nullopt;
  const bool bad_wait =
      args.size() > 5 && args[2].starts_with("sbo-") && !ParseDecimal(args[5]).has_value();
  if (args.size() < 3 || (args.size() < 4 && args[2] != "browse") || !port || bad_wait) {
    std::fputs(kUsage, err);
    return 2;
  }
  IedConnection connection;
  try {
    connection.Connect(args[0], *port);
  } catch (const ClientError& e) {
    std::fputs(
        Dump(json{{"error", e.number()}, {"error_text", mms::client::ErrorWords(e)}, {"ok", false}})
            .c_str(),
        out);
    return 1;
  }
  const std::string& command = args[2];
  json result;
  if (command == "browse") {
    result = Browse(connection);
  } else if (command == "read") {
    result = Read(connection, args);
  } else if (command == "control") {
    result = Control(connection, args);
  } else if (command.starts_with("sbo-")) {
    result = SboTest(connection, args);
  } else if (command == "reports") {
    result = Reports(connection, args, out);
  } else {
    result = json{{"error", "Unknown probe operation"}, {"ok", false}};
  }
  connection.Close();
  std::fputs((Dump(result) + "\n").c_str(), out);
  std::fflush(out);
  return result.value("ok", false) ? 0 : 1;
}

}  // namespace tavrin_probe

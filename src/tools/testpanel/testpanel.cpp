#include "tools/testpanel/testpanel.h"

#include "project/scenarios.h"
#include "tools/pytext/pytext.h"
#include "tools/trace/trace.h"

namespace tools::testpanel {
namespace {

const pyjson::Object kNoIED;

}  // namespace

pyjson::ListPtr Validate(const pyjson::Value& controls, const pyjson::List& ieds) {
  // The tools read a signal's basic type by their own rule (integer widths and text limits of a
  // kind read like user integers).
  return project::ValidatePanel(controls, ieds, trace::ValidateValue);
}

void ValidateMapping(const pyjson::Object* ied, const pyjson::Value& signal_ref,
                     const pyjson::Value& report_ref) {
  const std::string* text = signal_ref.GetString();
  project::ValidateMapping(ied ? *ied : kNoIED, text ? *text : pytext::Repr(signal_ref),
                           report_ref);
}

std::unordered_set<std::string> ReportMembers(const pyjson::Object* ied,
                                              std::string_view report_ref) {
  return project::ReportMembers(ied ? *ied : kNoIED, report_ref);
}

}  // namespace tools::testpanel

// A tavrin_ied on the controls model and the control worker beside it, for the control worker's
// end-to-end tests and its benchmark.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "../support/ied_worker.h"

namespace control_test {

using ied_test::IedWorker;
using nlohmann::json;
using std::chrono::milliseconds;

inline const std::string kIedProgram = std::string(TRV_BIN_DIR) + "/native/tavrin_ied";
inline const std::string kControlProgram = std::string(TRV_BIN_DIR) + "/native/tavrin_control";
inline const std::string kControlsModel =
    std::string(TRV_SOURCE_DIR) + "/native/tavrin_ied/testdata/controls.cfg";
inline constexpr const char* kLd = "T1CTRL/";

inline json Binding(const std::string& ref, const std::string& cdc, int model) {
  return json{{"ref", kLd + ref}, {"status", kLd + ref + ".stVal"}, {"cdc", cdc}, {"model", model}};
}

inline json TypedBinding(const std::string& ref, const std::string& status, const std::string& cdc,
                         const std::string& kind, int model, json extra = json::object()) {
  json b{{"ref", kLd + ref},   {"status", std::string(kLd) + status},
         {"cdc", cdc},         {"model", model},
         {"value_kind", kind}, {"ctl_val_kind", "ignored"}};
  b.update(extra);
  return b;
}

// The start request of a simulated IED on `ip` (port chosen by the system unless given) with the
// control bindings of the controls model: SPCSO0..5 of models 0,1,2,3,4,2 (SPCSO5 selects for
// 300 ms, the others for 5 s), XCBR1/XCBR2 double points (4, 1), and the typed controls of
// GGIO2 (IntSet 0..10, EncSet labels 1 and 2, ApcSet 0..10, TapChg 0..6 direct-enhanced,
// IscSet sbo-enhanced).
inline json StartRequest(const std::string& ip, int port = 0) {
  json args{{"cfg", kControlsModel}, {"ip", ip}, {"port", port}};
  args["controls"] = json::array({
      Binding("GGIO1.SPCSO0", "SPC", 0),
      Binding("GGIO1.SPCSO1", "SPC", 1),
      Binding("GGIO1.SPCSO2", "SPC", 2),
      Binding("GGIO1.SPCSO3", "SPC", 3),
      Binding("GGIO1.SPCSO4", "SPC", 4),
      Binding("GGIO1.SPCSO5", "SPC", 2),
      Binding("XCBR1.Pos", "DPC", 4),
      Binding("XCBR2.Pos", "DPC", 1),
  });
  args["extended_controls"] = json::array({
      TypedBinding("GGIO2.IntSet", "GGIO2.IntSet.stVal", "INC", "int", 1,
                   {{"min", 0}, {"max", 10}}),
      TypedBinding("GGIO2.EncSet", "GGIO2.EncSet.stVal", "ENC", "enum", 1,
                   {{"labels", {{"on", 1}, {"off", 2}}}}),
      TypedBinding("GGIO2.ApcSet", "GGIO2.ApcSet.mxVal.f", "APC", "float", 1,
                   {{"min", 0}, {"max", 10}}),
      TypedBinding("GGIO2.TapChg", "GGIO2.TapChg.valWTr.posVal", "BSC", "step", 3,
                   {{"min", 0}, {"max", 6}}),
      TypedBinding("GGIO2.IscSet", "GGIO2.IscSet.valWTr.posVal", "ISC", "int", 4),
  });
  return args;
}

// A started simulated IED.
struct Device {
  explicit Device(const std::string& ip, int port = 0) : ip(ip) {
    this->port = worker.Ok("start", StartRequest(ip, port)).at("port").get<int>();
  }
  IedWorker worker{kIedProgram};
  std::string ip;
  int port = 0;
};

}  // namespace control_test

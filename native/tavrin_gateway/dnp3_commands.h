// The controls a DNP3 master sends to the gateway's outstation: CROBs at command points and
// analog outputs at set points. Each is refused on the spot or forwarded to the main program,
// whose answer decides the control status; one traffic line says what happened.
#pragma once

#include <optional>
#include <string>

#include "dnp3/outstation.h"
#include "tavrin_gateway/command_router.h"
#include "tavrin_gateway/point_table.h"

namespace tavrin_gateway {

// The state a CROB asks for: the trip-close code when it has one, else on for PULSE_ON and
// LATCH_ON.
bool CrobState(const dnp3::Crob& crob);
// "close", "trip", else "pulse_on", "pulse_off", "latch_on", "latch_off" or "none".
std::string CrobCodeName(const dnp3::Crob& crob);

// Runs on the library's one thread and blocks it while the main program decides. Stateless;
// the table and router outlive it.
class Dnp3Commands : public dnp3::CommandHandler {
 public:
  Dnp3Commands(PointTable& points, CommandRouter& router) : points_(points), router_(router) {}

  dnp3::CommandStatus Select(const dnp3::Crob& command, uint16_t index) override;
  dnp3::CommandStatus Operate(const dnp3::Crob& command, uint16_t index,
                              dnp3::UpdateHandler& updates, dnp3::OperateType type) override;
  dnp3::CommandStatus Select(const dnp3::AnalogOutput& command, uint16_t index) override;
  dnp3::CommandStatus Operate(const dnp3::AnalogOutput& command, uint16_t index,
                              dnp3::UpdateHandler& updates, dnp3::OperateType type) override;

 private:
  // The command point at `index` into `point`, and whether the CROB may go ahead.
  dnp3::CommandStatus PrecheckCrob(const dnp3::Crob& command, uint16_t index,
                                   std::optional<GatewayPoint>& point) const;
  dnp3::CommandStatus Analog(const dnp3::AnalogOutput& command, uint16_t index,
                             dnp3::UpdateHandler* updates, const std::string& name);
  void Line(const std::string& text);

  PointTable& points_;
  CommandRouter& router_;
};

}  // namespace tavrin_gateway

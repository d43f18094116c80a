// The IEC 60870-5-104 server of the gateway ("iec104"): the point table served as a controlled
// station to SCADA masters, with station interrogation, reads, spontaneous changes, clock sync
// (never setting the PC clock) and the commands forwarded to the main program.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "iec104/asdu.h"
#include "tavrin_gateway/protocol_server.h"

namespace tavrin_gateway {

std::unique_ptr<ProtocolServer> MakeIec104Server(PointTable& table, CommandRouter& router);

namespace iec104_text {

// The mnemonic of the types this server sends or takes; "other" for any other type.
std::string AsduTypeText(int type);
// The point's value as traffic lines show it, with " [IV]" or " [quality flags]".
std::string ValueText(const GatewayPoint& point);
// IV, NT, SB, BL (and OV for the measured kinds) from the point's quality and source.
uint8_t QualityDescriptor(const GatewayPoint& point);
// The monitoring object of a non-command point and its type (time-tagged or not); the value
// times the scale saturates before it is clamped to the field.
iec104::InformationObject MakeInformationObject(const GatewayPoint& point, bool time_tagged,
                                                uint8_t& type);

}  // namespace iec104_text

}  // namespace tavrin_gateway

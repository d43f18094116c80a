// The two protocol worker programs of the SCADA tests and a free loopback port for them.
#pragma once

#include <string>

#include "netio/address.h"
#include "netio/socket.h"

namespace scada_test {

inline const std::string kGateway = std::string(TRV_BIN_DIR) + "/native/tavrin_gateway";
inline const std::string kMaster = std::string(TRV_BIN_DIR) + "/native/tavrin_master";

inline int FreePort() {
  return netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0)).local().port();
}

}  // namespace scada_test

// The IEC 60870-5-104 client of the master worker ("iec104"): one link to one controlled
// station over our connect layer, the received values as `master_values`, the station and
// counter interrogation, the clock synchronisation and the commands with select, execute and
// deactivation, each step judged by the device's confirmation.
#pragma once

#include <memory>
#include <string>

#include "iec104/socket_layer.h"
#include "tavrin_master/protocol_client.h"

namespace tavrin_master {

// `layer`: the sockets under the link; our connect layer when none is given.
std::unique_ptr<ProtocolClient> MakeIec104Client(const Events& events,
                                                 std::shared_ptr<iec104::SocketLayer> layer = {});

namespace iec104_text {
// "M_SP_NA_1" ... for the types the master names, "other type" for any other.
std::string TypeName(int type);
// "spontaneous" ... for the named causes, "cause N" for any other.
std::string CauseName(int cause);
}  // namespace iec104_text

}  // namespace tavrin_master

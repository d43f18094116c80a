// What the gateway and master workers share of their request loops.
#pragma once

#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>

#include "framechannel/request_envelope.h"

namespace scadacommon {

// A Boolean "version" counts as 1 or 0, like the JSON library's integer read; an unknown
// operation is "Unknown operation " + op.
const framechannel::EnvelopeRules& ProtocolWorkerRules();

// {"capabilities": [prefix + protocol, ...]} for the protocols of `order` that are `built`, then
// the `extra` texts.
nlohmann::json Capabilities(std::string_view prefix, std::initializer_list<std::string_view> order,
                            const std::function<bool(std::string_view)>& built,
                            std::initializer_list<std::string_view> extra = {});

}  // namespace scadacommon

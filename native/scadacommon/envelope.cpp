#include "scadacommon/envelope.h"

#include <string>

namespace scadacommon {

const framechannel::EnvelopeRules& ProtocolWorkerRules() {
  static const framechannel::EnvelopeRules rules{
      .boolean_version = true,
      .unknown_operation = [](const std::string& op) { return "Unknown operation " + op; }};
  return rules;
}

nlohmann::json Capabilities(std::string_view prefix, std::initializer_list<std::string_view> order,
                            const std::function<bool(std::string_view)>& built,
                            std::initializer_list<std::string_view> extra) {
  nlohmann::json list = nlohmann::json::array();
  for (std::string_view protocol : order) {
    if (built(protocol)) list.push_back(std::string(prefix) + std::string(protocol));
  }
  for (std::string_view text : extra) list.push_back(text);
  return nlohmann::json{{"capabilities", list}};
}

}  // namespace scadacommon

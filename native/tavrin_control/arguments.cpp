#include "tavrin_control/arguments.h"

#include "framechannel/request_envelope.h"

namespace tavrin_control {

using nlohmann::json;

const json& Required(const json& request, const char* key) { return request.at(key); }

std::string RequiredText(const json& request, const char* key) {
  return request.at(key).get<std::string>();
}

std::string OptionalText(const json& request, const char* key, std::string fallback) {
  return request.value(key, std::move(fallback));
}

int64_t RequiredNumber(const json& request, const char* key) {
  return framechannel::TruncatedInt64OrBoolean(request.at(key));
}

int64_t OptionalNumber(const json& request, const char* key, int64_t fallback) {
  if (!request.is_object()) return request.value(key, fallback);  // throws the 306 text
  const auto it = request.find(key);
  return it == request.end() ? fallback : framechannel::TruncatedInt64OrBoolean(*it);
}

bool RequiredBool(const json& request, const char* key) { return request.at(key).get<bool>(); }

bool OptionalBool(const json& request, const char* key, bool fallback) {
  return request.value(key, fallback);
}

}  // namespace tavrin_control

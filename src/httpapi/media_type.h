// The one reader of media types with parameters, as Content-Type and Content-Disposition
// headers carry them, and the JSON rule every area judges a request's Content-Type by.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace httpapi {

struct MediaType {
  std::string type;                                        // lower case
  std::map<std::string, std::string, std::less<>> params;  // names in lower case
};

// A media type ("type/subtype" or a lone token) with "; name=value" parameters, values as tokens
// or quoted texts; nullopt for a malformed one (a repeated parameter name included).
std::optional<MediaType> ParseMediaType(std::string_view value);

// Whether the value parses as a media type that is "application/json" or "application/...+json".
bool IsJSONMediaType(std::string_view value);

}  // namespace httpapi

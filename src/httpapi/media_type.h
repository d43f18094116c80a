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

// The parameters a media type may carry: real headers carry one or two (a charset, a boundary,
// a name and a file name), and reading stops past this many.
inline constexpr size_t kMaxMediaTypeParams = 32;

// A media type ("type/subtype" or a lone token) with "; name=value" parameters, values as tokens
// or quoted texts; nullopt for a malformed one (a repeated parameter name included) and for one
// of more than kMaxMediaTypeParams parameters, which sets *too_many when it is given.
std::optional<MediaType> ParseMediaType(std::string_view value, bool* too_many = nullptr);

// Whether the value parses as a media type that is "application/json" or "application/...+json".
bool IsJSONMediaType(std::string_view value);

}  // namespace httpapi

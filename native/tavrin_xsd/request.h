// The worker's own reader for request objects. It reads only what the protocol needs: four text
// keys and the integer "version"; the values of every other key are checked for form and skipped
// without being stored.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrin_xsd {

// One request. A text ends at its first zero byte (a "\u0000" escape cuts it there), as
// everywhere else the worker uses it; a key that appears twice keeps its last value.
struct ValidatorRequest {
  std::string id;  // "" when absent
  std::optional<std::string> op;
  std::optional<std::string> schema_path;
  std::optional<std::string> source_path;
  int64_t version = 0;  // 0 when absent
};

// A malformed request; what() is the text sent back as the reply's error.
class RequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fills `request` from the frame's bytes. Throws RequestError with the first fault found; the
// record then still holds the id read so far (the empty text when "id" had not come yet). Bytes
// after the closing brace are not looked at.
void ReadRequest(std::string_view frame, ValidatorRequest& request);

}  // namespace tavrin_xsd

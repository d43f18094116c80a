// The worker's request handling: one frame in, one reply out, strictly in order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin_xsd/request.h"

namespace tavrin_xsd {

// The build text that hello reports.
inline constexpr std::string_view kBuild = "trevalinor-0.1.38";

// What the request loop does after a request.
enum class Next {
  kContinue,
  kStop,         // stop was answered
  kWriteFailed,  // a reply could not be written
};

class Dispatcher {
 public:
  // Writes one frame body; false when it could not be written.
  using FrameWriter = std::function<bool(std::string_view body)>;
  // Validates the source against the schema: the result object's text, or a ValidationError
  // whose text becomes the reply's error.
  using Validate =
      std::function<std::string(const std::string& source_path, const std::string& schema_path)>;

  Dispatcher(FrameWriter write, Validate validate)
      : write_(std::move(write)), validate_(std::move(validate)) {}

  // Reads the frame as a request and answers it; a malformed request is answered with the
  // reader's message and the id read so far.
  Next HandleFrame(std::string_view frame);

  // Answers one well-formed request.
  Next Dispatch(const ValidatorRequest& request);

  // Builds the reply (see BuildReply) and writes it; false when it could not be written.
  bool SendReply(std::string_view id, const std::optional<std::string>& result,
                 const std::optional<std::string>& error);

 private:
  FrameWriter write_;
  Validate validate_;
};

// The hello result object: protocol, capabilities, the run-time and build-time libxml2
// versions, the build text and the parse options.
std::string HelloResult();

}  // namespace tavrin_xsd

// The reply writer: JSON string literals, integers and the reply object around a result or an
// error. Replies are built once into one text and sent as one frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin_xsd {

// The largest frame body in either direction.
constexpr size_t kMaxFrameLength = 16 * 1024 * 1024;

// Appends `bytes` as a JSON string literal. Control characters are escaped (the short forms
// where JSON has them, else \u00xx); every byte from 0x80 up is copied unchanged, so a text
// that is not UTF-8 goes out as it came in.
void AppendJsonString(std::string& buffer, std::string_view bytes);

// Appends the value in decimal.
void AppendInteger(std::string& buffer, int64_t value);

// The reply text for `id`: with an error {"id":..,"ok":false,"error":..}, else {"id":..,"ok":true}
// followed by ,"result": and the result text unchanged when there is one. A reply above the frame
// limit becomes the error reply "The validation result is larger than the 16 MiB frame limit";
// when even that does not fit (an id of several MiB) it is sent with the empty id, so that
// the worker keeps answering.
std::string BuildReply(std::string_view id, const std::optional<std::string>& result,
                       const std::optional<std::string>& error);

}  // namespace tavrin_xsd

#include "tavrin_xsd/reply.h"

#include <fmt/format.h>

namespace tavrin_xsd {
namespace {

std::string Assemble(std::string_view id, const std::optional<std::string>& result,
                     const std::optional<std::string>& error) {
  std::string out = "{\"id\":";
  AppendJsonString(out, id);
  if (error) {
    out += ",\"ok\":false,\"error\":";
    AppendJsonString(out, *error);
  } else {
    out += ",\"ok\":true";
    if (result) {
      out += ",\"result\":";
      out += *result;
    }
  }
  out += '}';
  return out;
}

}  // namespace

void AppendJsonString(std::string& buffer, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  buffer += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    buffer.append(bytes.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '\b':
        buffer += "\\b";
        break;
      case '\t':
        buffer += "\\t";
        break;
      case '\n':
        buffer += "\\n";
        break;
      case '\f':
        buffer += "\\f";
        break;
      case '\r':
        buffer += "\\r";
        break;
      case '"':
        buffer += "\\\"";
        break;
      case '\\':
        buffer += "\\\\";
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        buffer.append(escape, sizeof escape);
      }
    }
  }
  buffer.append(bytes.data() + run, bytes.size() - run);
  buffer += '"';
}

void AppendInteger(std::string& buffer, int64_t value) {
  fmt::format_to(std::back_inserter(buffer), "{}", value);
}

std::string BuildReply(std::string_view id, const std::optional<std::string>& result,
                       const std::optional<std::string>& error) {
  std::string reply = Assemble(id, result, error);
  if (reply.size() <= kMaxFrameLength) return reply;
  const std::optional<std::string> too_large =
      "The validation result is larger than the 16 MiB frame limit";
  reply = Assemble(id, std::nullopt, too_large);
  if (reply.size() <= kMaxFrameLength) return reply;
  return Assemble("", std::nullopt, too_large);
}

}  // namespace tavrin_xsd

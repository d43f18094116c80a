#include "httpapi/disposition.h"

#include <algorithm>

namespace httpapi {

namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsTokenChar(char c) {
  return IsAlnum(c) || std::string_view("!#$%&'*+-.^_|~`").find(c) != std::string_view::npos;
}

}  // namespace

std::string PercentQuote(std::string_view text, std::string_view safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (IsAlnum(c) || std::string_view("_.-~").find(c) != std::string_view::npos ||
        safe.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::string QuoteHeaderValue(std::string_view text) {
  if (text.empty()) return "\"\"";
  if (std::all_of(text.begin(), text.end(), IsTokenChar)) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string ContentDisposition(std::string_view type, std::string_view raw_name) {
  // A control byte would split or corrupt the header; each becomes "_".
  std::string name(raw_name);
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  }
  auto high = [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; };
  std::string out(type);
  out += "; filename=";
  if (std::none_of(name.begin(), name.end(), high)) return out + QuoteHeaderValue(name);
  std::string ascii;
  std::copy_if(name.begin(), name.end(), std::back_inserter(ascii),
               [&](char c) { return !high(c); });
  out += QuoteHeaderValue(ascii);
  out += "; filename*=UTF-8''";
  out += PercentQuote(name, "!#$&+^|`");
  return out;
}

}  // namespace httpapi

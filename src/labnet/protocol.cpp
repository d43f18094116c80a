#include "labnet/protocol.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "labnet/rules.h"
#include "pycompat/utf8.h"

namespace labnet {
namespace {

using nlohmann::json;

// Strings as the service's replies have always been written: quotes, backslashes and control
// characters escaped, <, > and & and the two line separators as \u escapes, invalid UTF-8 as
// U+FFFD, every other character as its UTF-8 bytes.
void AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const pycompat::Rune rune = pycompat::DecodeRune(text.substr(i));
    const char32_t cp = rune.cp;
    const size_t n = rune.size;
    if (cp == 0xFFFD && n == 1) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&') {
      out += "\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendList(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    AppendString(out, list[i]);
  }
  out += ']';
}

void AppendKey(std::string& out, const char* key) {
  if (out.size() > 1) out += ',';
  AppendString(out, key);
  out += ':';
}

std::string Lower(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A text field: a string, or null for none. False for any other type.
bool TextField(const json& v, std::string& to) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  to = v.get<std::string>();
  return true;
}

// A list of texts; a null entry stays empty. False for any other shape.
bool ListField(const json& v, std::vector<std::string>& to) {
  if (!v.is_array()) return false;
  to.clear();
  for (const json& e : v) {
    to.emplace_back();
    if (!TextField(e, to.back())) return false;
  }
  return true;
}

}  // namespace

namespace {

std::string Beside(const std::string& socket, std::string_view tag) {
  constexpr std::string_view kSuffix = ".sock";
  const bool suffixed =
      socket.size() >= kSuffix.size() &&
      socket.compare(socket.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
  const std::string stem = suffixed ? socket.substr(0, socket.size() - kSuffix.size()) : socket;
  return stem + std::string(tag) + std::string(kSuffix);
}

}  // namespace

std::string RootSocket(const std::string& socket) { return Beside(socket, "-root"); }
std::string UsersSocket(const std::string& socket) { return Beside(socket, "-users"); }

std::string EncodeRequest(const Request& r) {
  std::string out = "{";
  AppendKey(out, "op");
  AppendString(out, r.op);
  if (!r.ip.empty()) {
    AppendKey(out, "ip");
    AppendString(out, r.ip);
  }
  if (!r.ips.empty()) {
    AppendKey(out, "ips");
    AppendList(out, r.ips);
  }
  if (!r.card.empty()) {
    AppendKey(out, "card");
    AppendString(out, r.card);
  }
  return out + "}";
}

std::string EncodeReply(const Reply& r) {
  std::string out = "{";
  AppendKey(out, "ok");
  out += r.ok ? "true" : "false";
  if (!r.message.empty()) {
    AppendKey(out, "message");
    AppendString(out, r.message);
  }
  if (!r.card.empty()) {
    AppendKey(out, "card");
    AppendString(out, r.card);
  }
  AppendKey(out, "addresses");
  AppendList(out, r.addresses);
  if (!r.failed.empty()) {
    AppendKey(out, "failed");
    out += '{';
    bool first = true;
    for (const auto& [ip, text] : r.failed) {
      if (!first) out += ',';
      first = false;
      AppendString(out, ip);
      out += ':';
      AppendString(out, text);
    }
    out += '}';
  }
  if (!r.rules.empty()) {
    AppendKey(out, "rules");
    AppendList(out, r.rules);
  }
  if (!r.version.empty()) {
    AppendKey(out, "version");
    AppendString(out, r.version);
  }
  return out + "}";
}

Request DecodeRequest(std::string_view message) {
  if (message.empty() || message.size() > kMaxRequest) throw Error(kTooLong);
  json v;
  try {
    // The stream form reads the first JSON value and leaves what follows it unread.
    std::istringstream in{std::string(message)};
    in >> v;
  } catch (const json::exception&) {
    throw Error(kNotValid);
  }
  Request r;
  if (!v.is_null()) {
    if (!v.is_object()) throw Error(kNotValid);
    for (const auto& [key, value] : v.items()) {
      const std::string k = Lower(key);
      bool good = false;
      if (k == "op") {
        good = TextField(value, r.op);
      } else if (k == "ip") {
        good = TextField(value, r.ip);
      } else if (k == "card") {
        good = TextField(value, r.card);
      } else if (k == "ips") {
        if (value.is_null()) {
          r.ips.clear();
          r.ips_present = false;
          good = true;
        } else {
          good = ListField(value, r.ips);
          r.ips_present = true;
        }
      }
      if (!good) throw Error(kNotValid);
    }
  }
  if (!r.card.empty() && !IsGUID(r.card)) throw Error(kNotGUID);
  if (r.op == "add" || r.op == "remove") {
    if (r.ips_present && (!r.ip.empty() || r.ips.empty() || r.ips.size() > kMaxAddresses)) {
      throw Error(kAddressCount);
    }
  } else if (r.op == "status") {
    if (!r.ip.empty() || r.ips_present) throw Error(kStatusAddress);
  } else if (r.op == "rules") {
    if (!r.ip.empty() || r.ips_present || !r.card.empty()) throw Error(kRulesArguments);
  } else {
    throw Error(kUnknownOp);
  }
  return r;
}

Reply DecodeReply(std::string_view message) {
  const Error unreadable("the lab network service answered something unreadable");
  json v;
  try {
    v = json::parse(message);
  } catch (const json::exception&) {
    throw unreadable;
  }
  Reply r;
  if (v.is_null()) return r;
  if (!v.is_object()) throw unreadable;
  for (const auto& [key, value] : v.items()) {
    const std::string k = Lower(key);
    bool good = true;
    if (k == "ok") {
      if (value.is_boolean()) {
        r.ok = value.get<bool>();
      } else {
        good = value.is_null();
      }
    } else if (k == "message") {
      good = TextField(value, r.message);
    } else if (k == "card") {
      good = TextField(value, r.card);
    } else if (k == "version") {
      good = TextField(value, r.version);
    } else if (k == "addresses") {
      good = value.is_null() || ListField(value, r.addresses);
    } else if (k == "rules") {
      good = value.is_null() || ListField(value, r.rules);
    } else if (k == "failed") {
      if (value.is_object()) {
        for (const auto& [ip, text] : value.items()) {
          std::string t;
          if (!TextField(text, t)) good = false;
          r.failed[ip] = t;
        }
      } else {
        good = value.is_null();
      }
    }
    if (!good) throw unreadable;
  }
  return r;
}

std::string JSONString(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

std::string_view TrimLineEnds(std::string_view message) {
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n')) {
    message.remove_suffix(1);
  }
  return message;
}

std::vector<std::string> Wanted(const Request& r) {
  if (!r.ips.empty()) return r.ips;
  return {r.ip};
}

std::vector<std::string> SameSlash24(std::string_view address) {
  const std::optional<uint32_t> a = Wire(address);
  if (!a) return {};
  const uint32_t base = *a & 0xFFFFFF00u;
  std::vector<std::string> out;
  out.reserve(235);
  for (uint32_t last = 130; last <= 254; ++last) out.push_back(Dotted(base | last));
  for (uint32_t last = 20; last <= 129; ++last) out.push_back(Dotted(base | last));
  return out;
}

}  // namespace labnet

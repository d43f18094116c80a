#include "addressapi/routes.h"

#include <cctype>

#include "apperr/error.h"
#include "httpapi/respond.h"

namespace addressapi {
namespace {

constexpr char kNotJSON[] = "The request is not valid JSON for an address.";
constexpr char kNoAddress[] = "Type the new address, for example 192.168.1.21.";

bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The length of the object that starts the text, or 0 when it does not end in it.
size_t ObjectLength(std::string_view s) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return 0;
}

bool IsIP(const std::string& key) {
  return key.size() == 2 && std::tolower(static_cast<unsigned char>(key[0])) == 'i' &&
         std::tolower(static_cast<unsigned char>(key[1])) == 'p';
}

std::string ReadLimited(httpapi::Request& r) {
  std::string out;
  if (!r.body) return out;
  char buf[8192];
  while (out.size() < kMaxBodyBytes) {
    const size_t n = r.body->Read(buf, std::min(sizeof buf, kMaxBodyBytes - out.size()));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace

std::string ReadAddress(std::string_view bytes) {
  size_t start = 0;
  while (start < bytes.size() && Space(bytes[start])) ++start;
  if (start == bytes.size()) throw apperr::New(kNoAddress);
  std::string_view rest = bytes.substr(start);
  if (rest.front() != '{') throw apperr::New(kNotJSON);
  const size_t length = ObjectLength(rest);
  if (length == 0) throw apperr::New(kNotJSON);
  pyjson::Value value;
  try {
    value = pyjson::Decode(rest.substr(0, length));
  } catch (const std::exception&) {
    throw apperr::New(kNotJSON);
  }
  std::string ip;
  for (const auto& e : value.AsObject()->entries()) {
    if (!IsIP(e.key) || e.value.IsNull()) continue;
    if (!e.value.IsString()) throw apperr::New(kNotJSON);
    ip = e.value.AsString();
  }
  size_t a = 0, b = ip.size();
  while (a < b && std::isspace(static_cast<unsigned char>(ip[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(ip[b - 1]))) --b;
  if (a == b) throw apperr::New(kNoAddress);
  return ip;
}

std::vector<api::Route> Routes(std::shared_ptr<netaddr::Addresses> addresses) {
  auto route = [addresses](const char* pattern, bool snmp) {
    return api::Route{
        "PUT", pattern,
        httpapi::Handle([addresses, snmp](httpapi::ResponseWriter& w, httpapi::Request& r) {
          const std::string ip = ReadAddress(ReadLimited(r));
          const std::string id = r.PathValue("id");
          pyjson::ObjectPtr out = snmp ? addresses->SetSNMP(id, ip) : addresses->SetIED(id, ip);
          httpapi::WriteJSON(w, 200, out);
        }),
        false, static_cast<int64_t>(kMaxBodyBytes)};
  };
  return {route("/api/v1/network/address/ied/{id}", false),
          route("/api/v1/network/address/snmp/{id}", true)};
}

}  // namespace addressapi

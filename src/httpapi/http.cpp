#include "httpapi/http.h"

#include <algorithm>
#include <cstring>

namespace httpapi {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes of a path; false for a "%" not followed by two hexadecimal digits.
bool UnescapePath(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

const std::string* Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) return &f.value;
  }
  return nullptr;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

size_t StringBody::Read(char* dst, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  if (k > 0) std::memcpy(dst, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

void Recorder::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

bool Recorder::Write(std::string_view bytes) {
  if (status_ == 0) status_ = 200;
  body_.append(bytes);
  return true;
}

bool SplitTarget(std::string_view target, Request& request) {
  std::string_view rest = target;
  if (rest != "*" && (rest.empty() || rest[0] != '/')) {
    // Absolute form: scheme "://" authority path.
    size_t sep = rest.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    rest.remove_prefix(sep + 3);
    size_t end = rest.find_first_of("/?#");
    // The host is what follows any user information: in http://127.0.0.1:80@example.com/ the
    // request goes to example.com, and so the loopback check must see that.
    std::string_view authority = rest.substr(0, end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    request.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (!rest.empty() && rest[0] == '#') rest = std::string_view();
  }
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  request.has_query = q != std::string_view::npos;
  request.raw_query = request.has_query ? std::string(rest.substr(q + 1)) : std::string();
  if (!UnescapePath(raw_path, request.path)) return false;
  request.raw_path = std::string(raw_path);
  return true;
}

Request NewRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  if (!SplitTarget(target, r)) throw std::invalid_argument("bad request target");
  if (r.host.empty()) r.host = "127.0.0.1";
  r.in_process = true;
  r.content_length = static_cast<int64_t>(body.size());
  r.body = std::make_shared<StringBody>(std::move(body));
  return r;
}

}  // namespace httpapi

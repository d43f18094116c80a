#include "httpapi/router.h"

#include <fmt/format.h>

#include <algorithm>

#include "httpapi/body.h"
#include "httpapi/disposition.h"

namespace httpapi {

namespace {

// Splits the text at every "/" (an empty text gives one empty segment).
std::vector<std::string_view> SplitSlash(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

bool MatchSegments(const Pattern& p, const std::vector<std::string_view>& parts,
                   std::string_view after_slash, PathValues& values) {
  values.clear();
  // Without a rest segment the counts must agree; checking first spares the segment work.
  const bool rest = !p.segments.empty() && p.segments.back().kind == Segment::kRest;
  if (rest ? parts.size() < p.segments.size() : parts.size() != p.segments.size()) return false;
  size_t i = 0;
  for (const Segment& seg : p.segments) {
    if (i >= parts.size()) return false;
    std::string_view part = parts[i];
    switch (seg.kind) {
      case Segment::kLiteral:
        if (part != seg.literal) return false;
        break;
      case Segment::kFixedParam:
      case Segment::kParam:
        if (part.size() < seg.prefix.size() + seg.suffix.size() + 1 ||
            !part.starts_with(seg.prefix) || !part.ends_with(seg.suffix)) {
          return false;
        }
        values[seg.name] = std::string(
            part.substr(seg.prefix.size(), part.size() - seg.prefix.size() - seg.suffix.size()));
        break;
      case Segment::kRest: {
        // The remaining segments as they stand in the path.
        size_t offset = static_cast<size_t>(part.data() - after_slash.data());
        std::string_view rest = after_slash.substr(offset);
        if (rest.empty() || rest.front() == '/') return false;
        values[seg.name] = std::string(rest);
        return true;
      }
    }
    ++i;
  }
  return i == parts.size();
}

// True when candidate b beats the current best a.
bool Beats(const Pattern& b, const Pattern& a) {
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.segments[i].kind != b.segments[i].kind) return b.segments[i].kind < a.segments[i].kind;
  }
  return b.segments.size() > a.segments.size();
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += fmt::format("\\x{:02x}", b);
        } else {
          out.push_back(c);
        }
    }
  }
  out += '"';
  return out;
}

Pattern ParsePattern(std::string_view text) {
  if (text.empty() || text.front() != '/') {
    throw RouteError(fmt::format("route pattern {} must start with /", QuoteText(text)));
  }
  Pattern p;
  p.text = std::string(text);
  auto parts = SplitSlash(text.substr(1));
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    Segment seg;
    size_t open = part.find('{');
    size_t close = part.find('}');
    if (open == std::string_view::npos && close == std::string_view::npos) {
      seg.literal = std::string(part);
      p.segments.push_back(std::move(seg));
      continue;
    }
    if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
        part.find('{', open + 1) != std::string_view::npos) {
      throw RouteError(fmt::format("route pattern {} has a malformed segment {}", QuoteText(text),
                                   QuoteText(part)));
    }
    std::string_view name = part.substr(open + 1, close - open - 1);
    if (name.size() >= 3 && name.ends_with("...")) {
      if (open != 0 || close != part.size() - 1 || i != parts.size() - 1) {
        throw RouteError(
            fmt::format("route pattern {}: {{name...}} must be the last segment", QuoteText(text)));
      }
      seg.kind = Segment::kRest;
      seg.name = std::string(name.substr(0, name.size() - 3));
    } else {
      seg.prefix = std::string(part.substr(0, open));
      seg.suffix = std::string(part.substr(close + 1));
      seg.name = std::string(name);
      seg.kind = seg.prefix.empty() && seg.suffix.empty() ? Segment::kParam : Segment::kFixedParam;
    }
    p.segments.push_back(std::move(seg));
  }
  return p;
}

bool Pattern::Match(std::string_view path, PathValues& values) const {
  if (path.empty() || path.front() != '/') return false;
  std::string_view after = path.substr(1);
  return MatchSegments(*this, SplitSlash(after), after, values);
}

void Router::Add(std::string_view method, std::string_view pattern, Handler handler, bool polled,
                 int64_t max_body, std::string too_large, int64_t work_bytes) {
  Pattern p = ParsePattern(pattern);
  if (max_body < 0) {
    throw RouteError(fmt::format("route {} {} has a negative body limit", method, pattern));
  }
  if (work_bytes < 0) {
    throw RouteError(fmt::format("route {} {} has a negative work size", method, pattern));
  }
  std::string upper(method);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  });
  for (const auto& e : routes_) {
    if (e.route.method == upper && e.pattern.text == p.text) {
      throw RouteError(fmt::format("route {} {} is registered twice", upper, pattern));
    }
  }
  routes_.push_back({Route{upper, std::string(pattern), std::move(handler), polled, max_body,
                           std::move(too_large), work_bytes},
                     std::move(p)});
}

std::vector<const Route*> Router::routes() const {
  std::vector<const Route*> out;
  out.reserve(routes_.size());
  for (const auto& e : routes_) out.push_back(&e.route);
  return out;
}

std::optional<Router::Found> Router::Find(std::string_view path, std::string_view method,
                                          bool any_method, std::set<std::string>& allowed) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string_view after = path.substr(1);
  auto parts = SplitSlash(after);
  const Entry* best = nullptr;
  PathValues best_values, values;
  for (const auto& e : routes_) {
    if (!MatchSegments(e.pattern, parts, after, values)) continue;
    allowed.insert(e.route.method);
    if (!any_method && e.route.method != method) continue;
    if (best == nullptr || Beats(e.pattern, best->pattern)) {
      best = &e;
      best_values.swap(values);
    }
  }
  if (best == nullptr) return std::nullopt;
  return Found{&best->route, std::move(best_values)};
}

Resolution Router::Resolve(Request& request) const {
  const bool options = request.method == "OPTIONS";
  std::string lookup = (request.method == "HEAD" || options) ? "GET" : request.method;
  std::set<std::string> allowed;
  Resolution res;
  auto found = Find(request.path, lookup, options, allowed);
  if (!found) {
    std::string merged = MergedPath(request.path);
    if (!merged.empty() && Find(merged, lookup, options, allowed)) {
      res.kind = Resolution::kRedirect;
      res.redirect = std::move(merged);
      return res;
    }
    res.kind = Resolution::kError;
    res.error = allowed.empty() ? &ErrNotFound() : &ErrMethodNotAllowed();
    return res;
  }
  if (options) {
    res.kind = Resolution::kOptions;
    res.allow = AllowedMethods(allowed);
    return res;
  }
  request.path_values = std::move(found->values);
  res.kind = Resolution::kRoute;
  res.route = found->route;
  return res;
}

void AnswerResolution(ResponseWriter& w, Request& r, const Resolution& res) {
  switch (res.kind) {
    case Resolution::kRoute:
      res.route->handler(w, r);
      return;
    case Resolution::kOptions:
      WriteOptions(w, res.allow);
      return;
    case Resolution::kRedirect:
      WriteRedirect(w, r, res.redirect);
      return;
    case Resolution::kError:
      WriteError(w, *res.error);
      return;
  }
}

std::vector<std::string> AllowedMethods(const std::set<std::string>& methods) {
  std::set<std::string> all = methods;
  all.insert("OPTIONS");
  if (all.count("GET")) all.insert("HEAD");
  return {all.begin(), all.end()};
}

void WriteOptions(ResponseWriter& w, const std::vector<std::string>& methods) {
  std::string allow;
  for (size_t i = 0; i < methods.size(); ++i) {
    if (i > 0) allow += ", ";
    allow += methods[i];
  }
  w.Header().Set("Allow", allow);
  WriteBody(w, 200, "text/html; charset=utf-8", "");
}

std::string MergedPath(std::string_view path) {
  if (path.find("//") == std::string_view::npos) return {};
  std::string out;
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

void WriteRedirect(ResponseWriter& w, const Request& request, std::string_view path) {
  std::string target = "http://" + RequestHost(request) + PercentQuote(path, "!$&'()*+,/:;=@");
  std::string location = target;
  std::string shown = target;
  if (!request.raw_query.empty()) {
    std::string query = Latin1ToUTF8IfHigh(request.raw_query);
    location += "?" + PercentQuote(query, "%!$&'()*+,/:;=?@");
    shown += "?" + query;
  }
  std::string escaped = HTMLEscape(shown);
  std::string page =
      "<!doctype html>\n<html lang=en>\n<title>Redirecting...</title>\n<h1>Redirecting...</h1>\n"
      "<p>You should be redirected automatically to the target URL: <a href=\"" +
      escaped + "\">" + escaped + "</a>. If not, click the link.\n";
  w.Header().Set("Location", location);
  WriteBody(w, 308, "text/html; charset=utf-8", page);
}

void NormalizePath(Request& request) {
  const std::string& p = request.path;
  if (p.size() >= 2 && p[0] == '/' && p[1] == '/') {
    size_t first = p.find_first_not_of('/');
    request.path = "/" + (first == std::string::npos ? std::string() : p.substr(first));
    request.raw_path.clear();
  }
}

bool RejectBadURI(ResponseWriter& w, const Request& request) {
  const std::string& t = request.target;
  if (t.starts_with("//")) return false;
  bool high = std::any_of(t.begin(), t.end(), [](char c) { return (c & 0x80) != 0; });
  if (!high) return false;
  w.Header().Set("Connection", "close");
  WriteBody(w, 400, "text/plain; charset=utf-8", "Bad Request\r\n\r\nBad URI");
  return true;
}

std::string RequestHost(const Request& request) {
  std::string host = Latin1ToUTF8IfHigh(request.host);
  if (host.ends_with(":80")) host.resize(host.size() - 3);
  return host;
}

}  // namespace httpapi

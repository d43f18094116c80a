// Route patterns with named path parameters, the choice of one route per request with a fixed
// precedence, and the router's own answers (OPTIONS, 404, 405, the slash-merging redirect), plus
// the checks of the raw request target that run before protection and routing.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "httpapi/http.h"
#include "httpapi/respond.h"

namespace httpapi {

// A route that cannot be registered; the server build fails with it.
class RouteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using PathValues = std::map<std::string, std::string, std::less<>>;

// One "/"-separated piece of a pattern. The kinds are ordered by precedence.
struct Segment {
  enum Kind { kLiteral = 0, kFixedParam = 1, kParam = 2, kRest = 3 };
  Kind kind = kLiteral;
  std::string literal;
  std::string name;
  std::string prefix;
  std::string suffix;
};

struct Pattern {
  std::string text;
  std::vector<Segment> segments;

  // Matches a decoded request path; fills `values` on success.
  bool Match(std::string_view path, PathValues& values) const;
};

// Throws RouteError for a pattern without a leading "/", a malformed segment, or a rest segment
// that is not the whole last segment.
Pattern ParsePattern(std::string_view text);

// The outcome of routing one request.
struct Resolution {
  enum Kind { kRoute, kOptions, kRedirect, kError };
  Kind kind = kError;
  const Route* route = nullptr;      // kRoute
  std::vector<std::string> allow;    // kOptions
  std::string redirect;              // kRedirect: the merged path
  const HTTPError* error = nullptr;  // kError: 404 or 405
};

// The ordered route list. Built once, then only read (no lock).
class Router {
 public:
  // Throws RouteError for a bad pattern or a repeated method and pattern text, and for a body
  // limit or a work size below zero.
  void Add(std::string_view method, std::string_view pattern, Handler handler, bool polled,
           int64_t max_body = kDefaultRouteBodyBytes, std::string too_large = {},
           int64_t work_bytes = 0);

  struct Found {
    const Route* route;
    PathValues values;
  };
  // The best matching route for the path; every matching route's method goes into `allowed`.
  std::optional<Found> Find(std::string_view path, std::string_view method, bool any_method,
                            std::set<std::string>& allowed) const;
  // Routes the request; attaches the path values for a found route.
  Resolution Resolve(Request& request) const;

  size_t size() const { return routes_.size(); }
  // The routes in the order they were added.
  std::vector<const Route*> routes() const;

 private:
  struct Entry {
    Route route;
    Pattern pattern;
  };
  std::vector<Entry> routes_;
};

// Answers a resolution: runs the route's handler, or writes the OPTIONS, redirect or error
// answer.
void AnswerResolution(ResponseWriter& w, Request& r, const Resolution& res);

// The set plus OPTIONS (and HEAD with GET), sorted by bytes.
std::vector<std::string> AllowedMethods(const std::set<std::string>& methods);
// 200 with Allow and an empty text/html body.
void WriteOptions(ResponseWriter& w, const std::vector<std::string>& methods);
// The path with every run of "/" made one, or "" when the path holds no "//".
std::string MergedPath(std::string_view path);
// 308 to http://host + the quoted path (+ the query), with the small HTML page.
void WriteRedirect(ResponseWriter& w, const Request& request, std::string_view path);
// "//a/b" becomes "/a/b"; the raw path is dropped then.
void NormalizePath(Request& request);
// Answers 400 "Bad URI" (and asks to close the connection) for a raw target with bytes above
// 0x7F that does not begin with "//". True when it answered.
bool RejectBadURI(ResponseWriter& w, const Request& request);
// The Host, Latin-1 bytes re-encoded as UTF-8, without a trailing ":80".
std::string RequestHost(const Request& request);
// Go-style double-quoted form of a text for messages.
std::string QuoteText(std::string_view text);

}  // namespace httpapi

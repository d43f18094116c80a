// What a route area hands to the server: its list of routes.
#pragma once

#include <vector>

#include "httpapi/http.h"

namespace api {

// One route: method, pattern, handler and the polled mark (see httpapi::Route).
using Route = httpapi::Route;

// A route area. Routes() is called once while the server is built.
class Area {
 public:
  virtual ~Area();
  virtual std::vector<Route> Routes() = 0;
};

}  // namespace api

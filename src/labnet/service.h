// The lab-network service program: "service" is its one argument. It makes the lab card again
// when a reboot has removed it, serves the socket until SIGTERM or SIGINT, and keeps its
// pidfile while it serves.
#pragma once

#include <string>
#include <vector>

#include "labnet/manager.h"

namespace labnet {

struct ServiceOptions {
  Layout layout;
  std::string sys_class_net = "/sys/class/net";
};

// Exit code 2 for a wrong command line, 1 when the server fails, 0 after a stop. Never
// returns after a stop: the process ends without waiting for a request still in progress.
int ServiceMain(const std::vector<std::string>& args, const ServiceOptions& options);

}  // namespace labnet

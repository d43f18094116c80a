// The lab-network service as the system's service manager knows it: systemd when it runs the
// PC, else a pidfile of our own. The main program asks it whether the service is installed and
// running and for the service's process (the server it must be talking to); the installer
// installs, starts, stops and removes the service through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/executor.h"

namespace labnet {

// Where the lab network lives on this PC. Every place is a parameter so that tests (and a
// mount namespace of their own) can move it.
struct Layout {
  std::string run_dir = "/run/trevalinor";                           // socket and pidfile
  std::string program_dir = "/usr/local/lib/trevalinor/LabNetwork";  // the installed service
  std::string param_dir = "/var/lib/trevalinor/labnet";              // card_guid, approved.json
  std::string unit_dir = "/etc/systemd/system";
  std::string systemd_marker = "/run/systemd/system";  // present when systemd runs the PC

  std::string Socket() const { return run_dir + "/labnet.sock"; }
  std::string PIDFile() const { return run_dir + "/labsvc.pid"; }
  std::string Program() const { return program_dir + "/trevalinor_labsvc"; }
  std::string Unit() const { return unit_dir + "/" + kUnitName; }

  static constexpr char kUnitName[] = "trevalinor-labnet.service";
};

class ServiceManager {
 public:
  struct State {
    bool installed = false;
    bool running = false;
  };

  virtual ~ServiceManager() = default;
  // Never throws: a manager that cannot be asked gives {false, false}.
  virtual State Query() = 0;
  // The running service's process id, 0 when it is not running. Throws std::system_error when
  // the manager cannot be asked.
  virtual uint32_t MainPID() = 0;

  // The installer's side. Each throws std::runtime_error (std::system_error for the system's
  // own errors) with the reason.
  // Makes the service run `program` ("service" as its one argument), restarted on failure.
  virtual void Install(const std::string& program) = 0;
  // Starts the installed service unless it runs; returns once it has started (or throws).
  virtual void Start() = 0;
  // Stops the service and waits (at most `wait`) for its process to end; quiet when it is
  // not running.
  virtual void Stop(std::chrono::milliseconds wait) = 0;
  // Removes what Install made (the service is stopped first).
  virtual void Remove() = 0;
};

// systemd when `layout.systemd_marker` exists, else the pidfile manager.
std::unique_ptr<ServiceManager> SystemServiceManager(const Layout& layout = Layout());
std::unique_ptr<ServiceManager> PIDFileManager(const Layout& layout);
// `systemctl` runs through the executor (the system's when null; not owned).
std::unique_ptr<ServiceManager> SystemdManager(const Layout& layout,
                                               platform::Executor* executor = nullptr);

// The command line of a process (/proc/PID/cmdline, readable by every user); empty when it
// cannot be read.
std::vector<std::string> ProcessArguments(uint32_t pid);

}  // namespace labnet

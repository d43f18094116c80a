// Where each simulated IED serves MMS, the clashes between IEDs, the loopback addresses handed
// out to IEDs without one, and the check just before the workers start that every endpoint can
// really be listened on, with a sentence naming the program that holds a blocked port.
// Pure functions apart from the store callback of AssignEndpoints and the sockets of BindTest;
// safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "apperr/error.h"
#include "pyjson/value.h"

namespace runtime {

// A host text and the port value as the IED object holds it (converted only where a number
// is needed).
struct Endpoint {
  std::string host;
  pyjson::Value port;
};

// The endpoint of a simulated IED: "port" when the key exists (whatever it holds), else 102;
// "lab_ip" in lab mode when it is truthy, else "ip". network may be null.
Endpoint EffectiveEndpoint(const pyjson::Object& ied, const pyjson::Object* network);
// The endpoint of a real IED: its "live" object, the host falling back to "scl_address"'s
// "ip"; the port null when "live" has no "port".
Endpoint RealEndpoint(const pyjson::Object& ied);

// "B and A both use host:port. Give each IED its own address." for every simulated or real IED
// on the endpoint of the IED of the same role before it; a real IED without a host is skipped,
// and so is a simulated one without a host, since the address assignment gives each its own.
std::vector<std::string> EndpointConflicts(const std::vector<pyjson::ObjectPtr>& ieds,
                                           const pyjson::Object* network);

// Gives every IED whose "ip" is not truthy the first free address of 127.50.0.2 to
// 127.50.0.254, writes it into the object and hands it to assign (the project store); throws
// "No free loopback addresses" (code "validation") when none is left.
void AssignEndpoints(const std::vector<pyjson::ObjectPtr>& ieds,
                     const std::function<void(const std::string& ied_id,
                                              const std::string& address)>& assign);

// The failure of a bind check: the coded error that is reported, and the payload of the
// listen_check_failed event.
class ListenFailure : public apperr::Error {
 public:
  ListenFailure(std::string message, pyjson::ObjectPtr event)
      : apperr::Error(apperr::Kind::kCoded, std::move(message), "validation"),
        event_(std::move(event)) {}
  const pyjson::ObjectPtr& event() const { return event_; }

 private:
  pyjson::ObjectPtr event_;
};

// Checks the IEDs being started in order: an IP host, IPv4 only (an IPv4 address in IPv6 form
// is taken as IPv4), loopback or a lab address present on the card, a port of 1..65535, no
// endpoint twice, and a bind. Throws apperr::Error (ListenFailure for a failed bind).
void Preflight(const std::vector<pyjson::ObjectPtr>& ieds, const pyjson::Object* network,
               const std::vector<std::string>& lab_addresses);

// Opens an IPv4 TCP listener on address:port (SO_REUSEADDR, never inherited) and closes it
// at once; the error of the first failing step, or none. The socket is closed on every path.
std::error_code BindTest(const std::string& address, int port);

// "[Errno N] <system text>", the POSIX form of an operating-system failure.
std::string OsErrorText(const std::error_code& err);

// The sentence and event for a failed bind of the IED's endpoint, naming the port's holder.
// unprivileged_start is the lowest port that needs no right (the system's setting when < 0).
ListenFailure ListenProblem(const std::string& name, const std::string& address, int port,
                            const std::error_code& err, int unprivileged_start = -1);

}  // namespace runtime

// The settings changes of IEDs and of the network that the project service makes inside a
// project edit, the endpoint clash check they share, and the loopback addresses that imported
// IEDs get. Refusals are apperr::Error kind 0 with the code "validation" unless said; value-rule
// errors (project::pyval::Error) pass through unchanged. The functions run on the caller's task
// under the project service's lock; they change the project they are given only on success
// (AssignEndpoints keeps the addresses it gave before failing).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "project/document.h"

namespace project {

// One message per clash between two IEDs that would run on the same role, host and port
// ("Bay2 and Bay1 both use 127.50.0.2:102. Give each IED its own address."), in IED order.
// A simulated IED runs on its effective endpoint, a real IED with an address on its real
// endpoint; others are skipped. A host or port that is an object or list throws the
// unhashable-type error.
std::vector<std::string> EndpointConflicts(const List& ieds, const Value& network);

// Applies a change of the network section: a change that names only nominal_hz keeps the
// current section; any other change starts from the defaults for mode, adapter and label and
// keeps the frequency and GOOSE settings. Refuses clashes with the first message (all messages
// as details). Sets and returns the project's new `network`.
ObjectPtr UpdateNetwork(Object& project, const Value& change);

// Stores the GOOSE reach with its uplink and share adapters over the project's `network`.
ObjectPtr SaveReach(Object& project, const Value& reach, const Value& uplink, const Value& share);

// Applies a settings change (keys among role, live, lab_ip, goose_publish, port) to one IED of
// the project, checked, with address seeding on a role change and the clash check. Writes the
// five settings and the port into the IED object itself (the caller works on a copy of the
// document that it will commit) and returns {role, live, lab_ip, goose_publish, port}.
ObjectPtr UpdateIED(Object& project, std::string_view ied_id, const Value& change);

// Gives every IED whose `ip` is empty the first free address 127.50.0.2 ... 127.50.0.254.
// Throws "No free loopback addresses" when none is left.
void AssignEndpoints(const List& ieds);

}  // namespace project

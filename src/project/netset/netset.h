// The rules of the project's `network` section (loopback or lab network, the lab adapter, the
// nominal frequency, where GOOSE may go) and of the per-IED settings that say how an IED takes
// part in a run: role, GOOSE publishing, lab address, test mode and the `live` settings of a
// real IED. Each check fills the defaults, refuses what is wrong with one fixed sentence (a
// kind-1 apperr::Error) and returns a new, normalised object; value-rule errors
// (project::pyval::Error) pass through unchanged. No function changes its arguments; all are
// safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "pyjson/value.h"

namespace project::netset {

using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

// A new network section: mode "loopback", adapter_guid "", adapter_label "", nominal_hz 50,
// goose_reach "inside", goose_uplink_guid "", goose_share_guid "".
ObjectPtr DefaultNetwork();
// Checks and normalises a network section (any value); the result has exactly the seven keys.
ObjectPtr ValidateNetwork(const Value& value);
// Whether a restore must tell the user that GOOSE now stays inside: the restored mode is "lab"
// and the stored section did not hold `goose_reach`.
bool LabNotice(const Value& stored, const Object& restored);

// A new `live` object: ip "", port 102, access "auto_reports", poll_ms 1000.
ObjectPtr DefaultLive();
// Checks and normalises a `live` object; allow_commands appears only when true, local only when
// not empty.
ObjectPtr ValidateLive(const Value& value);
// Checks and normalises a `test_mode` object into {devices, simulation}.
ObjectPtr ValidateTestMode(const Value& value);
// Checks the five run settings of one IED and returns them in the order role, live, lab_ip,
// goose_publish, test_mode. A key present with null counts as given. The IED is not changed.
ObjectPtr ValidateIEDSettings(const Object& ied);

// Where a simulated IED runs: its lab_ip in lab mode when it has one, else its ip (null when
// absent); its port (102 when absent). Values as stored.
struct Endpoint {
  Value host;
  Value port;
};
Endpoint EffectiveEndpoint(const Object& ied, const Value& network);

// Whether commands may be sent to the real IED: its live object's allow_commands is true.
bool AllowsCommands(const Object& ied);

// Where a real IED is reached: the live ip (origin "override"), else the SCL address ("scd"),
// else the empty text ("missing"); the port of the live settings.
struct RealAddress {
  Value host;
  Value port;
  std::string origin;
};
RealAddress RealEndpoint(const Object& ied);

// The address check: null or "" give ""; anything else must be a dotted IPv4 address that is a
// normal device address (not 0.0.0.0, not multicast, loopback only when allowed); the result is
// its dotted text. Refusals begin with label.
std::string CheckedIPv4(const Value& value, std::string_view label, bool allow_loopback);
// An integer (not a boolean or a float) from 1 to 65535, returned as it is; the refusal begins
// with label.
const Value& CheckedPort(const Value& value, std::string_view label);

// The four numbers of a dotted IPv4 text (each 0 to 255, one to three ASCII digits, no leading
// zero), or nullopt.
std::optional<std::array<int, 4>> ParseIPv4(std::string_view text);

}  // namespace project::netset

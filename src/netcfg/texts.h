// The user texts of the network set-up and the lab network that name the place of a change.
// This PC is never "Windows" to the user: texts that named Windows as actor or place drop the
// word or say "this PC". One table, so that every service words them alike.
#pragma once

#include "platform/executor.h"

namespace netcfg::texts {

inline constexpr char kAlreadyOnAdapter[] =
    "This address is already on the adapter. Trevalinor will use it but will not remove it later, "
    "because Trevalinor did not add it.";
inline constexpr char kMissingSCDAddress[] =
    "This IED has no IP address in the SCD. Switch to 'free addresses on the adapter' or type an "
    "address.";
inline constexpr char kNoNetwork[] =
    "This adapter has no usable IPv4 network yet. Use the SCD addresses instead.";
inline constexpr char kNetworkFull[] = "No free address left in this network.";
inline constexpr char kTyped[] = "Address typed by you.";
inline constexpr char kRunning[] =
    "Trevalinor put this address on while the IED runs and takes it off at Stop.";
inline constexpr char kNotChecked[] =
    "Not used on this PC. Devices in this new network can only be checked after the address is "
    "added; this PC reports a clash then.";
inline constexpr char kNoAnswer[] = "No other device answered on this address.";
inline constexpr char kHelperOff[] =
    "Trevalinor needs its network service to put this address on at Start and take it off at "
    "Stop, and the program that installs it is missing. Reinstall Trevalinor.";
inline constexpr char kManualForm[] =
    "Enter an IPv4 address such as 192.168.1.21 and a prefix from 8 to 30";
inline constexpr char kManualHost[] = "Use a host address inside a /8 to /30 network";
inline constexpr char kManualClass[] =
    "Loopback, multicast and 169.254.x.x addresses cannot be used for the lab";
inline constexpr char kNoIED[] =
    "No IED is set to 'Simulate', so there is nothing to put on the network. Set an IED to "
    "'Simulate' in Devices first.";
inline constexpr char kAdapterGone[] =
    "That network adapter is no longer available. Refresh the adapter list.";
inline constexpr char kSaved[] = "Saved address of this device.";

// Preview steps.
inline constexpr char kStepCards[] = "Read the network card";
inline constexpr char kStepAddresses[] = "Check each address on the network";
inline constexpr char kStepFirewall[] = "Read the firewall rules";
inline constexpr char kStepPlan[] = "Prepare the exact changes";

// Failures of reads and helpers.
inline constexpr char kAdaptersUnreadable[] = "The network adapters could not be listed: ";
inline constexpr char kFirewallUnreadable[] = "The firewall could not be read: ";
inline constexpr const char* kNotPermitted = platform::kNotPermittedText;
inline constexpr const char* kHelperTimedOut = platform::kElevationTimedOut;
inline constexpr char kHelperNotStarted[] = "This PC could not start the network helper (error %d)";

// The address changes of simulated devices on a real card.
inline constexpr char kStopFirstIED[] =
    "Stop the simulation first: a new address on a network card is approved once on this PC, then "
    "used from the next Start.";
inline constexpr char kStopFirstSNMP[] =
    "Stop the simulation first: the new address is approved once while nothing runs.";

}  // namespace netcfg::texts

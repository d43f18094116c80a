// The installer's "firewall" command: the firewall changes the change journal of a data folder
// still has in force, undone without a prompt (the installer already runs elevated).
#pragma once

#include <string>

#include "labnet/installer.h"

namespace labnet {

// Undoes the recorded firewall changes of the data folder with the system's change backend.
// `ied_worker` is the simulated IED worker beside the installer, `self` the installer. What the
// run creates in the data folder's "network" folder (the journal among it) is handed to the
// data folder's owner.
Outcome FirewallOutcome(const std::string& data_dir, const std::string& ied_worker,
                        const std::string& self);

// Hands every entry of the folder and of its "requests" folder (and the folder itself) that
// root owns to `uid`, never following a symbolic link.
void HandOver(const std::string& network_dir, uid_t uid);

}  // namespace labnet

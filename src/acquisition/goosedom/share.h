// Which real network adapter GOOSE may leave the PC on (the uplink), and the rules that decide
// from the project's network section whether it is shared, held back, how risky it is and what
// the user is told. Pure functions of JSON values.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "acquisition/goosedom/goosedom.h"

namespace acquisition::goosedom {

// The uplink choice {"guid", "label", "kind", "connected", "auto", "why", "reason"}: the adapter
// chosen under Advanced, else the lab adapter in lab mode, else the best connected wired one.
// network may be null.
ObjectPtr PickUplink(const List& adapters, const Object* network);
// The adapters a user may choose by hand, each a choice with a "warning" text.
std::vector<ObjectPtr> AdvancedChoices(const List& adapters);
// The capture library's loopback adapter (never an uplink).
bool IsNpcapLoopback(const Value& adapter);
// Lower-casing as the front end's language does it: simple mappings plus U+0130 and the final
// sigma; invalid UTF-8 bytes become U+FFFD.
std::string PyLower(std::string_view text);

// "inside" unless the network section says otherwise.
std::string Reach(const Object* network);
bool Shares(const Object* network, const Object& uplink);
bool Confirmed(const Object* network, const Object& uplink);

using StateMessage = std::pair<std::string, std::string>;
// ("", "") when nothing holds sharing back, else ("share_held" | "confirm", message).
StateMessage Hold(const Object* network, const Object& uplink, bool npcap_installed,
                  const List& ieds);
// {"level": "high" | "warning", "reasons": [...]}.
ObjectPtr Risk(const Object& uplink, const List& ieds, bool heard_real);
// The state and sentence shown for GOOSE, from the hold and the engine's snapshot.
StateMessage Status(const Object& uplink, const std::string& hold_state,
                    const std::string& hold_message, const Object* snapshot);

}  // namespace acquisition::goosedom

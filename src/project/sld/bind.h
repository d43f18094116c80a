// Switch bindings of a symbol drawn from an SCL substation section: the double-point position
// signal and the double-point control of the IEDs that the equipment's LNode elements name,
// or plain sentences saying why there is none. Pure computation; safe on any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pyjson/value.h"
#include "scl/readers.h"

namespace project::sld {

struct Binding {
  pyjson::Value state_mapping;    // {mode "direct", source {ied_id, ref, report_ref}} or null
  pyjson::Value control_binding;  // {ied_id, ref} or null
  std::vector<std::string> notes;
};

// kind: the symbol's kind; ieds: the project's IED objects; domains: the file's logical-device
// names; unloadable: the file's IEDs that cannot be imported, with their reasons.
Binding Bind(std::string_view kind, const std::vector<scl::LNode>& lnodes, const pyjson::List& ieds,
             const std::map<scl::DomainKey, std::string>& domains,
             const std::map<std::string, std::string>& unloadable);

}  // namespace project::sld

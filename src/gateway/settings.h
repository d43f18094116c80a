// The defaults of the gateway section and its master section and the checks of their protocol
// settings, listen choice and target host. Messages are kind-1 apperr::Error; the attribute and
// unhashable failures of the value rules are Crash. Pure functions over the constant tables.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "gateway/tables.h"
#include "gateway/values.h"

namespace gateway {

// New default sections each call: nothing is shared between calls.
ObjectPtr EmptyGateway();
ObjectPtr EmptyMaster();

// Which tool's flag rule a check uses: the gateway's (only "unsolicited", "Unsolicited
// reporting is on or off") or the master's ("<label> is on or off").
enum class Tool { kGateway, kMaster };

// The defaults of a protocol's settings in key order.
ObjectPtr SettingsObject(std::span<const Setting> rules);
// The clean settings of the protocol from the sent value (falsy counts as empty): unknown keys,
// non-Boolean flags and integers out of range are refused with the first bad key's message;
// for "iec104" then t2 < t1 and w <= k.
ObjectPtr CheckSettings(std::string_view protocol, std::span<const Setting> rules,
                        const Value& sent, Tool tool);
// CheckSettings with the gateway's rules of the protocol ("Choose IEC 104, Modbus TCP or DNP3"
// for another one).
ObjectPtr ValidateSettings(std::string_view protocol, const Value& sent);
// CheckSettings with the master's rules ("Choose IEC 104 (iec104), DNP3 (dnp3) or Modbus TCP
// (modbus)" for a protocol that is no such text).
ObjectPtr ValidateMasterSettings(const Value& protocol, const Value& sent);

// "this_pc" gives "127.0.0.1", "network" "0.0.0.0"; an object or list is unhashable.
std::string ListenAddress(const Value& choice);
// The trimmed host: 1 to 253 ASCII letters, digits, dots and hyphens, beginning and ending with
// a letter or digit.
std::string ValidateHost(const Value& host);

// "common_address" gives "Common address", "t2" "T2".
std::string SettingLabel(std::string_view key);
// The 64-bit integer under the key, 0 when missing or no integer.
int64_t Number(const Object& settings, std::string_view key);

}  // namespace gateway

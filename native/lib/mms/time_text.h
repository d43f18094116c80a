// Text forms of MMS times: the ISO form the value printer uses and the GeneralizedTime form of
// the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mms {

// "2024-03-01T12:00:00.250Z" for milliseconds since 1970 (negative values lie before 1970).
std::string IsoTimeText(int64_t ms);

// The GeneralizedTime form sent on the wire: "20240301120000.250Z".
std::string GeneralizedTimeText(int64_t ms);

// Reads YYYYMMDDHH[MM[SS]][.f...|,f...][Z|+hhmm|-hhmm]. Fractions beyond milliseconds are cut;
// a time without a zone is taken as UTC. nullopt when the text is not of that form or names an
// impossible date or time.
std::optional<int64_t> ParseGeneralizedTime(std::string_view text);

}  // namespace mms

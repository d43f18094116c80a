// Shared by the BER-coded layers (presentation and ACSE); not part of the public interface.
#pragma once

#include <string>

#include "asn1/ber.h"
#include "mms/iso/error.h"

namespace mms::iso {

// Runs a decode and turns BER failures into IsoError(kMalformed) naming the unit.
template <typename Fn>
auto GuardDecode(const char* unit, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const asn1::DecodeError& e) {
    throw IsoError(IsoErrorKind::kMalformed, std::string(unit) + ": " + e.what());
  }
}

}  // namespace mms::iso

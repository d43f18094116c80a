// Decode and Unprotect on arbitrary bytes: neither may crash or read past its input.
#include <cstddef>
#include <cstdint>

#include "snmp/proto/usm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const snmp::proto::Keys keys = [] {
    snmp::proto::KeyCache cache;
    return cache.Localize("\x80\x00\x00\x00\x01", "u", "authPriv", "sha", "authpass1", "aes128",
                          "privpass1");
  }();
  try {
    snmp::proto::Message m = snmp::proto::Decode({data, size});
    try {
      snmp::proto::Unprotect(m, &keys);
    } catch (const std::exception&) {
    }
  } catch (const snmp::proto::MalformedError&) {
  }
  return 0;
}

// The few fields of a GOOSE Ethernet frame that the engine needs: addresses, an optional 802.1Q
// tag, the APPID and the gocbRef, the goosePdu's first field.
//
// The reading is lenient on purpose: the engine forwards frames, it does not check them, so the
// APDU length, the reserved words and everything after the gocbRef are not read (the strict
// decoder of goose/frame.h is for receivers of the data).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tavrin_goose {

using Mac = std::array<uint8_t, 6>;

// "01-0C-CD-01-00-01".
std::string MacText(const Mac& mac);
inline bool Multicast(const Mac& mac) { return (mac[0] & 0x01) != 0; }
// Locally administered (the second-lowest bit of the first byte): the simulators' addresses.
inline bool LocallyAdministered(const Mac& mac) { return (mac[0] & 0x02) != 0; }

struct Info {
  Mac dst{};
  Mac src{};
  bool vlan = false;
  uint16_t app_id = 0;
  std::string gocb_ref;  // byte for byte, possibly empty
  size_t length = 0;     // of the whole frame
};

// Reads `frame` into `info`; nullptr on success, else one of the fixed texts "not a GOOSE frame",
// "GOOSE frame without goosePdu", "GOOSE length is truncated", "GOOSE length is not supported",
// "GOOSE frame without gocbRef", "GOOSE gocbRef is truncated".
const char* Parse(std::span<const uint8_t> frame, Info& info);

struct BerLength {
  size_t value = 0;
  size_t used = 0;
};
// One BER length at `pos`: short form, or long form of 1 to 3 bytes. nullptr on success, else
// "GOOSE length is truncated" (no byte at pos) or "GOOSE length is not supported".
const char* ReadBerLength(std::span<const uint8_t> frame, size_t pos, BerLength& out);

}  // namespace tavrin_goose

// Test helpers of the frame tests: refusal tables for the decoders, and a classic pcap capture
// file (microsecond time stamps, link type Ethernet) that the dissector tests hand to tshark,
// with the small shell helpers around it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "asn1/ber.h"
#include "asn1/test_hex.h"
#include "peertest/tools.h"

namespace goose::test {

// A change to a valid frame that its decoder must refuse at `offset`.
struct Refusal {
  std::string name;
  std::function<void(std::vector<uint8_t>&)> edit;
  size_t offset;
};

// An edit that overwrites the octets from `at` on with `hex`.
inline std::function<void(std::vector<uint8_t>&)> Patch(size_t at, std::string hex) {
  return [at, hex](std::vector<uint8_t>& bytes) {
    const std::vector<uint8_t> octets = asn1::test::Hex(hex);
    std::copy(octets.begin(), octets.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  };
}

// Applies each case to a copy of `sample`; `decode` must throw asn1::DecodeError at its offset.
template <typename Decode>
void ExpectRefusals(const std::vector<uint8_t>& sample, const std::vector<Refusal>& cases,
                    Decode decode) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = sample;
    c.edit(bytes);
    try {
      decode(bytes);
      ADD_FAILURE() << "accepted " << asn1::test::HexText(bytes);
    } catch (const asn1::DecodeError& error) {
      EXPECT_EQ(error.offset(), c.offset) << error.what();
    }
  }
}

struct CapturedFrame {
  uint64_t time_ns = 0;  // capture time stamp
  std::vector<uint8_t> bytes;
};

inline void WritePcapFile(const std::string& path, const std::vector<CapturedFrame>& frames) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  // Written in host order; the magic number tells readers which order that is.
  u32(0xA1B2C3D4);  // magic, microsecond resolution
  u16(2);           // version 2.4
  u16(4);
  u32(0);      // time zone offset
  u32(0);      // time stamp accuracy
  u32(65535);  // snapshot length
  u32(1);      // link type Ethernet
  for (const CapturedFrame& frame : frames) {
    u32(static_cast<uint32_t>(frame.time_ns / 1'000'000'000));
    u32(static_cast<uint32_t>(frame.time_ns % 1'000'000'000 / 1000));
    u32(static_cast<uint32_t>(frame.bytes.size()));
    u32(static_cast<uint32_t>(frame.bytes.size()));
    out.write(reinterpret_cast<const char*>(frame.bytes.data()),
              static_cast<std::streamsize>(frame.bytes.size()));
  }
  if (!out) throw std::runtime_error("cannot write " + path);
}

using peertest::HaveTool;
using peertest::SplitFrames;
// Throws when the command does not exit with 0.
inline std::string RunCommand(const std::string& command) {
  return peertest::RunCommandChecked(command);
}

}  // namespace goose::test

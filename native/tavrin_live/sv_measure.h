// What the Sampled Values listener reads from frames: the publisher's identity from the header
// of every captured packet (PeekSvFrame), and per ASDU of a supervised stream its counters,
// header values, channel quality and, for 9-2LE streams, the per-cycle RMS, magnitude and angle
// of each channel (OnSvAsdu). Pure: the caller holds the stream's lock and gives the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sv/frame.h"

namespace tavrin_live {

// Packets are looked at up to this many bytes.
inline constexpr size_t kSvPeekBytes = 1600;

struct SvPublisher {
  uint16_t app_id = 0;
  std::string mac;       // destination, "01-0C-CD-04-00-01"
  std::string src_mac;   // source, same form
  std::string sv_id;     // of the first ASDU
  int32_t vlan_id = -1;  // -1 without an 802.1Q tag
  bool simulate = false;

  friend bool operator==(const SvPublisher&, const SvPublisher&) = default;
};

// The BER length at `position` (short form, or 0x81/0x82 with one or two octets before `end`);
// -1 otherwise (also the indefinite form). On success `position` moves past the length octets.
int64_t ReadBerLength(std::span<const uint8_t> bytes, size_t end, size_t& position);

// The publisher of a Sampled Values frame, or nothing when the packet is not one in the plain
// form (savPdu, noASDU, the ASDU sequence without a security element, a first ASDU with its
// svID); reads only within the packet and within the header's Length.
std::optional<SvPublisher> PeekSvFrame(std::span<const uint8_t> bytes);

// "APPID/MAC": the APPID in decimal, then the MAC text.
std::string SvPublisherKey(uint16_t app_id, const std::string& mac);

struct SvChannel {
  double sum_sq = 0;
  double re = 0;
  double im = 0;
  int32_t count = 0;
  double rms = 0;
  double magnitude = 0;
  double angle = 0;    // degrees
  bool valid = false;  // from the first complete cycle on
};

struct SvStream {
  std::string key;
  std::string mac;
  std::string publisher_key;
  std::string layout = "raw";
  uint16_t app_id = 0;
  int32_t per_cycle = 0;
  std::vector<std::string> channels;
  std::vector<double> scale;
  int32_t wrap = 0;
  int64_t last_smp_cnt = -1;
  uint64_t lost = 0;
  uint64_t restarts = 0;
  std::vector<SvChannel> channel_states;
  uint64_t asdus = 0;
  uint64_t interval_asdus = 0;
  int64_t last_asdu_ms = 0;    // steady clock
  int64_t last_report_ms = 0;  // steady clock
  uint64_t invalid_quality = 0;
  double rate = 0;
  std::string sv_id;
  std::string dataset;
  std::string state = "waiting";
  uint32_t conf_rev = 0;
  int32_t smp_rate = -1;
  int32_t smp_mod = -1;
  int32_t smp_synch = -1;
  int32_t data_size = 0;
  std::vector<int64_t> raw;
};

// One ASDU of the stream at `now_ms`.
void OnSvAsdu(SvStream& stream, const sv::Asdu& asdu, int64_t now_ms);

}  // namespace tavrin_live

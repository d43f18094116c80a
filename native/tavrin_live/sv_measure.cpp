#include "tavrin_live/sv_measure.h"

#include <cmath>

#include "goose/frame.h"

namespace tavrin_live {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;

std::string MacText(std::span<const uint8_t> bytes) {
  goose::MacAddress mac{};
  for (size_t i = 0; i < mac.size(); ++i) mac[i] = bytes[i];
  return goose::FormatMac(mac);
}

// A constructed element's tag at `position` and its length; the content must start before
// `end` and end at or before it. Moves `position` to the content.
bool Enter(std::span<const uint8_t> bytes, size_t end, size_t& position, uint8_t tag) {
  if (position >= end || bytes[position] != tag) return false;
  ++position;
  const int64_t length = ReadBerLength(bytes, end, position);
  if (length < 0 || position >= end) return false;
  return position + static_cast<size_t>(length) <= end;
}

// The 16-bit value of quality octets offset+2 and offset+3 of slot k.
uint16_t QualityLow(const sv::Asdu& asdu, size_t offset) {
  return static_cast<uint16_t>((asdu.seq_data[offset + 2] << 8) | asdu.seq_data[offset + 3]);
}

void AddSample(SvChannel& channel, int32_t per_cycle, uint16_t smp_cnt, double x) {
  const int32_t s = smp_cnt % per_cycle;
  if (s == 0)
    channel = SvChannel{0, 0, 0, 0, channel.rms, channel.magnitude, channel.angle, channel.valid};
  channel.sum_sq += x * x;
  const double theta = s * kTwoPi / per_cycle;
  channel.re += x * std::cos(theta);
  channel.im -= x * std::sin(theta);
  channel.count += 1;
  if (s == per_cycle - 1) {
    if (channel.count == per_cycle) {
      channel.rms = std::sqrt(channel.sum_sq / per_cycle);
      channel.magnitude =
          std::sqrt(channel.re * channel.re + channel.im * channel.im) * std::sqrt(2.0) / per_cycle;
      channel.angle = std::atan2(channel.im, channel.re) * 180.0 / kPi;
      channel.valid = true;
    }
    channel.sum_sq = channel.re = channel.im = 0;
    channel.count = 0;
  }
}

}  // namespace

int64_t ReadBerLength(std::span<const uint8_t> bytes, size_t end, size_t& position) {
  end = std::min(end, bytes.size());
  if (position >= end) return -1;
  const uint8_t first = bytes[position++];
  if (first < 0x80) return first;
  if (first != 0x81 && first != 0x82) return -1;
  const size_t count = first == 0x81 ? 1 : 2;
  if (position + count > end) return -1;
  int64_t length = 0;
  for (size_t i = 0; i < count; ++i) length = (length << 8) | bytes[position++];
  return length;
}

std::optional<SvPublisher> PeekSvFrame(std::span<const uint8_t> bytes) {
  if (bytes.size() > kSvPeekBytes) bytes = bytes.first(kSvPeekBytes);
  const size_t length = bytes.size();
  if (length < 22) return std::nullopt;
  SvPublisher publisher;
  publisher.mac = MacText(bytes.subspan(0, 6));
  publisher.src_mac = MacText(bytes.subspan(6, 6));
  size_t e = 12;
  if (bytes[12] == 0x81 && bytes[13] == 0x00) {
    publisher.vlan_id = ((bytes[14] * 256) & 0x0FFF) | bytes[15];
    e = 16;
  }
  if (length < e + 10) return std::nullopt;
  if (bytes[e] != 0x88 || bytes[e + 1] != 0xBA) return std::nullopt;
  publisher.app_id = static_cast<uint16_t>((bytes[e + 2] << 8) | bytes[e + 3]);
  const size_t declared = static_cast<size_t>((bytes[e + 4] << 8) | bytes[e + 5]);
  publisher.simulate = (bytes[e + 6] & 0x80) != 0;
  if (declared < 8) return std::nullopt;
  const size_t end = e + 2 + declared;
  if (end > length) return std::nullopt;
  size_t position = e + 10;
  if (!Enter(bytes, end, position, 0x60)) return std::nullopt;
  if (position >= end || bytes[position] != 0x80) return std::nullopt;
  ++position;
  const int64_t count_length = ReadBerLength(bytes, end, position);
  if (count_length < 0 || position + static_cast<size_t>(count_length) > end) return std::nullopt;
  position += static_cast<size_t>(count_length);
  if (!Enter(bytes, end, position, 0xA2)) return std::nullopt;
  if (!Enter(bytes, end, position, 0x30)) return std::nullopt;
  if (position >= end || bytes[position] != 0x80) return std::nullopt;
  ++position;
  const int64_t id_length = ReadBerLength(bytes, end, position);
  if (id_length < 0 || position + static_cast<size_t>(id_length) > end) return std::nullopt;
  publisher.sv_id.assign(reinterpret_cast<const char*>(bytes.data() + position),
                         static_cast<size_t>(id_length));
  return publisher;
}

std::string SvPublisherKey(uint16_t app_id, const std::string& mac) {
  return std::to_string(app_id) + "/" + mac;
}

void OnSvAsdu(SvStream& stream, const sv::Asdu& asdu, int64_t now_ms) {
  const int64_t count = asdu.smp_cnt;
  if (stream.last_smp_cnt >= 0 && stream.wrap > 0) {
    const int64_t wrap = stream.wrap;
    const int64_t gap = (((count - stream.last_smp_cnt - 1) % wrap) + wrap) % wrap;
    if (gap > wrap / 2) {
      stream.restarts += 1;
    } else {
      stream.lost += static_cast<uint64_t>(gap);
    }
  }
  stream.last_smp_cnt = count;
  stream.asdus += 1;
  stream.interval_asdus += 1;
  stream.last_asdu_ms = now_ms;
  stream.sv_id = asdu.sv_id;
  stream.dataset = asdu.dat_set.value_or("");
  stream.conf_rev = asdu.conf_rev;
  stream.smp_rate = asdu.smp_rate ? *asdu.smp_rate : -1;
  stream.smp_mod = asdu.smp_mod ? *asdu.smp_mod : -1;
  stream.smp_synch = asdu.smp_synch;
  const size_t size = asdu.seq_data.size();
  stream.data_size = static_cast<int32_t>(size);
  const bool measurable = stream.layout == "9-2LE" && size == 64 && stream.per_cycle > 0;
  bool invalid = false;
  for (size_t k = 0; k < stream.channels.size() && 8 * k + 8 <= size; ++k) {
    const int32_t v = asdu.Int32At(8 * k);
    if ((QualityLow(asdu, 8 * k + 4) & 3) == 2) invalid = true;
    if (measurable && k < stream.channel_states.size()) {
      const double factor = k < stream.scale.size() ? stream.scale[k] : 1.0;
      AddSample(stream.channel_states[k], stream.per_cycle, asdu.smp_cnt, v * factor);
    }
  }
  if (invalid) stream.invalid_quality += 1;
  if (!measurable && stream.raw.empty()) {
    for (size_t offset = 0; offset < 64 && offset + 4 <= size; offset += 4) {
      stream.raw.push_back(asdu.Int32At(offset));
    }
  }
}

}  // namespace tavrin_live

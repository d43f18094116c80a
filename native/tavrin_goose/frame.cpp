#include "tavrin_goose/frame.h"

#include "goose/frame.h"

namespace tavrin_goose {

std::string MacText(const Mac& mac) { return goose::FormatMac(mac); }

const char* ReadBerLength(std::span<const uint8_t> frame, size_t pos, BerLength& out) {
  if (pos >= frame.size()) return "GOOSE length is truncated";
  const uint8_t b = frame[pos];
  if (b < 0x80) {
    out = {b, 1};
    return nullptr;
  }
  const size_t n = b & 0x7F;
  if (n == 0 || n > 3 || frame.size() - pos - 1 < n) return "GOOSE length is not supported";
  size_t value = 0;
  for (size_t k = 1; k <= n; ++k) value = value << 8 | frame[pos + k];
  out = {value, n + 1};
  return nullptr;
}

const char* Parse(std::span<const uint8_t> frame, Info& info) {
  static constexpr const char* kNotGoose = "not a GOOSE frame";
  const size_t len = frame.size();
  if (len < 26) return kNotGoose;
  std::copy(frame.begin(), frame.begin() + 6, info.dst.begin());
  std::copy(frame.begin() + 6, frame.begin() + 12, info.src.begin());
  info.vlan = frame[12] == 0x81 && frame[13] == 0x00;
  const size_t off = info.vlan ? 16 : 12;
  if (len < off + 11 || frame[off] != 0x88 || frame[off + 1] != 0xB8) return kNotGoose;
  info.app_id = static_cast<uint16_t>(frame[off + 2] << 8 | frame[off + 3]);
  if (frame[off + 10] != 0x61) return "GOOSE frame without goosePdu";
  BerLength pdu;
  if (const char* e = ReadBerLength(frame, off + 11, pdu)) return e;
  const size_t pos = off + 11 + pdu.used;
  if (pos >= len || frame[pos] != 0x80) return "GOOSE frame without gocbRef";
  BerLength ref;
  if (const char* e = ReadBerLength(frame, pos + 1, ref)) return e;
  const size_t start = pos + 1 + ref.used;
  if (ref.value > len - start) return "GOOSE gocbRef is truncated";
  info.gocb_ref.assign(reinterpret_cast<const char*>(frame.data() + start), ref.value);
  info.length = len;
  return nullptr;
}

}  // namespace tavrin_goose

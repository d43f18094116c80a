// Test helper: ZIP files made by hand, with the fields a damaged or hostile archive may get
// wrong (its declared sizes and CRC-32 above all).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/test_peak.h"
#include "store/archive/encoder.h"

namespace store::archive::testing {

// Hostile projects are opened at a quarter of the project limit (the decode budget follows it),
// so the bound on an open's peak growth is a quarter of 300 MB; a sanitizer build gets half as
// much again for its red zones and the freed blocks it holds back. The limit holds while this
// lives.
struct QuarterLimit {
  static constexpr int64_t kScale = 4;
#ifdef TRV_TEST_PEAK_ASAN
  static constexpr long kMostMiB = 450 / kScale;
#else
  static constexpr long kMostMiB = 300 / kScale;
#endif
  QuarterLimit() { SetMaxProjectBytes(kMaxProjectBytes / kScale); }
  ~QuarterLimit() { SetMaxProjectBytes(kMaxProjectBytes); }
  QuarterLimit(const QuarterLimit&) = delete;
  QuarterLimit& operator=(const QuarterLimit&) = delete;
};

// One entry of a hand-made ZIP file, with the fields a damaged archive may get wrong.
struct Entry {
  std::string name = "project.json";
  std::string data = "{}";
  uint16_t method = 8;
  std::optional<uint32_t> declared_size;  // default: the data's length
  std::optional<uint32_t> crc;            // default: the data's CRC-32
  std::optional<uint64_t> zip64_size;     // a declared size in a ZIP64 extra field instead

  Entry& Name(std::string n) { return name = std::move(n), *this; }
  Entry& Data(std::string d) { return data = std::move(d), *this; }
  Entry& Method(uint16_t m) { return method = m, *this; }
  Entry& Size(uint32_t s) { return declared_size = s, *this; }
  Entry& Crc(uint32_t c) { return crc = c, *this; }
  Entry& Zip64Size(uint64_t s) { return zip64_size = s, *this; }
};

inline void Put16(std::string& o, uint32_t v) {
  o += static_cast<char>(v & 0xFF);
  o += static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(std::string& o, uint32_t v) {
  Put16(o, v & 0xFFFF);
  Put16(o, v >> 16);
}

inline std::string RawDeflate(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string MakeZip(const std::vector<Entry>& entries) {
  std::string body, dir;
  for (const Entry& e : entries) {
    const std::string payload = e.method == 8 ? RawDeflate(e.data) : e.data;
    const uint32_t crc =
        e.crc.value_or(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size()));
    const uint32_t size = e.zip64_size ? 0xFFFFFFFFu
                                       : e.declared_size.value_or(static_cast<uint32_t>(e.data.size()));
    std::string extra;
    if (e.zip64_size) {
      Put16(extra, 1);
      Put16(extra, 8);
      Put32(extra, static_cast<uint32_t>(*e.zip64_size));
      Put32(extra, static_cast<uint32_t>(*e.zip64_size >> 32));
    }
    const auto offset = static_cast<uint32_t>(body.size());
    std::string common;
    Put16(common, 20);
    Put16(common, 0);
    Put16(common, e.method);
    Put32(common, 0);  // time and date
    Put32(common, crc);
    Put32(common, static_cast<uint32_t>(payload.size()));
    Put32(common, size);
    Put16(common, static_cast<uint32_t>(e.name.size()));
    Put16(common, static_cast<uint32_t>(extra.size()));
    Put32(body, 0x04034B50);
    body += common + e.name + extra + payload;
    Put32(dir, 0x02014B50);
    Put16(dir, 20);
    dir += common;
    Put16(dir, 0);
    Put16(dir, 0);
    Put16(dir, 0);
    Put32(dir, 0);
    Put32(dir, offset);
    dir += e.name + extra;
  }
  std::string out = body + dir;
  Put32(out, 0x06054B50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(dir.size()));
  Put32(out, static_cast<uint32_t>(body.size()));
  Put16(out, 0);
  return out;
}

inline std::string Member(std::string data, uint16_t method = 8) {
  return MakeZip({Entry().Data(std::move(data)).Method(method)});
}

}  // namespace store::archive::testing

// The DNP3 codec: CRC and link frames (bytes_per_second), and parsing a response fragment of
// 200 analog objects (items_per_second = fragments per second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "dnp3/app.h"
#include "dnp3/link.h"
#include "dnp3/objects.h"

namespace {

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  return data;
}

const dnp3::LinkHeader kHeader{0x44, 1, 10};

void BM_Crc(benchmark::State& state) {
  const std::vector<uint8_t> data = Pattern(4096);
  for (auto _ : state) benchmark::DoNotOptimize(dnp3::Crc16(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Crc);

// Full frames of 250 user octets; bytes counted on the wire.
void BM_LinkEncode(benchmark::State& state) {
  const std::vector<uint8_t> user = Pattern(dnp3::kMaxLinkUserData);
  std::vector<uint8_t> out;
  out.reserve(64 * dnp3::kMaxLinkFrameSize);
  for (auto _ : state) {
    out.clear();
    for (int i = 0; i < 64; ++i) dnp3::AppendLinkFrame(out, kHeader, user);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 64 * dnp3::kMaxLinkFrameSize));
}
BENCHMARK(BM_LinkEncode);

void BM_LinkDecode(benchmark::State& state) {
  const std::vector<uint8_t> user = Pattern(dnp3::kMaxLinkUserData);
  std::vector<uint8_t> stream;
  for (int i = 0; i < 64; ++i) dnp3::AppendLinkFrame(stream, kHeader, user);
  dnp3::LinkParser parser;
  for (auto _ : state) {
    parser.Feed(stream);
    int frames = 0;
    while (auto frame = parser.Next()) ++frames;
    if (frames != 64) state.SkipWithError("frames lost");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_LinkDecode);

// A response of 200 double-precision analogs with flags (1,811 octets).
void BM_ParseAnalogResponse(benchmark::State& state) {
  std::vector<uint8_t> fragment;
  dnp3::AppHeader header;
  header.function = dnp3::FunctionCode::kResponse;
  dnp3::AppendAppHeader(fragment, header);
  std::vector<dnp3::ObjectValue> values(200);
  for (uint16_t i = 0; i < values.size(); ++i) values[i] = {i, i * 1.25, 0x01, 0, {}};
  dnp3::AppendObjects(fragment, dnp3::RangeHeader(30, 6, 0, 199), values);
  for (auto _ : state) {
    const auto app = dnp3::ParseAppHeader(fragment);
    const dnp3::ParsedObjects parsed =
        dnp3::ParseObjects(std::span(fragment).subspan(app->size()), true);
    if (parsed.blocks.size() != 1 || parsed.blocks[0].values.size() != 200) {
      state.SkipWithError("parse failed");
    }
    benchmark::DoNotOptimize(parsed.blocks.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["fragment_octets"] = static_cast<double>(fragment.size());
}
BENCHMARK(BM_ParseAnalogResponse);

}  // namespace

BENCHMARK_MAIN();

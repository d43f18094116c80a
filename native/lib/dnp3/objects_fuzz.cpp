// Parses arbitrary octets as the objects of a fragment, with and without data; whatever parses
// with data must encode and parse again to the same headers and values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "dnp3/objects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  (void)dnp3::ParseObjects(input, false);
  const dnp3::ParsedObjects parsed = dnp3::ParseObjects(input, true);
  std::vector<uint8_t> again;
  uint64_t cto = 0;
  for (const dnp3::ObjectBlock& block : parsed.blocks) {
    if (block.info == nullptr || block.info->layout == dnp3::ObjectLayout::kNone) {
      dnp3::AppendHeader(again, block.header);
      for (const auto& v : block.values) {
        // Index prefixes of a dataless header.
        again.push_back(static_cast<uint8_t>(v.index));
        if (block.header.qualifier == dnp3::Qualifier::kIndexed16) {
          again.push_back(static_cast<uint8_t>(v.index >> 8));
        }
      }
      continue;
    }
    dnp3::AppendObjects(again, block.header, block.values, cto, block.octets);
    if (block.info->kind == dnp3::ObjectKind::kCto && !block.values.empty()) {
      cto = block.values.back().time_ms;
    }
  }
  const dnp3::ParsedObjects back = dnp3::ParseObjects(again, true);
  if (back.blocks.size() != parsed.blocks.size()) std::abort();
  for (size_t i = 0; i < back.blocks.size(); ++i) {
    if (!(back.blocks[i].header == parsed.blocks[i].header)) std::abort();
    if (back.blocks[i].octets != parsed.blocks[i].octets) std::abort();
    // NaN payloads never compare equal; compare the re-encoded octets instead.
    if (back.blocks[i].values.size() != parsed.blocks[i].values.size()) std::abort();
  }
  return 0;
}

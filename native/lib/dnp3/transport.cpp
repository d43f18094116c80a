#include "dnp3/transport.h"

#include <algorithm>

namespace dnp3 {

std::vector<std::vector<uint8_t>> Segment(std::span<const uint8_t> fragment, uint8_t* sequence) {
  std::vector<std::vector<uint8_t>> segments;
  for (size_t offset = 0; offset < fragment.size(); offset += kMaxSegmentPayload) {
    const size_t n = std::min(kMaxSegmentPayload, fragment.size() - offset);
    std::vector<uint8_t> segment;
    segment.reserve(n + 1);
    uint8_t header = *sequence & 0x3F;
    if (offset == 0) header |= kTransportFir;
    if (offset + n == fragment.size()) header |= kTransportFin;
    segment.push_back(header);
    segment.insert(segment.end(), fragment.begin() + static_cast<ptrdiff_t>(offset),
                   fragment.begin() + static_cast<ptrdiff_t>(offset + n));
    segments.push_back(std::move(segment));
    *sequence = static_cast<uint8_t>((*sequence + 1) & 0x3F);
  }
  return segments;
}

void AppendFragmentFrames(std::vector<uint8_t>& out, std::span<const uint8_t> fragment,
                          const LinkHeader& link, uint8_t* sequence) {
  for (const std::vector<uint8_t>& segment : Segment(fragment, sequence)) {
    AppendLinkFrame(out, link, segment);
  }
}

Reassembler::Result Reassembler::Push(std::span<const uint8_t> segment) {
  if (complete_) {
    buffer_.clear();
    complete_ = false;
  }
  if (segment.empty()) return Result::kEmpty;
  const uint8_t header = segment[0];
  const std::span<const uint8_t> payload = segment.subspan(1);
  const uint8_t sequence = header & 0x3F;
  if (header & kTransportFir) {
    buffer_.clear();
    in_progress_ = true;
  } else if (!in_progress_) {
    return Result::kNoFir;
  } else if (sequence != next_sequence_) {
    Reset();
    return Result::kBadSequence;
  }
  if (buffer_.size() + payload.size() > max_) {
    Reset();
    return Result::kOversize;
  }
  buffer_.insert(buffer_.end(), payload.begin(), payload.end());
  next_sequence_ = static_cast<uint8_t>((sequence + 1) & 0x3F);
  if (header & kTransportFin) {
    in_progress_ = false;
    complete_ = true;
    return Result::kFragment;
  }
  return Result::kMore;
}

void Reassembler::Reset() {
  buffer_.clear();
  in_progress_ = false;
  complete_ = false;
}

std::string_view ReassemblyText(Reassembler::Result result) {
  switch (result) {
    case Reassembler::Result::kNoFir:
      return "segment dropped: no fragment in progress and no FIR";
    case Reassembler::Result::kBadSequence:
      return "fragment dropped: a segment out of sequence";
    case Reassembler::Result::kOversize:
      return "fragment dropped: longer than the largest fragment size";
    case Reassembler::Result::kEmpty:
      return "segment dropped: no transport header";
    default:
      return {};
  }
}

}  // namespace dnp3

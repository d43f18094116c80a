// Transport function: application fragments cut into link-sized segments and put together again.
//
// A segment is one header octet (FIN 0x80, FIR 0x40, a 6-bit sequence) and up to 249 octets of
// the fragment; it fills the user data of one link frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dnp3/link.h"

namespace dnp3 {

inline constexpr size_t kMaxSegmentPayload = 249;
inline constexpr size_t kMaxFragmentSize = 2048;
inline constexpr uint8_t kTransportFin = 0x80;
inline constexpr uint8_t kTransportFir = 0x40;

// Cuts `fragment` into segments (header octet included), numbering them from `*sequence`, which
// is left at the number the next fragment starts with. An empty fragment gives no segment.
std::vector<std::vector<uint8_t>> Segment(std::span<const uint8_t> fragment, uint8_t* sequence);

// Appends the link frames that carry `fragment`: one frame per segment, each with `link` as its
// header (the function, usually UNCONFIRMED_USER_DATA, is the caller's).
void AppendFragmentFrames(std::vector<uint8_t>& out, std::span<const uint8_t> fragment,
                          const LinkHeader& link, uint8_t* sequence);

// Puts segments together into fragments of at most `max_fragment` octets. A FIR segment always
// starts a new fragment (dropping an unfinished one); any other segment must carry the next
// sequence number of the fragment in progress, else it and the fragment are dropped.
class Reassembler {
 public:
  enum class Result : uint8_t {
    kMore,         // accepted; the fragment is not complete yet
    kFragment,     // a fragment is complete: see fragment()
    kNoFir,        // dropped: no fragment in progress and no FIR
    kBadSequence,  // dropped with the fragment in progress: out of sequence
    kOversize,     // dropped: the fragment would exceed the largest size
    kEmpty,        // dropped: a segment without its header octet
  };

  explicit Reassembler(size_t max_fragment = kMaxFragmentSize) : max_(max_fragment) {}

  Result Push(std::span<const uint8_t> segment);
  // The fragment completed by the last Push that returned kFragment; valid until the next Push.
  std::span<const uint8_t> fragment() const { return buffer_; }
  // Drops whatever is in progress (a connection closed).
  void Reset();

 private:
  size_t max_;
  std::vector<uint8_t> buffer_;
  bool in_progress_ = false;
  bool complete_ = false;
  uint8_t next_sequence_ = 0;
};

// Why a segment or fragment was dropped, for the stacks' logs; empty for kMore and kFragment.
std::string_view ReassemblyText(Reassembler::Result result);

}  // namespace dnp3

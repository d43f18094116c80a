// The short-lived address allocator of one add-points operation: it starts from the cells of the
// current point list, remembers what the operation has taken so far, and pairs a command with
// its status at the same offset of their blocks. Address spaces, cells and the free search are
// the gateway package's; this adds the memory, the pairing and the texts of a refused address.
// Owned by one call on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "gateway/points.h"
#include "gateway/values.h"

namespace gateway::addpoints {

// The first address of a kind's block: the four command kinds share the command block.
int64_t BlockStart(std::string_view protocol, std::string_view kind);

class Addresser {
 public:
  // Over the cells of every point of the list with a known kind and a whole-number address.
  Addresser(std::string_view protocol, const Value& points);

  // Whether a new point of the kind fits at the address: inside the protocol's range with all its
  // cells, none of them taken.
  bool Free(std::string_view kind, int64_t address) const;
  void Take(std::string_view kind, int64_t address);
  void Release(std::string_view kind, int64_t address);
  // The lowest free address from the kind's block start, taken at once.
  std::optional<int64_t> Next(std::string_view kind);
  // Takes the address, or returns why not (the range text or the "already used" text).
  std::string Claim(std::string_view kind, int64_t address);
  // The address at the reference's offset in the kind's block when free, else Next; taken.
  std::optional<int64_t> Follow(std::string_view kind, std::string_view ref_kind,
                                int64_t ref_address);

  struct PairResult {
    int64_t status = 0;
    int64_t command = 0;
    bool found = false;  // false with a taken status when only the command found no room
  };
  // The first free status and command addresses at one offset from their blocks (within the
  // first 100,000 offsets), else the next free of each.
  PairResult Pair(std::string_view status_kind, std::string_view command_kind);

  const Cells& Used() const { return used_; }

 private:
  std::string protocol_;
  int64_t low_ = 0, high_ = 0;
  Cells used_;
  // Per kind, an address below which Next found nothing free; valid while cells are only added.
  std::unordered_map<std::string, int64_t> searched_;
};

}  // namespace gateway::addpoints

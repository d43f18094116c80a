/*
 * Hands out point addresses by adding an offset to a kind's block start and testing the resulting
 * cells against one shared set of used cells. Free only reads that set, Take and Release change
 * it, and Claim, Next, Follow and Pair are built on those three. Next also keeps a search position
 * per kind, which Release has to discard.
 */
#include "gateway/addpoints/addresser.h"

#include <algorithm>

#include "gateway/tables.h"

namespace gateway::addpoints {
namespace {

constexpr int64_t kMaxPairOffsets = 100000;

struct Block {
  std::string_view kind;
  int64_t iec104, modbus;  // DNP3 numbers every kind from 0
};
constexpr Block kBlocks[] = {
    {"single", 10001, 0},     {"double", 20001, 0},           {"float", 30001, 1000},
    {"integer", 40001, 5000}, {"step_position", 45001, 8000}, {"command", 50001, 0},
};

}  // namespace

int64_t BlockStart(std::string_view protocol, std::string_view kind) {
  // The block table has one command row, so "command_single" and "command_step" are both looked up
  // as "command".
  if (kind.starts_with("command_")) kind = "command";
  for (const Block& b : kBlocks) {
    if (b.kind != kind) continue;
    if (protocol == "iec104") return b.iec104;
    if (protocol == "modbus") return b.modbus;
    return 0;
  }
  return 0;
}

Addresser::Addresser(std::string_view protocol, const Value& points)
    : protocol_(protocol), used_(UsedCells(protocol, points)) {
  // Without a limits row both bounds stay 0, so Claim then accepts no address but 0.
  if (auto limits = gateway::Lookup(kAddressLimits, protocol)) {
    low_ = limits->low;
    high_ = limits->high;
  }
}

bool Addresser::Free(std::string_view kind, int64_t address) const {
  if (address < low_) return false;
  for (const Cell& c : CellsOf(protocol_, kind, "", address)) {
    if (c.address > high_ || used_.contains(c)) return false;
  }
  return true;
}

void Addresser::Take(std::string_view kind, int64_t address) {
  for (Cell& c : CellsOf(protocol_, kind, "", address)) used_.insert(std::move(c));
}

void Addresser::Release(std::string_view kind, int64_t address) {
  for (const Cell& c : CellsOf(protocol_, kind, "", address)) used_.erase(c);
  // The freed cell may lie below a remembered position, and kinds can share cells, so the
  // positions of all kinds are dropped.
  searched_.clear();
}

std::optional<int64_t> Addresser::Next(std::string_view kind) {
  // An existing position is kept; the block start is used only on a kind's first search or after a
  // Release.
  int64_t& from =
      searched_.try_emplace(std::string(kind), BlockStart(protocol_, kind)).first->second;
  std::optional<int64_t> a = FreeAddress(protocol_, kind, from, used_);
  if (!a) return std::nullopt;
  from = *a;
  Take(kind, *a);
  return a;
}

std::string Addresser::Claim(std::string_view kind, int64_t address) {
  if (address < low_ || address > high_) {
    return "the address must be a whole number from " + std::to_string(low_) + " to " +
           std::to_string(high_);
  }
  if (!Free(kind, address)) {
    return "address " + std::to_string(address) + " is already used by another point";
  }
  Take(kind, address);
  return "";
}

std::optional<int64_t> Addresser::Follow(std::string_view kind, std::string_view ref_kind,
                                         int64_t ref_address) {
  // For iec104 a double at 20005 has offset 4, so its command_double goes to 50001 + 4 = 50005.
  const int64_t candidate =
      BlockStart(protocol_, kind) + (ref_address - BlockStart(protocol_, ref_kind));
  if (Free(kind, candidate)) {
    Take(kind, candidate);
    return candidate;
  }
  return Next(kind);
}

Addresser::PairResult Addresser::Pair(std::string_view status_kind, std::string_view command_kind) {
  const int64_t s0 = BlockStart(protocol_, status_kind);
  const int64_t c0 = BlockStart(protocol_, command_kind);
  for (int64_t i = 0; s0 + i <= high_ && c0 + i <= high_ && i < kMaxPairOffsets; ++i) {
    if (!Free(status_kind, s0 + i)) continue;
    if (!Free(command_kind, c0 + i)) continue;
    // Both free: a status and a command never share cells unless their spaces coincide, and then
    // the command's cells must be tested again once the status holds its own.
    Take(status_kind, s0 + i);
    // On Modbus, double and command_setpoint both start at register 0, so the status just taken
    // blocks the command at the same offset.
    if (Free(command_kind, c0 + i)) {
      Take(command_kind, c0 + i);
      return {s0 + i, c0 + i, true};
    }
    Release(status_kind, s0 + i);
  }
  // No common offset worked, so the two addresses are now chosen independently. The status stays
  // taken even if the command search fails.
  std::optional<int64_t> s = Next(status_kind);
  if (!s) return {};
  std::optional<int64_t> c = Next(command_kind);
  return {*s, c.value_or(0), c.has_value()};
}

}  // namespace gateway::addpoints

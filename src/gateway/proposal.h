// The point proposal: a whole gateway point list made from the project's IEDs in one pass
// (positions, statuses, measurements and commands, each at an address of its class), and the
// rules that judge one signal, which the add-points tool uses as well. The choice rests on the
// IEC 61850 names of the IED model: the logical-node class, the functional constraint, the
// data attribute and its basic type. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "gateway/values.h"

namespace gateway {

struct Proposal {
  ListPtr points;                  // the proposed points, by kind, non-GGIO points first
  std::vector<std::string> notes;  // the cap at 5000 points, or that nothing was found
  size_t offered = 0;              // the points the IEDs offer, before the cap
};
// The proposed points of every IED whose role is not "off". Throws the kind-1 "Choose IEC 104,
// Modbus TCP or DNP3" for another protocol and the Crash of the first malformed IED element.
// The signals of an imported IED are read without making its signal list (see iedsignals.h),
// and only the candidates that can make the cut are held.
Proposal Propose(const List& ieds, std::string_view protocol);
// The same cut at `limit` points (at most 5000), the first ones in the order of the cap.
Proposal Propose(const List& ieds, std::string_view protocol, size_t limit);
// The note of a proposal that offered more points than it proposed.
std::string CapNote(size_t offered, size_t proposed);

// The logical-node class of a reference (the four capitals before the instance number of the
// node name, "LLN0" for LLN0), or the empty text.
std::string NodeClass(std::string_view ref);

// The basic kind that a signal ({ref, kind, fc}) is proposed as, or the empty text. Throws the
// Crash of a missing key, a ref that is no text or a kind that is no text where it is tested.
std::string SmartKind(const Value& signal);

// The text refs that an IED's datasets carry; nullopt when its datasets hold no element at all.
using DatasetRefs = std::optional<std::unordered_set<std::string>>;
// Throws the Crash of a dataset that is no object or a ref that is an object or a list.
DatasetRefs DatasetRefsOf(const Value& ied);
// Whether a signal counts as engineered: not a GGIO signal, or in an IED without dataset refs,
// or carried by a dataset, or described.
bool Engineered(const Value& signal, const DatasetRefs& refs);

}  // namespace gateway

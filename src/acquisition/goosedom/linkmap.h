// The GOOSE link map: who publishes which control block to whom (declared links from the SCL
// subscriptions, remote links from inputs naming a publisher in none of the project's files),
// the findings a user can act on in the configuration tool, and what the listener currently
// hears laid over it. Pure functions of JSON values; the inputs are never changed.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "acquisition/goosedom/goosedom.h"

namespace acquisition::goosedom {

using StringSet = std::set<std::string>;  // iterates in ascending byte order

// The link map {"ieds", "blocks", "links", "diagnostics"} of the declarations for the project's
// IEDs (objects with "id", "name" and "role").
ObjectPtr BuildLinkMap(const Object& ieds, const std::vector<BlockEntry>& blocks,
                       const Object& subscriptions, const Object& problems, const Object& remote,
                       const List& project_ieds);
inline ObjectPtr BuildLinkMap(const Declarations& d, const List& project_ieds) {
  return BuildLinkMap(*d.IEDs, d.Blocks, *d.Subscriptions, *d.Problems, *d.Remote, project_ieds);
}

// The first 16 lower-case hexadecimal digits of SHA-256 over the texts of the values joined
// by "|": stable across runs, so the user interface can keep a link's selection.
std::string LinkID(const List& parts);

// Block view of one declared block (null block: twelve nulls and empty member lists).
ObjectPtr BlockView(const Object* block);
// "LD0/GGIO1.Ind1.stVal [ST]" for an FCDA.
std::string MemberText(const Object& fcda);
// The data point reference of an FCDA of the block.
std::string MemberRef(const Object& block, const Object& fcda);
// "P/cb1, P/cb2" — six at most, then " and N more".
std::string Names(const std::vector<ObjectPtr>& blocks);

// Unresolved inputs of project IEDs, links never sent and remote publishers, in link order.
std::vector<ObjectPtr> LinkDiagnostics(const std::vector<ObjectPtr>& links, const StringSet& scope,
                                       const Object& problems);
// APPID 0, shared APPIDs and shared multicast MACs of the sendable blocks.
std::vector<ObjectPtr> AddressDiagnostics(const std::vector<ObjectPtr>& block_views);

// The link map with every link's "live" state from the listener's watch entries, then
// "running" and the per-IED "summary".
ObjectPtr WithLive(const Object& link_map, const List& watches, bool running);
// Per-IED counts of the overlaid links; outside holds the names of IEDs outside the project.
ObjectPtr Summary(const std::vector<ObjectPtr>& links, const StringSet& outside);

}  // namespace acquisition::goosedom

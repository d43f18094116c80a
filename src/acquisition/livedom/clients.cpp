/*
 * Turns the counts kept for each connected client into sorted rows for display, and parses
 * integers from text with Python's error type. Counts records how often each key occurred;
 * ClientView reads those totals, builds one object per peer and orders the rows.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "acquisition/livedom/livedom.h"
#include "acquisition/pyv/pyv.h"
#include "apperr/error.h"
#include "pycompat/pycompat.h"

namespace acquisition::livedom {

namespace {

// Nodes past this limit are only counted, in more_nodes: 14 nodes give 12 shown and 2 more.
constexpr size_t kReadNodesShown = 12;
// The limit is inclusive: a read exactly 5 s ago still counts as reading, one 5.01 s ago does not.
constexpr double kReadingWindowS = 5;

// Holds the sort keys beside the finished object, so sorting need not look into it. The peer
// pointer refers into the Clients passed in.
struct Row {
  ObjectPtr object;
  bool own;
  int64_t total;
  const std::string* peer;
};

}  // namespace

// The key list and the totals must stay in step: a key joins the list only when its total is first
// created.
void Counts::Add(const std::string& key, int64_t n) {
  auto [it, fresh] = values.try_emplace(key, 0);
  if (fresh) keys.push_back(key);
  it->second += n;
}

// The time must come from the same clock, in seconds, as first_seen and last_read.
ListPtr ClientView(const Clients& clients, double now) {
  std::vector<Row> rows;
  rows.reserve(clients.peers.size());
  for (const std::string& peer : clients.peers) {
    auto found = clients.by_peer.find(peer);
    // A listed peer without an entry gets no row.
    if (found == clients.by_peer.end()) continue;
    const Client& c = found->second;

    std::vector<std::pair<const std::string*, int64_t>> nodes;
    nodes.reserve(c.reads.keys.size());
    for (const auto& key : c.reads.keys) {
      auto v = c.reads.values.find(key);
      nodes.emplace_back(&key, v == c.reads.values.end() ? 0 : v->second);
    }
    // Ties go by name, so which nodes make the cut does not depend on the order they were read in.
    std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : *a.first < *b.first;
    });
    auto reads = pyjson::NewList();
    for (size_t i = 0; i < nodes.size() && i < kReadNodesShown; ++i) {
      reads->push_back(pyv::O({"node", *nodes[i].first, "count", nodes[i].second}));
    }
    int64_t writes = 0;
    for (const auto& [key, n] : c.writes.values) writes += n;

    auto object = pyv::O({
        "peer", c.peer,
        "ip", c.ip,
        "own", c.own,
        "this_pc", c.ip.starts_with("127."),
        "reading", c.last_read.has_value() && now - *c.last_read <= kReadingWindowS,
        "reads", reads,
        "more_nodes", static_cast<int64_t>(nodes.size() > kReadNodesShown
                                               ? nodes.size() - kReadNodesShown
                                               : 0),
        "total_reads", c.total_reads,
        "writes", writes,
        "rcbs", pyjson::NewList(c.rcbs),
        // Halves go to the even second, as the default rounding mode does.
        "connected_s", static_cast<int64_t>(std::nearbyint(now - c.first_seen)),
    });
    rows.push_back({std::move(object), c.own, c.total_reads, &found->second.peer});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    // Other clients come before our own, however many reads ours made.
    if (a.own != b.own) return !a.own;
    if (a.total != b.total) return a.total > b.total;
    return *a.peer < *b.peer;
  });
  auto out = pyjson::NewList();
  out->reserve(rows.size());
  for (auto& r : rows) out->push_back(std::move(r.object));
  return out;
}

Value ParseIntText(std::string_view text) {
  // The tools' integer rule is this one: the same normalisation, texts and digit limit.
  try {
    return pycompat::ParseInt(text);
  } catch (const apperr::Error& e) {
    // The message is kept as it is; only the error type changes.
    throw PyError("ValueError", e.message());
  }
}

}  // namespace acquisition::livedom

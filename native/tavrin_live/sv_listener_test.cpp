/*
 * Checks the exact error text of requests that Start refuses, and that neither these refusals nor
 * a repeated Stop writes an event.
 */
#include "tavrin_live/sv_listener.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tavrin_live/adapters.h"

namespace tavrin_live {
namespace {

using nlohmann::json;

// Refusals that come before any adapter is opened; the listener stays stopped after each.
TEST(SvListener, RefusesRequestsBeforeTheAdapterIsLookedUp) {
  std::mutex mu;
  std::vector<json> events;
  SvListener listener([&](const json& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  });
  // One stream more than the limit of 16, each with its own key.
  json seventeen = json::array();
  for (int i = 0; i < 17; ++i) {
    seventeen.push_back({{"key", std::to_string(i)}, {"mac", "01-0C-CD-04-00-01"}, {"app_id", 1}});
  }
  // Start tests for libpcap before it parses anything, so without it each case expects that one
  // message.
  const bool capture = CaptureStatus().at("available").get<bool>();
  struct Case {
    json request;
    std::string error;
  };
  // The list is checked before "adapter_guid" is read, so the first three cases fail before "{X}"
  // matters; the last has an acceptable list and reaches the lookup.
  const std::vector<Case> cases = {
      {{{"adapter_guid", "{X}"}, {"streams", seventeen}},
       "At most 16 Sampled Values streams are supervised"},
      {{{"adapter_guid", "{X}"}}, "[json.exception.out_of_range.403] key 'streams' not found"},
      {{{"adapter_guid", "{X}"}, {"streams", "a"}},
       "[json.exception.type_error.302] type must be array, but is string"},
      {{{"streams", json::array()}},
       "[json.exception.out_of_range.403] key 'adapter_guid' not found"},
      {{{"adapter_guid", "{00000000-0000-0000-0000-000000000000}"}, {"streams", json::array()}},
       "The selected network adapter is not visible to libpcap"},
  };
  for (const Case& c : cases) {
    try {
      // One listener serves all cases: a refusal that left it started would show as "already
      // running" in the next.
      listener.Start(c.request);
      ADD_FAILURE() << c.request.dump() << " started";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(),
                capture ? c.error : "libpcap is not installed, so Sampled Values cannot be received");
    }
  }
  listener.Stop();
  listener.Stop();
  std::lock_guard lock(mu);
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace tavrin_live

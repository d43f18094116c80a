// What the end-to-end tests of the SCADA master service share: waiting for a condition in real
// time, and the value of one received point as the master shows it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "gateway/service/master.h"

namespace master_test {

// Polls the condition every 20 ms for up to the limit; its last answer.
inline bool Within(std::chrono::milliseconds limit, const std::function<bool()>& ok) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    if (ok()) return true;
  return ok();
}

// The compact value of the received point with the key, or "<none>".
inline std::string ValueOf(gateway::service::Master& master, const std::string& key) {
  gateway::ListPtr rows = master.Points();
  for (const pyjson::Value& row : *rows)
    if (gateway::service::Text(row.AsObject(), "key") == key)
      return pyjson::Compact(row.AsObject()->Get("value").value_or(pyjson::Value()));
  return "<none>";
}

}  // namespace master_test

#include "tavrin_live/adapters.h"

#include <mutex>
#include <stdexcept>

#include "capture/adapter_id.h"
#include "capture/capture.h"

namespace tavrin_live {

using nlohmann::json;

namespace {

struct CaptureState {
  bool loaded = false;
  std::string reason;
  std::string version;
};

const CaptureState& Loaded() {
  static const CaptureState state = [] {
    CaptureState s;
    try {
      capture::Load();
      s.version = capture::Version();
      s.loaded = true;
    } catch (const std::exception& e) {
      s.reason = e.what();
    }
    return s;
  }();
  return state;
}

}  // namespace

json CaptureStatus() {
  const CaptureState& state = Loaded();
  json status{{"available", state.loaded}, {"reason", state.reason}};
  if (state.loaded) status["version"] = state.version;
  return status;
}

json Adapters() {
  json adapters = json::array();
  if (!Loaded().loaded) return json{{"adapters", adapters}};
  std::vector<capture::Device> devices;
  try {
    devices = capture::Devices();
  } catch (const capture::Error& e) {
    throw std::runtime_error(std::string("libpcap adapter list failed: ") + e.what());
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    adapters.push_back(json{{"index", i},
                            {"name", devices[i].name},
                            {"guid", capture::AdapterId(devices[i].name)},
                            {"description", devices[i].description}});
  }
  return json{{"adapters", std::move(adapters)}};
}

}  // namespace tavrin_live

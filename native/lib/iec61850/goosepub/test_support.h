// Test helpers: the fixture models, and a transport factory whose frames land in one shared
// MemoryTransport.
#pragma once

#include <memory>
#include <string>

#include "goose/frame.h"
#include "goose/transport.h"

namespace iec61850::goosepub::test {

inline std::string Fixture(const std::string& name) {
  return std::string(TRV_SOURCE_DIR) + "/native/lib/iec61850/goosepub/testdata/" + name;
}

inline constexpr goose::MacAddress kSource{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// Hands every frame to `target`, which the test keeps.
class ForwardingTransport final : public goose::Transport {
 public:
  explicit ForwardingTransport(std::shared_ptr<goose::MemoryTransport> target)
      : target_(std::move(target)) {}
  std::optional<goose::MacAddress> SourceAddress() const override {
    return target_->SourceAddress();
  }
  bool Send(std::span<const uint8_t> frame) override { return target_->Send(frame); }

 private:
  std::shared_ptr<goose::MemoryTransport> target_;
};

// A factory for PublisherGroup::SetTransportFactory: every block sends into `target`; the
// interface "down" opens nothing.
inline goose::TransportFactory FactoryInto(std::shared_ptr<goose::MemoryTransport> target) {
  return [target](const std::string& interface,
                  const goose::MacAddress&) -> std::unique_ptr<goose::Transport> {
    if (interface == "down") return nullptr;
    return std::make_unique<ForwardingTransport>(target);
  };
}

}  // namespace iec61850::goosepub::test

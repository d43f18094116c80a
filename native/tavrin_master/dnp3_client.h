// The DNP3 master of the master worker ("dnp3"): one TCP channel to one outstation that keeps
// reconnecting, link reports, integrity polls and periodic event scans whose fragments become
// `master_values`, and CROB and analog-output controls.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "dnp3/master.h"
#include "tavrin_master/protocol_client.h"

namespace tavrin_master {

std::unique_ptr<ProtocolClient> MakeDnp3Client(const Events& events);

// Turns every response fragment into one traffic line and one `master_values` event. Called by
// the library on its one I/O thread, a fragment at a time.
class Dnp3Values : public dnp3::MeasurementHandler {
 public:
  Dnp3Values(Events events, std::string peer)
      : events_(std::move(events)), peer_(std::move(peer)) {}

  void BeginFragment(const dnp3::ResponseInfo& info) override;
  void Process(const dnp3::HeaderInfo& header, dnp3::ObjectKind kind,
               std::span<const dnp3::ObjectValue> values) override;
  void EndFragment(const dnp3::ResponseInfo& info) override;

 private:
  Events events_;
  std::string peer_;
  bool unsolicited_ = false;
  nlohmann::json batch_ = nlohmann::json::array();
};

}  // namespace tavrin_master

// The report blocks this worker holds on its association: which blocks are free, taking a free
// block (its dataset read, reserved when unbuffered, enabled, a general interrogation asked
// for) and giving it back. Each report of a held block leaves as one "live_report" event.
//
// A block counts as taken by someone when it is enabled, reserved or has an owner. For a
// buffered block any ResvTms other than 0 is a reservation: -1 is the reservation that the
// device's configuration made, so such a block is never taken from its configured client.
//
// Status, Reserve and Release hold the MmsClient mutex for their whole run. Reports arrive on
// the association's receive thread and never take that mutex.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "framechannel/request_envelope.h"
#include "iec61850/client/reports.h"
#include "mms/type_description.h"
#include "tavrin_live/mms_client.h"

namespace tavrin_live {

class ReportTable {
 public:
  ReportTable(MmsClient& client, framechannel::FrameSink events);
  // ReleaseAll().
  ~ReportTable();
  ReportTable(const ReportTable&) = delete;
  ReportTable& operator=(const ReportTable&) = delete;

  nlohmann::json Status(const nlohmann::json& request);
  nlohmann::json Reserve(const nlohmann::json& request);
  // {"released", "rcb"}: released only when every step at the device succeeded; the block is
  // no longer held either way. {"released": false} for a block not held.
  nlohmann::json Release(const nlohmann::json& request);
  // Releases every held block in byte order of the references; never throws.
  void ReleaseAll() noexcept;

 private:
  struct HeldBlock {
    std::string rcb;
    // The dataset whose directory gave the members, in MMS form, and the block's ConfRev then:
    // a report of another dataset, or of this one since changed, is not theirs.
    std::string dataset;
    std::optional<uint32_t> conf_rev;
    std::vector<std::string> members;
    std::vector<std::optional<mms::TypeSpec>> member_types;
    std::mutex mu;  // held for the whole of one report
  };

  // With the MmsClient mutex held.
  nlohmann::json BlockStatus(iec61850::client::IedConnection& connection, const std::string& rcb);
  nlohmann::json ReleaseLocked(const std::string& rcb);
  void OnReport(HeldBlock& block, const iec61850::client::ClientReport& report);

  MmsClient& client_;
  framechannel::FrameSink events_;
  std::map<std::string, std::unique_ptr<HeldBlock>> held_;
};

// The status judgement of a block as read: {"rcb", "readable": true, "buffered", "enabled",
// "reserved", "owned", "dataset", "conf_rev", "free"}.
nlohmann::json JudgeBlock(const std::string& rcb, const iec61850::client::RcbValues& values);

}  // namespace tavrin_live

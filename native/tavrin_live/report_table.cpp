/*
 * Judges, takes and gives back the report control blocks of the connected device, and turns their
 * reports into events. Reserve reads the block and its dataset into a HeldBlock, installs a
 * handler pointing at it, and then enables the block; OnReport later pairs each report value with
 * the stored member at the same index. The receive thread uses the HeldBlock through that pointer,
 * so ReleaseLocked uninstalls the handler before erasing the entry. The map of held blocks is
 * touched with the client's mutex held, and OnReport does not look at it.
 */
#include "tavrin_live/report_table.h"

#include <algorithm>
#include <stdexcept>

#include "iec61850/client/reference.h"
#include "mms/client/error.h"
#include "tavrin_live/values.h"

namespace tavrin_live {

using iec61850::client::ClientReport;
using iec61850::client::IedConnection;
using iec61850::client::RcbElement;
using iec61850::client::RcbValues;
using mms::client::ClientError;
using nlohmann::json;

// An attribute absent from the values counts as not set. Example: an unowned buffered block with
// RptEna false and ResvTms -1 gives reserved true, hence free false.
json JudgeBlock(const std::string& rcb, const RcbValues& values) {
  const bool buffered = values.buffered();
  const bool enabled = values.rpt_ena().value_or(false);
  const bool reserved =
      buffered ? values.resv_tms().value_or(0) != 0 : values.resv().value_or(false);
  // An owner made of zero octets alone counts as no owner: 0,0,0,0 gives owned false, 0,0,0,1
  // gives true.
  const std::optional<std::vector<uint8_t>> owner = values.owner();
  const bool owned = owner.has_value() && std::any_of(owner->begin(), owner->end(),
                                                      [](uint8_t octet) { return octet != 0; });
  return json{{"rcb", rcb},
              {"readable", true},
              {"buffered", buffered},
              {"enabled", enabled},
              {"reserved", reserved},
              {"owned", owned},
              {"dataset", values.dat_set().value_or("")},
              {"conf_rev", values.conf_rev().value_or(0)},
              {"free", !enabled && !reserved && !owned}};
}

ReportTable::ReportTable(MmsClient& client, framechannel::FrameSink events)
    : client_(client), events_(std::move(events)) {}

ReportTable::~ReportTable() { ReleaseAll(); }

// A refused read becomes an unreadable, not free record instead of an exception, so one bad
// reference does not cost Status the answers for the others.
json ReportTable::BlockStatus(IedConnection& connection, const std::string& rcb) {
  try {
    return JudgeBlock(rcb, connection.GetRcbValues(rcb));
  } catch (const ClientError& e) {
    return json{{"rcb", rcb},
                {"readable", false},
                {"error", e.number()},
                {"error_text", mms::client::ErrorWords(e)},
                {"free", false}};
  }
}

json ReportTable::Status(const json& request) {
  std::lock_guard lock(client_.mutex());
  IedConnection& connection = client_.Required();
  json blocks = json::array();
  const json& rcbs = request.at("rcbs");
  // A null "rcbs" gives an empty list; a missing key or an entry that is not a string fails the
  // whole request.
  if (!rcbs.is_null()) {
    for (const json& rcb : rcbs) blocks.push_back(BlockStatus(connection, rcb.get<std::string>()));
  }
  return json{{"blocks", std::move(blocks)}};
}

json ReportTable::Reserve(const json& request) {
  const std::string rcb = request.at("rcb").get<std::string>();
  std::lock_guard lock(client_.mutex());
  IedConnection& connection = client_.Required();
  if (held_.count(rcb) != 0) throw std::runtime_error("Report block already in use by Tavrin");
  json status = BlockStatus(connection, rcb);
  // A block that is not free is an ordinary reply carrying its status, and nothing has been
  // written to the device at this point.
  if (status["free"] != true) return json{{"reserved", false}, {"status", std::move(status)}};

  auto block = std::make_unique<HeldBlock>();
  block->rcb = rcb;
  block->dataset = status["dataset"].get<std::string>();
  std::string dataset = block->dataset;
  // The directory is asked for in dotted form: "LD0/LLN0$ds1" becomes "LD0/LLN0.ds1". Only the
  // first '$' changes, and block->dataset keeps the device's own form.
  if (const size_t dollar = dataset.find('$'); dollar != std::string::npos) dataset[dollar] = '.';
  iec61850::client::DataSetDirectory directory;
  try {
    directory = connection.GetDataSetDirectory(dataset);
  } catch (const ClientError&) {
    throw std::runtime_error("Could not read report dataset " + dataset);
  }
  for (const std::string& entry : directory.members) {
    // Splits "LD0/GGIO1.Ind1.stVal[ST]" into the member reference and the two-letter constraint
    // "ST". Without a bracket the whole entry is the member and "ST" is assumed.
    const size_t bracket = entry.rfind('[');
    std::string member = entry.substr(0, bracket);
    const std::string fc = bracket == std::string::npos ? "ST" : entry.substr(bracket + 1, 2);
    std::optional<mms::TypeSpec> type;
    if (const std::optional<iec61850::Fc> constraint = iec61850::client::FcFromText(fc)) {
      // The type is an aid, not a condition: when it cannot be read, an empty one is stored, which
      // keeps members and member_types the same length, and OnReport flattens without it.
      try {
        type = connection.GetVariableSpecification(member, *constraint);
      } catch (const ClientError&) {
      }
    }
    block->members.push_back(std::move(member));
    block->member_types.push_back(std::move(type));
  }

  // The status record holds no RptID, which the handler installation needs, so the block is read
  // again; the ConfRev from this read is what OnReport compares reports with.
  RcbValues values;
  try {
    values = connection.GetRcbValues(rcb);
  } catch (const ClientError&) {
    throw std::runtime_error("Report block disappeared while reserving");
  }
  block->conf_rev = values.conf_rev();
  // The raw pointer stays valid when the unique_ptr moves into held_, since the HeldBlock itself
  // does not move. The handler goes in before the enable so that the first report already finds
  // it.
  HeldBlock* target = block.get();
  connection.InstallReportHandler(rcb, values.rpt_id().value_or(""),
                                  [this, target](const ClientReport& r) { OnReport(*target, r); });
  // A refused Resv write is tolerated; whether the block is taken is decided by the enable that
  // follows.
  if (!values.buffered()) {
    try {
      connection.SetRcbElement(rcb, RcbElement::kResv, mms::Value::Boolean(true));
    } catch (const ClientError&) {
    }
  }
  try {
    connection.SetRcbElement(rcb, RcbElement::kRptEna, mms::Value::Boolean(true));
  } catch (const ClientError&) {
    // Throwing destroys the HeldBlock that the handler points at, so the handler has to go first.
    connection.UninstallReportHandler(rcb);
    throw std::runtime_error("The IED refused to enable report block " + rcb);
  }
  try {
    // A general interrogation needs an enabled block, hence its place after RptEna. If refused,
    // the reservation stands and values come with later reports.
    connection.SetRcbElement(rcb, RcbElement::kGi, mms::Value::Boolean(true));
  } catch (const ClientError&) {
  }
  // Copied before the move, which leaves block null.
  json members = block->members;
  held_.emplace(rcb, std::move(block));
  return json{{"reserved", true}, {"rcb", rcb}, {"members", std::move(members)}};
}

// Tries each step even after an earlier one failed and remembers the failure in released. Without
// an association just the local entry goes, and released stays false.
json ReportTable::ReleaseLocked(const std::string& rcb) {
  const auto found = held_.find(rcb);
  if (found == held_.end()) return json{{"released", false}};
  bool released = false;
  if (IedConnection* connection = client_.association()) {
    released = true;
    try {
      // This read tells whether there is a Resv to clear; when it fails, both writes are skipped.
      const RcbValues values = connection->GetRcbValues(rcb);
      try {
        connection->SetRcbElement(rcb, RcbElement::kRptEna, mms::Value::Boolean(false));
      } catch (const ClientError&) {
        released = false;
      }
      if (!values.buffered()) {
        try {
          connection->SetRcbElement(rcb, RcbElement::kResv, mms::Value::Boolean(false));
        } catch (const ClientError&) {
          released = false;
        }
      }
    } catch (const ClientError&) {
      released = false;
    }
    // Waits for a report of the block in progress, so the block can go.
    connection->UninstallReportHandler(rcb);
  }
  held_.erase(found);
  return json{{"released", released}, {"rcb", rcb}};
}

json ReportTable::Release(const json& request) {
  const std::string rcb = request.at("rcb").get<std::string>();
  std::lock_guard lock(client_.mutex());
  return ReleaseLocked(rcb);
}

void ReportTable::ReleaseAll() noexcept {
  std::lock_guard lock(client_.mutex());
  // The references are copied because ReleaseLocked erases from held_, which would invalidate the
  // iteration, and still uses its argument after the erase.
  std::vector<std::string> references;
  for (const auto& [rcb, block] : held_) references.push_back(rcb);
  for (const std::string& rcb : references) {
    try {
      ReleaseLocked(rcb);
    } catch (...) {
      held_.erase(rcb);
    }
  }
}

namespace {

// Dataset references compared whatever separator the device writes after the logical node.
std::string Dotted(std::string reference) {
  std::replace(reference.begin(), reference.end(), '$', '.');
  return reference;
}

}  // namespace

void ReportTable::OnReport(HeldBlock& block, const ClientReport& report) {
  if (report.values.empty()) return;
  // The values are matched to the members by position, so a report of another dataset or of
  // another revision of this one (its inclusion no longer one bit per member read) would show
  // each value under another member's reference: such a report is passed over.
  if (report.values.size() != block.members.size() ||
      (report.data_set && Dotted(*report.data_set) != Dotted(block.dataset)) ||
      (report.conf_rev && block.conf_rev && *report.conf_rev != *block.conf_rev)) {
    return;
  }
  std::lock_guard lock(block.mu);
  json values = json::object();
  json reasons = json::object();
  json not_read = json::array();
  // A report is small on the wire but its values may expand like a read answer's; it gets a
  // read reply's budget, and a member that does not fit in what is left is not read.
  ReplyBudget budget;
  const size_t count = std::min(report.values.size(), block.members.size());
  for (size_t i = 0; i < count; ++i) {
    // A missing reason counts as 0, meaning the member is not in this report: reasons {0, 1} let
    // only the second member through.
    const uint32_t reason = i < report.reasons.size() ? report.reasons[i] : 0;
    if (reason == 0) continue;
    const std::string& member = block.members[i];
    if (report.values[i].has_value()) {
      const std::optional<mms::TypeSpec>& type = block.member_types[i];
      // A member that exceeds the remaining budget is listed in not_read and gets no reason; the
      // loop goes on with the next member.
      std::optional<json> leaves =
          FlattenWithin(*report.values[i], type ? &*type : nullptr, member, budget);
      if (!leaves) {
        not_read.push_back(json{{"ref", member}, {"error", kNotReadError}});
        continue;
      }
      for (auto& [path, leaf] : leaves->items()) values[path] = std::move(leaf);
    }
    reasons[member] = reason;
  }
  // Without a time of entry source_timestamp is 0, so a reader must look at has_timestamp first.
  const bool has_timestamp = report.has_timestamp();
  json event{{"event", "live_report"},
             {"rcb", block.rcb},
             {"values", std::move(values)},
             {"reasons", std::move(reasons)},
             {"has_timestamp", has_timestamp},
             {"source_timestamp", has_timestamp ? *report.time_of_entry_ms : 0}};
  if (!not_read.empty()) event["not_read"] = std::move(not_read);
  events_(std::move(event));
}

}  // namespace tavrin_live

// The MMS structures of report and GOOSE control blocks (IEC 61850-8-1), installed as nodes of
// their logical nodes so that names, types, reads and writes treat them like any other data.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "iec61850/model.h"

namespace iec61850 {
namespace detail {

// Builds the attributes of one control-block node.
class ControlBlockBuilder {
 public:
  ControlBlockBuilder(ControlBlockNode& node, Fc fc, std::vector<std::string>& warnings,
                      size_t line)
      : node_(node), fc_(fc), warnings_(warnings), line_(line) {}

  DataAttribute& Add(Node& parent, std::string name, BasicType type, mms::Value value) {
    return *Model::NewControlAttribute(parent, std::move(name), type, fc_, std::move(value));
  }
  DataAttribute& Add(std::string name, BasicType type, mms::Value value) {
    return Add(node_, std::move(name), type, std::move(value));
  }
  DataAttribute& Add(std::string name, BasicType type) {
    return Add(node_, std::move(name), type, DefaultValueOf(type));
  }
  DataAttribute& AddStructure(std::string name) {
    return Add(node_, std::move(name), BasicType::kStruct, DefaultValueOf(BasicType::kStruct));
  }

  // An INT32U holding `value`; values outside its range are cut to it with a warning.
  mms::Value Unsigned32(int64_t value, std::string_view what) {
    constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
    const int64_t kept = std::clamp<int64_t>(value, 0, kMax);
    if (kept != value) {
      warnings_.push_back(fmt::format("line {}: the {} {} of {} does not fit INT32U; it holds {}",
                                      line_, what, value, node_.Reference(), kept));
    }
    return mms::Value::Unsigned(static_cast<uint64_t>(kept), 32);
  }

 private:
  ControlBlockNode& node_;
  Fc fc_;
  std::vector<std::string>& warnings_;
  size_t line_;
};

}  // namespace detail

namespace {

std::string DataSetText(const DataSet* data_set) {
  return data_set == nullptr ? std::string() : data_set->Reference();
}

}  // namespace

DataAttribute* Model::NewControlAttribute(Node& parent, std::string_view name, BasicType type,
                                          Fc fc, mms::Value value) {
  auto attribute =
      std::unique_ptr<DataAttribute>(new (parent.logical_node().device().model()) DataAttribute(
          name, type, fc, 0, 0, &parent, &parent.logical_node()));
  attribute->value_ = std::move(value);
  return static_cast<DataAttribute*>(parent.AddChild(std::move(attribute)));
}

void Model::InstallControlBlocks(Edition edition) {
  if (control_blocks_installed_) throw std::logic_error("Control blocks are already installed");
  control_blocks_installed_ = true;
  const bool ed2 = edition == Edition::kEdition2;
  const BasicType id_type = ed2 ? BasicType::kVisString129 : BasicType::kVisString65;
  using mms::Value;
  for (const auto& device : devices_) {
    for (const auto& ln : device->logical_nodes()) {
      for (const auto& report : ln->reports()) {
        auto node =
            std::unique_ptr<ControlBlockNode>(new (*this) ControlBlockNode(report->name, ln.get()));
        node->report_ = report.get();
        report->node = node.get();
        detail::ControlBlockBuilder b(*node, report->buffered ? Fc::kBR : Fc::kRP, warnings_,
                                      report->line);
        b.Add("RptID", id_type, Value::VisibleString(report->rpt_id));
        b.Add("RptEna", BasicType::kBoolean);
        if (!report->buffered) b.Add("Resv", BasicType::kBoolean);
        b.Add("DatSet", id_type, Value::VisibleString(DataSetText(report->data_set)));
        b.Add("ConfRev", BasicType::kInt32U, b.Unsigned32(report->conf_rev, "confRev"));
        b.Add("OptFlds", BasicType::kOptFlds, OptionBits(10, report->opt_flds));
        b.Add("BufTm", BasicType::kInt32U, b.Unsigned32(report->buf_time, "bufTime"));
        if (report->buffered) {
          b.Add("SqNum", BasicType::kInt16U);
        } else {
          b.Add("SqNum", BasicType::kInt8U);
        }
        b.Add("TrgOps", BasicType::kTrgOps, OptionBits(6, report->trg_ops));
        b.Add("IntgPd", BasicType::kInt32U, b.Unsigned32(report->intg_pd, "intgPd"));
        b.Add("GI", BasicType::kBoolean);
        if (report->buffered) {
          b.Add("PurgeBuf", BasicType::kBoolean);
          b.Add("EntryID", BasicType::kOctet8);
          b.Add("TimeofEntry", BasicType::kEntryTime);
          if (ed2) b.Add("ResvTms", BasicType::kInt16);
        }
        // Edition 2 names the client that holds the block (its IP address octets).
        if (ed2) b.Add("Owner", BasicType::kOctet64);
        ln->nodes_.push_back(std::move(node));
      }
      for (const auto& goose : ln->gooses()) {
        // The block's name comes unchecked from the SCL file; one that cannot be an MMS name
        // component stays out of the MMS view, but the block still publishes.
        if (!IsValidName(goose->name)) {
          warnings_.push_back(fmt::format(
              "line {}: GOOSE control block \"{}\" has a name that MMS names cannot hold; MMS "
              "clients do not see it",
              goose->line, goose->name));
          continue;
        }
        auto node =
            std::unique_ptr<ControlBlockNode>(new (*this) ControlBlockNode(goose->name, ln.get()));
        node->goose_ = goose.get();
        goose->node = node.get();
        detail::ControlBlockBuilder b(*node, Fc::kGO, warnings_, goose->line);
        b.Add("GoEna", BasicType::kBoolean);
        b.Add("GoID", id_type, Value::VisibleString(goose->go_id));
        b.Add("DatSet", id_type, Value::VisibleString(DataSetText(goose->data_set)));
        b.Add("ConfRev", BasicType::kInt32U, b.Unsigned32(goose->conf_rev, "confRev"));
        b.Add("NdsCom", BasicType::kBoolean);
        DataAttribute& address = b.AddStructure("DstAddress");
        b.Add(address, "Addr", BasicType::kOctet6,
              Value::OctetString(std::vector<uint8_t>(goose->mac.begin(), goose->mac.end())));
        b.Add(address, "PRIORITY", BasicType::kInt8U, Value::Unsigned(goose->vlan_priority, 8));
        b.Add(address, "VID", BasicType::kInt16U, Value::Unsigned(goose->vlan_id, 16));
        b.Add(address, "APPID", BasicType::kInt16U, Value::Unsigned(goose->app_id, 16));
        if (ed2) {
          b.Add("MinTime", BasicType::kInt32U,
                b.Unsigned32(goose->min_time.value_or(0), "minTime"));
          b.Add("MaxTime", BasicType::kInt32U,
                b.Unsigned32(goose->max_time.value_or(0), "maxTime"));
          b.Add("FixedOffs", BasicType::kBoolean, Value::Boolean(goose->fixed_offs));
        }
        ln->nodes_.push_back(std::move(node));
      }
    }
  }
  ComputeFcMasks();
}

}  // namespace iec61850

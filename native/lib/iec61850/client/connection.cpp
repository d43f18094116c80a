#include "iec61850/client/connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "asn1/ber.h"
#include "iec61850/client/control.h"
#include "iec61850/client/reference.h"

namespace iec61850::client {
namespace {

using mms::client::ClientError;
using mms::client::ErrorCode;

// Throws the code of a data access error that a read gave instead of a value.
mms::Value Checked(mms::Value value, const mms::ObjectName& name) {
  if (!value.Is(mms::Type::kDataAccessError)) return value;
  const mms::DataAccessError error = value.access_error();
  const ErrorCode code = mms::client::FromAccessError(error);
  throw ClientError(
      code,
      fmt::format("Read of {} failed: {}", mms::ObjectNameText(name), mms::client::ErrorText(code)),
      std::nullopt, error);
}

// The names below "LN$" of a domain's name list, for the node "LD/LN".
std::vector<std::string> BelowNode(const std::vector<std::string>& names, std::string_view node) {
  const std::string prefix = std::string(node) + "$";
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (name.size() > prefix.size() && name.starts_with(prefix)) {
      out.push_back(name.substr(prefix.size()));
    }
  }
  return out;
}

// Constraints under which a logical node holds control blocks rather than data objects.
bool IsControlBlockFc(std::string_view fc) {
  for (std::string_view cb : {"BR", "RP", "GO", "GS", "MS", "US", "LG"}) {
    if (fc == cb) return true;
  }
  return false;
}

}  // namespace

IedConnection::IedConnection() {
  mms_.SetReportHandler([this](const mms::InformationReport& report) { Deliver(report); });
}

IedConnection::~IedConnection() { mms_.Close(); }

mms::Value IedConnection::ReadValue(std::string_view reference, Fc fc) {
  const size_t open = reference.find('(');
  if (open == std::string_view::npos) {
    const mms::ObjectName name = MmsNameOf(reference, fc);
    return Checked(mms_.Read(name), name);
  }
  // An array element: MMS names end at the array, so the array is read whole and the element,
  // and the components below it, are taken from the value by the array's type.
  const mms::ObjectName name = MmsNameOf(reference.substr(0, open), fc);
  mms::Value value = Checked(mms_.Read(name), name);
  const mms::TypeSpec type = mms_.GetVariableAccessAttributes(name).type;
  return detail::SelectPath(std::move(value), type, reference.substr(open), reference);
}

namespace detail {

mms::Value SelectPath(mms::Value value, const mms::TypeSpec& type, std::string_view path,
                      std::string_view reference) {
  const auto missing = [&] {
    return ClientError(ErrorCode::kObjectDoesNotExist,
                       fmt::format("Read of {} failed: {}", reference,
                                   mms::client::ErrorText(ErrorCode::kObjectDoesNotExist)));
  };
  const mms::TypeSpec* at = &type;
  while (!path.empty()) {
    if (path.front() == '(') {
      const size_t close = path.find(')');
      if (close == std::string_view::npos || close == 1) throw missing();
      uint32_t index = 0;
      const std::string_view digits = path.substr(1, close - 1);
      const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) throw missing();
      if (at->type != mms::Type::kArray || !value.Is(mms::Type::kArray) ||
          index >= value.elements().size() || at->children.empty()) {
        throw missing();
      }
      mms::Value element = std::move(value.elements()[index]);
      value = std::move(element);
      at = &at->element();
      path.remove_prefix(close + 1);
    } else if (path.front() == '.') {
      path.remove_prefix(1);
      const size_t end = path.find_first_of(".(");
      const std::string_view component = path.substr(0, end);
      if (at->type != mms::Type::kStructure || !value.Is(mms::Type::kStructure)) throw missing();
      size_t position = 0;
      while (position < at->children.size() && at->children[position].name != component) {
        position++;
      }
      if (component.empty() || position >= at->children.size() ||
          position >= value.elements().size()) {
        throw missing();
      }
      mms::Value member = std::move(value.elements()[position]);
      value = std::move(member);
      at = &at->children[position];
      path.remove_prefix(end == std::string_view::npos ? path.size() : end);
    } else {
      throw missing();
    }
  }
  return value;
}

}  // namespace detail

mms::TypeSpec IedConnection::GetVariableSpecification(std::string_view reference, Fc fc) {
  return mms_.GetVariableAccessAttributes(MmsNameOf(reference, fc)).type;
}

std::vector<std::string> IedConnection::GetServerDirectory() { return mms_.GetDomainNames(); }

std::vector<std::string> IedConnection::GetLogicalDeviceDirectory(std::string_view device) {
  std::vector<std::string> nodes;
  for (const std::string& name : mms_.GetVariableNames(device)) {
    if (name.find('$') == std::string::npos) nodes.push_back(name);
  }
  return nodes;
}

std::vector<std::string> IedConnection::GetLogicalNodeVariables(std::string_view node_reference) {
  const SplitReference node = Split(node_reference);
  return BelowNode(mms_.GetVariableNames(node.device), node.rest);
}

std::vector<std::string> IedConnection::GetLogicalNodeDirectory(std::string_view node_reference,
                                                                AcsiClass acsi_class) {
  const SplitReference node = Split(node_reference);
  if (acsi_class == AcsiClass::kDataSet) {
    return BelowNode(mms_.GetVariableListNames(node.device), node.rest);
  }
  std::vector<std::string> out;
  for (const std::string& variable : BelowNode(mms_.GetVariableNames(node.device), node.rest)) {
    // Exactly "FC$name": one level below the constraint.
    const size_t dollar = variable.find('$');
    if (dollar == std::string::npos || variable.find('$', dollar + 1) != std::string::npos) {
      continue;
    }
    const std::string_view fc = std::string_view(variable).substr(0, dollar);
    std::string name = variable.substr(dollar + 1);
    bool wanted = false;
    switch (acsi_class) {
      case AcsiClass::kBrcb:
        wanted = fc == "BR";
        break;
      case AcsiClass::kUrcb:
        wanted = fc == "RP";
        break;
      case AcsiClass::kDataObject:
        wanted = !IsControlBlockFc(fc) && std::find(out.begin(), out.end(), name) == out.end();
        break;
      case AcsiClass::kDataSet:
        break;
    }
    if (wanted) out.push_back(std::move(name));
  }
  return out;
}

namespace {

// The text of an AlternateAccess (its content octets, as received) in the spelling of SCL
// references: an array element as "(index)", a component as ".name", nested in order; e.g.
// element 1, then component stVal, gives "(1).stVal". Forms a dataset member cannot take
// (index ranges, all elements, named access) give nullopt.
std::optional<std::string> AccessText(asn1::Reader reader) {
  std::string out;
  while (!reader.AtEnd()) {
    const asn1::Element e = reader.Read();
    if (e.tag == asn1::Context(0, true)) {  // selectAlternateAccess
      asn1::Reader inner = reader.Enter(e);
      const asn1::Element selection = inner.Read();
      if (selection.tag == asn1::Context(0)) {
        out += "." + asn1::DecodeString(selection);
      } else if (selection.tag == asn1::Context(1)) {
        out += "(" + std::to_string(asn1::DecodeUnsigned(selection)) + ")";
      } else {
        return std::nullopt;
      }
      auto rest = AccessText(inner.Enter(inner.Read(asn1::kSequenceTag)));
      if (!rest) return std::nullopt;
      out += *rest;
    } else if (e.tag == asn1::Context(1)) {  // selectAccess component
      out += "." + asn1::DecodeString(e);
    } else if (e.tag == asn1::Context(2)) {  // selectAccess index
      out += "(" + std::to_string(asn1::DecodeUnsigned(e)) + ")";
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

DataSetDirectory IedConnection::GetDataSetDirectory(std::string_view data_set_reference) {
  const mms::GetNamedVariableListAttributesResponse response =
      mms_.GetNamedVariableListAttributes(MmsNameOf(data_set_reference));
  DataSetDirectory directory;
  directory.deletable = response.mms_deletable;
  for (const mms::VariableSpec& variable : response.variables) {
    std::string fc;
    std::string reference = ReferenceOf(variable.name, &fc);
    if (!variable.alternate_access.empty()) {
      // An element of an array member: its reference names the element, as SCL writes it.
      try {
        if (auto access = AccessText(asn1::Reader(variable.alternate_access))) reference += *access;
      } catch (const asn1::DecodeError&) {
        // An access we cannot read leaves the variable's own reference.
      }
    }
    directory.members.push_back(reference + "[" + fc + "]");
  }
  return directory;
}

RcbValues IedConnection::GetRcbValues(std::string_view rcb_reference) {
  const mms::ObjectName name = MmsNameOf(rcb_reference);
  mms::Value block = Checked(mms_.Read(name), name);
  if (!block.Is(mms::Type::kStructure)) {
    throw ClientError(ErrorCode::kUnexpectedValueReceived,
                      fmt::format("{} is no report control block (a {})", rcb_reference,
                                  mms::TypeName(block.type())));
  }
  return RcbValues(std::string(rcb_reference), IsBufferedReference(rcb_reference), block);
}

void IedConnection::SetRcbElement(std::string_view rcb_reference, RcbElement element,
                                  const mms::Value& value) {
  mms::ObjectName name = MmsNameOf(rcb_reference);
  name.item += "$";
  name.item += RcbElementName(element);
  mms_.Write(name, value);
}

void IedConnection::InstallReportHandler(const std::string& rcb_reference,
                                         const std::string& rpt_id, ReportHandler handler) {
  ReportReceiver receiver{rcb_reference, rpt_id, {}, std::move(handler)};
  try {
    const mms::ObjectName name = MmsNameOf(rcb_reference);
    receiver.mms_form = name.domain + "/" + name.item;
  } catch (const ClientError&) {
    receiver.mms_form = rcb_reference;
  }
  std::lock_guard lock(delivery_mu_);
  for (ReportReceiver& existing : report_receivers_) {
    if (existing.rcb_reference == rcb_reference) {
      existing = std::move(receiver);
      return;
    }
  }
  report_receivers_.push_back(std::move(receiver));
}

void IedConnection::UninstallReportHandler(std::string_view rcb_reference) {
  std::lock_guard lock(delivery_mu_);
  std::erase_if(report_receivers_, [&](const ReportReceiver& receiver) {
    return receiver.rcb_reference == rcb_reference;
  });
}

void IedConnection::AddControl(ControlObject* control) {
  std::lock_guard lock(delivery_mu_);
  controls_.push_back(control);
}

void IedConnection::RemoveControl(ControlObject* control) {
  std::lock_guard lock(delivery_mu_);
  std::erase(controls_, control);
}

uint8_t IedConnection::NextCtlNum() {
  std::lock_guard lock(ctl_num_mu_);
  return next_ctl_num_++;
}

void IedConnection::Deliver(const mms::InformationReport& report) {
  std::lock_guard lock(delivery_mu_);
  if (!IsReport(report)) {
    for (ControlObject* control : controls_) control->OnInformationReport(report);
    return;
  }
  ClientReport decoded;
  try {
    decoded = DecodeReport(report);
  } catch (const ReportDecodeError&) {
    return;
  }
  for (const ReportReceiver& receiver : report_receivers_) {
    const bool match = receiver.rpt_id.empty() ? decoded.rpt_id == receiver.mms_form ||
                                                     decoded.rpt_id == receiver.rcb_reference
                                               : decoded.rpt_id == receiver.rpt_id;
    if (match) {
      if (receiver.handler) receiver.handler(decoded);
      return;
    }
  }
}

}  // namespace iec61850::client

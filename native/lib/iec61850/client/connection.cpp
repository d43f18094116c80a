/*
 * Turns references and functional constraints into MMS names, sends the requests through mms_ and
 * shapes the answers into values, directories and report blocks. Directory calls fetch flat name
 * lists and filter them on "$"; static helpers do the same on lists already fetched by
 * GetDeviceNames, so a whole device can be browsed without a request per node. Reports come the
 * other way: mms_ calls Deliver, which hands them to the controls or to one matching receiver
 * under delivery_mu_. The same mutex guards both registrations, and reports are wanted only while
 * at least one exists.
 */
#include "iec61850/client/connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "iec61850/client/control.h"
#include "iec61850/client/reference.h"
#include "mms/alternate_access.h"

namespace iec61850::client {
namespace {

using mms::client::ClientError;
using mms::client::ErrorCode;

// Throws the code of a data access error that a read gave instead of a value.
mms::Value Checked(mms::Value value, const mms::ObjectName& name) {
  // An access error arrives as an ordinary value, not as a failed call, so a read result has to
  // pass through here before use. The exception keeps both the mapped code and the original access
  // error.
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
  // The added "$" keeps longer node names out: for node "LLN0", "LLN0$ST$Mod" gives "ST$Mod",
  // while "LLN0" itself and "LLN01$ST" give nothing.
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

// A part the server or the value lacks.
ClientError Missing(std::string_view reference) {
  return ClientError(ErrorCode::kObjectDoesNotExist,
                     fmt::format("Read of {} failed: {}", reference,
                                 mms::client::ErrorText(ErrorCode::kObjectDoesNotExist)));
}

// The part of `value` (of type `type`) that `steps` name, in order.
mms::Value SelectPath(mms::Value value, const mms::TypeSpec& type,
                      std::span<const mms::AccessStep> steps, std::string_view reference) {
  // Type and value are walked in step, because a structure value holds its members by position
  // only and the type is what knows their names.
  const mms::TypeSpec* at = &type;
  for (const mms::AccessStep& step : steps) {
    if (step.index) {
      // The index is checked against the elements that really came, and the type must have a child
      // before its element type is asked for.
      if (at->type != mms::Type::kArray || !value.Is(mms::Type::kArray) ||
          *step.index >= value.elements().size() || at->children.empty()) {
        throw Missing(reference);
      }
      // The element lives inside value, so it is moved out first; assigning it straight to value
      // could destroy the source during the move.
      mms::Value element = std::move(value.elements()[*step.index]);
      value = std::move(element);
      at = &at->element();
      continue;
    }
    if (at->type != mms::Type::kStructure || !value.Is(mms::Type::kStructure)) {
      throw Missing(reference);
    }
    // In a structure typed {mag, q, t}, the step "q" stops at position 1 and takes the value's
    // element 1.
    size_t position = 0;
    while (position < at->children.size() && at->children[position].name != step.component) {
      position++;
    }
    // An unknown name leaves position at the end of the children. A value with fewer members than
    // its type is refused here too.
    if (position >= at->children.size() || position >= value.elements().size()) {
      throw Missing(reference);
    }
    mms::Value member = std::move(value.elements()[position]);
    value = std::move(member);
    at = &at->children[position];
  }
  return value;
}

}  // namespace

IedConnection::IedConnection() {
  // The handler keeps this, so the object has to stay at its address for as long as mms_ can call
  // back.
  mms_.SetReportHandler([this](const mms::InformationReport& report) { Deliver(report); });
  // Until a report receiver or a control is installed, reports are passed over undecoded.
  mms_.SetReportsWanted(false);
}

// Closes before any member is destroyed, since a report callback uses the receivers, the controls
// and their mutex.
IedConnection::~IedConnection() { mms_.Close(); }

mms::Value IedConnection::ReadValue(std::string_view reference, Fc fc) {
  // For a reference ending in "HarArr(3).mag", the name is built from the text before "(" and the
  // steps from "(3).mag".
  const size_t open = reference.find('(');
  if (open == std::string_view::npos) {
    const mms::ObjectName name = MmsNameOf(reference, fc);
    return Checked(mms_.Read(name), name);
  }
  // An array element: MMS names end at the array, so the element and the components below it
  // are asked for with an alternate access on the array's variable. A server that does not
  // take that form gets the whole array read, and the part is taken from it by its type.
  const mms::ObjectName name = MmsNameOf(reference.substr(0, open), fc);
  const auto steps = mms::ParseAccessSteps(reference.substr(open));
  // A subscript that cannot be parsed is reported as a missing object, before any request goes
  // out.
  if (!steps) throw Missing(reference);
  mms::Value part = mms_.Read(mms::VariableSpec{name, mms::EncodeAlternateAccess(*steps)});
  // Only this one error leads to the fallback; a value or any other error is settled by Checked.
  if (!part.Is(mms::Type::kDataAccessError) ||
      part.access_error() != mms::DataAccessError::kObjectAccessUnsupported) {
    return Checked(std::move(part), name);
  }
  // The fallback costs two more requests, one for the whole array and one for its type.
  mms::Value value = Checked(mms_.Read(name), name);
  const mms::TypeSpec type = mms_.GetVariableAccessAttributes(name).type;
  return SelectPath(std::move(value), type, *steps, reference);
}

mms::TypeSpec IedConnection::GetVariableSpecification(std::string_view reference, Fc fc) {
  return mms_.GetVariableAccessAttributes(MmsNameOf(reference, fc)).type;
}

std::vector<std::string> IedConnection::GetServerDirectory() { return mms_.GetDomainNames(); }

std::vector<std::string> IedConnection::GetLogicalDeviceDirectory(std::string_view device) {
  // NodesOf looks at the variables alone, so the second list stays empty and is not requested.
  return NodesOf(DeviceNames{mms_.GetVariableNames(device), {}});
}

std::vector<std::string> IedConnection::GetLogicalNodeVariables(std::string_view node_reference) {
  const SplitReference node = Split(node_reference);
  return BelowNode(mms_.GetVariableNames(node.device), node.rest);
}

std::vector<std::string> IedConnection::GetLogicalNodeDirectory(std::string_view node_reference,
                                                                AcsiClass acsi_class) {
  const SplitReference node = Split(node_reference);
  DeviceNames names;
  // Only the list that the class needs is fetched, so each call costs one kind of request.
  if (acsi_class == AcsiClass::kDataSet) {
    names.lists = mms_.GetVariableListNames(node.device);
  } else {
    names.variables = mms_.GetVariableNames(node.device);
  }
  return NodeDirectoryOf(names, node.rest, acsi_class);
}

IedConnection::DeviceNames IedConnection::GetDeviceNames(std::string_view device) {
  DeviceNames names;
  names.variables = mms_.GetVariableNames(device);
  names.lists = mms_.GetVariableListNames(device);
  return names;
}

std::vector<std::string> IedConnection::NodesOf(const DeviceNames& names) {
  std::vector<std::string> nodes;
  for (const std::string& name : names.variables) {
    // A name without "$" is the logical node itself; everything beneath it has at least one.
    if (name.find('$') == std::string::npos) nodes.push_back(name);
  }
  return nodes;
}

std::map<std::string, IedConnection::DeviceNames, std::less<>> IedConnection::SplitByNode(
    const DeviceNames& names) {
  std::map<std::string, DeviceNames, std::less<>> nodes;
  // Without a "$", find gives npos and substr returns the whole name, so "MMXU1" and "MMXU1$MX$A"
  // land under the same key. The stored names stay complete, so each part can go to
  // NodeDirectoryOf like the full lists.
  auto node_of = [](const std::string& name) { return name.substr(0, name.find('$')); };
  for (const std::string& name : names.variables) nodes[node_of(name)].variables.push_back(name);
  for (const std::string& name : names.lists) nodes[node_of(name)].lists.push_back(name);
  return nodes;
}

std::vector<std::string> IedConnection::NodeVariablesOf(const DeviceNames& names,
                                                        std::string_view node_name) {
  return BelowNode(names.variables, node_name);
}

std::vector<std::string> IedConnection::NodeDirectoryOf(const DeviceNames& names,
                                                        std::string_view node_name,
                                                        AcsiClass acsi_class) {
  if (acsi_class == AcsiClass::kDataSet) return BelowNode(names.lists, node_name);
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;  // a data object comes once for all its constraints
  for (const std::string& variable : BelowNode(names.variables, node_name)) {
    // Exactly "FC$name": one level below the constraint.
    const size_t dollar = variable.find('$');
    // "ST$Pos" passes; "ST" and "ST$Pos$stVal" are skipped.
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
        // "ST$Pos" inserts "Pos" and is listed; a later "CO$Pos" finds it taken. Control block
        // names are turned away first and never enter the set.
        wanted = !IsControlBlockFc(fc) && taken.insert(name).second;
        break;
      // The early return above has already dealt with data sets.
      case AcsiClass::kDataSet:
        break;
    }
    if (wanted) out.push_back(std::move(name));
  }
  return out;
}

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
      // An access we cannot read leaves the variable's own reference.
      if (auto steps = mms::DecodeAlternateAccess(variable.alternate_access)) {
        reference += mms::AccessStepsText(*steps);
      }
    }
    // The constraint comes last, after any element steps, as in a member that ends in "[MX]".
    directory.members.push_back(reference + "[" + fc + "]");
  }
  return directory;
}

RcbValues IedConnection::GetRcbValues(std::string_view rcb_reference) {
  const mms::ObjectName name = MmsNameOf(rcb_reference);
  mms::Value block = Checked(mms_.Read(name), name);
  // A read can succeed and still give something other than a block, so the shape is checked before
  // RcbValues takes it apart.
  if (!block.Is(mms::Type::kStructure)) {
    throw ClientError(ErrorCode::kUnexpectedValueReceived,
                      fmt::format("{} is no report control block (a {})", rcb_reference,
                                  mms::TypeName(block.type())));
  }
  return RcbValues(std::string(rcb_reference), IsBufferedReference(rcb_reference), block);
}

void IedConnection::SetRcbElement(std::string_view rcb_reference, RcbElement element,
                                  const mms::Value& value) {
  // The element is a variable of its own, named by the block's item, "$" and the element name.
  // Each call writes just one, so the order of several settings is up to the caller.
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
    // A reference that has no MMS form is not refused here; it is then matched as it was given.
    receiver.mms_form = rcb_reference;
  }
  std::lock_guard lock(delivery_mu_);
  for (ReportReceiver& existing : report_receivers_) {
    // There is one receiver per reference. A second install replaces the first in its place, and
    // reports are already wanted because the list is not empty.
    if (existing.rcb_reference == rcb_reference) {
      existing = std::move(receiver);
      return;
    }
  }
  report_receivers_.push_back(std::move(receiver));
  // Set under the lock together with the list, so that a concurrent uninstall cannot switch
  // reports off on the strength of the old list.
  mms_.SetReportsWanted(true);
}

void IedConnection::UninstallReportHandler(std::string_view rcb_reference) {
  // Deliver holds this mutex while it calls handlers, so on return no other thread is still inside
  // the removed one.
  std::lock_guard lock(delivery_mu_);
  std::erase_if(report_receivers_, [&](const ReportReceiver& receiver) {
    return receiver.rcb_reference == rcb_reference;
  });
  // Controls need reports as well, so they stay on until both lists are empty.
  mms_.SetReportsWanted(!report_receivers_.empty() || !controls_.empty());
}

void IedConnection::AddControl(ControlObject* control) {
  std::lock_guard lock(delivery_mu_);
  // The pointer is only borrowed: the control must be removed before it is destroyed, or Deliver
  // would call a dead object.
  controls_.push_back(control);
  mms_.SetReportsWanted(true);
}

void IedConnection::RemoveControl(ControlObject* control) {
  std::lock_guard lock(delivery_mu_);
  std::erase(controls_, control);
  mms_.SetReportsWanted(!report_receivers_.empty() || !controls_.empty());
}

uint8_t IedConnection::NextCtlNum() {
  std::lock_guard lock(ctl_num_mu_);
  // Returns the number before the increment; as an octet, 255 is followed by 0. All callers on
  // this connection draw from the same counter.
  return next_ctl_num_++;
}

void IedConnection::Deliver(const mms::InformationReport& report) {
  std::lock_guard lock(delivery_mu_);
  // Anything that is not a report goes to every control, and each decides for itself whether it is
  // concerned.
  if (!IsReport(report)) {
    for (ControlObject* control : controls_) control->OnInformationReport(report);
    return;
  }
  ClientReport decoded;
  try {
    decoded = DecodeReport(report);
  } catch (const ReportDecodeError&) {
    // A report that cannot be decoded is dropped, so the exception does not travel back into mms_,
    // which made the call.
    return;
  }
  for (const ReportReceiver& receiver : report_receivers_) {
    // Without a configured id, the report's id is compared with the block's reference in both
    // spellings: as it was given, and as domain, "/" and item, such as "LD0/LLN0$BR$rcb01".
    const bool match = receiver.rpt_id.empty() ? decoded.rpt_id == receiver.mms_form ||
                                                     decoded.rpt_id == receiver.rcb_reference
                                               : decoded.rpt_id == receiver.rpt_id;
    if (match) {
      if (receiver.handler) receiver.handler(decoded);
      // The first match in install order takes the report, even if its handler is empty; later
      // receivers with the same id do not see it.
      return;
    }
  }
}

}  // namespace iec61850::client

// An IEC 61850 client association: the MMS client connection with the services IEC 61850
// clients use on top of it (reads by reference and constraint, the directory of the model,
// report control blocks and report handlers), and the delivery of the InformationReports that
// carry reports, LastApplError and CommandTermination to their receivers.
//
//   iec61850::client::IedConnection ied;
//   ied.Connect("10.0.0.5", 102);                                        // throws ClientError
//   mms::Value v = ied.ReadValue("IED1LD0/MMXU1.TotW.mag.f", Fc::kMX);
//   ied.InstallReportHandler("IED1LD0/LLN0.RP.urcbA01", "rpt1", [](const ClientReport& r) {...});
//
// Every failure throws mms::client::ClientError with its code (mms/client/error.h); a read or
// write that the server refuses throws the code of its data access error.
//
// Receivers (report handlers, control objects) are called on the connection's receive thread,
// one InformationReport at a time, under the delivery lock: installing or removing a receiver
// waits for a delivery in progress, so a receiver that has been removed is never called again.
// Receivers must not make requests on this connection or install or remove receivers. While
// there is none, InformationReports are passed over undecoded (mms::client::Connection::
// SetReportsWanted), so that a device flooding reports slows the reader little.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "iec61850/client/reports.h"
#include "iec61850/types.h"
#include "mms/client/connection.h"
#include "mms/type_description.h"
#include "mms/value.h"

namespace iec61850::client {

class ControlObject;

// The classes of a logical node's directory.
enum class AcsiClass : uint8_t {
  kDataObject,
  kDataSet,
  kBrcb,
  kUrcb,
};

// A dataset's members ("LD/LN.DO.DA[FC]") and whether a client may delete it.
struct DataSetDirectory {
  std::vector<std::string> members;
  bool deletable = false;
};

class IedConnection {
 public:
  using ReportHandler = std::function<void(const ClientReport& report)>;

  IedConnection();
  // Closes the association and waits for the receive thread.
  ~IedConnection();
  IedConnection(const IedConnection&) = delete;
  IedConnection& operator=(const IedConnection&) = delete;

  // The MMS connection itself, for its state, options and the plain MMS services. Its report
  // handler belongs to this object and must not be replaced.
  mms::client::Connection& mms() { return mms_; }

  void Connect(std::string_view host, uint16_t port, const mms::client::ClientOptions& options) {
    mms_.Connect(host, port, options);
  }
  // With the default options: 10 s to connect, 5 s per request.
  void Connect(std::string_view host, uint16_t port) { mms_.Connect(host, port); }
  void Close() { mms_.Close(); }
  bool is_connected() const { return mms_.is_connected(); }

  // --- reads and types ---

  // The value of a reference under a constraint ("LD/LN.DO.DA" or "LD/LN"). A data access
  // error throws its code (with access_error() set). An array element ("LD/LN.DO.SDO(2).mag.f")
  // is read as its whole array, with its type, and taken from it; an index or component the
  // array does not have throws kObjectDoesNotExist.
  mms::Value ReadValue(std::string_view reference, Fc fc);
  // The type description of the same.
  mms::TypeSpec GetVariableSpecification(std::string_view reference, Fc fc);

  // --- the model's directory ---

  // The logical devices (the server's domains).
  std::vector<std::string> GetServerDirectory();
  // The logical nodes of a logical device.
  std::vector<std::string> GetLogicalDeviceDirectory(std::string_view device);
  // The MMS variable names of a logical node ("LD/LN") below the node name, as the server
  // lists them: "ST", "ST$Mod", "ST$Mod$stVal"...
  std::vector<std::string> GetLogicalNodeVariables(std::string_view node_reference);
  // The names of one class in a logical node: data objects (in the order of the server's
  // variable list, each once; control blocks and their constraints are not data objects),
  // datasets, buffered or unbuffered report control blocks.
  std::vector<std::string> GetLogicalNodeDirectory(std::string_view node_reference,
                                                   AcsiClass acsi_class);
  // The members of a dataset named "LD/LN.DS" (or "LD/LN$DS").
  DataSetDirectory GetDataSetDirectory(std::string_view data_set_reference);

  // A logical device's two name lists, asked for once, from which the directory views below
  // are taken without asking the device again (a walk of the whole model needs no more).
  struct DeviceNames {
    std::vector<std::string> variables;  // the domain's named variables
    std::vector<std::string> lists;      // its named variable lists
  };
  DeviceNames GetDeviceNames(std::string_view device);
  // GetLogicalDeviceDirectory, GetLogicalNodeVariables and GetLogicalNodeDirectory of a node
  // name ("LN", without the device) over names already fetched.
  static std::vector<std::string> NodesOf(const DeviceNames& names);
  static std::vector<std::string> NodeVariablesOf(const DeviceNames& names,
                                                  std::string_view node_name);
  static std::vector<std::string> NodeDirectoryOf(const DeviceNames& names,
                                                  std::string_view node_name, AcsiClass acsi_class);
  // The names of each node ("LN", the part before the first '$'), whole and in their order, in
  // one pass: the views above of one node then look at that node's names only.
  static std::map<std::string, DeviceNames, std::less<>> SplitByNode(const DeviceNames& names);

  // --- report control blocks ---

  // Reads the whole block ("LD/LN.RP.name" or "LD/LN.BR.name").
  RcbValues GetRcbValues(std::string_view rcb_reference);
  // Writes one element of the block in a request of its own.
  void SetRcbElement(std::string_view rcb_reference, RcbElement element, const mms::Value& value);

  // Delivers the reports of a block to `handler`: the reports whose RptID is `rpt_id`, or, for
  // an empty `rpt_id`, the block's own reference (which a server sends when the block's RptID
  // is empty). A handler installed earlier for the same block is replaced. When the reports of
  // several blocks carry one RptID, the block installed first gets them. Reports that do not
  // decode are dropped.
  void InstallReportHandler(const std::string& rcb_reference, const std::string& rpt_id,
                            ReportHandler handler);
  // Removes the handler of the block, if any; waits for a call of it in progress.
  void UninstallReportHandler(std::string_view rcb_reference);

 private:
  friend class ControlObject;

  struct ReportReceiver {
    std::string rcb_reference;
    std::string rpt_id;    // as installed
    std::string mms_form;  // LD/LN$RP$name, matched when rpt_id is empty
    ReportHandler handler;
  };

  // Control objects receive every InformationReport that is not a report.
  void AddControl(ControlObject* control);
  void RemoveControl(ControlObject* control);
  // The control number of the next command on this association (0..255, then again).
  uint8_t NextCtlNum();

  void Deliver(const mms::InformationReport& report);

  std::mutex delivery_mu_;  // held while receivers are called
  std::vector<ReportReceiver> report_receivers_;
  std::vector<ControlObject*> controls_;
  std::mutex ctl_num_mu_;
  uint8_t next_ctl_num_ = 0;
  // Last: its receive thread ends before the members it delivers to.
  mms::client::Connection mms_;
};

}  // namespace iec61850::client

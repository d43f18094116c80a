// Test helper: one sample of every PDU and service the coder handles, carrying every value and
// type description kind, shared by the round-trip test and the dissector check.
#pragma once

#include <string>
#include <vector>

#include "mms/pdu.h"

namespace mms::test {

struct PduSample {
  std::string name;
  Pdu pdu;
  // Texts an independent dissector must show for the sample's encoding (invoke ids, names,
  // values).
  std::vector<std::string> dissected;
};

std::vector<PduSample> PduSamples();

// The services a typical client announces: GetNameList, Identify, Read, Write,
// GetVariableAccessAttributes, the named variable list services, file services,
// InformationReport, Conclude and Cancel.
asn1::BitString ClientServices();
// str1, str2, vnam, valt, vlis.
asn1::BitString Iec61850ParameterCbb();
// Largest PDU 65000, 5 services outstanding both ways, nesting 10, version 1, the CBBs and
// services above.
InitiateRequest ClientInitiateRequest();

}  // namespace mms::test

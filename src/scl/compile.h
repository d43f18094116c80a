// One IED of an SCL document compiled into its parts: the model text that the IED simulator
// loads, its signals and SPC/DPC controls, datasets and report blocks, GOOSE and Sampled Values
// blocks, the station address and the warnings. The IED import wraps these into the IED object
// (identity, source, verdict, subscriptions, notes).
#pragma once

#include <string>
#include <vector>

#include "pyjson/value.h"
#include "scl/model.h"
#include "scl/signals.h"
#include "scl/xmldoc/xmldoc.h"

namespace scl {

struct CompiledIED {
  std::string cfg;     // the model text, each line ended by "\n"
  SignalList signals;  // made into objects only when read
  std::vector<pyjson::ObjectPtr> controls;
  std::vector<pyjson::ObjectPtr> datasets;
  std::vector<pyjson::ObjectPtr> reports;
  std::vector<pyjson::ObjectPtr> goose;  // published GOOSE blocks
  std::vector<pyjson::ObjectPtr> sv;     // published Sampled Values blocks
  pyjson::Value scl_address;             // the station address object, or null
  // The communication warnings, then those of datasets, reports, GOOSE and Sampled Values
  // blocks in the order they arose, then the control warnings of the builder.
  std::vector<std::string> warnings;
  ImportNotes notes;
};

// Compiles the IED element of the document root with its chosen station server over the
// document's type table. Throws the first failure as apperr::Error, located below the IED
// (the "IED <name>" prefix is the caller's). Reads only; several threads may compile IEDs of
// one document at once.
CompiledIED CompileIED(const xmldoc::Element& root, const xmldoc::Element& ied,
                       const xmldoc::Element& server, const TypeTable& types);

}  // namespace scl

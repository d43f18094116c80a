// Internal: the state one import shares between its IEDs, used by the import and by the trial
// import of the preview.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pyjson/value.h"
#include "scl/blocks.h"
#include "scl/model.h"
#include "scl/xmldoc/xmldoc.h"

namespace scl::detail {

struct ImportRun {
  const Element& root;
  std::string_view source;
  pyjson::Value filename;
  const TypeTable& types;
  pyjson::ObjectPtr validation;
  std::function<std::string()> new_id;
  // Made on first use unless set beforehand; with both set, IED only reads the run and may be
  // called from several threads at once.
  std::optional<Catalogue> catalogue;
  // The decoded text, made once and held by every IED object of the run.
  pyjson::SharedText text;

  // The IED object of one IED with its station server. Throws the IED's first failure without
  // the "IED <name>" prefix.
  pyjson::ObjectPtr IED(const Element& ied, const Element& server);
};

}  // namespace scl::detail

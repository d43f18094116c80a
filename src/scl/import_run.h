// Internal: the state one import shares between its IEDs, used by the import and by the trial
// import of the preview.
#pragma once

#include <cstddef>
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
  // Made on first use unless set beforehand; with both set, IED only reads the run and may be
  // called from several threads at once.
  std::optional<Catalogue> catalogue;
  // The decoded text, made once and held by every IED object of the run.
  pyjson::SharedText text;

  // The IED object of one IED with its station server, its `id` left empty for the caller (ids
  // are given in file order, whatever order the IEDs were compiled in). Throws the IED's first
  // failure without the "IED <name>" prefix.
  pyjson::ObjectPtr IED(const Element& ied, const Element& server);
};

// Runs task(0) ... task(count - 1), each once, on a bounded pool: as many threads as the machine
// has logical processors (or the limit below), never more than count, the calling thread being
// one of them. Returns when every task has finished. A task must not throw.
void EachInParallel(size_t count, const std::function<void(size_t)>& task);

// The most threads EachInParallel uses; 0 (the default) means the machine's logical processors.
// For the tests that compare a one-thread run with a parallel one.
void SetThreadLimit(size_t limit);

}  // namespace scl::detail

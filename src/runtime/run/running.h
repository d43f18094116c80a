// One IED of the current run: its model, value table, project object, worker and actor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "native/ied.h"
#include "pyjson/value.h"
#include "runtime/run/actor.h"
#include "runtime/values/ied_model.h"
#include "runtime/values/value_table.h"

namespace runtime {

// One IED of the current run.
struct Running {
  Running(std::shared_ptr<const IedModel> model, std::shared_ptr<ValueTable> table,
          pyjson::ObjectPtr ied);
  std::shared_ptr<const IedModel> model;
  std::shared_ptr<ValueTable> table;
  pyjson::ObjectPtr ied;                // a shallow copy of the project's IED object
  std::unique_ptr<native::Ied> worker;  // absent until launched
  std::string host;
  int64_t port = 0;
  std::atomic<bool> bands;  // the SCD deadbands are in force
  Actor actor;              // started once the worker is up
};

}  // namespace runtime

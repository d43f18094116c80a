// The sample writer's internals shared by its files: the override set, the deadband filter of
// one measured value and the batching of pending writes. Part of the Coordinator's
// implementation; nothing here takes a lock of the Coordinator.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "pyjson/value.h"
#include "runtime/values/ied_model.h"
#include "runtime/values/value_table.h"

namespace runtime {

struct Running;

namespace writer {

// The most attributes one "update_batch" or "update_guarded" request carries.
inline constexpr size_t kMaxBatch = 4096;

// The writer's refusal of one item before anything was sent, with the item's position in the
// items given to the writer (after the behaviour items that follow them).
class ItemRefused : public apperr::Error {
 public:
  ItemRefused(const apperr::Error& error, size_t index) : apperr::Error(error), index_(index) {}
  size_t index() const { return index_; }

 private:
  size_t index_;
};

// The source kinds whose writes take a signal away from its automatic source.
bool Overrides(std::string_view kind);

// The SCD deadband of one measured value, in the value's own unit.
struct Deadband {
  std::string instantaneous;  // the unfiltered companion's reference; empty when the model
                              // has none
  double band = 0;
  double zero_band = 0;
};

// The deadband of the reference while the IED's deadbands are on and the data object has a
// valid range in the table; nullopt otherwise.
std::optional<Deadband> DeadbandOf(const Running& run, const std::string& ref);

// The filtered generator value and whether it is to be sent: values within the zero band
// become 0 (the integer 0 on a ".i" reference); a value within the band of the table's value
// is not sent.
std::pair<pyjson::Value, bool> Filter(const Deadband& d, const ValueTable& table,
                                      const std::string& ref, const pyjson::Value& value);

// What the batches wrote, the guarded reply and the failure that ended them (nullptr when all
// were accepted): the values of the batches sent before a failure stay in `written`.
struct Sent {
  pyjson::ObjectPtr written;
  pyjson::ObjectPtr reply;
  std::exception_ptr failure;
};
// Sends the pending values in groups, never splitting a group: batches of at most kMaxBatch
// attributes without a guard; one guarded write with one. groups holds the number of pending
// entries of each group; the groups take the entries one after another, in order.
Sent SendBatches(Running& run, const pyjson::Object& pending, const std::vector<size_t>& groups,
                 const pyjson::ObjectPtr& guard);

}  // namespace writer
}  // namespace runtime

// The one way values of real IEDs enter the runtime: reports of reserved report blocks, reads
// and polls of a session, and received GOOSE of real publishers hand their device answers to
// Apply, which converts each answer to the signal's SCL type, stores the converted values as
// fresh live values, announces one "signal" event per data object (its quality and time-stamp
// companions folded in), reports answers that do not convert as "live_read_error" and has the
// drawing's equipment recomputed. MarkStale turns an IED's fresh values stale when its session
// loses the device.
//
// Thread-safe: LiveValues takes no lock of its own; the signal-map cache holds its lock only for
// a look-up or a store and builds maps outside it. Events leave from the calling thread.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "acquisition/deps.h"
#include "acquisition/goosedom/goosedom.h"

namespace acquisition {

// The sources a live value may come from; any other name is refused.
inline constexpr std::array<std::string_view, 3> kLiveSources = {"live_report", "live_poll",
                                                                 "live_goose"};

// IED id -> the IED's signals by reference, rebuilt whenever the project holds another IED
// object for the id (by identity, never by content). Entries are never removed.
class RefIndex {
 public:
  using Map = std::shared_ptr<const goosedom::RefMap>;
  // The signal map of the IED object (an IED without signals gives an empty map).
  Map For(const ObjectPtr& ied);
  // How many maps were built (for tests of the cache).
  size_t Builds() const { return builds_.load(); }

 private:
  std::mutex mu_;
  // The IED each map was built from, held weakly: the entries of IEDs that have gone (every
  // import brings new ids) go at the next build.
  std::unordered_map<std::string, std::pair<std::weak_ptr<pyjson::Object>, Map>> by_ied_;
  std::atomic<size_t> builds_{0};
};

class LiveValues {
 public:
  explicit LiveValues(Deps deps) : deps_(std::move(deps)) {}

  // Applies one batch of device answers (reference -> answer) of the source: {"applied",
  // "errors"}. Throws apperr::Error of kind 1 "Unknown live source" for any other source, before
  // anything happens. Answers of IEDs without a value table, of IEDs not in the project and of
  // unknown references are skipped silently.
  ObjectPtr Apply(const std::string& ied_id, const ObjectPtr& values, const std::string& source);
  // Marks the IED's fresh values stale and announces "live_stale" with the reason.
  void MarkStale(const std::string& ied_id, const std::string& message);

  RefIndex& refs() { return refs_; }

 private:
  void EmitSignals(const std::string& ied_id, const goosedom::RefMap& signals,
                   const Object& converted, const std::vector<std::string>& order,
                   const std::string& source);
  std::pair<Value, bool> Current(const std::string& ied_id, const Value& ref);
  void Emit(std::string_view name, const ObjectPtr& payload);

  const Deps deps_;
  RefIndex refs_;
};

}  // namespace acquisition

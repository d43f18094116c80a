// The value tables: per modelled IED the current value, quality, time stamp and live state of
// each signal as the runtime last wrote or learnt them, kept by IED id across runs while the
// signal list stays the same. Every write is announced to the value change hub after the
// table's lock is released.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pyjson/value.h"
#include "runtime/record/hub.h"
#include "runtime/values/ied_model.h"

namespace runtime {

// One signal's entry; every field null when unset. `live` is "fresh" after live mode wrote
// the value, "stale" after it marked the IED stale, else the stored entry's "live_state".
struct Slot {
  pyjson::Value value;
  pyjson::Value quality;
  pyjson::Value timestamp;
  pyjson::Value live;
};

// The unit of live writes.
struct RefValue {
  std::string ref;
  pyjson::Value value;
};

// One IED's table. Thread-safe: reads share the table's lock, writes hold it alone; a reference
// the model does not know is ignored by writes (no announcement) and not found by reads.
class ValueTable {
 public:
  // Slots filled from the stored signal entries ("value", "quality", "timestamp",
  // "live_state"). hub may be null: no announcements then.
  ValueTable(std::shared_ptr<const IedModel> model, Hub* hub);

  const IedModel& model() const { return *model_; }
  const std::shared_ptr<const IedModel>& shared_model() const { return model_; }

  std::optional<pyjson::Value> Get(std::string_view ref) const;
  struct Live {
    pyjson::Value value;
    pyjson::Value live;
  };
  std::optional<Live> GetLive(std::string_view ref) const;
  void Set(std::string_view ref, pyjson::Value value);
  void SetTQ(std::string_view ref, pyjson::Value timestamp, pyjson::Value quality);
  void SetValueTime(std::string_view ref, pyjson::Value value, pyjson::Value timestamp);
  // One critical section: a reader sees none or all of the batch. Announces each known
  // reference in order.
  void SetLive(const std::vector<RefValue>& items);
  // A signal whose time stamp and quality a sample write sets from its companions; positions
  // in the model's signals (-1: the signal has no such companion).
  struct Stamp {
    int32_t signal = -1;
    int32_t t = -1;
    int32_t q = -1;
    pyjson::Value timestamp;  // filled by SetSample: the companion's value, 0 without one
    pyjson::Value quality;
  };
  // What one sample write leaves, in one critical section: the values in order (unknown
  // references ignored), then each stamp's time stamp and quality as its companions then hold
  // them. Announces the known references of the values, then the stamped signals, in order.
  void SetSample(const std::vector<pyjson::Object::Entry>& values, std::vector<Stamp>& stamps);
  // The same with each value's position in the model's signals already known (-1: unknown,
  // ignored).
  void SetSample(const std::vector<pyjson::Object::Entry>& values,
                 const std::vector<int32_t>& positions, std::vector<Stamp>& stamps);
  // "fresh" slots become "stale"; announces the IED (empty reference) in any case.
  void MarkStale();

  // The signal's JSON view: the stored entry's keys in order, "value" set, then "timestamp",
  // "quality", "live_state" when set (or null when the entry has the key); nullptr for an
  // unknown reference.
  pyjson::ObjectPtr View(std::string_view ref) const;
  struct Record {
    pyjson::Value value;
    std::string quality_ref;
    std::string timestamp_ref;
    std::string live;  // the live state when it is a text, else ""
  };
  std::optional<Record> RecordOf(std::string_view ref) const;

  // The start stamp of the last run start; null until then.
  pyjson::Value Started() const;
  void SetStarted(pyjson::Value stamp);

  // Whether this table can serve the model: built from the very same project object, or with
  // signal lists equal field by field.
  bool SameModel(const IedModel& other) const;

 private:
  void Announce(std::string_view ref) const;

  std::shared_ptr<const IedModel> model_;
  pyjson::ObjectPtr origin_;
  size_t signals_;
  Hub* hub_;
  // Under mu_ with the vectors below. A signal's time stamp, quality and live state are set for
  // few signals of a station (those written with companions, or by live mode), so they live
  // apart from the values, made for a signal when the first of them is set.
  struct Extra {
    pyjson::Value quality;
    pyjson::Value timestamp;
    pyjson::Value live;
  };
  Extra& ExtraAt(size_t i);
  const Extra* FindExtra(size_t i) const;
  Slot SlotAt(size_t i) const;

  mutable std::shared_mutex mu_;  // values_, extra_at_, extras_, started_
  std::vector<pyjson::Value> values_;
  std::vector<uint32_t> extra_at_;  // per signal: 0, or its extra's position in extras_ + 1
  std::deque<Extra> extras_;
  pyjson::Value started_;
};

// The store of tables by IED id; it outlives runs. Thread-safe.
class Tables {
 public:
  explicit Tables(Hub* hub) : hub_(hub) {}

  // The stored table of the model's IED when it can serve the model, else a new one that
  // replaces it (whose values are lost).
  std::shared_ptr<ValueTable> ForModel(std::shared_ptr<const IedModel> model);
  // The model of the stored table when that was made from this very IED object (an IED that
  // did not change keeps its object across project states), else a new model of it: an
  // unchanged IED is modelled once, however often it runs.
  std::shared_ptr<const IedModel> ModelOf(const pyjson::ObjectPtr& ied);
  // Drops the IED's table; announces the IED (empty reference).
  void Reset(const std::string& ied_id);

 private:
  Hub* hub_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ValueTable>, std::less<>> by_id_;
};

}  // namespace runtime

// Internal helpers of the health rows.
#pragma once

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/pyv/pyv.h"
#include "pyjson/arena.h"
#include "pyjson/members.h"

namespace acquisition::health::detail {

using pyv::TextOf;

// Whether the value is this text (texts compare by bytes; nothing else equals a text).
inline bool Is(const pyjson::Value& v, std::string_view text) {
  const std::string* s = v.GetString();
  return s != nullptr && *s == text;
}

// A text that a station's rows repeat (a fixed message, one read's time stamp): held once, so
// that each row's copy shares it instead of allocating its own.
inline pyjson::Value SharedText(std::string_view text) {
  return pyjson::Value::Shared(std::make_shared<const std::string>(text));
}
// The value itself, except that a text of its own too long to be stored inline becomes a
// shared copy: the same text to every reader.
inline pyjson::Value Share(pyjson::Value v) {
  const std::string* s = v.GetString();
  if (s == nullptr || v.SharedString() || s->size() < 16) return v;
  return SharedText(*s);
}

// The member, or a null value when o is null or has no such member (no copy).
inline const pyjson::Value& Member(const pyjson::Object* o, std::string_view key) {
  static const pyjson::Value kNull;
  const pyjson::Value* v = o ? o->Find(key) : nullptr;
  return v ? *v : kNull;
}

// The value, or a null value for nullptr (no copy).
inline const pyjson::Value& OrNull(const pyjson::Value* v) {
  static const pyjson::Value kNull;
  return v ? *v : kNull;
}

// Whether two values are equal as pyv::Equal says; two integers of 64 bits (a confRev, say)
// or two texts (a GOOSE ID) compare at once.
inline bool Same(const pyjson::Value& a, const pyjson::Value& b) {
  const int64_t* x = a.GetInt();
  const int64_t* y = b.GetInt();
  if (x != nullptr && y != nullptr) return *x == *y;
  const std::string* s = a.GetString();
  const std::string* t = b.GetString();
  if (s != nullptr && t != nullptr) return *s == *t;
  return pyv::Equal(a, b);
}

// Whether two references are one with "." and "$" alike.
inline bool SameDollars(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] == '.' ? '$' : a[i];
    const char y = b[i] == '.' ? '$' : b[i];
    if (x != y) return false;
  }
  return true;
}

// Appends "<what> is <device> on the device but <scd> in the SCD": one part of a mismatch
// message.
inline void AppendDiffers(std::string& out, std::string_view what, std::string_view device,
                          std::string_view scd) {
  out.reserve(out.size() + what.size() + device.size() + scd.size() + 32);
  out.append(what).append(" is ").append(device).append(" on the device but ").append(scd);
  out.append(" in the SCD");
}
inline std::string Differs(std::string_view what, std::string_view device, std::string_view scd) {
  std::string out;
  AppendDiffers(out, what, device, scd);
  return out;
}

// The display text of a value as a view: of the text itself, or of its form kept in buffer.
inline std::string_view TextView(const pyjson::Value& v, std::string& buffer) {
  if (const std::string* s = v.GetString()) return *s;
  buffer = TextOf(v);
  return buffer;
}

// The worst of results so far: ok < not_checked < warning < problem, other texts below ok, the
// first of equals kept; "not_checked" when there is none. The texts must outlive it.
class WorstResult {
 public:
  void Add(std::string_view result);
  std::string_view Get() const { return any_ ? worst_ : std::string_view("not_checked"); }

 private:
  std::string_view worst_;
  int rank_ = 0;
  bool any_ = false;
};

// Whether mode rows observed at a time text are stale (older than 30 s at now). The mode rows
// of one read share its time stamp, so the age of the last text asked about is kept.
class StaleMode {
 public:
  explicit StaleMode(std::chrono::system_clock::time_point now) : now_(now) {}
  bool Of(const pyjson::Value& observed_at);

 private:
  std::chrono::system_clock::time_point now_;
  std::string last_text_;
  bool have_last_ = false, last_stale_ = false;
};

// The rows of one IED as they are made. For a station report (made with the report's arena and
// time) their objects come from the arena, and each row gets its stale mark and counts towards
// the IED's verdict as it is added, so the report reads no row back.
class Rows {
 public:
  explicit Rows(pyjson::List& list) : list_(list) {}
  Rows(pyjson::List& list, pyjson::ObjectArena& arena, std::chrono::system_clock::time_point now)
      : list_(list), arena_(&arena), stale_(now) {}

  // Adds a row as Row makes it (and, for a station report, its stale mark).
  void Add(std::string_view area, pyjson::Value item, std::string_view result,
           pyjson::Value message, pyjson::ObjectPtr detail, pyjson::Value observed_at,
           std::string_view source);
  // A detail object of the given entries (keys unique), from the arena when there is one.
  pyjson::ObjectPtr Detail(std::vector<pyjson::Object::Entry> entries);
  // The worst result of the rows added (see WorstResult).
  std::string_view Worst() const { return worst_.Get(); }
  size_t size() const { return list_.size(); }
  void Reserve(size_t n) { list_.reserve(n); }

 private:
  pyjson::List& list_;
  pyjson::ObjectArena* arena_ = nullptr;
  StaleMode stale_{std::chrono::system_clock::time_point()};
  WorstResult worst_;
};

// The row makers of the report, adding to one IED's rows (the public makers return their rows
// as a list of their own).
void ModelRowsInto(Rows& rows, const pyjson::Object* comparison, const pyjson::Value& observed_at);
void ReportSettingRowsInto(Rows& rows, const pyjson::Object& ied, const pyjson::Object* rcbs);
void DeviceGocbChecksInto(Rows& rows, const pyjson::Object& ied, const pyjson::Object* read);
void ModeRowsInto(Rows& rows, const pyjson::Object& ied, const pyjson::Object* read);
void WireCheckInto(Rows& rows, const pyjson::Object& watch, const pyjson::Object& snapshot);

}  // namespace acquisition::health::detail

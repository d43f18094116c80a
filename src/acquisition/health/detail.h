// Internal helpers of the health rows.
#pragma once

#include <memory>
#include <string>

#include "acquisition/pyv/pyv.h"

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

// The display text of a value as a view: of the text itself, or of its form kept in buffer.
inline std::string_view TextView(const pyjson::Value& v, std::string& buffer) {
  if (const std::string* s = v.GetString()) return *s;
  buffer = TextOf(v);
  return buffer;
}

// The row makers of the report, appending to one IED's list (the public makers return their
// rows as a list of their own).
void ModelRowsInto(pyjson::List& rows, const pyjson::Object* comparison,
                   const pyjson::Value& observed_at);
void ReportSettingRowsInto(pyjson::List& rows, const pyjson::Object& ied,
                           const pyjson::Object* rcbs);
void DeviceGocbChecksInto(pyjson::List& rows, const pyjson::Object& ied,
                          const pyjson::Object* read);
void ModeRowsInto(pyjson::List& rows, const pyjson::Object& ied, const pyjson::Object* read);

}  // namespace acquisition::health::detail

#include "acquisition/pyv/pyv.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cmath>
#include <limits>

#include "base/clock.h"
#include "pycompat/pycompat.h"
#include "pycompat/utf8.h"
#include "scl/signals.h"

namespace acquisition::pyv {

ObjectPtr O(std::initializer_list<Value> items) {
  auto out = pyjson::NewObjectSize(items.size() / 2);
  for (auto it = items.begin(); it != items.end() && it + 1 != items.end(); it += 2) {
    if (const std::string* key = it->GetString()) out->Set(*key, *(it + 1));
  }
  return out;
}

Value GetOr(const Object* o, std::string_view key, Value def) {
  if (o == nullptr) return def;
  const Value* v = o->Find(key);
  return v ? *v : def;
}

ObjectPtr GetObj(const Object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const Value* v = o->Find(key);
  return v && v->IsObject() ? v->AsObject() : nullptr;
}

ListPtr SignalObjects(const Object* ied, std::initializer_list<std::string_view> keys) {
  const Value* v = ied != nullptr ? ied->Find("signals") : nullptr;
  if (v == nullptr || !v->IsList()) return pyjson::NewList();
  const pyjson::LazyListPtr& lazy = v->LazyListOf();
  const std::shared_ptr<const pyjson::ListSource> source = lazy ? lazy->Pending() : nullptr;
  if (source == nullptr) return v->AsList();
  const auto* table = dynamic_cast<const scl::SignalTable*>(source.get());
  auto out = pyjson::NewList();
  out->reserve(source->Size());
  for (size_t i = 0; i < source->Size(); ++i) {
    if (table == nullptr || keys.size() == 0) {
      out->push_back(source->Item(i));
      continue;
    }
    ObjectPtr o = pyjson::NewObjectSize(keys.size());
    for (std::string_view key : keys) o->Set(key, table->Field(i, key));
    out->push_back(Value(std::move(o)));
  }
  return out;
}

const List& GetList(const Object* o, std::string_view key) {
  static const List kEmpty;
  if (o != nullptr) {
    const Value* v = o->Find(key);
    if (const List* l = v ? v->GetList() : nullptr) return *l;
  }
  return kEmpty;
}

const std::string& GetStr(const Object* o, std::string_view key) {
  static const std::string kEmpty;
  if (o == nullptr) return kEmpty;
  const Value* v = o->Find(key);
  const std::string* s = v ? v->GetString() : nullptr;
  return s ? *s : kEmpty;
}

void Update(Object& dst, const Object& src) {
  // The key list is taken first, so updating an object from itself is well defined.
  const std::vector<Object::Entry> entries = src.entries();
  for (const auto& e : entries) dst.Set(e.key, e.value);
}

ObjectPtr Merge(std::span<const Object* const> objects) {
  auto out = pyjson::NewObject();
  for (const Object* o : objects) {
    if (o != nullptr) Update(*out, *o);
  }
  return out;
}

ObjectPtr Merge(std::initializer_list<const Object*> objects) {
  return Merge(std::span<const Object* const>(objects.begin(), objects.size()));
}

bool Equal(const Value& a, const Value& b) { return pycompat::Equal(a, b); }

std::optional<int64_t> Int64(const Value& v) {
  if (const int64_t* i = v.GetInt()) return *i;
  if (const pyjson::BigInt* b = v.GetBigInt()) {
    if (*b >= std::numeric_limits<int64_t>::min() && *b <= std::numeric_limits<int64_t>::max()) {
      return b->convert_to<int64_t>();
    }
  }
  return std::nullopt;
}

std::string StringRepr(std::string_view text) { return pycompat::Repr(text); }

// The tools' printed form is this one; live mode shows an invalid byte as U+FFFD.
std::string Repr(const Value& v) { return pycompat::ReprValue(v, pycompat::BadBytes::kReplace); }

std::string TextOf(const Value& v) {
  const std::string* s = v.GetString();
  return s ? *s : Repr(v);
}

std::string Format04X(const Value& v) {
  if (auto i = Int64(v)) {
    if (*i < 0) {
      // The magnitude of the most negative value does not fit int64_t.
      return fmt::format("-{:04X}", static_cast<uint64_t>(0) - static_cast<uint64_t>(*i));
    }
    return fmt::format("{:04X}", *i);
  }
  if (const bool* b = v.GetBool()) return *b ? "0001" : "0000";
  if (const std::string* s = v.GetString()) return *s;
  return Repr(v);
}

std::string Casefold(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Decode by our own rule (each invalid byte is one U+FFFD), then let ICU fold the whole text
  // with the default (non-Turkic) full folding.
  std::u16string units;
  units.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto rune = pycompat::DecodeRune(text.substr(i));
    i += rune.size;
    if (rune.cp > 0xFFFF) {
      units += static_cast<char16_t>(U16_LEAD(rune.cp));
      units += static_cast<char16_t>(U16_TRAIL(rune.cp));
    } else {
      units += static_cast<char16_t>(rune.cp);
    }
  }
  // A full folding grows a text by at most three times.
  std::u16string folded(units.size() * 3 + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), units.data(),
                                  static_cast<int32_t>(units.size()), U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  out.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(folded.data(), i, n, c);
    pyjson::AppendUTF8(out, static_cast<uint32_t>(c));
  }
  return out;
}

std::string ISOSeconds(std::chrono::system_clock::time_point t) {
  return base::ISOTime(std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace acquisition::pyv

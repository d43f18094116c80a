#include "push/frames.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>

#include "pyjson/value.h"

namespace push::detail {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  return pos;
}

// Byte classes of the raw scanner: bytes that end a run inside a quoted text, and bytes that
// matter while skipping a list or an object.
struct ByteTable {
  bool quote_stop[256] = {};
  bool nesting[256] = {};
  constexpr ByteTable() {
    quote_stop[static_cast<unsigned char>('"')] = true;
    quote_stop[static_cast<unsigned char>('\\')] = true;
    for (char c : {'"', '[', ']', '{', '}'}) nesting[static_cast<unsigned char>(c)] = true;
  }
};
constexpr ByteTable kBytes;

// The end (after the closing quote) of the quoted text that starts at pos.
std::optional<size_t> SkipQuoted(std::string_view text, size_t pos) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = pos + 1;
  while (i < n) {
    while (i < n && !kBytes.quote_stop[static_cast<unsigned char>(p[i])]) ++i;
    if (i >= n) break;
    if (p[i] == '"') return i + 1;
    i += 2;  // a backslash skips the byte after it
  }
  return std::nullopt;
}

enum class Scan { kEnded, kStopped, kMalformed };

// Walks the members of the raw object `text`, calling fn(field) for each; fn returns true to
// stop there. kEnded means the closing "}" was reached and only white space follows it.
template <typename Fn>
Scan ScanMembers(std::string_view text, Fn&& fn) {
  size_t pos = SkipSpace(text, 0);
  if (pos >= text.size() || text[pos] != '{') return Scan::kMalformed;
  pos = SkipSpace(text, pos + 1);
  if (pos < text.size() && text[pos] == '}') {
    return SkipSpace(text, pos + 1) == text.size() ? Scan::kEnded : Scan::kMalformed;
  }
  while (true) {
    if (pos >= text.size() || text[pos] != '"') return Scan::kMalformed;
    std::optional<size_t> key_end = SkipQuoted(text, pos);
    if (!key_end) return Scan::kMalformed;
    std::string_view key = text.substr(pos, *key_end - pos);
    pos = SkipSpace(text, *key_end);
    if (pos >= text.size() || text[pos] != ':') return Scan::kMalformed;
    pos = SkipSpace(text, pos + 1);
    std::optional<size_t> value_end = SkipValue(text, pos);
    if (!value_end) return Scan::kMalformed;
    if (fn(Field{key, text.substr(pos, *value_end - pos)})) return Scan::kStopped;
    pos = SkipSpace(text, *value_end);
    if (pos >= text.size()) return Scan::kMalformed;
    if (text[pos] == ',') {
      pos = SkipSpace(text, pos + 1);
      continue;
    }
    if (text[pos] != '}') return Scan::kMalformed;
    return SkipSpace(text, pos + 1) == text.size() ? Scan::kEnded : Scan::kMalformed;
  }
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// The opening text, the keys as texts separated by ",", and "]"; nothing for no keys.
template <typename Keys>
void AppendKeys(std::string& out, std::string_view opening, const Keys& keys) {
  if (keys.empty()) return;
  out += opening;
  bool first = true;
  for (const auto& key : keys) {
    if (!first) out += ',';
    first = false;
    pyjson::AppendString(out, key);
  }
  out += ']';
}

void FrameHead(std::string& out, std::string_view name, int64_t revision) {
  out += "{\"t\":";
  pyjson::AppendString(out, name);
  out += ",\"rev\":";
  AppendInt(out, revision);
}

void AppendRows(std::string& out, const Rows& rows) {
  out += ",\"rows\":{\"head\":";
  AppendInt(out, static_cast<int64_t>(rows.head));
  out += ",\"keys\":[";
  for (size_t i = 0; i < rows.order.size(); ++i) {
    if (i) out += ',';
    pyjson::AppendString(out, rows.order[i]);
  }
  out += "],\"ends\":[";
  for (size_t i = 0; i < rows.ends.size(); ++i) {
    if (i) out += ',';
    AppendInt(out, static_cast<int64_t>(rows.ends[i]));
  }
  out += "]}";
}

// One member of a delta's "upsert" object, opening the object before the first.
void AppendUpsert(std::string& out, bool& any, std::string_view key, std::string_view text) {
  out += any ? "," : ",\"upsert\":{";
  any = true;
  pyjson::AppendString(out, key);
  out += ':';
  pyjson::AppendString(out, text);
}

// The offset of the first byte where a and b differ, or n when their first n bytes are equal.
size_t FirstDifference(const char* a, const char* b, size_t n) {
  // Blocks keep the library's wide compare busy; the last stretch is found byte by byte.
  constexpr size_t kBlock = 512;
  size_t i = 0;
  while (i + kBlock <= n && std::memcmp(a + i, b + i, kBlock) == 0) i += kBlock;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

uint32_t KeyHash(std::string_view key) {
  return static_cast<uint32_t>(std::hash<std::string_view>()(key));
}

}  // namespace

bool Rows::Index() {
  size_t size = 16;
  while (size < order.size() * 2) size <<= 1;
  slots_.assign(size, 0);
  const size_t mask = size - 1;
  for (size_t i = 0; i < order.size(); ++i) {
    const uint32_t hash = KeyHash(order[i]);
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      const uint64_t slot = slots_[at];
      if (slot == 0) {
        slots_[at] = (uint64_t{hash} << 32) | (i + 1);
        break;
      }
      if ((slot >> 32) == hash && order[(slot & 0xffffffffu) - 1] == order[i]) return false;
    }
  }
  return true;
}

ptrdiff_t Rows::Find(std::string_view key) const {
  if (slots_.empty()) return -1;
  const size_t mask = slots_.size() - 1;
  const uint32_t hash = KeyHash(key);
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const uint64_t slot = slots_[at];
    if (slot == 0) return -1;
    const size_t pos = (slot & 0xffffffffu) - 1;
    if ((slot >> 32) == hash && order[pos] == key) return static_cast<ptrdiff_t>(pos);
  }
}

std::optional<size_t> SkipValue(std::string_view text, size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  char c = text[pos];
  if (c == '"') return SkipQuoted(text, pos);
  if (c == '[' || c == '{') {
    int depth = 0;
    const char* p = text.data();
    const size_t n = text.size();
    size_t i = pos;
    while (i < n) {
      while (i < n && !kBytes.nesting[static_cast<unsigned char>(p[i])]) ++i;
      if (i >= n) break;
      const char b = p[i];
      if (b == '"') {
        std::optional<size_t> end = SkipQuoted(text, i);
        if (!end) return std::nullopt;
        i = *end;
        continue;
      }
      if (b == '[' || b == '{') {
        ++depth;
      } else if (--depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return std::nullopt;
  }
  size_t end = pos;
  while (end < text.size() && !IsSpace(text[end]) && text[end] != ',' && text[end] != ']' &&
         text[end] != '}') {
    ++end;
  }
  if (end == pos) return std::nullopt;
  return end;
}

std::optional<std::vector<Field>> ObjectFields(std::string_view text) {
  std::vector<Field> fields;
  Scan scan = ScanMembers(text, [&](const Field& f) {
    fields.push_back(f);
    return false;
  });
  if (scan != Scan::kEnded) return std::nullopt;
  return fields;
}

std::optional<std::vector<std::string_view>> ArrayItems(std::string_view text) {
  size_t pos = SkipSpace(text, 0);
  if (pos >= text.size() || text[pos] != '[') return std::nullopt;
  pos = SkipSpace(text, pos + 1);
  std::vector<std::string_view> items;
  if (pos < text.size() && text[pos] == ']') return items;
  while (true) {
    std::optional<size_t> end = SkipValue(text, pos);
    if (!end) return std::nullopt;
    items.push_back(text.substr(pos, *end - pos));
    pos = SkipSpace(text, *end);
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == ',') {
      pos = SkipSpace(text, pos + 1);
      continue;
    }
    if (text[pos] == ']') return items;
    return std::nullopt;
  }
}

std::optional<std::string_view> MemberValue(std::string_view object, std::string_view raw_key) {
  std::string_view found;
  Scan scan = ScanMembers(object, [&](const Field& f) {
    if (f.key != raw_key) return false;
    found = f.value;
    return true;
  });
  if (scan != Scan::kStopped) return std::nullopt;
  return found;
}

std::optional<std::string> KeyText(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"') {
    std::string_view inner = value.substr(1, value.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return std::string(inner);
    try {
      pyjson::Value decoded = pyjson::Decode(value);
      if (const std::string* s = decoded.GetString()) return *s;
    } catch (const pyjson::Error&) {
    }
    return std::nullopt;
  }
  if (value.empty()) return std::nullopt;
  for (char c : value) {
    if (!((c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  }
  return std::string(value);
}

Rows Parse(const Topic& topic, std::string_view body, const Rows& previous) {
  Rows rows;
  std::optional<std::vector<Field>> fields = ObjectFields(body);
  if (!fields) return rows;
  std::string list_key;
  pyjson::AppendString(list_key, topic.list);
  const Field* list = nullptr;
  for (const Field& f : *fields) {
    if (f.key == list_key) list = &f;
  }
  if (!list) return rows;
  std::optional<std::vector<std::string_view>> items = ArrayItems(list->value);
  if (!items) return rows;

  const size_t open = static_cast<size_t>(list->value.data() - body.data());
  const size_t close = open + list->value.size() - 1;  // the "]" of a balanced list value
  rows.head = open + 1;
  if (items->empty() && list->value != "[]") return rows;

  std::string item_key;
  pyjson::AppendString(item_key, topic.key);
  rows.order.reserve(items->size());
  rows.ends.reserve(items->size());
  size_t expect = rows.head;
  for (size_t i = 0; i < items->size(); ++i) {
    std::string_view item = (*items)[i];
    const size_t start = static_cast<size_t>(item.data() - body.data());
    if (start != expect) return Rows{};
    std::optional<std::string_view> value = MemberValue(item, item_key);
    if (!value) return Rows{};
    // A key in quotes that spells the previous key at this position is taken over as it is.
    if (i < previous.order.size() && value->size() == previous.order[i].size() + 2 &&
        (*value)[0] == '"' && value->substr(1, value->size() - 2) == previous.order[i] &&
        value->find('\\') == std::string_view::npos) {
      rows.order.push_back(previous.order[i]);
    } else {
      std::optional<std::string> key = KeyText(*value);
      if (!key) return Rows{};
      rows.order.push_back(std::move(*key));
    }
    const size_t end = start + item.size();
    rows.ends.push_back(end);
    expect = end + 1;
  }
  if (!items->empty() && rows.ends.back() != close) return Rows{};
  if (!rows.Index()) return Rows{};
  rows.tail = close;
  rows.valid = true;
  return rows;
}

bool Delta(std::string_view old_body, const Rows& old_rows, std::string_view new_body,
           const Rows& new_rows, std::string& out) {
  if (!old_rows.valid || !new_rows.valid) return false;
  // Rows with the same key at the same position are the usual case and need no look-up; past
  // the first difference, keys are found through the indexes.
  const size_t shorter = std::min(old_rows.order.size(), new_rows.order.size());
  size_t same = 0;
  while (same < shorter && old_rows.order[same] == new_rows.order[same]) ++same;
  std::vector<std::string_view> removed;
  size_t p = same;
  for (size_t i = same; i < old_rows.order.size(); ++i) {
    const std::string& key = old_rows.order[i];
    if (new_rows.Find(key) < 0) {
      removed.push_back(key);
      continue;
    }
    if (p >= new_rows.order.size() || new_rows.order[p] != key) return false;
    ++p;
  }
  const size_t kept = p;
  for (size_t i = kept; i < new_rows.order.size(); ++i) {
    if (old_rows.Find(new_rows.order[i]) >= 0) return false;
  }

  std::string_view new_head = new_rows.Head(new_body);
  std::string_view new_tail = new_rows.Tail(new_body);
  if (old_rows.Head(old_body) != new_head) {
    out += ",\"head\":";
    pyjson::AppendString(out, new_head);
  }
  if (old_rows.Tail(old_body) != new_tail) {
    out += ",\"tail\":";
    pyjson::AppendString(out, new_tail);
  }
  bool any = false;
  for (size_t i = 0; i < new_rows.order.size(); ++i) {
    std::string_view text = new_rows.Row(new_body, i);
    if (i < kept) {
      size_t old_at = i < same ? i : static_cast<size_t>(old_rows.Find(new_rows.order[i]));
      if (old_rows.Row(old_body, old_at) == text) continue;
    }
    AppendUpsert(out, any, new_rows.order[i], text);
  }
  if (any) out += '}';
  AppendKeys(out, ",\"remove\":[", removed);
  std::vector<std::string_view> added(new_rows.order.begin() + static_cast<ptrdiff_t>(kept),
                                      new_rows.order.end());
  AppendKeys(out, ",\"add\":[", added);
  return true;
}

bool ChangedRows(const Topic& topic, std::string_view old_body, const Rows& old_rows,
                 std::string_view new_body, std::vector<size_t>& ends, size_t& tail,
                 std::string& out) {
  const size_t n = old_rows.order.size();
  if (!old_rows.valid || n == 0) return false;
  // The head and the tail are kept byte for byte, so the new body is still one object whose
  // list is the same member, with nothing else changed around it.
  const std::string_view head = old_rows.Head(old_body);
  const std::string_view old_tail = old_rows.Tail(old_body);
  if (new_body.size() < head.size() + old_tail.size()) return false;
  const size_t new_tail = new_body.size() - old_tail.size();
  if (new_body.substr(0, head.size()) != head || new_body.substr(new_tail) != old_tail) {
    return false;
  }
  std::string item_key;
  pyjson::AppendString(item_key, topic.key);
  ends.resize(n);
  bool any = false;
  // New offset minus old offset of the rows still to come.
  ptrdiff_t shift = 0;
  for (size_t i = 0; i < n;) {
    const size_t old_start = old_rows.Start(i);
    const size_t new_start = old_start + shift;
    // The tails are left out of the comparison, so the last row is always parsed below and
    // must end where the new tail begins.
    const size_t same = FirstDifference(old_body.data() + old_start, new_body.data() + new_start,
                                        std::min(old_rows.tail - old_start, new_tail - new_start));
    // Rows ending, separator included, before the first difference are the same rows.
    size_t j = i;
    for (const size_t limit = old_start + same; old_rows.ends[j] < limit; ++j) {
      ends[j] = old_rows.ends[j] + shift;
    }
    // Row j holds the difference: its new text must be one object followed by the separator
    // (or the tail for the last row), under the same key. Rows are objects, so the list's
    // bracket count passes over each one exactly as the row's own does.
    const size_t start = old_rows.Start(j) + shift;
    if (start >= new_tail || new_body[start] != '{') return false;
    std::optional<size_t> end = SkipValue(new_body, start);
    if (!end || *end > new_tail) return false;
    if (j + 1 < n ? *end == new_tail || new_body[*end] != ',' : *end != new_tail) return false;
    const std::string_view text = new_body.substr(start, *end - start);
    std::optional<std::string_view> value = MemberValue(text, item_key);
    if (!value) return false;
    std::optional<std::string> key = KeyText(*value);
    if (!key || *key != old_rows.order[j]) return false;
    if (text != old_rows.Row(old_body, j)) AppendUpsert(out, any, *key, text);
    ends[j] = *end;
    shift = static_cast<ptrdiff_t>(*end) - static_cast<ptrdiff_t>(old_rows.ends[j]);
    i = j + 1;
  }
  if (any) out += '}';
  tail = new_tail;
  return true;
}

std::string FullFrame(std::string_view name, int64_t revision, int status, std::string_view body,
                      const Rows& rows) {
  std::string out;
  size_t room = name.size() + body.size() + 48;
  if (rows.valid) room += 32 + rows.order.size() * 12 + rows.ends.size() * 8;
  out.reserve(room);
  FrameHead(out, name, revision);
  if (status != 200) {
    out += ",\"status\":";
    AppendInt(out, status);
  }
  if (rows.valid) AppendRows(out, rows);
  out += ",\"full\":";
  if (body.empty()) {
    out += "null";
  } else {
    out += body;
  }
  out += '}';
  return out;
}

std::string DeltaFrame(std::string_view name, int64_t revision, int64_t base,
                       std::string_view members) {
  std::string out;
  out.reserve(name.size() + members.size() + 48);
  FrameHead(out, name, revision);
  out += ",\"base\":";
  AppendInt(out, base);
  out += members;
  out += '}';
  return out;
}

std::string WithoutMember(std::string_view body, std::string_view name) {
  std::optional<std::vector<Field>> fields = ObjectFields(body);
  if (!fields) return std::string(body);
  std::string raw;
  pyjson::AppendString(raw, name);
  std::string out;
  out.reserve(body.size());
  out += '{';
  bool first = true;
  for (const Field& f : *fields) {
    if (f.key == raw) continue;
    if (!first) out += ',';
    first = false;
    out += f.key;
    out += ':';
    out += f.value;
  }
  out += '}';
  return out;
}

}  // namespace push::detail

/*
 * Turns a raw query string into a filtered, paged list of signals from the index. ParseArgs splits
 * the string into multi-valued arguments, ParseQuery reads them into a Query, and Index::Search
 * runs that Query over the signals. A number that cannot be parsed does not fail during parsing:
 * its error travels inside the Query and is thrown by Search after the scan. Search picks a
 * starting set of positions, filters it, counts kinds and nodes on the way, cuts one page and,
 * when asked, adds suggestions found by whole-word matching.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

#include "acquisition/livedom/livedom.h"
#include "acquisition/pyv/pyv.h"
#include "acquisition/signalindex/signalindex.h"
#include "pycompat/pycompat.h"

namespace acquisition::signalindex {

namespace {

constexpr int64_t kDefaultLimit = 100;
// Search clamps the page size to 1 through this value, so a limit of 0 gives one row and a limit
// of 1000 gives 250.
constexpr int64_t kMaxPage = 250;
constexpr size_t kMaxSuggestions = 8;

// The pointer refers into args and lives only as long as that entry does. Null means the key is
// absent; a key given with an empty value yields a pointer to an empty string, a difference that
// FirstText hides.
const std::string* First(const Args& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

std::string FirstText(const Args& args, std::string_view key) {
  const std::string* v = First(args, key);
  return v ? *v : std::string();
}

bool FirstIs(const Args& args, std::string_view key, std::string_view want) {
  const std::string* v = First(args, key);
  return v != nullptr && *v == want;
}

// Only an absent key gets the default; a key with an empty value still goes to the parser. A
// PyError is stored in err instead of thrown, with out set to 0.
void ParseIntArg(const Args& args, std::string_view key, int64_t def, int64_t& out,
                 std::optional<apperr::Error>& err) {
  const std::string* v = First(args, key);
  if (v == nullptr) {
    out = def;
    return;
  }
  Value n;
  try {
    n = livedom::ParseIntText(*v);
  } catch (const livedom::PyError& e) {
    out = 0;
    err = apperr::ValueError(e.Error());
    return;
  }
  if (const int64_t* i = n.GetInt()) {
    out = *i;
  } else if (const pyjson::BigInt* b = n.GetBigInt()) {
    // Integers beyond 64 bits saturate by sign, so Search can clamp them like other numbers: a
    // huge positive limit ends up as a page of 250.
    out = b->sign() < 0 ? std::numeric_limits<int64_t>::min()
                        : std::numeric_limits<int64_t>::max();
  } else {
    out = 0;
  }
}

// The code point that starts at i (advancing i), or ending before i (moving i back).
UChar32 Next(std::string_view s, size_t& i) {
  UChar32 c;
  int32_t at = static_cast<int32_t>(i);
  // Malformed UTF-8 gives a negative c but still moves at least one byte forward, which lets the
  // loops built on this end. The position must be below the size on entry.
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(at);
  return c;
}
// The position is taken by value, so the caller's index stays where it was. It must be above 0,
// since the macro reads the byte before it.
UChar32 Prev(std::string_view s, size_t i) {
  UChar32 c;
  int32_t at = static_cast<int32_t>(i);
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, at, c);
  return c;
}
// The sign check keeps the negative result for malformed bytes away from the character class
// lookups; such bytes count as word boundaries.
bool Alnum(UChar32 c) { return c >= 0 && (u_isalpha(c) || u_isdigit(c)); }

bool HasAlnum(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (Alnum(Next(s, i))) return true;
  }
  return false;
}

bool IsSpaceCP(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

}  // namespace

// Splitting comes before unquoting, so an escaped separator stays inside its key or value.
// Repeated keys keep their order: "a=1&a=2&b" gives a the values "1" and "2", and b one empty
// value.
Args ParseArgs(std::string_view raw) {
  Args out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string key = pycompat::UnquotePlus(part.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : pycompat::UnquotePlus(part.substr(eq + 1));
    out[key].push_back(std::move(value));
  }
  return out;
}

Query ParseQuery(const Args& args) {
  Query q;
  q.text = pyv::Casefold(FirstText(args, "q"));
  q.fc = FirstText(args, "fc");
  // Empty pieces are dropped, so "A,,B" gives the set A and B. A value such as "," leaves kinds
  // unset, which means no kind filter rather than one that matches nothing.
  if (const std::string* k = First(args, "kind")) {
    std::set<std::string, std::less<>> parts;
    std::string_view rest = *k;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      if (!part.empty()) parts.emplace(part);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    if (!parts.empty()) q.kinds = std::move(parts);
  }
  q.writable = FirstIs(args, "writable", "true");
  q.report = FirstText(args, "report");
  q.ref = FirstText(args, "ref");
  q.ld = FirstText(args, "ld");
  q.bad_quality = FirstIs(args, "bad_quality", "true");
  q.in_dataset = FirstIs(args, "in_dataset", "true");
  q.point_kind = FirstText(args, "point_kind");
  q.hide_helpers = FirstIs(args, "helpers", "hide");
  q.kind_counts = FirstIs(args, "kind_counts", "1");
  q.ln = FirstText(args, "ln");
  q.ln_counts = FirstIs(args, "ln_counts", "1");
  q.annotate = FirstIs(args, "annotate", "1");
  q.near = FirstText(args, "near");
  // Kept apart from the text because a present but empty near still makes Search return a
  // "suggested" list, an empty one.
  q.has_near = First(args, "near") != nullptr;
  ParseIntArg(args, "offset", 0, q.offset, q.offset_err);
  ParseIntArg(args, "limit", kDefaultLimit, q.limit, q.limit_err);
  return q;
}

// Covers the conditions that can remove a row; paging, counts, annotation and near are left out
// because they don't. A new filter must be added here too, or Search's shortcut would return rows
// without testing it.
bool Query::NoFilter() const {
  return text.empty() && fc.empty() && !kinds && !writable && report.empty() && ref.empty() &&
         ld.empty() && !bad_quality && !in_dataset && point_kind.empty() && !hide_helpers &&
         ln.empty();
}

// A side of the word is checked for a boundary only if the word has a letter or digit there. For
// "pos" in "position pos", the hit at 0 fails because "i" follows, and the hit at 9 succeeds at
// the end of the text.
bool ContainsWord(std::string_view text, std::string_view word) {
  if (word.empty()) return true;
  size_t wi = 0;
  const bool starts_alnum = Alnum(Next(word, wi));
  const bool ends_alnum = Alnum(Prev(word, word.size()));
  size_t from = 0;
  while (from <= text.size()) {
    size_t hit = text.find(word, from);
    if (hit == std::string_view::npos) return false;
    bool fail = false;
    if (starts_alnum && hit > 0 && Alnum(Prev(text, hit))) fail = true;
    size_t end = hit + word.size();
    if (!fail && ends_alnum && end < text.size()) {
      size_t j = end;
      if (Alnum(Next(text, j))) fail = true;
    }
    if (!fail) return true;
    // Moving on by one character, not by the whole word, keeps overlapping hits in play and keeps
    // the search on a character boundary.
    size_t j = hit;
    Next(text, j);  // one character further
    from = j;
  }
  return false;
}

ObjectPtr Index::Search(ValueReader* given, const Query& q) const {
  std::shared_ptr<ValueReader> stored;
  ValueReader* reader = given;
  if (reader == nullptr) {
    // The local shared pointer keeps the stored reader alive until the search returns, since
    // reader is only a raw pointer.
    stored = Stored();
    reader = stored.get();
  }
  const MemberSet* report = nullptr;
  if (!q.report.empty()) {
    auto it = reports_.find(q.report);
    if (it == reports_.end()) throw apperr::New("Unknown report reference");
    report = &it->second;
  }

  // Scan.
  std::shared_ptr<const std::vector<uint8_t>> codes;
  if (q.NeedsKinds()) codes = Kinds(q.classes);
  const NodeTable* nodes = nullptr;
  if (!q.ln.empty() || q.ln_counts) nodes = &LogicalNodes();
  std::array<int64_t, kKindNames.size()> kind_totals{};
  std::vector<int64_t> ln_totals(q.ln_counts ? nodes->names.size() : 0);
  int want_kind = -1;
  // An unknown kind name is not an error: it matches no row, yet the scan still runs so that
  // kind_counts can be filled. node_none does the same for an unknown node.
  bool kind_none = false;
  if (!q.point_kind.empty()) {
    auto it = std::find(kKindNames.begin(), kKindNames.end(), q.point_kind);
    if (it == kKindNames.end()) kind_none = true;
    else want_kind = static_cast<int>(it - kKindNames.begin());
  }
  int64_t want_node = -1;
  bool node_none = false;
  if (!q.ln.empty()) {
    auto it = nodes->index.find(q.ln);
    if (it == nodes->index.end()) node_none = true;
    else want_node = it->second;
  }

  // The candidates only narrow the scan; the test below applies the filters again, so a list may
  // hold too many positions but must not miss one. A ref that is not in the index leaves the list
  // empty and every false, giving no rows instead of a full scan.
  std::vector<size_t> candidates;
  bool every = false;
  if (!q.ref.empty()) {
    auto it = by_ref_.find(q.ref);
    if (it != by_ref_.end()) candidates = it->second;
  } else if (report != nullptr) {
    candidates = report->positions;
  } else if (q.in_dataset) {
    candidates = in_dataset_.positions;
  } else if (auto m = q.text.empty() ? std::nullopt : text_.Matches(q.text)) {
    candidates = std::move(*m);
  } else {
    every = true;
  }

  std::vector<size_t> positions;
  if (every && q.NoFilter() && !q.kind_counts && !q.ln_counts) {
    positions.resize(signals_.size());
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  } else {
    auto test = [&](size_t pos) {
      const Signal& s = signals_[pos];
      if (!q.text.empty() && s.haystack.find(q.text) == std::string_view::npos) return;
      if (!q.fc.empty() && (!s.fc_ok || s.fc != q.fc)) return;
      if (!q.ref.empty() && s.ref != q.ref) return;
      if (q.kinds && (!s.kind_ok || q.kinds->count(s.kind) == 0)) return;
      if (q.writable && !s.writable) return;
      if (report != nullptr && report->refs.count(s.ref) == 0) return;
      if (q.in_dataset && in_dataset_.refs.count(s.ref) == 0) return;
      if (!q.ld.empty() && s.ld != q.ld) return;
      if (q.bad_quality && !BadQuality(*reader, s.quality_ref)) return;
      int code = codes ? (*codes)[pos] : 0;
      // Rows hidden here return before the counting, so they appear in neither total.
      if (q.hide_helpers && code == kAT) return;
      // Each count ignores its own filter but obeys the other one. With both ln and point_kind
      // set, a row in the right node but of another kind adds to kind_totals only, so the counts
      // show what switching the kind would give.
      bool node_ok = q.ln.empty() || (!node_none && nodes->ids[pos] == want_node);
      if (q.kind_counts && node_ok) ++kind_totals[code];
      bool kind_ok = q.point_kind.empty() || (!kind_none && code == want_kind);
      if (q.ln_counts && kind_ok) ++ln_totals[nodes->ids[pos]];
      if (node_ok && kind_ok) positions.push_back(pos);
    };
    if (every) {
      for (size_t i = 0; i < signals_.size(); ++i) test(i);
    } else {
      for (size_t pos : candidates) test(pos);
    }
  }

  // Raised only now, so an unknown report is reported before a bad number, and a bad offset before
  // a bad limit.
  if (q.offset_err) throw *q.offset_err;
  if (q.limit_err) throw *q.limit_err;

  const int64_t total = static_cast<int64_t>(positions.size());
  // With 120 matches, offset 100 and limit 50 give rows 100 to 119, while offset 300 becomes 120
  // and gives an empty page. Clamping start to total first also keeps start + size from
  // overflowing.
  int64_t start = std::min(std::max<int64_t>(q.offset, 0), total);
  int64_t size = std::min(std::max<int64_t>(q.limit, 1), kMaxPage);
  int64_t end = std::min(start + size, total);

  auto item = [&](size_t pos) {
    const Signal& s = signals_[pos];
    // The row is built as a new object, so setting quality and timestamp does not write into the
    // index's own signal.
    auto copy = Object::FromEntries(s.object->entries());
    copy->Set("quality", PointValue(*reader, s.quality_ref));
    copy->Set("timestamp", PointValue(*reader, s.time_ref));
    if (q.annotate) copy->Set("point_kind", std::string(kKindNames[codes ? (*codes)[pos] : 0]));
    return copy;
  };

  auto items = pyjson::NewList();
  items->reserve(static_cast<size_t>(end - start));
  for (int64_t i = start; i < end; ++i) items->push_back(item(positions[static_cast<size_t>(i)]));
  auto devices = pyjson::NewList();
  for (const auto& d : devices_) devices->push_back(d);

  auto result = pyjson::NewObject();
  result->Set("total", total);
  result->Set("items", items);
  result->Set("devices", devices);
  if (q.kind_counts) {
    auto counts = pyjson::NewObject();
    for (size_t c = 0; c < kKindNames.size(); ++c) {
      if (kind_totals[c] > 0) counts->Set(kKindNames[c], kind_totals[c]);
    }
    result->Set("kind_counts", counts);
  }
  if (q.ln_counts) {
    auto counts = pyjson::NewObject();
    for (size_t n = 0; n < ln_totals.size(); ++n) {
      if (ln_totals[n] > 0) counts->Set(nodes->names[n], ln_totals[n]);
    }
    result->Set("ln_counts", counts);
  }
  if (q.has_near) {
    auto suggested = pyjson::NewList();
    // Suggestions are drawn from the whole filtered result, not just the current page. A word
    // without a letter or digit yields none.
    std::string word(pycompat::TrimIf(pyv::Casefold(q.near), IsSpaceCP));
    if (HasAlnum(word)) {
      std::vector<size_t> look;
      if (auto m = text_.Matches(word)) {
        // std::set_intersection needs both inputs in ascending order, so the candidate lists that
        // positions was built from must be ascending too.
        std::set_intersection(positions.begin(), positions.end(), m->begin(), m->end(),
                              std::back_inserter(look));
      } else {
        look = positions;
      }
      std::vector<size_t> by_desc, by_ref;
      for (size_t pos : look) {
        const Signal& s = signals_[pos];
        std::string ref_part, desc_part;
        std::string folded_ref = pyv::Casefold(s.ref);
        // When the haystack is the folded reference, a space and more text, the remainder serves
        // as the description. Otherwise the description is folded from the signal's object, with
        // Repr supplying the text if it is missing or not a string.
        if (folded_ref.size() < s.haystack.size() && s.haystack[folded_ref.size()] == ' ' &&
            s.haystack.starts_with(folded_ref)) {
          ref_part = folded_ref;
          desc_part = std::string(s.haystack.substr(folded_ref.size() + 1));
        } else {
          ref_part = folded_ref;
          const Value* d = s.object->Find("description");
          desc_part = pyv::Casefold(d && d->IsString() ? d->AsString()
                                                        : pyv::Repr(d ? *d : Value()));
        }
        if (ContainsWord(desc_part, word)) {
          by_desc.push_back(pos);
          // Eight description matches fill the list by themselves, so the scan can stop. Reference
          // matches never stop it, because a later description match still takes precedence.
          if (by_desc.size() == kMaxSuggestions) break;
        } else if (by_ref.size() < kMaxSuggestions && ContainsWord(ref_part, word)) {
          by_ref.push_back(pos);
        }
      }
      for (size_t pos : by_desc) {
        auto o = item(pos);
        o->Set("suggested_by", "description");
        suggested->push_back(o);
      }
      for (size_t pos : by_ref) {
        // Reference matches only fill the places left over: with 5 description matches and 8 by
        // reference, the first 3 of the latter are added.
        if (suggested->size() >= kMaxSuggestions) break;
        auto o = item(pos);
        o->Set("suggested_by", "reference");
        suggested->push_back(o);
      }
    }
    result->Set("suggested", suggested);
  }
  return result;
}

}  // namespace acquisition::signalindex

/*
 * Checks a typed device endpoint, shapes a node's raw reply for browsing, turns raw values into
 * readable text with a status, and proposes points to watch. NodeView builds a view of objects and
 * their attributes, and KeyPoints reads that same shape, so the keys in both must change together.
 * For reading, SplitSBO sets aside references whose read would act on the device, Described wraps
 * a value that was read, and NotRead gives a record of the same shape for one that was not.
 * CheckEndpoint throws on bad input, while the browsing and text code puts fallbacks in place of
 * missing fields. No state is kept between calls.
 */
#include "tools/explorer/rules.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <map>

#include "apperr/error.h"
#include "tools/pytext/pytext.h"

namespace tools::explorer {
namespace {

using apperr::Kind;

// Functional constraints of control blocks and logs, not shown as attributes.
constexpr std::array<std::string_view, 8> kHiddenFCs = {"RP", "BR", "GO", "GS",
                                                        "MS", "US", "LG", "SV"};
// Display order of functional constraints. FCPosition returns the index here, so moving an entry
// reorders both the constraint lists and the attributes in NodeView.
constexpr std::array<std::string_view, 12> kFCOrder = {"ST", "MX", "SP", "SG", "SE", "SV",
                                                       "CF", "DC", "EX", "BL", "OR", "CO"};
// Indexed directly by the numeric type code in TypeName, so the order is fixed: 0 is "array", 2 is
// "boolean".
constexpr std::array<std::string_view, 16> kTypeNames = {
    "array",     "structure",      "boolean",        "bit string",       "integer",     "unsigned",
    "float",     "octet string",   "visible string", "generalized time", "binary time", "BCD",
    "object id", "unicode string", "UTC time",       "access error"};
// Indexed by the two lowest bits of the quality value, so it must keep exactly four entries.
constexpr std::array<std::string_view, 4> kValidity = {"good", "reserved", "invalid",
                                                       "questionable"};
// Detail flags by bit, from bit 2.
constexpr std::array<std::string_view, 12> kQualityFlags = {
    "overflow",     "out of range", "bad reference", "oscillatory", "failure",          "old data",
    "inconsistent", "inaccurate",   "substituted",   "test",        "operator blocked", "derived"};
// Indexed by the two-bit value of a stVal, 0 to 3. Describe gives the two middle entries status
// "ok" and the outer two "warning".
constexpr std::array<std::string_view, 4> kPositions = {"intermediate", "off (open)", "on (closed)",
                                                        "bad state"};

// Classes that KeyNodes accepts. Only membership counts, not order. A class needs a row in
// kMeasurements or kKeyStatus as well before KeyPoints proposes anything for it.
constexpr std::array<std::string_view, 9> kKeyClasses = {"XCBR", "XSWI", "CSWI", "MMXU", "MMXN",
                                                         "MSQI", "PTRC", "LLN0", "LPHD"};
// The limit is the largest number of watch items KeyPoints takes from one node of this class.
struct Measurement {
  std::string_view cls;
  size_t limit;
};
constexpr std::array<Measurement, 3> kMeasurements = {{{"MMXU", 8}, {"MMXN", 4}, {"MSQI", 4}}};
// One status point to propose: an object in a node of class cls, with up to two attribute paths
// that must match in full.
struct KeyStatus {
  std::string_view cls;
  std::string_view object;
  std::array<std::string_view, 2> attributes;  // empty entries unused
};
// Several rows may share a class, as PTRC does. KeyPoints walks the view and not this table, so
// the order of rows does not set the order of the results.
constexpr std::array<KeyStatus, 10> kKeyStatus = {{
    {"XCBR", "Pos", {"stVal", "q"}},
    {"XSWI", "Pos", {"stVal", "q"}},
    {"CSWI", "Pos", {"stVal", ""}},
    {"PTRC", "Tr", {"general", ""}},
    {"PTRC", "Op", {"general", ""}},
    {"PTRC", "Str", {"general", ""}},
    {"LLN0", "Beh", {"stVal", ""}},
    {"LLN0", "Health", {"stVal", ""}},
    {"LPHD", "PhyHealth", {"stVal", ""}},
}};

// Cap on the nodes KeyNodes returns; names beyond it are dropped in list order.
constexpr size_t kKeyNodeLimit = 16;
// Cap on the merged list from MergeWatch, counted after duplicates are removed.
constexpr size_t kProposalLimit = 40;

// Sort rank of a constraint. An unknown or non-string value ranks as kFCOrder.size(), which puts
// it after the known ones; stable sorts then keep such entries in arrival order.
size_t FCPosition(const Value& fc) {
  if (const std::string* s = fc.GetString()) {
    for (size_t i = 0; i < kFCOrder.size(); ++i) {
      if (kFCOrder[i] == *s) return i;
    }
  }
  return kFCOrder.size();
}

// The byte offset after the first n code points of text (its size when it is shorter).
size_t SkipCodePoints(std::string_view text, size_t n) {
  size_t i = 0;
  while (n > 0 && i < text.size()) {
    // Step over the lead byte, then over its UTF-8 continuation bytes (10xxxxxx), so the offset
    // never lands inside a character.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  // When the text runs out first, the result is size + 1, which substr would reject by throwing.
  // Callers therefore compare with >= size before they cut.
  return n > 0 ? text.size() + 1 : i;
}

// Counts the bytes that are not UTF-8 continuation bytes, which matches how SkipCodePoints
// advances on well-formed text.
size_t CodePoints(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The part after the last character that is any one of seps, or the whole text if none occurs. The
// result is a view, so the text must outlive it.
std::string_view After(std::string_view text, std::string_view seps) {
  const size_t at = text.find_last_of(seps);
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

// The four-iterator std::equal also compares lengths, so a prefix does not match. The casts matter
// because std::tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// A null pointer and a value that is not an object both yield the caller's empty object. The
// result is a reference, so that object must outlive its use.
const Object& AsObjectOr(const Value* v, const Object& empty) {
  const Object* o = v ? v->GetObject() : nullptr;
  return o ? *o : empty;
}

// Null both when the key is missing and when its value is not a list, so callers need one check
// for the two cases.
const List* ListOf(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  return v ? v->GetList() : nullptr;
}

// Every result of Describe is built here, which is why Described can dereference "text" and
// "status" without a null check.
ObjectPtr TextStatus(std::string text, std::string_view status) {
  ObjectPtr o = pyjson::NewObject();
  o->Set("text", std::move(text)).Set("status", std::string(status));
  return o;
}

}  // namespace

// A string is returned as it is, without the quotes Repr would add; other kinds go through Repr.
// References and names are built from this, so quotes would end up inside them.
std::string Text(const Value& v) {
  const std::string* s = v.GetString();
  return s ? *s : pytext::Repr(v);
}

// --- Endpoints ---

bool StrictIPv4(std::string_view text) {
  int parts = 0;
  size_t start = 0;
  // Runs one step past the end so that the end of the text closes the last part just as a dot
  // does.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '.') {
      if (text[i] < '0' || text[i] > '9') return false;
      continue;
    }
    const size_t len = i - start;
    // Rejects empty parts, as in "1..2.3", and leading zeros, as in "01", while a lone "0" passes.
    // Values above 255 are not caught here; inet_pton refuses those in CheckEndpoint.
    if (len < 1 || len > 3 || (len > 1 && text[start] == '0')) return false;
    ++parts;
    start = i + 1;
  }
  return parts == 4;
}

CheckedEndpoint CheckEndpoint(const Value& host, const Value& port) {
  const std::string text(pytext::Trim(Text(host)));
  in_addr addr{};
  // Both tests are needed: inet_pton checks the range of each part but stops at a NUL byte, while
  // StrictIPv4 looks at the full length of the string.
  if (::inet_pton(AF_INET, text.c_str(), &addr) != 1 || !StrictIPv4(text)) {
    throw apperr::Error(Kind::kInvalid,
                        "Type the device address as four numbers, for example 192.168.1.10");
  }
  const std::optional<int64_t> p = pytext::Int64(port);
  if (!p || *p < 1 || *p > 65535) {
    throw apperr::Error(Kind::kInvalid,
                        "The port must be a number between 1 and 65535 (IEC 61850 uses 102)");
  }
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
  // The host is rewritten from the parsed address, but the port goes back as the Value it came in,
  // not as the checked integer.
  return {dotted, port};
}

std::string EndpointKey(std::string_view host, const Value& port) {
  return std::string(host) + ":" + Text(port);
}

// --- Browsing ---

std::optional<int64_t> DictKey(const Value& value) {
  if (const double* f = value.GetFloat()) {
    // Only whole floats count as keys, so 3.0 becomes 3 and 3.5 becomes nothing. The bound lies
    // just below 2^63, beyond which the cast to int64_t would be undefined.
    if (!std::isfinite(*f) || std::trunc(*f) != *f || std::fabs(*f) >= 9.2e18) return std::nullopt;
    return static_cast<int64_t>(*f);
  }
  return pytext::Int64(value);
}

// Code 2 gives "boolean", and so does 2.0 by way of DictKey. Anything without a name, such as 99
// or 3.5, falls back to "type " and its text.
std::string TypeName(const Value& value) {
  const std::optional<int64_t> key = DictKey(value);
  if (key && *key >= 0 && *key < static_cast<int64_t>(kTypeNames.size())) {
    return std::string(kTypeNames[*key]);
  }
  return "type " + Text(value);
}

// Groups the leaves of a node by object, then adds data sets and report blocks. Leaves with a
// hidden constraint are dropped before counting, so leaf_count matches the attributes shown.
ObjectPtr NodeView(std::string_view ref, const Object& reply) {
  const size_t n = CodePoints(ref);
  struct Group {
    std::string name;
    std::vector<std::string> fcs;
    std::vector<std::pair<size_t, ObjectPtr>> attributes;  // FC position, attribute
  };
  std::vector<Group> groups;
  // Maps an object name to its index in groups. An index stays valid when push_back reallocates
  // the vector, where a pointer or reference would not.
  std::map<std::string, size_t, std::less<>> by_name;
  size_t leaf_count = 0;
  const Object empty;
  if (const List* leaves = ListOf(reply, "leaves")) {
    for (const Value& leaf_value : *leaves) {
      const Object& leaf = AsObjectOr(&leaf_value, empty);
      const Value* fc_value = leaf.Find("fc");
      const Value* ref_value = leaf.Find("ref");
      const Value none;
      const std::string fc = Text(fc_value ? *fc_value : none);
      if (std::find(kHiddenFCs.begin(), kHiddenFCs.end(), fc) != kHiddenFCs.end()) continue;
      const std::string leaf_ref = Text(ref_value ? *ref_value : none);
      // Skips the node reference and the separator after it. With ref "D/XCBR1", the leaf
      // "D/XCBR1.Pos.stVal" leaves "Pos.stVal", so the object is "Pos" and the path "stVal". The
      // prefix is skipped by length and not compared.
      const size_t skip = SkipCodePoints(leaf_ref, n + 1);
      const std::string_view rest =
          skip >= leaf_ref.size() ? std::string_view() : std::string_view(leaf_ref).substr(skip);
      const std::string_view object = rest.substr(0, rest.find('.'));
      const size_t path_at = SkipCodePoints(rest, CodePoints(object) + 1);
      std::string path(path_at >= rest.size() ? std::string_view() : rest.substr(path_at));
      // A leaf with nothing below the object uses the object name as its path, so the path is
      // blank only if the object name is too.
      if (path.empty()) path = object;
      auto [it, fresh] = by_name.try_emplace(std::string(object), groups.size());
      if (fresh) groups.push_back({std::string(object), {}, {}});
      Group& g = groups[it->second];
      if (std::find(g.fcs.begin(), g.fcs.end(), fc) == g.fcs.end()) g.fcs.push_back(fc);
      ObjectPtr attribute = pyjson::NewObjectSize(4);
      attribute->Set("ref", ref_value ? *ref_value : none)
          .Set("fc", fc_value ? *fc_value : none)
          .Set("path", std::move(path));
      const Value* type = leaf.Find("mms_type");
      attribute->Set("type", explorer::TypeName(type ? *type : none));
      g.attributes.emplace_back(FCPosition(fc_value ? *fc_value : none), std::move(attribute));
      ++leaf_count;
    }
  }
  // Names are unique within groups, so an unstable sort still gives one fixed order.
  std::sort(groups.begin(), groups.end(),
            [](const Group& a, const Group& b) { return a.name < b.name; });
  ListPtr objects = pyjson::NewList();
  objects->reserve(groups.size());
  for (Group& g : groups) {
    std::stable_sort(g.fcs.begin(), g.fcs.end(), [](const std::string& a, const std::string& b) {
      return FCPosition(Value(a)) < FCPosition(Value(b));
    });
    // Stable, so attributes with the same constraint stay in the order the reply listed them.
    std::stable_sort(g.attributes.begin(), g.attributes.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    ListPtr fcs = pyjson::NewList();
    for (std::string& fc : g.fcs) fcs->push_back(Value(std::move(fc)));
    ListPtr attributes = pyjson::NewList();
    attributes->reserve(g.attributes.size());
    for (auto& a : g.attributes) attributes->push_back(Value(std::move(a.second)));
    ObjectPtr group = pyjson::NewObject();
    group->Set("name", std::move(g.name))
        .Set("fcs", Value(fcs))
        .Set("attributes", Value(attributes));
    objects->push_back(Value(group));
  }

  ListPtr datasets = pyjson::NewList();
  if (const List* names = ListOf(reply, "datasets")) {
    const Object* members_by_name = nullptr;
    if (const Value* dm = reply.Find("dataset_members")) members_by_name = dm->GetObject();
    for (const Value& name : *names) {
      const std::string name_text = Text(name);
      // Starts as an empty list, so a data set without a members entry still has a "members" key.
      Value members(pyjson::NewList());
      if (members_by_name) {
        if (const Value* entry = members_by_name->Find(name_text)) {
          if (const Object* eo = entry->GetObject()) {
            if (const Value* m = eo->Find("members")) members = *m;
          }
        }
      }
      ObjectPtr d = pyjson::NewObject();
      d->Set("name", name).Set("ref", std::string(ref) + "$" + name_text).Set("members", members);
      datasets->push_back(Value(d));
    }
  }
  ListPtr reports = pyjson::NewList();
  // Buffered reports come first. The second item of each pair goes into the reference and also
  // decides the "buffered" flag.
  for (auto [key, kind] : {std::pair<std::string_view, std::string_view>{"buffered_reports", "BR"},
                           {"unbuffered_reports", "RP"}}) {
    if (const List* names = ListOf(reply, key)) {
      for (const Value& name : *names) {
        ObjectPtr r = pyjson::NewObject();
        r->Set("name", name)
            .Set("ref", fmt::format("{}.{}.{}", ref, kind, Text(name)))
            .Set("buffered", kind == "BR");
        reports->push_back(Value(r));
      }
    }
  }

  ObjectPtr view = pyjson::NewObject();
  view->Set("ref", std::string(ref));
  if (const Value* name = reply.Find("name")) {
    view->Set("name", *name);
  } else {
    // Without a name in the reply, the part of the reference after the last slash is used:
    // "D/XCBR1" gives "XCBR1".
    view->Set("name", std::string(After(ref, "/")));
  }
  view->Set("objects", Value(objects))
      .Set("datasets", Value(datasets))
      .Set("reports", Value(reports))
      .Set("leaf_count", static_cast<int64_t>(leaf_count));
  return view;
}

// --- Value texts ---

std::string QualityText(int64_t q) {
  // The low two bits pick the validity and bits 2 to 13 add flags. For example, 66 is 2 + 64, so
  // validity 2 and bit 6 give "invalid: failure". Higher bits are ignored.
  std::string text(kValidity[q & 3]);
  bool first = true;
  for (size_t i = 0; i < kQualityFlags.size(); ++i) {
    if ((q >> (i + 2)) & 1) {
      text += first ? ": " : ", ";
      text += kQualityFlags[i];
      first = false;
    }
  }
  return text;
}

// Takes milliseconds since 1970: 1500 gives "1970-01-01 00:00:01.500 UTC". Floats, values that
// yield no integer, zero and negatives all read "not set", so the division and remainder below
// only see positive numbers.
std::string TimeText(const Value& value) {
  const std::optional<int64_t> ms = value.IsFloat() ? std::nullopt : pytext::Int64(value);
  if (!ms || *ms <= 0) return "not set";
  const std::time_t secs = static_cast<std::time_t>(*ms / 1000);
  std::tm tm{};
  if (::gmtime_r(&secs, &tm) == nullptr) return "not set";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} UTC", tm.tm_year + 1900LL,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, *ms % 1000);
}

std::string Binary(int64_t v, int64_t width) {
  // Negating in unsigned arithmetic keeps the smallest int64_t well defined, where -v would
  // overflow.
  uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string digits;
  // A do-while, so that zero still yields one digit.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (magnitude & 1)));
    magnitude >>= 1;
  } while (magnitude != 0);
  const int64_t sign = v < 0 ? 1 : 0;
  // The width includes the minus sign: 5 at width 8 gives "00000101" and -5 at width 6 gives
  // "-00101". A number longer than the width is not cut.
  if (static_cast<int64_t>(digits.size()) + sign < width) {
    digits.insert(0, static_cast<size_t>(width - sign - static_cast<int64_t>(digits.size())), '0');
  }
  return v < 0 ? "-" + digits : digits;
}

// Chooses the text by the kind of value first and by the last part of the reference second. Within
// an object, "access_error" is tested before "bits" and "octets", so a refusal wins over any data
// beside it.
ObjectPtr Describe(std::string_view ref, const Value& raw) {
  const std::string_view last = After(ref, ".");
  if (raw.IsNull()) return TextStatus("no value", "warning");
  if (raw.IsBool()) return TextStatus(raw.AsBool() ? "true" : "false", "ok");
  if (raw.IsFloat()) return TextStatus(pytext::FormatG(6, raw.AsFloat()), "ok");
  if (const Object* o = raw.GetObject()) {
    if (const Value* access = o->Find("access_error")) {
      return TextStatus("device refused the read (access error " + Text(*access) + ")", "error");
    }
    if (const Value* bits = o->Find("bits")) {
      const int64_t width = pytext::Int64(*bits).value_or(0);
      if (last == "q" && width >= 2) {
        const Value* le = o->Find("le");
        std::string text = QualityText(le ? pytext::Int64(*le).value_or(0) : 0);
        // Only a bare "good" is ok. Validity good with a flag, such as 4 for "good: overflow",
        // becomes a warning, while any text starting with "invalid" is a problem.
        std::string_view status = text == "good"                  ? "ok"
                                  : text.rfind("invalid", 0) == 0 ? "problem"
                                                                  : "warning";
        return TextStatus(std::move(text), status);
      }
      const Value* be = o->Find("be");
      // Positions and plain bit strings use the integer under "be", whereas quality above uses the
      // one under "le". The two are not interchangeable, since the tables rely on their own bit
      // order.
      const int64_t v = be ? pytext::Int64(*be).value_or(0) : 0;
      if (last == "stVal" && width == 2) {
        std::string text = v >= 0 && v <= 3 ? std::string(kPositions[v]) : std::string();
        return TextStatus(std::move(text), v == 1 || v == 2 ? "ok" : "warning");
      }
      return TextStatus("bits " + Binary(v, width), "ok");
    }
    if (const Value* octets = o->Find("octets")) {
      return TextStatus(pytext::Truthy(*octets) ? Text(*octets) : "(empty)", "ok");
    }
    return TextStatus("value type not shown", "warning");
  }
  // Integers count as times only when the last part of the reference is exactly "t" or "T";
  // elsewhere the same number is printed as it is.
  if (raw.IsInteger() && (last == "t" || last == "T")) return TextStatus(TimeText(raw), "ok");
  return TextStatus(Text(raw), "ok");
}

ObjectPtr Described(std::string_view ref, const Value& raw, double at) {
  ObjectPtr d = Describe(ref, raw);
  ObjectPtr record = pyjson::NewObjectSize(4);
  record->Set("raw", raw)
      .Set("text", *d->Find("text"))
      .Set("status", *d->Find("status"))
      .Set("at", at);
  return record;
}

// Has the same four keys as the record from Described, with a null raw value, so both kinds can be
// handled alike.
ObjectPtr NotRead(double at) {
  ObjectPtr record = pyjson::NewObjectSize(4);
  record->Set("raw", Value())
      .Set("text", "Not read: reading SBO would select the control")
      .Set("status", "warning")
      .Set("at", at);
  return record;
}

// True for "D/CSWI1.Pos.SBO" with constraint "co": case is ignored and either "." or "$" may
// precede the last part. The whole last part must match, so "SBOw" does not count.
bool SelectsOnRead(const Value& ref, const Value& fc) {
  const std::string fc_text = Text(fc);
  // Kept in a named variable because After returns a view into it.
  const std::string ref_text = Text(ref);
  return EqualFold(pytext::Trim(fc_text), "CO") && EqualFold(After(ref_text, ".$"), "SBO");
}

// Keeps the input order in both halves. Skipped entries are reduced to their reference text, while
// the ones to read stay whole items.
Split SplitSBO(const List& items) {
  Split split;
  const Value none;
  for (const Value& item : items) {
    const Object* o = item.GetObject();
    const Value* ref = o ? o->Find("ref") : nullptr;
    const Value* fc = o ? o->Find("fc") : nullptr;
    if (SelectsOnRead(ref ? *ref : none, fc ? *fc : none)) {
      split.skipped.push_back(Text(ref ? *ref : none));
    } else {
      split.read.push_back(item);
    }
  }
  return split;
}

// --- Key points ---

std::string NodeClass(std::string_view name) {
  // Handled apart because the digit stripping below would leave "LLN", too short for a four-letter
  // class.
  if (name == "LLN0") return "LLN0";
  if (!name.empty() && name.back() == '\n') name.remove_suffix(1);
  size_t end = name.size();
  while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') --end;
  // Needs at least one trailing digit and four characters before it. "Q0CSWI12" gives "CSWI" with
  // its prefix ignored, while "CSWI" without a number gives an empty string.
  if (end == name.size() || end < 4) return "";
  for (size_t i = end - 4; i < end; ++i) {
    if (name[i] < 'A' || name[i] > 'Z') return "";
  }
  return std::string(name.substr(end - 4, 4));
}

// Keeps the order of names. An unrecognised name has an empty class, which is not in kKeyClasses,
// so it is left out.
std::vector<std::string> KeyNodes(std::string_view device, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (out.size() == kKeyNodeLimit) break;
    const std::string cls = NodeClass(name);
    if (std::find(kKeyClasses.begin(), kKeyClasses.end(), cls) != kKeyClasses.end()) {
      out.push_back(std::string(device) + "/" + name);
    }
  }
  return out;
}

// Copies just the three fields a watch entry needs. A missing ref or fc becomes null, but a
// missing type becomes an empty string.
ObjectPtr WatchItem(const Object& attribute) {
  const Value none;
  const Value* ref = attribute.Find("ref");
  const Value* fc = attribute.Find("fc");
  const Value* type = attribute.Find("type");
  ObjectPtr item = pyjson::NewObjectSize(3);
  item->Set("ref", ref ? *ref : none)
      .Set("fc", fc ? *fc : none)
      .Set("type", type ? *type : Value(""));
  return item;
}

List KeyPoints(const Object& view) {
  const Value* name = view.Find("name");
  const std::string cls = NodeClass(name ? Text(*name) : std::string("None"));
  const List* objects = ListOf(view, "objects");
  List out;
  if (objects == nullptr) return out;
  const Object empty;
  // Calls fn for each attribute in view order. When fn returns false the return leaves both loops
  // at once, which is how the measurement limit stops the walk.
  auto each_attribute = [&](auto&& fn) {
    for (const Value& ov : *objects) {
      const Object& object = AsObjectOr(&ov, empty);
      const List* attributes = ListOf(object, "attributes");
      if (attributes == nullptr) continue;
      for (const Value& av : *attributes) {
        if (!fn(object, AsObjectOr(&av, empty))) return;
      }
    }
  };
  auto text_is = [](const Object& o, std::string_view key, std::string_view want) {
    const Value* v = o.Find(key);
    const std::string* s = v ? v->GetString() : nullptr;
    return s && *s == want;
  };
  for (const Measurement& m : kMeasurements) {
    if (m.cls != cls) continue;
    each_attribute([&](const Object&, const Object& attribute) {
      const Value* path = attribute.Find("path");
      const std::string path_text = path ? Text(*path) : "None";
      // The suffix test is case-sensitive: "phsA.cVal.mag.f" matches and "instMag.f" does not. The
      // size check comes first because compare would otherwise start from a wrapped-around
      // position.
      if (text_is(attribute, "fc", "MX") && path_text.size() >= 5 &&
          path_text.compare(path_text.size() - 5, 5, "mag.f") == 0) {
        out.push_back(Value(WatchItem(attribute)));
      }
      return out.size() < m.limit;
    });
    // A measurement class is finished here and does not go on to the status table.
    return out;
  }
  each_attribute([&](const Object& object, const Object& attribute) {
    const Value* object_name = object.Find("name");
    const std::string object_text = object_name ? Text(*object_name) : "None";
    for (const KeyStatus& k : kKeyStatus) {
      if (k.cls != cls || k.object != object_text || !text_is(attribute, "fc", "ST")) continue;
      for (std::string_view a : k.attributes) {
        if (!a.empty() && text_is(attribute, "path", a)) {
          out.push_back(Value(WatchItem(attribute)));
          // Ends the work on this attribute so it cannot be added twice; returning true lets the
          // walk go on to the next one.
          return true;
        }
      }
    }
    return true;
  });
  return out;
}

// Keeps the first item for each pair of ref and fc, in input order, and ignores differences in
// other fields. Items lacking both share one key, so only the first of them stays.
List MergeWatch(const List& items) {
  List out;
  std::vector<std::pair<std::string, std::string>> seen;
  const Value none;
  for (const Value& item : items) {
    if (out.size() == kProposalLimit) break;
    const Object* o = item.GetObject();
    const Value* ref = o ? o->Find("ref") : nullptr;
    const Value* fc = o ? o->Find("fc") : nullptr;
    // Repr rather than Text, because its quotes keep a string apart from a number with the same
    // digits.
    std::pair<std::string, std::string> key{pytext::Repr(ref ? *ref : none),
                                            pytext::Repr(fc ? *fc : none)};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.push_back(item);
  }
  return out;
}

}  // namespace tools::explorer

/*
 * Computes, from JSON values alone, which GOOSE blocks a run should watch, which signals a
 * subscriber's inputs may write, and which typed writes a frame or a listener report leads to.
 * Binder::Bind fixes target, kind, member index and source_ref once; InputUpdates later reads the
 * same keys for a frame's values, so both must agree on the key names. DatasetValues makes the
 * reference-to-value map that InputUpdates can take for members that arrive as nested lists.
 * Failures travel as texts beside the results. The only state kept between calls is Binder's table
 * cache, filled when an IED is first bound.
 */
#include "acquisition/goosedom/goosedom.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>

#include "acquisition/livedom/livedom.h"
#include "acquisition/pyv/pyv.h"

namespace acquisition::goosedom {

namespace pyv = acquisition::pyv;
using pyv::O;

std::string TextOf(const Value& v) { return pyv::TextOf(v); }

bool IsSet(const Value& v) { return pyjson::Truthy(v); }

namespace {

// The exact decimal digits of a finite whole double.
std::string WholeDigits(double d) {
  if (d == 0) return "0";
  // 9.2e18 lies just below 2^63, so the cast to int64_t cannot overflow; larger magnitudes take
  // the big integer path below.
  if (std::fabs(d) < 9.2e18) return std::to_string(static_cast<int64_t>(d));
  int exp = 0;
  double m = std::frexp(std::fabs(d), &exp);  // |d| = m * 2^exp, 0.5 <= m < 1
  // A double has 53 significant bits, so m * 2^53 is a whole number and nothing is rounded. For
  // 1e20, exp is 67, and the shift below moves the mantissa left by 14 bits.
  auto mant = static_cast<int64_t>(std::ldexp(m, 53));
  pyjson::BigInt b(mant);
  b <<= (exp - 53);  // |d| >= 2^63, so exp > 53
  std::string digits = b.str();
  return d < 0 ? "-" + digits : digits;
}

// Lives as long as the program, so Member can return a reference to it for a missing key.
const Value kNull;

// Gives a missing key, a stored null and a null object the same result, so callers need one test
// only. The reference points into o and must not outlive the entry it was read from.
const Value& Member(const Object* o, std::string_view key) {
  if (!o) return kNull;
  const Value* v = o->Find(key);
  return v ? *v : kNull;
}

}  // namespace

// The leading letter keeps the kinds apart: the number 1 gives "n1" and the text "1" gives "s1".
// Numbers equal in value must reach the same digits whatever their kind, so whole floats are
// written without a fraction or exponent.
std::string DictKey(const Value& v) {
  switch (v.kind()) {
    case pyjson::Kind::kNull:
      return "z";
    case pyjson::Kind::kBool:
      return v.AsBool() ? "n1" : "n0";
    case pyjson::Kind::kFloat: {
      double d = v.AsFloat();
      // NaN and the infinities fail isfinite and take the "f" form with fractions such as 0.5;
      // without that test an infinity would pass as whole, since trunc leaves it unchanged.
      if (std::isfinite(d) && d == std::trunc(d)) return "n" + WholeDigits(d);
      return "f" + pyv::Repr(v);
    }
    case pyjson::Kind::kBigInt:
      return "n" + v.AsBigInt().str();
    case pyjson::Kind::kString:
      return "s" + v.AsString();
    default:
      // Ordinary integers arrive here through the default case; lists and objects yield no integer
      // and are keyed by their quoted form, as in "r[1]".
      if (auto i = pyv::Int64(v)) return "n" + std::to_string(*i);
      return "r" + pyv::Repr(v);
  }
}

std::string StrOr(const Value& holder, std::string_view key, std::string_view def) {
  if (const Object* o = holder.GetObject()) {
    // A key that is present but null gives "None", not def; the default covers absence only.
    if (const Value* v = o->Find(key)) return TextOf(*v);
  }
  return std::string(def);
}

std::vector<ObjectPtr> Objects(const Object* o, std::string_view key) {
  return Objects(pyv::GetList(o, key));
}

std::vector<ObjectPtr> Objects(const List& list) {
  std::vector<ObjectPtr> out;
  for (const Value& item : list) {
    if (item.IsObject()) out.push_back(item.AsObject());
  }
  return out;
}

std::vector<std::string> SortedKeys(const Object* o) {
  std::vector<std::string> keys;
  if (!o) return keys;
  keys = o->Keys();
  std::sort(keys.begin(), keys.end());
  return keys;
}

// ---- Declarations --------------------------------------------------------------------------

Declarations DeclarationsFromJSON(const Value& declarations) {
  // Null when the input is no object; every section then becomes empty and the block loop finds
  // nothing.
  const Object* d = declarations.GetObject();
  auto section = [&](std::string_view key) {
    ObjectPtr o = pyv::GetObj(d, key);
    // Each missing or mistyped section gets its own new object, which keeps the pointers non-null
    // for readers that dereference them unchecked.
    return o ? o : pyjson::NewObject();
  };
  Declarations out{
      section("ieds"), {}, section("subscriptions"), section("problems"), section("remote")};
  for (const Value& item : pyv::GetList(d, "blocks")) {
    const List* pair = item.GetList();
    // Only an exact [key, block] pair counts. A list with a third item is dropped whole, not cut
    // to its first two.
    if (!pair || pair->size() != 2) continue;
    BlockEntry entry;
    // A key that is not a list leaves Key empty, yet the entry is kept, just as one without a
    // block object is kept with a null Block.
    if (const List* key = (*pair)[0].GetList()) {
      for (const Value& part : *key) entry.Key.push_back(TextOf(part));
    }
    if ((*pair)[1].IsObject()) entry.Block = (*pair)[1].AsObject();
    out.Blocks.push_back(std::move(entry));
  }
  return out;
}

std::vector<BlockEntry> SortedBlocks(const std::vector<BlockEntry>& blocks) {
  // Only the entries are copied; their Block pointers still share the input's objects.
  std::vector<BlockEntry> out = blocks;
  // std::vector<std::string>'s operator< is exactly item by item in byte order, prefix first.
  std::stable_sort(out.begin(), out.end(),
                   [](const BlockEntry& a, const BlockEntry& b) { return a.Key < b.Key; });
  return out;
}

// ---- Watch list ----------------------------------------------------------------------------

namespace {

// A block without a reference gets the text "None", so all such blocks meet in a single watch
// entry.
std::string BlockKey(const Object& block) { return TextOf(Member(&block, "gocb_ref")); }

// The casts matter because isxdigit is undefined for a negative char, which a non-ASCII byte can
// be.
bool IsHexGroup(std::string_view g) {
  return g.size() == 2 && std::isxdigit(static_cast<unsigned char>(g[0])) &&
         std::isxdigit(static_cast<unsigned char>(g[1]));
}

}  // namespace

// The first block met under a key fixes the copied fields; later blocks only get the existing
// entry back. If a subscription with app_id 9 comes before the publisher's block with app_id 1,
// the entry keeps 9. The entry returned is the stored one, so what the caller sets on it shows in
// the watch list.
ObjectPtr WatchEntry(Object& watches, const Object& block) {
  std::string key = BlockKey(block);
  if (const Value* found = watches.Find(key); found && found->IsObject()) {
    return found->AsObject();
  }
  // Nine is the size of a finished entry: key, the six copied fields, subscribers, and the
  // publisher that WatchList adds.
  ObjectPtr entry = pyjson::NewObjectSize(9);
  // Holds the raw value, not the text used as the map key: a missing reference is stored under
  // "None" with a null "key", which Watchable then refuses.
  entry->Set("key", Member(&block, "gocb_ref"));
  for (const char* k : {"gocb_ref", "app_id", "mac", "go_id", "dataset_ref", "conf_rev"}) {
    entry->Set(k, Member(&block, k));
  }
  entry->Set("subscribers", pyjson::NewList());
  watches.Set(key, entry);
  return entry;
}

// Makes one pass over the IEDs, taking what each publishes before what it subscribes to. A
// publisher record from a project IED overwrites whatever is there, while a subscription only
// fills a gap, so a publisher listed after its subscribers still ends up named correctly.
ObjectPtr WatchList(const List& ieds) {
  ObjectPtr watches = pyjson::NewObject();
  for (const Value& item : ieds) {
    const Object* ied = item.GetObject();
    if (!ied) continue;
    // The default applies to a missing key only. A role stored as null stays null: the IED's
    // published blocks are watched, its subscriptions are not.
    Value role = pyv::GetOr(ied, "role", Value("simulated"));
    if (pyv::Equal(role, Value("off"))) continue;
    ObjectPtr goose = pyv::GetObj(ied, "goose");
    for (const ObjectPtr& block : Objects(goose.get(), "publishes")) {
      ObjectPtr entry = WatchEntry(*watches, *block);
      entry->Set("publisher",
                 O({"ied_id", Member(ied, "id"), "name", Member(ied, "name"), "role", role}));
    }
    // Tested after the publishing loop, so that IEDs with another role are still recorded as
    // publishers.
    if (!pyv::Equal(role, Value("simulated"))) continue;
    for (const ObjectPtr& sub : Objects(goose.get(), "subscribes")) {
      ObjectPtr entry = WatchEntry(*watches, *sub);
      // A stand-by record under the name the subscription gives; it holds until an IED of the list
      // turns out to publish the block.
      if (!entry->Has("publisher")) {
        entry->Set("publisher",
                   O({"ied_id", nullptr, "name", pyv::GetOr(sub, "publisher", Value("")), "role",
                      "outside_project"}));
      }
      const Value* inputs = sub->Find("inputs");
      int64_t count =
          inputs && inputs->IsList() ? static_cast<int64_t>(inputs->AsList()->size()) : 0;
      // The list is copied, extended and set again instead of being grown in place, so a list
      // already held elsewhere keeps its content.
      auto subscribers = pyjson::NewList();
      if (const Value* old = entry->Find("subscribers"); old && old->IsList()) {
        *subscribers = *old->AsList();
      }
      subscribers->push_back(O({"ied_id", Member(ied, "id"), "name", Member(ied, "name"), "lgos",
                                Member(sub.get(), "lgos"), "inputs", count}));
      entry->Set("subscribers", subscribers);
    }
  }
  return watches;
}

bool Watchable(const Object& entry) {
  if (!Member(&entry, "key").IsString() || !Member(&entry, "gocb_ref").IsString()) return false;
  if (!Member(&entry, "app_id").IsNumber()) return false;
  const std::string* mac = Member(&entry, "mac").GetString();
  // Six groups of two digits and five dashes make 17 characters. This test must come first,
  // because the loop indexes up to position 16 without further checks.
  if (!mac || mac->size() != 17) return false;
  // Group i starts at i * 3, so the last one covers positions 15 and 16 and has no dash after it.
  for (size_t i = 0; i < 6; ++i) {
    if (!IsHexGroup(std::string_view(*mac).substr(i * 3, 2))) return false;
    if (i < 5 && (*mac)[i * 3 + 2] != '-') return false;
  }
  return true;
}

// ---- Input binding -------------------------------------------------------------------------

namespace {

// The first set value among desc and int_addr, else source ("" when missing).
Value Label(const Object& input) {
  for (const char* k : {"desc", "int_addr"}) {
    if (IsSet(Member(&input, k))) return Member(&input, k);
  }
  return pyv::GetOr(&input, "source", Value(""));
}

// Callers look at reason first; target means something only when reason is empty.
struct Resolved {
  std::string target;
  std::string reason;  // non-empty on failure
};

}  // namespace

// Builds the table on the first call for an IED object and reuses it from then on, so later
// changes to its signals go unseen. The reference stays valid while other IEDs are added, because
// unordered_map does not move its elements.
const Binder::SignalTable& Binder::TableFor(const ObjectPtr& ied) {
  auto it = tables_.find(ied.get());
  if (it != tables_.end()) return it->second.second;
  SignalTable table;
  // The table holds the signals: an imported IED's compact table is made for it alone.
  const ListPtr signals = pyv::SignalObjects(ied);
  for (const ObjectPtr& signal : Objects(*signals)) {
    std::string ref = TextOf(Member(signal.get(), "ref"));
    // With a repeated reference the last signal wins, but refs lists it once. A second listing
    // would make Target take one data point for two matches.
    auto [pos, fresh] = table.by_id.insert_or_assign(ref, signal);
    (void)pos;
    if (fresh) table.refs.push_back(ref);
  }
  // The IED is held with its table so that its address is never reused while cached.
  return tables_.emplace(ied.get(), std::make_pair(ied, std::move(table))).first->second.second;
}

namespace {

// Tries the address as written, then with the logical device in front, and last as the ending of a
// known reference. The ending counts only when exactly one reference has it.
Resolved Target(const std::unordered_map<std::string, ObjectPtr>& by_id,
                const std::vector<std::string>& refs, const Value& addr_value,
                const Value& ld_value) {
  static const char kNotHere[] = "its input address is not a data point of this IED";
  const std::string* addr_text = addr_value.GetString();
  // A blank or "|" rejects the address before any lookup, even if a signal has exactly that
  // reference.
  if (!IsSet(addr_value) || (addr_text && addr_text->find_first_of(" |") != std::string::npos)) {
    return {"", kNotHere};
  }
  std::string addr = addr_text ? *addr_text : "";
  std::vector<std::string> candidates{addr};
  // With ld "LD1", the address "GGIO1.AnIn1.mag.f" is also looked up as "LD1/GGIO1.AnIn1.mag.f".
  if (IsSet(ld_value)) candidates.push_back(TextOf(ld_value) + "/" + addr);
  for (const std::string& c : candidates) {
    if (by_id.count(c)) return {c, ""};
  }
  // The slash forces the match to begin at a whole name: "GGIO1.Ind1.stVal" fits
  // "LD1/GGIO1.Ind1.stVal" but not "LD1/XGGIO1.Ind1.stVal".
  std::string suffix = "/" + addr;
  std::vector<const std::string*> matches;
  for (const std::string& ref : refs) {
    if (ref.size() >= suffix.size() &&
        ref.compare(ref.size() - suffix.size(), suffix.size(), suffix) == 0) {
      matches.push_back(&ref);
    }
  }
  if (matches.size() == 1) return {*matches[0], ""};
  if (matches.size() > 1) return {"", "its input address matches more than one data point"};
  return {"", kNotHere};
}

// Splits at "/" into at most n parts (the last keeps the rest).
std::vector<std::string> SplitN(const std::string& text, size_t n) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() + 1 < n) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) break;
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  // Runs even when no slash was found, so the result has at least one part; "P/LD0" gives two
  // parts for n = 3.
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

// Each input object ends as exactly one binding or one problem text; list items of other types are
// passed over. The checks run from dataset membership to address to writability, and the first
// failure is the one reported.
Binder::Bound Binder::Bind(const ObjectPtr& ied, const Object& subscription) {
  const SignalTable& table = TableFor(ied);
  Bound out;
  std::string publisher_ld;
  if (const Value& ds = Member(&subscription, "dataset_ref"); IsSet(ds)) {
    std::string text = TextOf(ds);
    // "PLD0/LLN0$ds" gives "PLD0". Without a slash, find returns npos and the whole text is taken.
    publisher_ld = text.substr(0, text.find('/'));
  }
  std::string gocb = TextOf(Member(&subscription, "gocb_ref"));
  for (const ObjectPtr& input : Objects(&subscription, "inputs")) {
    std::string label = TextOf(Label(*input));
    if (Member(input.get(), "member").IsNull()) {
      out.problems.push_back("Input " + label + " is not in the dataset of " + gocb);
      continue;
    }
    Resolved r = Target(table.by_id, table.refs, pyv::GetOr(input, "int_addr", Value("")),
                        pyv::GetOr(input, "ld", Value("")));
    if (!r.reason.empty()) {
      out.problems.push_back("Input " + label + " is shown but not applied: " + r.reason);
      continue;
    }
    // at() finds the key: a target without a reason comes from by_id itself or from refs, and each
    // entry of refs is a key of by_id.
    const ObjectPtr& signal = table.by_id.at(r.target);
    // Signals with the constraint CF are refused even when they are marked writable.
    if (!IsSet(Member(signal.get(), "writable")) ||
        pyv::Equal(Member(signal.get(), "fc"), Value("CF"))) {
      out.problems.push_back("Input " + label + " is shown but not applied: " + r.target +
                             " cannot be changed while running");
      continue;
    }
    std::string source_ref;
    std::vector<std::string> parts = SplitN(TextOf(pyv::GetOr(input, "source", Value(""))), 3);
    // The first two parts of the source give way to the logical device of the dataset reference:
    // "P/LD0/PTRC1.Tr.general" becomes "PLD0/PTRC1.Tr.general". InputUpdates looks this text up in
    // the publisher's values; fewer than three parts leave it empty.
    if (!publisher_ld.empty() && parts.size() == 3) source_ref = publisher_ld + "/" + parts[2];
    out.bindings.push_back(
        O({"target", r.target, "kind", Member(signal.get(), "kind"), "member",
           Member(input.get(), "member"), "path", pyv::GetOr(input, "member_path", Value("")),
           "desc", Label(*input), "source_ref", source_ref}));
  }
  return out;
}

std::string AcceptFrame(const Object& frame, int64_t member_count) {
  const Value& problem = Member(&frame, "problem");
  if (!pyv::Equal(Member(&frame, "state"), Value("receiving")) || IsSet(problem)) {
    // A set problem is named in place of the state, so a frame still "receiving" with problem
    // "conf_rev" reads "GOOSE is conf_rev".
    return "GOOSE is " + TextOf(IsSet(problem) ? problem : Member(&frame, "state"));
  }
  const List* values = Member(&frame, "values").GetList();
  if (!values) return "the frame carried no dataset values";
  // The unsigned cast makes a negative count huge, so it matches no list and the frame is refused.
  if (member_count != 0 && static_cast<uint64_t>(member_count) != values->size()) {
    return "the dataset size differs from the SCD";
  }
  return "";
}

Value MemberValue(const List& values, const Value& member) {
  int64_t index;
  // Booleans count as the indexes 0 and 1 and are handled ahead of the integer conversion.
  if (const bool* b = member.GetBool()) {
    index = *b ? 1 : 0;
  } else if (auto i = pyv::Int64(member)) {
    index = *i;
  } else {
    return Value();
  }
  auto n = static_cast<int64_t>(values.size());
  // With three values, -1 becomes 2, while -4 becomes -1 and is caught by the range test below.
  if (index < 0) index += n;
  if (index < 0 || index >= n) return Value();
  return values[static_cast<size_t>(index)];
}

// The first list holds the writes, the second the problems; each binding adds to exactly one of
// them, so one bad input does not hold back the others.
std::pair<std::vector<Update>, std::vector<std::string>> InputUpdates(
    const std::vector<ObjectPtr>& bindings, const List& values, const Object* publisher_values) {
  std::pair<std::vector<Update>, std::vector<std::string>> out;
  for (const ObjectPtr& b : bindings) {
    std::string label = TextOf(Member(b.get(), "desc"));
    Value v = MemberValue(values, Member(b.get(), "member"));
    if (v.IsList()) {
      const Value* known = nullptr;
      // A nested value alone does not say which leaf is meant, so the input needs both a path and
      // a decoded publisher value under its source_ref.
      if (IsSet(Member(b.get(), "path")) && publisher_values) {
        known = publisher_values->Find(TextOf(Member(b.get(), "source_ref")));
      }
      if (!known || known->IsNull()) {
        out.second.push_back("Input " + label +
                             ": the member is a structure; its layout is known only when the "
                             "publisher's file is loaded");
        continue;
      }
      v = *known;
    }
    const std::string* kind = Member(b.get(), "kind").GetString();
    // A null from MemberValue also passes through here, so an index outside the frame ends as a
    // problem text and not as a write.
    livedom::Converted c = livedom::Convert(kind ? *kind : "", v);
    if (c.error) {
      out.second.push_back("Input " + label + ": " + *c.error);
      continue;
    }
    out.first.push_back({TextOf(Member(b.get(), "target")), std::move(c.value)});
  }
  return out;
}

std::string MemberFC(std::string_view member) {
  // Drops the part up to the first slash, so that a "$" within it is not taken for the separator.
  if (size_t slash = member.find('/'); slash != std::string_view::npos) {
    member.remove_prefix(slash + 1);
  }
  size_t first = member.find('$');
  if (first == std::string_view::npos) return "ST";
  std::string_view rest = member.substr(first + 1);
  // Without a second "$", the rest is taken whole: "MMXU1$MX" gives "MX". Two in a row give an
  // empty constraint, not "ST".
  return std::string(rest.substr(0, rest.find('$')));
}

// Signal order within each list matters: DatasetValues pairs these references with flattened
// values by position.
std::unordered_map<std::string, std::vector<std::string>> SignalsByFC(const List& signals) {
  std::unordered_map<std::string, std::vector<std::string>> out;
  for (const Value& item : signals) {
    const Object* s = item.GetObject();
    const std::string* fc = s ? Member(s, "fc").GetString() : nullptr;
    const std::string* ref = s ? Member(s, "ref").GetString() : nullptr;
    if (fc && ref) out[*fc].push_back(*ref);
  }
  return out;
}

namespace {
// Empty lists add nothing, so the output counts leaves only. The recursion goes as deep as the
// value is nested.
void FlattenInto(const List& values, List& out) {
  for (const Value& v : values) {
    if (const List* inner = v.GetList()) {
      FlattenInto(*inner, out);
    } else {
      out.push_back(v);
    }
  }
}
}  // namespace

List Flatten(const List& values) {
  List out;
  FlattenInto(values, out);
  return out;
}

// Pairs frame values with the dataset's references by position. A plain value goes directly under
// its reference; a nested one is flattened and spread over the signals below that reference with
// the member's constraint.
ObjectPtr DatasetValues(const Object& ied, const Object& block, const Value& values) {
  ObjectPtr out = pyjson::NewObject();
  ObjectPtr dataset;
  for (const ObjectPtr& ds : Objects(&ied, "datasets")) {
    if (pyv::Equal(Member(ds.get(), "ref"), Member(&block, "dataset_ref"))) {
      dataset = ds;
      break;
    }
  }
  const List* vals = values.GetList();
  if (!dataset || !vals) return out;
  const List& fcdas = pyv::GetList(dataset, "fcda_refs");
  // With differing sizes the positions cannot be trusted, so nothing is mapped at all.
  if (vals->size() != fcdas.size()) return out;
  const List& members = pyv::GetList(&block, "members");
  size_t n = std::min({vals->size(), fcdas.size(), members.size()});
  std::optional<std::unordered_map<std::string, std::vector<std::string>>> by_fc;
  for (size_t i = 0; i < n; ++i) {
    std::string ref = TextOf(fcdas[i]);
    const std::string* member = members[i].GetString();
    std::string fc = MemberFC(member ? *member : "");
    const Value& v = (*vals)[i];
    const List* structured = v.GetList();
    if (!structured) {
      out->Set(ref, v);
      continue;
    }
    // Built for the first nested value and reused for the rest; frames of plain values skip this
    // cost.
    if (!by_fc) by_fc = SignalsByFC(*pyv::SignalObjects(&ied, {"ref", "fc"}));
    std::vector<const std::string*> refs;
    if (auto it = by_fc->find(fc); it != by_fc->end()) {
      for (const std::string& r : it->second) {
        // The next character must open a child or an array index, so "LD0/MMXU1.A" does not claim
        // "LD0/MMXU1.Ax.q". The size test comes first and keeps that character in range.
        if (r.size() > ref.size() && r.compare(0, ref.size(), ref) == 0 &&
            (r[ref.size()] == '.' || r[ref.size()] == '(')) {
          refs.push_back(&r);
        }
      }
    }
    List flat = Flatten(*structured);
    // If leaves and signals differ in number, this member is left out entirely and the others are
    // still mapped.
    if (flat.size() != refs.size()) continue;
    for (size_t k = 0; k < flat.size(); ++k) out->Set(*refs[k], flat[k]);
  }
  return out;
}

// ---- LGOS ----------------------------------------------------------------------------------

std::vector<Update> LgosUpdates(const Value& lgos, const Object& report, const RefMap* refs) {
  std::vector<Update> out;
  if (!IsSet(lgos)) return out;
  const Value* st_num = report.Find("st_num");
  const Value* conf_rev = report.Find("conf_rev");
  struct Row {
    const char* attribute;
    Value fact;
  };
  const Row rows[] = {
      {"St.stVal", Value(pyv::Equal(Member(&report, "state"), Value("receiving")))},
      {"SimSt.stVal", Value(IsSet(Member(&report, "test")))},
      {"LastStNum.stVal", st_num ? *st_num : Value()},
      {"ConfRevNum.stVal", conf_rev ? *conf_rev : Value()},
  };
  std::string node = TextOf(lgos);
  for (const Row& row : rows) {
    std::string ref = node + "." + row.attribute;
    if (!refs) break;
    auto it = refs->find(ref);
    if (it == refs->end() || row.fact.IsNull()) continue;
    if (pyv::Equal(Member(it->second.get(), "kind"), Value("BOOLEAN"))) {
      out.push_back({ref, Value(IsSet(row.fact))});
    } else if (row.fact.IsInteger()) {
      // Numbers must be true integers here: a conf_rev of 1.0 or "1" is left out, while one beyond
      // 64 bits passes unchanged.
      out.push_back({ref, row.fact});
    }
  }
  return out;
}

}  // namespace acquisition::goosedom

/*
 * Judges the GOOSE blocks of an IED from two sides: the attributes read from the device against
 * the SCD, and what the listener saw on the network. Each side adds its rows to a Rows object the
 * caller owns, and a public wrapper runs the same code on a fresh list. Every published block and
 * every watch gives exactly one row, with missing evidence reported as a warning or as not
 * checked. Publishers the listener does not know are passed on as a separate list with a note.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "acquisition/health/detail.h"
#include "acquisition/health/health.h"

namespace acquisition::health {

using detail::Is;
using detail::TextOf;

namespace {

// The phrase continues a sentence that begins "This GOOSE". A field that is not empty must be a
// key of both detail objects built in WireCheckInto, since it is looked up in each.
struct Problem {
  std::string_view code;
  std::string_view phrase;
  std::string_view field;  // the compared field of the wire and SCD details, or empty
};

constexpr std::array<Problem, 6> kProblems = {{
    {"timeout", "stopped arriving within its allowed time", ""},
    {"invalid_frame", "arrives but cannot be decoded", ""},
    {"go_id_mismatch", "arrives with a different GOOSE ID than the SCD", "go_id"},
    {"dataset_mismatch", "arrives with a different dataset than the SCD", "dataset"},
    {"needs_commission", "says its publisher still needs commissioning", ""},
    {"conf_rev_mismatch", "arrives with a different configuration revision than the SCD",
     "conf_rev"},
}};

// The control block's reference as the device names its attributes, written over key so that
// one buffer serves every block.
void ObjectRefInto(std::string& key, std::string_view ref) {
  key.assign(ref);
  // "LD0/LLN0$GO$gcb1" becomes "LD0/LLN0.gcb1". Only the first "$GO$" is replaced, and a reference
  // without one stays as it is.
  if (size_t at = key.find("$GO$"); at != std::string::npos) key.replace(at, 4, ".");
}

}  // namespace

// "LD0/LLN0$ds1" and "LD0/LLN0.ds1" are the same reference. A null or otherwise falsy value counts
// as empty, so null equals "".
bool SameReference(const Value& a, const Value& b) {
  // Texts are their own views (an empty one is as no text).
  const std::string* x = a.GetString();
  const std::string* y = b.GetString();
  if (x != nullptr && y != nullptr) return detail::SameDollars(*x, *y);
  // Two buffers are needed because both views are alive during the comparison.
  std::string a_buffer, b_buffer;
  auto view = [](const Value& v, std::string& buffer) {
    return pyv::Truthy(v) ? detail::TextView(v, buffer) : std::string_view();
  };
  return detail::SameDollars(view(a, a_buffer), view(b, b_buffer));
}

void detail::DeviceGocbChecksInto(Rows& rows, const Object& ied, const Object* read) {
  static const Value kNotReturned = detail::SharedText(
      "The device did not return this GOOSE block. It may run a different configuration than "
      "the SCD.");
  static const Value kSwitchedOff =
      detail::SharedText("This GOOSE block is switched off on the device.");
  static const Value kMatches = detail::SharedText("Matches the SCD.");
  constexpr std::array<std::string_view, 4> kAttributes = {"GoEna", "GoID", "DatSet", "ConfRev"};
  // Without values each attribute lookup below gives null, so every block ends up as not returned.
  const ObjectPtr values = pyv::GetObj(read, "values");
  const Value checked_at = detail::Share(pyv::GetOr(read, "checked_at"));
  std::string key;
  for (const Value& p : pyv::GetList(pyv::GetObj(&ied, "goose"), "publishes")) {
    const Object* block = p.GetObject();
    if (block == nullptr) continue;
    // Absent members come back as null pointers, hence the OrNull calls. The names must stay in
    // the order of the bindings.
    const auto [gocb_ref, scd_go_id_value, scd_dataset_value, scd_conf_rev_value] =
        pyjson::Members<4>(block, {"gocb_ref", "go_id", "dataset_ref", "conf_rev"});
    const Value& item = detail::OrNull(gocb_ref);
    const std::string* gocb_text = item.GetString();
    ObjectRefInto(key, gocb_text ? std::string_view(*gocb_text) : std::string_view());
    key += '.';
    // The key is cut back to this length for each attribute, giving "LD0/LLN0.gcb1.GoEna", then
    // "LD0/LLN0.gcb1.GoID", without building the stem again.
    const size_t stem = key.size();
    std::vector<Object::Entry> entries;
    entries.reserve(kAttributes.size());
    bool all_null = true;
    for (std::string_view attribute : kAttributes) {
      key.resize(stem);
      key += attribute;
      const Value& v = detail::Member(values.get(), key);
      all_null = all_null && v.IsNull();
      // An attribute the device did not give is kept as a null entry, so the positions used below
      // hold and the row's detail shows the gap.
      entries.emplace_back(std::string(attribute), v);
    }
    // One attribute with a value is enough to go on to the comparison.
    if (all_null) {
      rows.Add("goose_device", item, "warning", kNotReturned, nullptr, checked_at, "mms_read");
      continue;
    }
    // These refer to elements of entries by their position in kAttributes. They must be read
    // before entries is moved into the row's detail.
    const Value& go_ena = entries[0].value;
    const Value& go_id = entries[1].value;
    const Value& dat_set = entries[2].value;
    const Value& conf_rev = entries[3].value;
    std::vector<std::string> parts;
    const Value& scd_go_id = detail::OrNull(scd_go_id_value);
    // An attribute that reads null is not compared, so a partial read does not count as a
    // mismatch.
    if (!go_id.IsNull() && !detail::Same(go_id, scd_go_id)) {
      parts.push_back(detail::Differs("GOOSE ID", TextOf(go_id), TextOf(scd_go_id)));
    }
    const Value& scd_dataset = detail::OrNull(scd_dataset_value);
    // Compared as references, so a device that writes "$" where the SCD has "." still matches.
    if (!dat_set.IsNull() && !SameReference(dat_set, scd_dataset)) {
      parts.push_back(detail::Differs("dataset", TextOf(dat_set), TextOf(scd_dataset)));
    }
    const Value& scd_conf_rev = detail::OrNull(scd_conf_rev_value);
    if (!conf_rev.IsNull() && !detail::Same(conf_rev, scd_conf_rev)) {
      parts.push_back(detail::Differs("confRev", TextOf(conf_rev), TextOf(scd_conf_rev)));
    }
    // A mismatch outranks a switched-off block: with both, the row is a problem and GoEna is
    // visible only in its detail.
    if (!parts.empty()) {
      rows.Add("goose_device", item, "problem", Sentence(parts), rows.Detail(std::move(entries)),
               checked_at, "mms_read");
    } else if (go_ena.IsBool() && !go_ena.AsBool()) {
      rows.Add("goose_device", item, "warning", kSwitchedOff, rows.Detail(std::move(entries)),
               checked_at, "mms_read");
    } else {
      rows.Add("goose_device", item, "ok", kMatches, rows.Detail(std::move(entries)), checked_at,
               "mms_read");
    }
  }
}

ListPtr DeviceGocbChecks(const Object& ied, const Object* read) {
  auto list = pyjson::NewList();
  detail::Rows rows(*list);
  detail::DeviceGocbChecksInto(rows, ied, read);
  return list;
}

ObjectPtr WireCheck(const Object& watch, const Object& snapshot) {
  pyjson::List list;
  detail::Rows rows(list);
  detail::WireCheckInto(rows, watch, snapshot);
  // WireCheckInto adds one row on every path, so the list is never empty here.
  return list.front().AsObject();
}

// The checks run from the outside in: is the listener running, is the block arriving, was it ever
// seen, and only then what is wrong with it.
void detail::WireCheckInto(Rows& rows, const Object& watch, const Object& snapshot) {
  const auto [item_value, observed_at_value, state_value, received_test, frames] =
      pyjson::Members<5>(&watch, {"gocb_ref", "observed_at", "state", "received_test", "frames"});
  const Value& item = detail::OrNull(item_value);
  // While nothing is listening, the watch's own state is not consulted. The row has no observation
  // time and names the SCD as its source.
  if (!Is(detail::Member(&snapshot, "state"), "listening")) {
    const Value message = pyv::GetOr(&snapshot, "message");
    return rows.Add("goose_wire", item, "not_checked",
                    pyv::Truthy(message) ? message : Value("The GOOSE listener is not running."),
                    nullptr, Value(), "scd");
  }
  const Value& observed_at = detail::OrNull(observed_at_value);
  const Value& state = detail::OrNull(state_value);
  auto row = [&](std::string_view result, Value message, const ObjectPtr& detail) {
    rows.Add("goose_wire", item, result, std::move(message), detail, observed_at, "wire");
  };
  if (Is(state, "receiving")) {
    static const Value kTest = detail::SharedText("Arriving, marked as test/simulation traffic.");
    // Test traffic is a warning even though it arrives, so this must come before the ok row.
    if (pyv::Truthy(detail::OrNull(received_test))) return row("warning", kTest, nullptr);
    const int64_t* count = frames ? frames->GetInt() : nullptr;
    // Written piece by piece: every watch of a station makes one.
    std::string message;
    message.reserve(48);
    message += "Arriving as engineered (";
    if (count) {
      // A 64-bit integer takes at most 20 characters with its sign. to_chars adds no terminator,
      // so the end pointer it returns sets the length.
      char digits[24];
      message.append(digits, std::to_chars(digits, digits + sizeof digits, *count).ptr);
    } else {
      message += TextOf(frames ? *frames : Value(0));
    }
    message += " messages).";
    return row("ok", std::move(message), nullptr);
  }
  // Any other state, an absent one included, counts as not seen.
  if (!Is(state, "problem") && !Is(state, "timeout")) {
    static const Value kNotSeen = detail::SharedText("Not seen on the network yet.");
    return row("warning", kNotSeen, nullptr);
  }
  // Both objects use the same keys, so one field name finds the two sides of a mismatch. Only the
  // wire side becomes the row's detail.
  auto wire = pyv::O({"conf_rev", pyv::GetOr(&watch, "received_conf_rev"), "go_id",
                      pyv::GetOr(&watch, "received_go_id"), "dataset",
                      pyv::GetOr(&watch, "received_dataset")});
  auto scd = pyv::O({"conf_rev", pyv::GetOr(&watch, "conf_rev"), "go_id",
                     pyv::GetOr(&watch, "go_id"), "dataset", pyv::GetOr(&watch, "dataset_ref")});
  const Value problem = pyv::GetOr(&watch, "problem");
  // The specific problem goes before the state. With no problem, the state "timeout" still finds
  // its phrase, while a bare "problem" matches no entry and keeps the general one.
  const Value code = pyv::Truthy(problem) ? problem : state;
  std::string phrase = "arrives with a problem";
  if (const std::string* c = code.GetString()) {
    for (const Problem& p : kProblems) {
      if (p.code != *c) continue;
      phrase = p.phrase;
      if (!p.field.empty()) {
        // For conf_rev 3 on the wire and 2 in the SCD this appends " (wire 3, SCD 2)".
        phrase += fmt::format(" (wire {}, SCD {})", TextOf(pyv::GetOr(wire, p.field)),
                              TextOf(pyv::GetOr(scd, p.field)));
      }
    }
  }
  return row("problem", "This GOOSE " + phrase + ".", wire);
}

Unknown UnknownPublishers(const Object& snapshot) {
  Unknown out{pyjson::NewList(), ""};
  for (const Value& u : pyv::GetList(&snapshot, "unknown")) {
    // Entries that are not objects are dropped.
    if (const Object* o = u.GetObject()) out.publishers->push_back(pyv::Merge({o}));
  }
  const Value limit = pyv::GetOr(&snapshot, "unknown_limit");
  // The note depends on the limit alone, not on the length of the list. A null or zero limit
  // leaves it empty.
  if (pyv::Truthy(limit)) {
    const std::string text = TextOf(limit);
    out.note = fmt::format(
        "More than {} unknown GOOSE blocks were seen; only the first {} are listed.", text, text);
  }
  return out;
}

}  // namespace acquisition::health

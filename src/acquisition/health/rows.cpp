/*
 * Builds the check rows of a station's IEDs and folds them into one report. BuildHealth indexes
 * the snapshot's watches once, then has IEDRowsInto gather one IED's rows at a time; the worst
 * result of the rows becomes the IED's verdict, and the worst verdict becomes the station's. With
 * an arena, Rows marks and ranks each row as it is added. WireRows, RealRows and IEDRows use the
 * same helpers without one, so their rows carry no stale mark until MarkStale is run on them.
 */
#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "acquisition/health/detail.h"
#include "acquisition/health/health.h"
#include "pycompat/utf8.h"

namespace acquisition::health {

using detail::Is;
using detail::TextOf;

namespace {

// Thirty seconds in microseconds. The comparison is strict, so a reading exactly 30 s old still
// counts as fresh.
constexpr int64_t kStaleAfterMicros = 30'000'000;

// Gives the place of a result in order of severity, so "warning" is 2. BuildHealth also uses it as
// an index into its counts, so the order here and the order of the summary must change together.
// An unknown result gives -1 and ranks below "ok".
int Rank(std::string_view result) {
  constexpr std::array<std::string_view, 4> kOrder = {"ok", "not_checked", "warning", "problem"};
  for (size_t i = 0; i < kOrder.size(); ++i) {
    if (kOrder[i] == result) return static_cast<int>(i);
  }
  return -1;
}

// Adds a row that rests on no reading: its observed_at is null and its detail ends up as an empty
// object.
void Fixed(detail::Rows& rows, std::string_view area, std::string_view item,
           std::string_view result, std::string_view message) {
  rows.Add(area, item, result, message, nullptr, Value(), "scd");
}

// A row's entries but its detail, in their order: the keys are fixed and distinct, so a row is
// built from them at once (a station report makes tens of thousands).
std::vector<Object::Entry> RowEntries(std::string_view area, Value&& item, std::string_view result,
                                      Value&& message, Value&& observed_at,
                                      std::string_view source) {
  // Each value is made in its entry, not moved there.
  std::vector<Object::Entry> entries;
  entries.reserve(8);  // room for the detail and the stale mark added last
  entries.emplace_back("area", area);
  entries.emplace_back("item", std::move(item));
  entries.emplace_back("result", result);
  entries.emplace_back("message", std::move(message));
  entries.emplace_back("observed_at", std::move(observed_at));
  entries.emplace_back("source", source);
  return entries;
}

}  // namespace

// Makes a single row outside any report, with seven keys and no stale mark. A null or empty detail
// is replaced by a new empty object, so readers find an object under "detail" either way.
ObjectPtr Row(std::string_view area, Value item, std::string_view result, Value message,
              ObjectPtr detail, Value observed_at, std::string_view source) {
  std::vector<Object::Entry> entries =
      RowEntries(area, std::move(item), result, std::move(message), std::move(observed_at), source);
  if (!detail || detail->Len() == 0) detail = pyjson::NewObject();
  entries.emplace_back("detail", std::move(detail));
  return Object::FromEntries(std::move(entries));
}

// The first result is taken whatever its rank, so a lone unknown "x" (-1) becomes the worst; a
// following "ok" (0) then replaces it. On equal ranks the earlier one stays.
void detail::WorstResult::Add(std::string_view result) {
  const int rank = Rank(result);
  if (!any_ || rank > rank_) {
    worst_ = result;
    rank_ = rank;
    any_ = true;
  }
}

// With an arena the row gets a stale mark and counts towards the worst result. Without one neither
// happens, so Worst says nothing about rows added that way.
void detail::Rows::Add(std::string_view area, Value item, std::string_view result, Value message,
                       ObjectPtr detail, Value observed_at, std::string_view source) {
  // Must be worked out before the next statement, which moves observed_at away.
  const bool stale = arena_ != nullptr && area == "mode" && stale_.Of(observed_at);
  std::vector<Object::Entry> entries =
      RowEntries(area, std::move(item), result, std::move(message), std::move(observed_at), source);
  if (!detail || detail->Len() == 0) detail = arena_ ? arena_->New() : pyjson::NewObject();
  entries.emplace_back("detail", std::move(detail));
  if (arena_ == nullptr) {
    list_.emplace_back(Object::FromEntries(std::move(entries)));
    return;
  }
  // Added after the detail, so that the mark is the last key, where MarkStale puts it too.
  entries.emplace_back("stale", stale);
  // Entry 2, read below, is the result: this depends on the key order in RowEntries. It has to be
  // read before the row is moved into the list.
  ObjectPtr row = arena_->FromEntries(std::move(entries));
  // A view of the row's own text, which lives as long as the report.
  worst_.Add(*row->entries()[2].value.GetString());
  list_.emplace_back(std::move(row));
}

// Takes a detail from the same source as the rows, so check code need not know whether an arena is
// in use.
pyjson::ObjectPtr detail::Rows::Detail(std::vector<Object::Entry> entries) {
  return arena_ ? arena_->FromEntries(std::move(entries)) : Object::FromEntries(std::move(entries));
}

// Remembers the last text and its answer, since the mode rows of one IED tend to repeat one
// reading time and then need no second parse. A time whose age cannot be told is not stale.
bool detail::StaleMode::Of(const Value& observed_at) {
  const std::string* text = observed_at.GetString();
  if (text != nullptr && have_last_ && *text == last_text_) return last_stale_;
  auto age = AgeMicros(observed_at, now_);
  const bool stale = age && *age > kStaleAfterMicros;
  // A value that is no text clears the memory, so the next text is worked out anew.
  have_last_ = text != nullptr;
  if (have_last_) last_text_ = *text;
  last_stale_ = stale;
  return stale;
}

// Returns a copy, because the tracker may refer to the caller's strings.
std::string Worst(const std::vector<std::string>& results) {
  detail::WorstResult worst;
  for (const std::string& r : results) worst.Add(r);
  return std::string(worst.Get());
}

// Changes the first code point only and copies the remaining bytes as they are. The mapping is one
// code point to one, so a letter whose capital form needs two, such as a sharp s, stays unchanged.
std::string UpperFirst(std::string_view text) {
  if (text.empty()) return "";
  const auto rune = pycompat::DecodeRune(text);
  std::string out;
  pyjson::AppendUTF8(out, static_cast<uint32_t>(u_toupper(static_cast<UChar32>(rune.cp))));
  out.append(text.substr(rune.size));
  return out;
}

std::string Sentence(const std::vector<std::string>& parts) {
  // One byte for the full stop and two per part for the separator. Two parts of 12 bytes reserve
  // 29 and use 27, as the last part has no separator.
  size_t size = 1;
  for (const std::string& part : parts) size += part.size() + 2;
  std::string joined;
  joined.reserve(size);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += parts[i];
  }
  // An ASCII first letter is upper-cased in place, as UpperFirst would.
  if (joined.empty() || static_cast<unsigned char>(joined[0]) >= 0x80) {
    joined = UpperFirst(joined);
  } else if (joined[0] >= 'a' && joined[0] <= 'z') {
    joined[0] = static_cast<char>(joined[0] - 'a' + 'A');
  }
  // Added in every case, so an empty list of parts gives just ".".
  joined += '.';
  return joined;
}

namespace {

// The watches of a snapshot by the publisher's IED id, so that a station's rows are linear in
// watches plus IEDs: one list sorted by the id's text (watches of one id in snapshot order),
// viewing the snapshot's own texts. A publisher id that is no text can only equal another
// non-text id, so those watches are kept apart and scanned with the equality rule.
struct WatchIndex {
  // Ordered by the hash of the id, so that sorting compares no text; the watches of one hash
  // keep their snapshot order, and a lookup compares the texts of its hash only.
  struct ByText {
    size_t hash;
    // A view, not a copy: the snapshot must outlive the index and keep its watches unchanged.
    std::string_view id;
    const Object* watch;
    bool operator<(const ByText& other) const { return hash < other.hash; }
  };
  std::vector<ByText> by_text_id;
  // The ids are held as values here, but the watches are still borrowed from the snapshot.
  std::vector<std::pair<Value, const Object*>> others;

  explicit WatchIndex(const Object& snapshot) {
    const List& watches = pyv::GetList(&snapshot, "watches");
    by_text_id.reserve(watches.size());
    for (const Value& w : watches) {
      const Object* watch = w.GetObject();
      // Entries that are no objects are passed over, so they never produce a row.
      if (watch == nullptr) continue;
      const Value& publisher = detail::Member(watch, "publisher");
      const Value& id = detail::Member(publisher.GetObject(), "ied_id");
      if (const std::string* text = id.GetString()) {
        by_text_id.push_back({std::hash<std::string_view>()(*text), *text, watch});
      } else {
        others.emplace_back(id, watch);
      }
    }
    // A stable sort is needed: an ordinary one could shuffle the watches of one id, and with them
    // the rows.
    std::stable_sort(by_text_id.begin(), by_text_id.end());
  }

  // The watches whose id has the hash of the text (the text's own among them).
  std::pair<std::vector<ByText>::const_iterator, std::vector<ByText>::const_iterator> Of(
      std::string_view text) const {
    // The probe needs no watch, because the ordering looks at the hash alone.
    return std::equal_range(by_text_id.begin(), by_text_id.end(),
                            ByText{std::hash<std::string_view>()(text), text, nullptr});
  }

  // Appends the goose_wire rows of the IED's own publishers.
  void AppendRows(detail::Rows& rows, const Object& ied, const Object& snapshot) const {
    const Value& id = detail::Member(&ied, "id");
    if (const std::string* text = id.GetString()) {
      for (auto [at, end] = Of(*text); at != end; ++at) {
        // Different ids can share a hash, so the texts are compared before a row is made.
        if (at->id == *text) detail::WireCheckInto(rows, *at->watch, snapshot);
      }
    } else {
      for (const auto& [other, watch] : others) {
        // A linear scan, as a non-text id has no hash to look up.
        if (pyv::Equal(other, id)) detail::WireCheckInto(rows, *watch, snapshot);
      }
    }
  }
  // How many rows AppendRows adds at most.
  size_t Count(const Object& ied) const {
    // An upper bound without comparing ids: watches that merely share the hash are included, and
    // for a non-text id so are all the non-text ones. That is enough for sizing a list.
    const std::string* text = detail::Member(&ied, "id").GetString();
    if (text == nullptr) return others.size();
    const auto [at, end] = Of(*text);
    return static_cast<size_t>(end - at);
  }
};

// The states are tested from least to most known: no session, no answer, not yet live, live. Each
// of the first three leaves one connection row and returns, so the later checks run only on a live
// session with health data.
void RealRowsInto(detail::Rows& rows, const Object& ied, const Object* session) {
  if (session == nullptr) {
    Fixed(rows, "connection", "Connection", "not_checked", "Press Run to connect to the device.");
    return;
  }
  const Value& state = detail::Member(session, "state");
  if (Is(state, "retrying") || Is(state, "no_address")) {
    const Value& message = detail::Member(session, "message");
    rows.Add("connection", "Connection", "problem",
             pyv::Truthy(message) ? message : Value("The device does not answer."), nullptr,
             Value(), "scd");
    return;
  }
  const Value& health = detail::Member(session, "health");
  // An empty health object is falsy, so a session that is live but has read nothing yet still
  // counts as not connected.
  if (!Is(state, "live") || !pyv::Truthy(health)) {
    Fixed(rows, "connection", "Connection", "not_checked",
          "Not connected yet. Trevalinor is reaching the device.");
    return;
  }
  const Object* h = health.GetObject();
  const ObjectPtr mode = pyv::GetObj(h, "mode");
  // The time of the mode reading also serves as the time of the connection row and is handed to
  // the model rows.
  const Value checked_at = detail::Share(pyv::GetOr(mode, "checked_at"));
  rows.Add("connection", "Connection", "ok",
           fmt::format("Connected to {}:{}.", TextOf(pyv::GetOr(session, "host")),
                       TextOf(pyv::GetOr(session, "port"))),
           nullptr, checked_at, "mms_read");
  const Value& comparison = detail::Member(session, "comparison");
  if (pyv::Truthy(comparison)) detail::ModelRowsInto(rows, comparison.GetObject(), checked_at);
  // The block readings may be null. ReportSettingRowsInto must still be called then, since it has
  // a row of its own for an access that reads no report blocks.
  detail::ReportSettingRowsInto(rows, ied, pyv::GetObj(h, "rcbs").get());
  detail::DeviceGocbChecksInto(rows, ied, pyv::GetObj(h, "gocbs").get());
  detail::ModeRowsInto(rows, ied, mode.get());
}

// About how many rows an IED's checks make, so that its list is sized once.
size_t ExpectedRows(const Object& ied, const WatchIndex& index) {
  size_t modes = 0;
  const ListPtr signals = pyv::SignalObjects(&ied, {"ref"});
  for (const Value& s : *signals) {
    const std::string& ref = pyv::GetStr(s.GetObject(), "ref");
    // The common ending is tested first, so most other refs are dropped after one comparison. The
    // condition adds 0 or 1.
    modes +=
        ref.ends_with(".stVal") &&
        (ref.ends_with(".Mod.stVal") || ref.ends_with(".Beh.stVal") || ref.ends_with(".Sim.stVal"));
  }
  // An estimate, not a limit. An IED with 4 reports, 4 published blocks, 3 mode signals and 5
  // watches gives 8 + 4 + 4 + 3 + 5 = 24.
  return 8 + pyv::GetList(&ied, "reports").size() +
         pyv::GetList(pyv::GetObj(&ied, "goose"), "publishes").size() + modes + index.Count(ied);
}

// The role is looked at before the run state, so an IED that is off says so even when the station
// is stopped. A missing role means simulated, and a role other than "off" and "simulated" is
// treated as real. Wire rows come last for both kinds.
void IEDRowsInto(detail::Rows& rows, const Object& ied, bool running, const Object* session,
                 const Object& snapshot, const WatchIndex& index) {
  const Value role = pyv::GetOr(&ied, "role", "simulated");
  if (Is(role, "off")) {
    Fixed(rows, "role", "IED", "not_checked", "This IED is skipped.");
    return;
  }
  if (!running) {
    Fixed(rows, "connection", "Run", "not_checked", "Press Run to check the station.");
    return;
  }
  rows.Reserve(ExpectedRows(ied, index));
  if (Is(role, "simulated")) {
    Fixed(rows, "model", "Data model", "not_checked",
          "Simulated by Trevalinor; model checks apply to real devices.");
  } else {
    RealRowsInto(rows, ied, session);
  }
  index.AppendRows(rows, ied, snapshot);
}

}  // namespace

ListPtr WireRows(const Object& ied, const Object& snapshot) {
  auto list = pyjson::NewList();
  detail::Rows rows(*list);
  // The temporary index lives until the call ends, and no row is added after that.
  WatchIndex(snapshot).AppendRows(rows, ied, snapshot);
  return list;
}

ListPtr RealRows(const Object& ied, const Object* session) {
  auto list = pyjson::NewList();
  detail::Rows rows(*list);
  RealRowsInto(rows, ied, session);
  return list;
}

ListPtr IEDRows(const Object& ied, bool running, const Object* session, const Object& snapshot) {
  auto list = pyjson::NewList();
  detail::Rows rows(*list);
  IEDRowsInto(rows, ied, running, session, snapshot, WatchIndex(snapshot));
  return list;
}

void MarkStale(List& rows, std::chrono::system_clock::time_point now) {
  // One tracker serves the whole list, so neighbouring rows with the same time share one parse.
  detail::StaleMode stale_mode(now);
  for (Value& r : rows) {
    Object* row = r.GetObject();
    if (row == nullptr) continue;
    const bool stale = Is(detail::Member(row, "area"), "mode") &&
                       stale_mode.Of(detail::Member(row, "observed_at"));
    // Removed first so that the new mark ends up last even if the row held one elsewhere.
    if (row->Has("stale")) row->Delete("stale");  // appended as the last key
    row->Set("stale", stale);
  }
}

ObjectPtr BuildHealth(const List& ieds, bool running, const Sessions& sessions,
                      const Object& snapshot, ZonedTime now) {
  const WatchIndex index(snapshot);
  // The report's rows are made and let go together.
  pyjson::ObjectArena arena;
  // Indexed by Rank: ok, not_checked, warning, problem. It counts IEDs, not rows.
  int64_t counts[4] = {0, 0, 0, 0};
  std::vector<std::string> verdicts;
  auto entries = pyjson::NewList();
  for (const Value& v : ieds) {
    const Object* ied = v.GetObject();
    if (ied == nullptr) continue;
    auto session = sessions.find(pyv::GetStr(ied, "id"));
    // An IED without a session is passed on as null, which gives a real one the row asking to
    // press Run.
    const Object* status = session == sessions.end() ? nullptr : session->second.get();
    const ListPtr list = pyjson::NewList();
    // Each row is marked stale (as MarkStale would) and counted as it is made.
    detail::Rows rows(*list, arena, now.instant);
    IEDRowsInto(rows, *ied, running, status, snapshot, index);
    std::string verdict(rows.Worst());
    // A verdict with no rank is left out of the summary but still takes part in the station's
    // verdict.
    if (int rank = Rank(verdict); rank >= 0) ++counts[rank];
    entries->push_back(
        pyv::O({"id", pyv::GetOr(ied, "id"), "name", pyv::GetOr(ied, "name"), "role",
                pyv::GetOr(ied, "role", "simulated"), "verdict", verdict, "checks", list}));
    // Moved only now, because the entry above still needed the text.
    verdicts.push_back(std::move(verdict));
  }
  // Stays an empty list and note while stopped, so both keys are present in the report whether or
  // not it runs.
  Unknown unknown{pyjson::NewList(), ""};
  if (running) unknown = UnknownPublishers(snapshot);
  return pyv::O({"verdict", Worst(verdicts), "summary",
                 pyv::O({"ok", counts[0], "not_checked", counts[1], "warning", counts[2], "problem",
                         counts[3]}),
                 "ieds", entries, "unknown", unknown.publishers, "unknown_note", unknown.note,
                 "running", running, "checked_at", ISOSeconds(now)});
}

std::string ISOSeconds(ZonedTime t) {
  using namespace std::chrono;
  // Rounds down, not towards zero, so times before 1970 also land on the second that had begun.
  const auto local = floor<seconds>(t.instant) + seconds(t.offset_s);
  // The day is split off after the offset is applied, so the date is the local one: 01:38 UTC at
  // -3 h is 22:38 on the day before.
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss hms(local - day);
  // The sign is printed on its own, so the divisions work on a positive number: 19800 gives 19800
  // / 3600 = 5 and 330 % 60 = 30, hence +05:30.
  const int32_t magnitude = t.offset_s < 0 ? -t.offset_s : t.offset_s;
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{:02d}:{:02d}",
                                int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                                t.offset_s < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
  // Seconds of the offset appear only when there are some: 3607 gives +01:00:07.
  if (magnitude % 60 != 0) out += fmt::format(":{:02d}", magnitude % 60);
  return out;
}

}  // namespace acquisition::health

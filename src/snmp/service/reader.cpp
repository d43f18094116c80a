// The reader of one real device, the trap receiver, the role, and the devices made from files
// and from the reader's table.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include "apperr/error.h"
#include "snmp/proto/oid.h"
#include "snmp/proto/text.h"
#include "snmp/proto/usm.h"
#include "snmp/proto/value_text.h"
#include "snmp/service/detail.h"
#include "snmp/service/service.h"
#include "snmp/snmpfile/snmpfile.h"

namespace snmp::service {

using detail::ListOf;
using detail::Or;
using detail::Text;
using pyjson::List;
using pyjson::ListPtr;
using pyjson::NewObject;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

namespace {

// One value object as the answer style writes it inside a list: keys sorted, no blanks.
constexpr pyjson::Style kRowStyle{true, ",", ":", false};

// Objects polled without being watched: what a user looks at first on any device.
constexpr std::array<std::string_view, 11> kKeyPrefixes = {
    "1.3.6.1.2.1.1.",             // system group
    "1.3.6.1.2.1.2.2.1.2.",       // ifDescr
    "1.3.6.1.2.1.2.2.1.7.",       // ifAdminStatus
    "1.3.6.1.2.1.2.2.1.8.",       // ifOperStatus
    "1.3.6.1.2.1.31.1.1.1.1.",    // ifName
    "1.3.6.1.2.1.47.1.1.1.1.7.",  // entPhysicalName
    "1.3.6.1.2.1.99.1.1.1.4.",    // entPhySensorValue
    "1.3.6.1.2.1.33.1.2.",        // upsBattery
    "1.3.6.1.2.1.33.1.6.1.",      // upsAlarmsPresent
    "1.3.6.1.2.1.197.1.2.",       // ntpEntStatus
    "1.3.6.1.2.1.25.3.3.1.2.",    // hrProcessorLoad
};

// A try counts as at least two seconds, however short the target's timeout is.
int64_t TryMS(const model::Target& t) { return std::max<int64_t>(t.timeout_ms, 2000); }
int64_t Tries(const model::Target& t) { return 3 * std::max<int64_t>(t.retries, 1) + 3; }

ObjectPtr Args(std::string_view key, Value value) {
  auto args = NewObject();
  args->Set(key, std::move(value));
  return args;
}

// A table key that is no OID sorts as the empty OID.
proto::OID ParsedOrEmpty(const std::string& text) {
  try {
    return proto::ParseOID(text);
  } catch (const std::exception&) {
    return {};
  }
}

// The rows sorted by the OID of their key texts: arcs compared as unsigned numbers, a prefix
// first. Each text is parsed once.
template <typename Row, typename KeyOf>
std::vector<Row> SortByOID(std::vector<Row> rows, KeyOf key_of) {
  // Sorts pairs of parsed OID and index, so that the rows themselves move once, at the end. The
  // order among equal OIDs is open, and so is that among texts that do not parse, which all count
  // as the empty OID.
  std::vector<std::pair<proto::OID, size_t>> keyed;
  keyed.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) keyed.emplace_back(ParsedOrEmpty(key_of(rows[i])), i);
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first.Compare(b.first) < 0; });
  std::vector<Row> out;
  out.reserve(rows.size());
  for (const auto& k : keyed) out.push_back(std::move(rows[k.second]));
  return out;
}

// A row's text in the answer style, in a string of its own size: the encoder leaves room ahead
// for more text, several times what a row needs.
std::string RowText(const Value& value) {
  // Kept per thread, so that its capacity serves the next row as well.
  thread_local std::string buffer;
  buffer.clear();
  pyjson::AppendValue(buffer, value, kRowStyle);
  return std::string(buffer);
}

ListPtr TextList(const std::vector<std::string>& texts) {
  auto list = pyjson::NewList();
  list->reserve(texts.size());
  for (const auto& t : texts) list->push_back(t);
  return list;
}

}  // namespace

// For a timeout of 1000 ms and one retry this is 2000 * 6 + 5000 = 17000 ms.
tools::worker::Duration OpenWait(const model::Target& t) {
  return tools::worker::Duration(TryMS(t) * Tries(t) + 5000);
}

// The same sum as OpenWait, but with half an hour and five seconds on top instead of five seconds,
// as a walk may read a whole device.
tools::worker::Duration WalkWait(const model::Target& t) {
  return tools::worker::Duration(TryMS(t) * Tries(t) + 1805000);
}

// An empty host means no target and gives an empty text. For v3 the user's name is shown without
// the passwords.
std::string Describe(const model::Target& t) {
  if (t.host.empty()) return "";
  std::string credential = t.version == "v3" ? "user " + t.user.name : "community " + t.community;
  return fmt::format("{}:{} ({}, {})", t.host, t.port, t.version, credential);
}

// Blanks around a text and one leading dot are dropped before comparing, so " .1.3" and "1.3"
// count as one; the first keeps its place.
std::vector<std::string> Trimmed(const std::vector<std::string>& oids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& raw : oids) {
    std::string_view t = proto::TrimSpace(raw);
    if (!t.empty() && t.front() == '.') t.remove_prefix(1);
    if (t.empty() || !seen.emplace(t).second) continue;
    out.emplace_back(t);
  }
  return out;
}

// Compares arcs as numbers: 1.3.9 comes before 1.3.10, which a plain text sort would turn round.
std::vector<std::string> SortedOIDs(std::vector<std::string> keys) {
  return SortByOID(std::move(keys), [](const std::string& k) -> const std::string& { return k; });
}

// The prefixes end in a dot, so 1.3.6.1.2.1.1. does not take in 1.3.6.1.2.1.10.7. The OID must
// come without a leading dot.
bool IsKeyOID(std::string_view oid) {
  return std::any_of(kKeyPrefixes.begin(), kKeyPrefixes.end(),
                     [&](std::string_view p) { return oid.starts_with(p); });
}

// ---- reader ----

Status Service::Connect(model::Target target) {
  {
    // Held from read to save, so that another edit under edits_ cannot come between and be
    // overwritten. The target is stored before the connection is tried, so a failed one is kept as
    // well.
    std::lock_guard edit(edits_);
    Loaded l = read();
    KeepStoredPasswords(target.user, {l.config.reader.target.user});
    l.config.reader.target = target;
    save(l);
  }
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    reader_ = ReaderState{};
    reader_.state = "connecting";
    reader_.target = target;
    // Gives an empty table, without which mergeValues would drop incoming values.
    reader_.table.emplace();
    // Marks this connection. Work still running for an earlier one compares its number with this
    // counter and throws its result away.
    generation = ++reader_generation_;
  }
  changed("snmp.status");
  ObjectPtr reply;
  try {
    // Made without mu_, as the reply may take as long as OpenWait allows.
    reply = call("read_open", Args("target", ToPy(model::ToJson(target))), OpenWait(target));
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mu_);
      // Another Connect or a Disconnect may have come during the wait; this failure must not mark
      // the newer state.
      if (generation == reader_generation_) {
        reader_.state = "failed";
        reader_.message = e.what();
      }
    }
    changed("snmp.status");
    releaseIfIdle();
    throw apperr::ValueError(e.what());
  }
  ListPtr system = MIBs.Decorate(*ListOf(*reply, "system"));
  bool current = false;
  {
    std::lock_guard lock(mu_);
    current = generation == reader_generation_;
    if (current) {
      reader_.system = std::move(system);
      reader_.engine_id = Text(*reply, "engine_id");
    }
  }
  // Walks the whole device in a task, so the status returned below does not wait for the walk to
  // end.
  if (current) runTask([this, generation] { walk("", generation); });
  return GetStatus();
}

Status Service::Walk(const std::string& root) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // A failed reader may walk again, which allows another try after a broken walk. Connecting,
    // walking and disconnected readers are refused.
    if (reader_.state != "connected" && reader_.state != "failed") {
      throw apperr::ValueError("Connect to a device first");
    }
    // Walking from here on, so that a second Walk before the task runs is refused too.
    reader_.state = "walking";
    generation = reader_generation_;
  }
  runTask([this, root, generation] { walk(root, generation); });
  return GetStatus();
}

// Works in three steps: it takes what it needs under mu_, calls the worker and prepares rows
// without the lock, then stores them under it. Each time it takes the lock again it compares the
// generation, so a walk overtaken by a new connection changes nothing.
void Service::walk(const std::string& root, uint64_t generation) {
  model::Target target;
  auto args = NewObject();
  {
    std::lock_guard lock(mu_);
    if (generation != reader_generation_) return;
    reader_.state = "walking";
    reader_.walk_count = 0;
    reader_.message.clear();
    target = reader_.target;
    // The room the table leaves, counting the rows below the root as free: the walk may bring
    // them again. The worker stops there; the merge below holds the exact limits.
    size_t rows = 0, text = 0;
    // A walk from the empty root replaces the table, so no existing row counts against its room.
    if (!root.empty() && reader_.table) {
      const std::string below = ParsedOrEmpty(root).String();
      for (const auto& [oid, row] : *reader_.table) {
        // Demands a dot after the shared text: below 1.3.6.1.2.1.1 lies 1.3.6.1.2.1.1.5.0, but not
        // 1.3.6.1.2.1.10.7, which merely begins with the same characters.
        if (!below.empty() && oid.starts_with(below) &&
            (oid.size() == below.size() || oid[below.size()] == '.')) {
          continue;
        }
        ++rows;
        // The extra one is the comma between entries, counted the same way in store.
        text += row.entry + 1;
      }
    }
    // The min keeps the unsigned subtraction from wrapping round when a limit has been reached.
    args->Set("root", root)
        .Set("max_values", model::kMaxReadValues - std::min(rows, model::kMaxReadValues))
        .Set("max_text", model::kMaxReadText - std::min(text, model::kMaxReadText));
  }
  try {
    call("read_poll", Args("oids", pyjson::NewList()), kPollWait);  // stops the poller
  } catch (const std::exception&) {
  }
  changed("snmp.status");
  ObjectPtr reply;
  std::string failure;
  try {
    reply = call("read_walk", args, WalkWait(target));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The missing reply marks the failure and not the text, which could be empty. Rows of an earlier
  // walk stay in the table.
  if (!reply) {
    {
      std::lock_guard lock(mu_);
      if (generation != reader_generation_) return;
      reader_.state = "failed";
      reader_.message = failure;
    }
    changed("snmp.status");
    return;
  }
  std::string problem = Text(*reply, "problem");
  ListPtr values = ListOf(*reply, "values");
  reply.reset();
  // The polled flags hold still while the walk runs: only a connected reader's poll restart
  // changes them, and a new connection drops this walk's result.
  std::unordered_set<std::string> polled;
  {
    std::lock_guard lock(mu_);
    if (generation != reader_generation_) return;
    // A copy, so that prepare can look up the flags without the lock.
    polled = reader_.polled_set;
  }
  // Decorated and made rows a part at a time, outside the lock: the walk's objects never all
  // grow at once beside the table, and readers of the table wait only for the rows' storing.
  constexpr size_t kPart = 1024;
  std::vector<Prepared> rows;
  rows.reserve(values->size());
  // Moves the values out part by part: 2500 of them go in steps of 1024, 1024 and 452.
  for (size_t at = 0; at < values->size(); at += kPart) {
    const auto from = values->begin() + static_cast<ptrdiff_t>(at);
    const auto to = values->begin() + static_cast<ptrdiff_t>(std::min(at + kPart, values->size()));
    ListPtr decorated =
        MIBs.Decorate(List(std::make_move_iterator(from), std::make_move_iterator(to)));
    for (const Value& v : *decorated) rows.push_back(prepare(v.AsObject(), polled));
  }
  values.reset();
  {
    std::lock_guard lock(mu_);
    if (generation != reader_generation_) return;
    // A walk of a subtree merges into the table instead: rows it does not bring stay as they were.
    const bool fresh = root.empty() || !reader_.table;
    if (fresh) {
      // The order points into the table, so it is emptied before that table is replaced.
      reader_.order.clear();
      reader_.table.emplace();
      reader_.text = 0;
    }
    size_t taken = 0;
    // A fresh table is sorted even if no row arrives, since sortTable also drops the answer made
    // from the old rows.
    bool added = false;
    for (Prepared& row : rows) {
      const Put put = store(std::move(row));
      // The first row without room ends the storing. Rows before it stay, and the text about the
      // limit takes the place of the worker's own.
      if (put == Put::kFull || put == Put::kNoText) {
        problem = put == Put::kFull ? model::ValueCapProblem() : model::TextCapProblem(taken);
        break;
      }
      added |= put == Put::kAdded;
      ++taken;
    }
    // Swapping gives the memory back before the sort, where clear() would keep the capacity.
    std::vector<Prepared>().swap(rows);
    // Rows replaced in place keep their order.
    if (fresh || added) sortTable();
    reader_.walk_count = static_cast<int64_t>(taken);
    reader_.message = std::move(problem);
    reader_.state = "connected";
  }
  changed("snmp.values");
  // Comes after the lock's scope because repoll takes mu_ itself, and after the state is connected
  // because repoll does nothing otherwise.
  repoll(generation);
}

// Works out which OIDs to poll, updates the flag in the rows concerned and sends the list with the
// interval to the worker. Changes of the interval or the watch list take effect through here as
// well.
void Service::repoll(uint64_t generation) {
  const service::Config c = Config();
  std::vector<std::string> list;
  {
    std::lock_guard lock(mu_);
    if (generation != reader_generation_ || reader_.state != "connected") return;
    // Watched OIDs go first, so when the limit is reached it is the key objects that are left out.
    list = Trimmed(c.reader.watched);
    for (const auto* row : reader_.order) {
      if (list.size() >= kMaxPolled) break;
      if (IsKeyOID(row->first)) list.push_back(row->first);
    }
    // A key object may also be watched; the second pass removes such repeats, so the final list
    // can be shorter than the limit.
    list = Trimmed(list);
    std::unordered_set<std::string> now(list.begin(), list.end());
    // Rows whose polled flag flips get a new text; every other row keeps its own.
    auto flip = [&](const std::string& oid) {
      if (!reader_.table) return;
      auto it = reader_.table->find(oid);
      if (it == reader_.table->end()) return;
      // The flag is stored inside the row's text, which is therefore decoded and written again.
      // The entry size counts neither flag, so the table's text total stays right.
      Value row = pyjson::Decode(it->second.json);
      row.AsObject()->Set("polled", now.count(oid) > 0);
      setRow(it->second, RowText(row));
    };
    // Together the two loops touch the OIDs found in one list alone: going from A, B to B, C
    // rewrites A and C and leaves B.
    for (const auto& oid : reader_.polled) {
      if (!now.count(oid)) flip(oid);
    }
    for (const auto& oid : list) {
      if (!reader_.polled_set.count(oid)) flip(oid);
    }
    reader_.polled = list;
    reader_.polled_set = std::move(now);
  }
  auto args = NewObject();
  args->Set("oids", TextList(list)).Set("every_ms", c.reader.every_ms);
  try {
    call("read_poll", args, kPollWait);
  } catch (const std::exception& e) {
    std::lock_guard lock(mu_);
    // A poller that did not start leaves the reader connected; just the problem text tells of it.
    if (generation == reader_generation_) reader_.problem = e.what();
  }
  changed("snmp.status");
}

void Service::mergeValues(const Object& event) {
  ListPtr decorated = MIBs.Decorate(*ListOf(event, "values"));
  bool problem_changed = false;
  {
    std::lock_guard lock(mu_);
    // Without a connection there is no table, so an event that arrives late is dropped.
    if (!reader_.table) return;
    bool added = false;
    for (const Value& v : *decorated) {
      // A row the table has no room for is left out, as a walk's would be.
      if (v.IsObject()) added |= putValue(v.AsObject()) == Put::kAdded;
    }
    // Values of known OIDs keep their place, so an ordinary poll needs no sort and the answer can
    // be patched.
    if (added) sortTable();
    std::string problem = Text(event, "problem");
    // The status is announced when the text differs from the last one, not for each poll that
    // repeats it.
    problem_changed = problem != reader_.problem;
    reader_.problem = std::move(problem);
  }
  if (!decorated->empty()) changed("snmp.values");
  if (problem_changed) changed("snmp.status");
}

// Uses no reader state, so walk can call it without the lock. It adds the two flags to the object
// it is given, before the text is made.
Service::Prepared Service::prepare(const ObjectPtr& value,
                                   const std::unordered_set<std::string>& polled) {
  Prepared row;
  row.oid = Text(*value, "oid");
  const Value* hex = value->Find("hex");
  row.entry = model::EntryTextSize(row.oid, Text(*value, "type"), Text(*value, "value"),
                                   hex && hex->IsBool() && hex->AsBool());
  value->Set("key", IsKeyOID(row.oid)).Set("polled", polled.count(row.oid) > 0);
  row.json = RowText(Value(value));
  return row;
}

// Expects mu_ held and a table present. The result tells the caller whether the row is new, and so
// whether the order has to be made again.
Service::Put Service::store(Prepared row) {
  auto it = reader_.table->find(row.oid);
  const bool added = it == reader_.table->end();
  // Replacing a row is still possible in a full table.
  if (added && reader_.table->size() >= model::kMaxReadValues) return Put::kFull;
  // The text without this row's, and with it: the entries joined by commas, plus one.
  const size_t others = reader_.text - (added ? 0 : it->second.entry + 1);
  if (others + row.entry > model::kMaxReadText) return Put::kNoText;
  if (added) it = reader_.table->try_emplace(std::move(row.oid)).first;
  // Example: entries of 10 and 20 make a total of 32. If the second grows to 25, the others are 32
  // - 21 = 11 and the new total is 11 + 25 + 1 = 37.
  reader_.text = others + row.entry + 1;
  it->second.entry = static_cast<uint32_t>(row.entry);
  setRow(it->second, std::move(row.json));
  return added ? Put::kAdded : Put::kReplaced;
}

void Service::setRow(ReaderState::Row& row, std::string json) {
  row.json = std::move(json);
  // A row without a place is not in the order, hence not in the answer, and there is nothing to
  // patch.
  if (!reader_.answer || row.place == ReaderState::kNoPlace) return;
  // Past a quarter of the table, making the answer anew costs no more than patching it.
  if (reader_.changed.size() >= reader_.order.size() / 4 + 16) {
    dropAnswer();
    return;
  }
  reader_.changed.push_back(row.place);
}

void Service::dropAnswer() {
  // Keeps the buffer so that its memory can serve the next answer. Anyone who still holds the old
  // answer can go on reading it.
  if (reader_.answer) reader_.spare = std::move(reader_.answer);
  reader_.answer.reset();
  reader_.answer_ends.clear();
  reader_.changed.clear();
}

void Service::sortTable() {
  using Entry = ReaderState::Table::value_type;
  std::vector<Entry*> rows;
  rows.reserve(reader_.table->size());
  for (auto& row : *reader_.table) rows.push_back(&row);
  reader_.order =
      SortByOID(std::move(rows), [](const Entry* row) -> const std::string& { return row->first; });
  for (size_t i = 0; i < reader_.order.size(); ++i) {
    // The place is the index into the order and into answer_ends alike. Offsets made for the
    // former order no longer fit, which is why the answer is dropped below.
    reader_.order[i]->second.place = static_cast<uint32_t>(i);
  }
  dropAnswer();
}

pyjson::ListPtr Service::SetDevice(const model::Point& point) {
  try {
    // The parsed value is not used; the call is there to refuse a bad one before the device is
    // asked.
    proto::ParseValue(point.type, point.value, point.hex);
  } catch (const std::exception& e) {
    throw apperr::ValueError(e.what());
  }
  ObjectPtr reply;
  try {
    reply = call("read_set", Args("point", ToPy(model::ToJson(point))), kSetWait);
  } catch (const std::exception& e) {
    throw apperr::ValueError(e.what());
  }
  ListPtr decorated = MIBs.Decorate(*ListOf(*reply, "values"));
  {
    std::lock_guard lock(mu_);
    if (!reader_.table) reader_.table.emplace();
    // The answer keeps its objects as the device gave them; the table gets flagged copies.
    // Like a value no walk or poll brought, a new OID stays out of the order until one does.
    for (const Value& v : *decorated) {
      if (v.IsObject()) putValue(Object::FromEntries(v.AsObject()->entries()));
    }
  }
  changed("snmp.values");
  return decorated;
}

Status Service::SetPoll(int64_t every_ms) {
  if (every_ms < kMinEveryMS || every_ms > kMaxEveryMS) {
    throw apperr::ValueError("Choose an interval from 0.2 seconds to 1 hour");
  }
  {
    std::lock_guard edit(edits_);
    Loaded l = read();
    l.config.reader.every_ms = every_ms;
    save(l);
  }
  // Without a connected reader this does nothing further, and the saved interval is used by the
  // next walk's repoll.
  repoll(currentGeneration());
  return GetStatus();
}

Status Service::Watch(const std::vector<std::string>& oids) {
  std::vector<std::string> list = Trimmed(oids);
  // Counted after trimming, so repeated and empty texts do not use up the limit.
  if (list.size() > kMaxPolled) throw apperr::ValueError("Watch at most 500 values");
  {
    std::lock_guard edit(edits_);
    Loaded l = read();
    l.config.reader.watched = std::move(list);
    save(l);
  }
  repoll(currentGeneration());
  return GetStatus();
}

uint64_t Service::currentGeneration() {
  std::lock_guard lock(mu_);
  return reader_generation_;
}

Status Service::Disconnect() {
  bool tell = false;
  {
    std::lock_guard lock(mu_);
    // Has to be read before the state is reset in the next line.
    tell = process_ && reader_.state != "disconnected";
    reader_ = ReaderState{};
    // Makes a walk that is still running throw its result away.
    ++reader_generation_;
  }
  if (tell) {
    try {
      // A failure changes nothing here, as the reader already counts as disconnected.
      call("read_close", nullptr, kCloseWait);
    } catch (const std::exception&) {
    }
  }
  changed("snmp.status");
  changed("snmp.values");
  releaseIfIdle();
  return GetStatus();
}

pyjson::ListPtr Service::Values() {
  std::lock_guard lock(mu_);
  auto out = pyjson::NewList();
  out->reserve(reader_.order.size());
  // Decodes the rows anew for each call, so callers may change the objects without touching the
  // table.
  for (const auto* row : reader_.order) out->push_back(pyjson::Decode(row->second.json));
  return out;
}

namespace {

// The buffer of an earlier answer when nobody holds it any more, emptied; else a new one.
std::shared_ptr<std::string> Reuse(std::shared_ptr<std::string> spare) {
  // The caller moves its pointer in, so a count of one means that nobody else can still read the
  // text.
  if (!spare || spare.use_count() != 1) return std::make_shared<std::string>();
  // Pairs with the release of the last other holder, whose reads then come before ours.
  std::atomic_thread_fence(std::memory_order_acquire);
  spare->clear();
  return spare;
}

}  // namespace

namespace {
constexpr std::string_view kHead = "{\"values\":[", kTail = "]}\n";
}  // namespace

// Takes the lock for valuesAnswer, which expects it held; ValuesPage calls that one directly
// because it already has the lock.
std::shared_ptr<const std::string> Service::ValuesAnswer() {
  std::lock_guard lock(mu_);
  return valuesAnswer();
}

std::shared_ptr<const std::string> Service::ValuesPage(const std::string& after, size_t max_bytes) {
  std::lock_guard lock(mu_);
  // Has to come first: it brings answer_ends in line with the current rows, and the page is cut
  // from the whole text by those offsets.
  std::shared_ptr<const std::string> whole = valuesAnswer();
  // A first page that fits is the complete answer, which carries no "next" key.
  if (after.empty() && whole->size() <= kHead.size() + kTail.size() + max_bytes) return whole;
  const ReaderState& r = reader_;
  const std::vector<size_t>& ends = r.answer_ends;
  // A row starts one past the end of the row before, because of the comma. The head has 11
  // characters, so the rows aa and bbb end at 13 and 17, and the second starts at 14.
  auto start = [&](size_t i) { return i == 0 ? kHead.size() : ends[i - 1] + 1; };
  // The first row whose OID sorts after `after`; an empty text starts at the first row.
  size_t from = 0;
  if (!after.empty()) {
    const proto::OID mark = ParsedOrEmpty(after);
    // Looks for the first greater OID and not for the mark itself, so paging goes on even if that
    // row has left the table.
    from = static_cast<size_t>(
        std::upper_bound(r.order.begin(), r.order.end(), mark,
                         [](const proto::OID& m, const ReaderState::Table::value_type* row) {
                           return m.Compare(ParsedOrEmpty(row->first)) < 0;
                         }) -
        r.order.begin());
  }
  // Rows up to the budget, at least one.
  size_t to = from;
  // The first row is taken even when it alone exceeds max_bytes; otherwise the pages would stop
  // moving forward.
  while (to < r.order.size() && (to == from || ends[to] - start(from) <= max_bytes)) {
    ++to;
  }
  auto out = std::make_shared<std::string>();
  std::string next;
  // The last OID of this page, to be passed back as the mark for the next one. It stays empty when
  // no rows follow.
  if (to < r.order.size()) next = r.order[to - 1]->first;
  *out += "{\"next\":";
  pyjson::AppendValue(*out, Value(next), kRowStyle);
  *out += ",\"values\":[";
  if (to > from) out->append(*whole, start(from), ends[to - 1] - start(from));
  *out += kTail;
  return out;
}

// Expects mu_ held. An unchanged answer is handed out again, a dropped one is built from all rows,
// and one with a few changes is patched into another buffer, since callers may still be reading
// the old text.
std::shared_ptr<const std::string> Service::valuesAnswer() {
  ReaderState& r = reader_;
  if (r.answer && r.changed.empty()) return r.answer;
  std::shared_ptr<std::string> out = Reuse(std::move(r.spare));
  std::vector<size_t>& ends = r.answer_ends;
  const size_t n = r.order.size();
  if (!r.answer) {
    size_t size = kHead.size() + kTail.size() + n;
    for (const auto* row : r.order) size += row->second.json.size();
    out->reserve(size);
    *out += kHead;
    ends.resize(n);
    for (size_t i = 0; i < n; ++i) {
      if (i) *out += ',';
      *out += r.order[i]->second.json;
      // Taken after the row and before the next comma, so the text from start to end is exactly
      // the row.
      ends[i] = out->size();
    }
    *out += kTail;
  } else {
    // The last answer with the changed rows' texts put in: the stretches between them are
    // copied whole, and the ends after each change move by what the texts grew.
    const std::string& old = *r.answer;
    // The patch copies the old text from left to right, so the places must be ascending and
    // without repeats.
    std::sort(r.changed.begin(), r.changed.end());
    r.changed.erase(std::unique(r.changed.begin(), r.changed.end()), r.changed.end());
    auto start = [&](size_t i) { return i == 0 ? kHead.size() : ends[i - 1] + 1; };
    size_t size = old.size();
    // Reads the old ends, and so has to run before the loop below moves them.
    for (size_t p : r.changed) size = size + r.order[p]->second.json.size() - (ends[p] - start(p));
    out->reserve(size);
    // from is the offset up to which the old text is used, next the first row whose end has not
    // been moved yet, and shift the growth so far.
    size_t from = 0, next = 0;
    ptrdiff_t shift = 0;
    // Example: rows aa, bbb and c end at 13, 17 and 19, and bbb becomes dddd. The old text is
    // copied up to 14, dddd is added, shift becomes 1 and the second end 18. The copy goes on from
    // 17, and the third end moves to 20.
    for (size_t p : r.changed) {
      // The row before may be a changed one whose end is already the new one.
      const size_t old_start = p == 0 ? kHead.size() : next == p ? from + 1 : ends[p - 1] + 1;
      const size_t old_end = ends[p];
      const std::string& text = r.order[p]->second.json;
      out->append(old, from, old_start - from);
      *out += text;
      for (; next < p; ++next) ends[next] += shift;
      shift += static_cast<ptrdiff_t>(text.size()) - static_cast<ptrdiff_t>(old_end - old_start);
      ends[p] = old_end + shift;
      next = p + 1;
      from = old_end;
    }
    out->append(old, from, std::string::npos);
    for (; next < n; ++next) ends[next] += shift;
    r.changed.clear();
  }
  // Comes after the last use of old, which refers to the text of this answer. The two buffers then
  // take turns as long as nobody holds on to one.
  r.spare = std::move(r.answer);
  r.answer = std::move(out);
  return r.answer;
}

// ---- trap receiver and role ----

Status Service::Listen(TrapSettings settings) {
  // Address, port and users are checked first, so a refused setting leaves the state of the
  // receiver and the stored settings as they were.
  if (!IsIPv4(settings.ip)) {
    throw apperr::ValueError(
        "Choose where to listen: this PC only (127.0.0.1) or all network cards (0.0.0.0)");
  }
  if (settings.port < 1 || settings.port > 65535) {
    throw apperr::ValueError("The trap port must be 1 to 65535 (usually 162)");
  }
  const service::Config stored = Config();
  for (auto& u : settings.users) {
    // Runs before the check, the call and the saving, as all three use the completed user.
    KeepStoredPasswords(u, stored.reader.trap_users);
    std::string problem =
        proto::CheckUser(u.name, u.level, u.auth, u.auth_password, u.priv, u.priv_password);
    if (!problem.empty()) throw apperr::ValueError(problem);
  }
  auto users = pyjson::NewList();
  for (const auto& u : settings.users) users->push_back(ToPy(model::ToJson(u)));
  auto args = NewObject();
  args->Set("ip", settings.ip)
      .Set("port", settings.port)
      .Set("users", users)
      .Set("engine_id", stored.reader.engine_id);
  std::string failure;
  try {
    call("traps_listen", args, kListenWait);
  } catch (const std::exception& e) {
    failure = e.what();
    // An empty text stands for success below, so a failure without words needs some of its own.
    if (failure.empty()) failure = "the trap receiver did not open";
  }
  const bool ok = failure.empty();
  {
    std::lock_guard lock(mu_);
    listening_ = ok;
    trap_text_ = ok ? fmt::format("Listening on {} port {}", settings.ip, settings.port) : failure;
  }
  // The settings are stored after a failure too, with traps_on false: the user's choices stay, but
  // AutoListen will not use them.
  try {
    std::lock_guard edit(edits_);
    Loaded l = read();
    l.config.reader.trap_ip = settings.ip;
    l.config.reader.trap_port = settings.port;
    l.config.reader.trap_users = settings.users;
    l.config.reader.traps_on = ok;
    save(l);
  } catch (const std::exception&) {
    // With the receiver open, the failed save is the error to report, after the new state is
    // announced. Otherwise the failure to open matters more and is thrown below.
    if (ok) {
      changed("snmp.status");
      throw;
    }
  }
  changed("snmp.status");
  if (!ok) {
    releaseIfIdle();
    throw apperr::ValueError(failure);
  }
  return GetStatus();
}

Status Service::StopListening() {
  bool tell = false;
  {
    std::lock_guard lock(mu_);
    // Read before the flag is cleared; the worker is told when it exists and was listening.
    tell = listening_ && process_;
    listening_ = false;
    trap_text_.clear();
  }
  if (tell) {
    try {
      call("traps_stop", nullptr, kTrapsStopWait);
    } catch (const std::exception&) {
    }
  }
  // The function returns whether it changed the configuration, so a flag that is already off needs
  // no saving.
  saveQuietly([](service::Config& c) {
    if (!c.reader.traps_on) return false;
    c.reader.traps_on = false;
    return true;
  });
  changed("snmp.status");
  releaseIfIdle();
  return GetStatus();
}

void Service::AutoListen() {
  const service::Config c = Config();
  if (!c.reader.traps_on) return;
  // A failure is logged and not thrown. Listen has then stored traps_on as false, so later starts
  // do not try again until a Listen succeeds.
  try {
    Listen({c.reader.trap_ip, c.reader.trap_port, c.reader.trap_users});
  } catch (const std::exception& e) {
    log(fmt::format("The SNMP trap receiver did not start again: {}", e.what()));
  }
}

// Changes the stored role alone; a connected reader or an open trap receiver goes on as before.
Status Service::SetRole(const std::string& role) {
  if (role != "simulate" && role != "read") {
    throw apperr::ValueError("Choose Simulate devices or Read devices");
  }
  {
    std::lock_guard edit(edits_);
    Loaded l = read();
    l.config.role = role;
    save(l);
  }
  changed("snmp.status");
  return GetStatus();
}

// ---- import and export ----

Imported Service::ImportDevice(const std::string& format, const std::string& name,
                               const std::string& text) {
  if (text.size() > kMaxImportBytes) throw apperr::ValueError("The file is larger than 50 MB");
  if (format != "csv" && format != "walk") {
    throw apperr::ValueError("Choose an snmpwalk file or a Trevalinor CSV file");
  }
  // Held for the whole import, so the library that the parser uses by plain pointer stays alive
  // even if a removal swaps in a new one.
  std::shared_ptr<mib::Library> lib = MIBs.Lib();
  snmpfile::Import read;
  try {
    read = format == "csv" ? snmpfile::ParseCSV(text, lib.get())
                           : snmpfile::ParseWalk(text, lib.get());
  } catch (const std::exception& e) {
    throw apperr::ValueError(e.what());
  }
  // Lines with problems do not stop the import; they are returned beside the device, with one more
  // line for those beyond the limit.
  std::vector<std::string> problems;
  problems.reserve(read.problems.size() + 1);
  for (const auto& p : read.problems)
    problems.push_back(fmt::format("Line {}: {}", p.line, p.text));
  if (read.problems_left_out > 0) {
    problems.push_back(fmt::format("{} more problems are not listed (an import lists its first {})",
                                   read.problems_left_out, snmpfile::kMaxProblems));
  }
  return addImported(format, name, std::move(read.points), problems, read.too_many_points);
}

Imported Service::addImported(const std::string& format, const std::string& name,
                              std::vector<model::Point> points,
                              const std::vector<std::string>& problems, bool too_many) {
  Imported out;
  // The points are moved into the device and the device into the result, so this function can run
  // just once.
  saveAndRestart([&](service::Config& c) {
    detail::CheckRoom(c);
    model::Device d = NewDevice("empty", c.devices);
    d.profile = format;
    d.points = std::move(points);
    std::string given(proto::TrimSpace(name));
    if (given.empty()) {
      given = d.name;
      // Swaps the general label for that of the format and keeps the number: "SNMP device 2"
      // becomes "Copied device 2" for a walk.
      const std::string generic = profiles::Label("empty");
      if (size_t at = given.find(generic); at != std::string::npos) {
        given.replace(at, generic.size(), profiles::Label(format));
      }
    }
    d.name = given;
    // Checked here and not while parsing, because the message needs the device's final name.
    if (too_many) {
      throw apperr::ValueError(fmt::format("{} has more than {} points; at most {} are allowed",
                                           d.name, model::kMaxDevicePoints,
                                           model::kMaxDevicePoints));
    }
    try {
      CheckPoints(d.name, d.points);
      CheckFits(d);
    } catch (const CheckError& e) {
      throw apperr::ValueError(e.what());
    }
    c.devices.push_back(d);
    out.device = std::move(d);
  });
  out.problems = problems;
  return out;
}

Imported Service::SaveReadDevice(const std::string& name) {
  std::vector<std::string> rows;
  {
    // Copies the texts under the lock and decodes them after it, so that polls do not wait for the
    // whole table.
    std::lock_guard lock(mu_);
    if (reader_.order.empty()) throw apperr::ValueError("Connect and walk a device first");
    rows.reserve(reader_.order.size());
    for (const auto* row : reader_.order) rows.push_back(row->second.json);
  }
  std::vector<model::Point> points;
  points.reserve(rows.size());
  for (const std::string& row : rows) {
    const ObjectPtr o = pyjson::Decode(row).AsObject();
    model::Point p;
    p.type = Text(*o, "type");
    if (p.type.empty()) continue;  // no such object or instance, end of the view
    p.oid = Text(*o, "oid");
    p.value = Text(*o, "value");
    const Value* hex = o->Find("hex");
    p.hex = hex && hex->IsBool() && hex->AsBool();
    // This OID is sysUpTime.0; the other points keep the default behaviour.
    if (p.oid == "1.3.6.1.2.1.1.3.0") p.behaviour = "uptime";
    points.push_back(std::move(p));
  }
  return addImported("walk", name, std::move(points), {});
}

Service::Exported Service::ExportCSV(const std::string& id) {
  const service::Config c = Config();
  size_t at = 0;
  try {
    // FindDevice throws for an unknown id; the error is passed on as a ValueError with the same
    // text, as in SavePoints.
    at = c.FindDevice(id);
  } catch (const std::invalid_argument& e) {
    throw apperr::ValueError(e.what());
  }
  const model::Device& d = c.devices[at];
  return {snmpfile::WriteCSV(d.points, MIBs.Lib().get()), d.name};
}

// Replaces the whole list of points and does not merge, so points missing from the argument are
// gone afterwards.
void Service::SavePoints(const std::string& id, const std::vector<model::Point>& points) {
  saveAndRestart([&](service::Config& c) {
    size_t at = 0;
    try {
      at = c.FindDevice(id);
    } catch (const std::invalid_argument& e) {
      throw apperr::ValueError(e.what());
    }
    model::Device& d = c.devices[at];
    // A refusal leaves the stored section as it was: the change is saved only when it returns.
    d.points = points;
    try {
      CheckPoints(d.name, d.points);
      CheckFits(d);
    } catch (const CheckError& e) {
      throw apperr::ValueError(e.what());
    }
  });
}

}  // namespace snmp::service

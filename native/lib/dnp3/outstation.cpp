/*
 * Answers a DNP3 master from an in-memory point database and per-type event buffers. Updates
 * change the database and may append events; requests enter through OnFragment, are dispatched by
 * function code and answered with IIN bits computed at the moment of sending. An event stays
 * buffered until a confirm for the fragment that carried it arrives; until then it is marked in
 * flight, so that no other response picks it up. Solicited and unsolicited exchanges share these
 * buffers, and an unsolicited response starts only while neither kind is pending. The public
 * Outstation methods post their work to the loop instead of touching this state directly.
 */
#include "dnp3/outstation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>
#include <stdexcept>

#include "dnp3/app.h"
#include "dnp3/channel.h"
#include "dnp3/channel_impl.h"
#include "dnp3/outstation_impl.h"
#include "dnp3/session.h"

namespace dnp3 {

namespace {

// Maps a point type to its static and event groups, with the variations used when the configured
// ones cannot be reported.
struct TypeInfo {
  uint8_t static_group;
  uint8_t event_group;
  uint8_t static_variation;  // the usual ones
  uint8_t event_variation;
};

// Indexed by the numeric value of PointType, so the rows must keep the order of that enum. The
// analog row, for instance, gives g30v1 for static data and g32v3 for events.
constexpr std::array<TypeInfo, kPointTypes> kTypes = {{
    {1, 2, 2, 2},    // binary
    {3, 4, 2, 2},    // double-bit binary
    {30, 32, 1, 3},  // analog
    {20, 22, 1, 1},  // counter
    {21, 23, 1, 1},  // frozen counter
    {10, 11, 2, 2},  // binary output status
    {40, 42, 1, 3},  // analog output status
}};

// Class 0 reports the types in this order.
constexpr std::array<PointType, kPointTypes> kStaticOrder = {
    PointType::kBinary,
    PointType::kDoubleBinary,
    PointType::kBinaryOutputStatus,
    PointType::kCounter,
    PointType::kFrozenCounter,
    PointType::kAnalog,
    PointType::kAnalogOutputStatus,
};

// The cast is unchecked: a type outside the table would read past its end.
const TypeInfo& Info(PointType type) { return kTypes[static_cast<size_t>(type)]; }

// Finds the type whose static or event group matches. `is_event` is written only on a match, so
// callers initialise it themselves; group 60 is in no row and gives nullopt.
std::optional<PointType> TypeOfGroup(uint8_t group, bool* is_event) {
  for (size_t i = 0; i < kPointTypes; ++i) {
    if (kTypes[i].static_group == group || kTypes[i].event_group == group) {
      *is_event = kTypes[i].event_group == group;
      return static_cast<PointType>(i);
    }
  }
  return std::nullopt;
}

// A variation that a response can carry for the group: known, of the right kind, packable.
bool Reportable(uint8_t group, uint8_t variation, bool event) {
  const VariationInfo* info = FindVariation(group, variation);
  // Relative times are left out because PackObjects throws for them, and the event flag must agree
  // so that a static group is not paired with an event variation.
  return info && info->event == event && info->time != TimeFormat::kRelative &&
         (info->layout == ObjectLayout::kFields || info->layout == ObjectLayout::kPacked);
}

// Brings a value into the range its type can hold before it is compared or stored. Without this,
// updates of 1 and 5 to a binary point would look like a change although both mean on.
double Normalise(PointType type, double value) {
  switch (type) {
    case PointType::kBinary:
    case PointType::kBinaryOutputStatus:
      return value != 0 ? 1 : 0;
    case PointType::kDoubleBinary:
      // The negated comparison also catches NaN, which would pass a plain `value < 0` test.
      // Otherwise fractions are cut and the top is capped: 2.7 gives 2 and 7 gives 3.
      if (!(value >= 0)) return 0;
      return value >= 3 ? 3 : std::trunc(value);
    default:
      return value;
  }
}

}  // namespace

uint8_t StaticGroup(PointType type) { return Info(type).static_group; }
uint8_t EventGroup(PointType type) { return Info(type).event_group; }

namespace detail {

// Builds the database from the configuration and repairs settings that later code relies on, so
// that sending need not check them again.
OutstationImpl::OutstationImpl(std::shared_ptr<Loop> loop, const OutstationConfig& config,
                               std::shared_ptr<CommandHandler> handler)
    : loop_(std::move(loop)), config_(config), handler_(std::move(handler)) {
  // Even the smallest fragment leaves 60 octets for objects after the 4-octet response header.
  config_.max_fragment = std::clamp<size_t>(config_.max_fragment, 64, kMaxFragmentSize);
  // AddEvent removes the oldest event when the buffer is full; with a size of 0 it would call
  // pop_front on an empty buffer.
  config_.event_buffer_size = std::max<size_t>(config_.event_buffer_size, 1);
  for (size_t t = 0; t < kPointTypes; ++t) {
    const TypeInfo& info = kTypes[t];
    for (const auto& [index, point_config] : config_.database.points[t]) {
      Point point;
      point.config = point_config;
      // AddStatic and AddEvents dereference the result of FindVariation without a null check,
      // which works because unreportable variations are replaced here.
      if (!Reportable(info.static_group, point.config.static_variation, false)) {
        point.config.static_variation = info.static_variation;
      }
      if (!Reportable(info.event_group, point.config.event_variation, true)) {
        point.config.event_variation = info.event_variation;
      }
      // Classes 1 to 3 produce events and 0 means none, so an out-of-range class turns events off
      // for the point.
      if (point.config.event_class > 3) point.config.event_class = 0;
      point.value.index = index;
      // Until its first update a point reports value 0 with RESTART. An update with ONLINE alone
      // (0x01 against 0x02) therefore counts as a change even if its value is 0.
      point.value.flags = kFlagRestart;
      db_[t].emplace(index, point);
    }
  }
}

// The queued task holds a shared pointer, so the object outlives its owner's handle until the task
// has run. The object must already be owned by a shared_ptr, or shared_from_this throws.
void OutstationImpl::Post(std::function<void(OutstationImpl&)> task) {
  loop_->Post([self = shared_from_this(), task = std::move(task)] { task(*self); });
}

LinkConfig OutstationImpl::link_config() const {
  LinkConfig link;
  link.master = false;
  link.local = config_.local_address;
  link.remote = config_.remote_address;
  link.timeout_ms = config_.link_timeout_ms;
  link.keep_alive_ms = config_.keep_alive_ms;
  return link;
}

// A new connection may trigger an unsolicited response at once, left over events included. The
// session pointer is borrowed and is dropped in OnClose.
void OutstationImpl::OnOpen(LinkSession* session, uint64_t now) {
  session_ = session;
  malformed_ = 0;
  TrySendUnsolicited(now);
}

// Ends the exchanges of this connection but keeps the events, which become selectable again on the
// next one. The restart bit, the unsolicited class mask and the confirmed null response also
// survive.
void OutstationImpl::OnClose() {
  AbandonSolicited();
  // The ids must be used before the reset below discards them; otherwise the events would stay in
  // flight and AddEvents would skip them from then on.
  if (unsolicited_.awaiting) ClearInFlight(unsolicited_.ids);
  unsolicited_ = {};
  // An OPERATE on a later connection must not match a SELECT made on this one.
  select_ = {};
  last_request_.clear();
  last_response_.clear();
  session_ = nullptr;
}

void OutstationImpl::OnShutdown() { OnClose(); }

// While disabled, incoming fragments are dropped but updates still reach the database and the
// event buffers, so enabling can send what has gathered.
void OutstationImpl::SetEnabled(bool enabled) {
  enabled_ = enabled;
  if (enabled_ && session_) TrySendUnsolicited(loop_->Now());
}

// --- database and events

void OutstationImpl::ApplyUpdates(const UpdateSet& updates) {
  // The whole set is applied before anything is sent, so that its events can share one unsolicited
  // response.
  for (const PointUpdate& update : updates.updates()) ApplyOne(update);
  if (session_ && enabled_) TrySendUnsolicited(loop_->Now());
}

// Stores the update in the point and records an event if the change counts. Updates for an index
// that is not configured are ignored.
void OutstationImpl::ApplyOne(const PointUpdate& update) {
  auto& points = db_[static_cast<size_t>(update.type)];
  auto it = points.find(update.index);
  if (it == points.end()) return;
  Point& point = it->second;
  const double value = Normalise(update.type, update.value);
  const double old = point.value.value;
  // A change of flags counts by itself, even when the value stays within the deadband.
  bool changed = update.flags != point.value.flags;
  switch (update.type) {
    case PointType::kAnalog:
    case PointType::kAnalogOutputStatus:
    case PointType::kCounter:
    case PointType::kFrozenCounter:
      // NaN differs from itself, so a plain comparison would record an event for each repeated
      // NaN. Only going from a number to NaN or back counts here.
      if (std::isnan(value) || std::isnan(old)) {
        changed = changed || std::isnan(value) != std::isnan(old);
      } else if (point.config.deadband > 0) {
        // The difference must exceed the deadband: with a deadband of 5, going from 10 to 15 gives
        // no event and going from 10 to 16 gives one.
        changed = changed || std::fabs(value - old) > point.config.deadband;
      } else {
        changed = changed || value != old;
      }
      break;
    default:
      changed = changed || value != old;
      break;
  }
  point.value.value = value;
  point.value.flags = update.flags;
  // A time of 0 stands for no time.
  point.value.time_ms = update.time.quality == TimeQuality::kInvalid ? 0 : update.time.ms;
  if (changed && point.config.event_class != 0) AddEvent(update.type, point);
}

// Appends a snapshot of the point, so later updates do not alter events already recorded. Ids grow
// across the types, which lets AddEvents restore the order of occurrence from separate buffers.
void OutstationImpl::AddEvent(PointType type, const Point& point) {
  auto& buffer = events_[static_cast<size_t>(type)];
  if (buffer.size() >= config_.event_buffer_size) {
    // The flag limits the warning to the first loss; it is cleared once the buffer has been
    // emptied by confirms.
    if (!overflow_[static_cast<size_t>(type)]) {
      loop_->Log(LogLevel::kWarning,
                 fmt::format("event buffer of group {} full: the oldest events are dropped",
                             Info(type).event_group));
    }
    // The dropped event may be in flight. That does no harm to the later confirm, since
    // RemoveEvents and ClearInFlight simply find no match for its id.
    buffer.pop_front();
    overflow_[static_cast<size_t>(type)] = true;
  }
  buffer.push_back({next_event_id_++, type, point.config.event_class, point.config.event_variation,
                    point.value, false});
}

// Called when a confirm arrives, the point at which the events are known to be delivered. Ids no
// longer in a buffer are ignored.
void OutstationImpl::RemoveEvents(const std::vector<uint64_t>& ids) {
  if (ids.empty()) return;
  const std::set<uint64_t> gone(ids.begin(), ids.end());
  for (size_t t = 0; t < kPointTypes; ++t) {
    auto& buffer = events_[t];
    std::erase_if(buffer, [&](const Event& e) { return gone.count(e.id) > 0; });
    // The overflow bit stays set while events of the type remain, so removing part of a full
    // buffer does not clear it.
    if (buffer.empty()) overflow_[t] = false;
  }
}

// Makes events selectable again after an exchange ended without a confirm.
void OutstationImpl::ClearInFlight(const std::vector<uint64_t>& ids) {
  if (ids.empty()) return;
  const std::set<uint64_t> marked(ids.begin(), ids.end());
  for (auto& buffer : events_) {
    for (Event& e : buffer) {
      if (marked.count(e.id)) e.in_flight = false;
    }
  }
}

// Computes the indications from current state for each new fragment. Events in flight still count,
// so a response that carries the last class 1 event still shows the class 1 bit until its confirm.
uint16_t OutstationImpl::Iin(uint64_t now) const {
  uint16_t iin = 0;
  if (restart_) iin |= iin::kDeviceRestart;
  // The request for time returns once need_time_ms has passed since the last write: written at
  // 1000 with an interval of 60000, the bit is set again from 61000.
  if (!time_written_ || now >= time_written_at_ + config_.need_time_ms) iin |= iin::kNeedTime;
  for (size_t t = 0; t < kPointTypes; ++t) {
    for (const Event& e : events_[t]) {
      if (e.event_class == 1) iin |= iin::kClass1Events;
      if (e.event_class == 2) iin |= iin::kClass2Events;
      if (e.event_class == 3) iin |= iin::kClass3Events;
    }
    if (overflow_[t]) iin |= iin::kEventBufferOverflow;
  }
  return iin;
}

// --- sending

void OutstationImpl::Send(const AppHeader& header, std::span<const uint8_t> objects) {
  out_.clear();
  AppendAppHeader(out_, header);
  out_.insert(out_.end(), objects.begin(), objects.end());
  loop_->Log(LogLevel::kAppHeaderTx, HeaderText(header));
  if (session_) session_->SendFragment(out_);
}

// Sends a single-fragment answer and keeps its octets for a repeated request. Reads do not come
// through here, because their answers can span fragments and carry events.
void OutstationImpl::SendResponse(uint8_t seq, uint16_t extra_iin,
                                  const std::vector<uint8_t>& objects, uint64_t now) {
  AppHeader header;
  header.function = FunctionCode::kResponse;
  header.seq = seq;
  header.iin = static_cast<uint16_t>(Iin(now) | extra_iin);
  Send(header, objects);
  last_response_ = out_;
}

// --- requests

void OutstationImpl::OnFragment(std::span<const uint8_t> fragment, uint64_t now) {
  // Confirms are dropped too while disabled.
  if (!enabled_) return;
  const auto header = ParseAppHeader(fragment);
  if (!header) {
    ++malformed_;
    loop_->Log(LogLevel::kWarning, "application: a fragment too short for its header dropped");
    return;
  }
  loop_->Log(LogLevel::kAppHeaderRx, HeaderText(*header));
  if (header->is_response()) {
    loop_->Log(LogLevel::kWarning, "application: a response from the master dropped");
    return;
  }
  // Confirms are handled before the bookkeeping below, so they neither replace the remembered
  // request nor abandon the response they confirm.
  if (header->function == FunctionCode::kConfirm) {
    HandleConfirm(*header, now);
    return;
  }
  if (!header->fir || !header->fin) {
    ++malformed_;
    loop_->Log(LogLevel::kWarning, "application: a request in several fragments dropped");
    return;
  }
  // A repeated request (same sequence, same octets) gets the same answer without running twice.
  if (header->function != FunctionCode::kRead && !last_response_.empty() &&
      std::equal(fragment.begin(), fragment.end(), last_request_.begin(), last_request_.end())) {
    loop_->Log(LogLevel::kInfo, "application: a repeated request answered again");
    if (session_) session_->SendFragment(last_response_);
    return;
  }
  // The old response is cleared before the handler runs, so that it cannot be paired with the new
  // request. Reads leave it empty.
  last_request_.assign(fragment.begin(), fragment.end());
  last_response_.clear();
  // A new request ends any wait for a confirm. Releasing the events first lets a new read select
  // them again.
  AbandonSolicited();
  // A request header is 2 octets, control and function code; responses add 2 octets of IIN.
  HandleRequest(*header, fragment.subspan(2), now);
  TrySendUnsolicited(now);
}

// Turns a parse error into IIN bits. An unknown object is a well-formed request for something not
// held here, so it is not counted as malformed.
uint16_t OutstationImpl::ParseFault(ParseError error) {
  switch (error) {
    case ParseError::kNone:
      return 0;
    case ParseError::kUnknownObject:
      return iin::kObjectUnknown;
    default:
      ++malformed_;
      return iin::kParameterError;
  }
}

void OutstationImpl::HandleRequest(const AppHeader& header, std::span<const uint8_t> objects,
                                   uint64_t now) {
  switch (header.function) {
    case FunctionCode::kRead:
      HandleRead(header, objects, now);
      break;
    case FunctionCode::kWrite:
      HandleWrite(header, objects, now);
      break;
    case FunctionCode::kSelect:
    case FunctionCode::kOperate:
    case FunctionCode::kDirectOperate:
    case FunctionCode::kDirectOperateNr:
      HandleControl(header, objects, now);
      break;
    case FunctionCode::kEnableUnsolicited:
    case FunctionCode::kDisableUnsolicited:
      HandleUnsolicitedControl(header, objects, now);
      break;
    case FunctionCode::kDelayMeasure: {
      std::vector<uint8_t> out;
      // One default value gives a delay of 0. The header's count of 1 must match the single value,
      // or AppendObjects throws.
      AppendObjects(out, CountHeader(52, 2, 1), std::vector<ObjectValue>{ObjectValue{}});
      SendResponse(header.seq, 0, out, now);
      break;
    }
    case FunctionCode::kRecordCurrentTime:
      // Arms the g50v3 write that may follow; HandleWrite clears it after an accepted time.
      time_recorded_ = true;
      SendResponse(header.seq, 0, {}, now);
      break;
    default:
      SendResponse(header.seq, iin::kNoFuncCodeSupport, {}, now);
      break;
  }
}

// Matches a confirm to the pending fragment by its UNS bit and sequence number, then deletes the
// events that fragment carried. A late or duplicate confirm fails the match and deletes nothing.
void OutstationImpl::HandleConfirm(const AppHeader& header, uint64_t now) {
  if (header.uns) {
    if (!unsolicited_.awaiting || header.seq != unsolicited_.seq) {
      loop_->Log(LogLevel::kWarning, "application: an unexpected unsolicited confirm dropped");
      return;
    }
    RemoveEvents(unsolicited_.ids);
    // Until the null response is confirmed, TrySendUnsolicited sends no events.
    if (unsolicited_.null) null_confirmed_ = true;
    unsolicited_ = {};
  } else {
    if (!solicited_.awaiting || header.seq != solicited_.seq) {
      loop_->Log(LogLevel::kWarning, "application: an unexpected confirm dropped");
      return;
    }
    RemoveEvents(solicited_.sent_ids);
    solicited_.sent_ids.clear();
    solicited_.awaiting = false;
    solicited_.deadline = kNever;
    // More of the answer remains, so the next fragment goes out under the next sequence number,
    // which wraps from 15 to 0.
    if (solicited_.cursor.run < solicited_.selection.runs.size()) {
      solicited_.seq = static_cast<uint8_t>((solicited_.seq + 1) & 0x0F);
      SendNextSolicited(now);
    } else {
      solicited_ = {};
    }
  }
  // Does nothing if another solicited fragment has just gone out; otherwise events that were held
  // back or did not fit get their turn.
  TrySendUnsolicited(now);
}

// Adds copies of the wanted points, so an answer spread over fragments shows the values at the
// time of the read. Variation 0 means the point's own. Returns false when a wanted point finds the
// budget `left` used up; points added before that stay in the selection.
bool OutstationImpl::AddStatic(Selection& selection, PointType type, uint8_t variation,
                               const std::function<bool(uint16_t)>& wanted, size_t& left) {
  const uint8_t group = Info(type).static_group;
  for (const auto& [index, point] : db_[static_cast<size_t>(type)]) {
    if (!wanted(index)) continue;
    if (left == 0) return false;
    --left;
    const uint8_t v = variation ? variation : point.config.static_variation;
    // `runs` and `ids` grow in step, and a static run has an empty id list, so a non-empty one
    // marks an event run. An index that does not ascend also starts a new run, as when two headers
    // name the same points.
    if (selection.runs.empty() || selection.runs.back().info->group != group ||
        selection.runs.back().info->variation != v || !selection.ids.back().empty() ||
        (!selection.runs.back().values.empty() &&
         selection.runs.back().values.back().index >= index)) {
      selection.runs.push_back({FindVariation(group, v), false, {}});
      selection.ids.emplace_back();
    }
    selection.runs.back().values.push_back(point.value);
  }
  return true;
}

// Selects the events that match, oldest first, skipping those in flight and those an earlier
// header of the same read already took. Values and ids are pushed in pairs, which lets a packing
// cursor be translated back into ids.
void OutstationImpl::AddEvents(Selection& selection,
                               const std::function<bool(const Event&)>& wanted, size_t limit,
                               uint8_t variation) {
  std::vector<const Event*> chosen;
  for (const auto& buffer : events_) {
    for (const Event& e : buffer) {
      if (!e.in_flight && !selection.chosen.count(e.id) && wanted(e)) chosen.push_back(&e);
    }
  }
  // The sort comes before the cut so that a limit keeps the oldest events across the types, not
  // those of the first buffer.
  std::sort(chosen.begin(), chosen.end(),
            [](const Event* a, const Event* b) { return a->id < b->id; });
  if (chosen.size() > limit) chosen.resize(limit);
  for (const Event* e : chosen) {
    const uint8_t group = Info(e->type).event_group;
    const uint8_t v = variation ? variation : e->variation;
    // Keeping the order of occurrence means interleaved types split into several runs: binary,
    // analog, binary gives three.
    if (selection.runs.empty() || !selection.runs.back().indexed ||
        selection.runs.back().info->group != group || selection.runs.back().info->variation != v) {
      selection.runs.push_back({FindVariation(group, v), true, {}});
      selection.ids.emplace_back();
    }
    selection.runs.back().values.push_back(e->value);
    selection.ids.back().push_back(e->id);
    selection.chosen.insert(e->id);
  }
}

// Collects what all headers ask for into one selection, in request order, and sends its first
// fragment. A header that cannot be served adds an IIN bit, while the rest of the request is still
// answered.
void OutstationImpl::HandleRead(const AppHeader& header, std::span<const uint8_t> objects,
                                uint64_t now) {
  const ParsedObjects parsed = ParseObjects(objects, false);
  uint16_t extra = ParseFault(parsed.error);
  Selection selection;
  // The answer is held until its last fragment is confirmed, and one fragment of repeated
  // headers (a class 0 read named hundreds of times) would make it hundreds of databases: a
  // read selects every static point twice at most (a class 0 read beside a read of some of its
  // groups), and one that asks for more is answered up to there with parameter error.
  size_t left = 0;
  // With 10 configured points the budget is 20, so a third class 0 header fails at its first
  // point.
  for (const auto& points : db_) left += 2 * points.size();
  for (const ObjectBlock& block : parsed.blocks) {
    const ObjectHeader& h = block.header;
    const bool limited = h.qualifier == Qualifier::kCount8 || h.qualifier == Qualifier::kCount16;
    // A count limits event headers; a count of 0 selects none.
    const size_t limit = limited ? h.count : SIZE_MAX;
    if (h.group == 60 && h.variation >= 1 && h.variation <= 4) {
      if (h.variation == 1) {
        const auto all = [](uint16_t) { return true; };
        bool within = true;
        for (PointType type : kStaticOrder) {
          if (within) within = AddStatic(selection, type, 0, all, left);
        }
        if (!within) {
          extra |= iin::kParameterError;
          break;
        }
      } else {
        // Variations 2 to 4 of g60 name classes 1 to 3, so g60v3 selects class 2.
        const uint8_t cls = static_cast<uint8_t>(h.variation - 1);
        AddEvents(
            selection, [cls](const Event& e) { return e.event_class == cls; }, limit, 0);
      }
      continue;
    }
    bool is_event = false;
    const auto type = TypeOfGroup(h.group, &is_event);
    if (!type || (h.variation != 0 && !Reportable(h.group, h.variation, is_event))) {
      extra |= iin::kObjectUnknown;
      continue;
    }
    if (is_event) {
      // Events are picked by age and not by index, so ranges and index prefixes do not apply to
      // them.
      if (h.qualifier != Qualifier::kAll && !limited) {
        extra |= iin::kParameterError;
        continue;
      }
      AddEvents(
          selection, [t = *type](const Event& e) { return e.type == t; }, limit, h.variation);
      continue;
    }
    const auto& points = db_[static_cast<size_t>(*type)];
    std::function<bool(uint16_t)> wanted = [](uint16_t) { return true; };
    if (h.qualifier == Qualifier::kStartStop8 || h.qualifier == Qualifier::kStartStop16) {
      // The counter is wider than the 16-bit indexes: with a stop of 65535 a 16-bit one would wrap
      // to 0 and never leave the loop. A missing index sets the error bit, but the points that
      // exist are still returned.
      for (uint32_t i = h.start; i <= h.stop; ++i) {
        if (!points.count(static_cast<uint16_t>(i))) {
          extra |= iin::kParameterError;
          break;
        }
      }
      wanted = [start = h.start, stop = h.stop](uint16_t i) { return i >= start && i <= stop; };
    } else if (h.qualifier == Qualifier::kIndexed8 || h.qualifier == Qualifier::kIndexed16) {
      std::set<uint16_t> indexes;
      for (const ObjectValue& v : block.values) {
        if (!points.count(v.index)) extra |= iin::kParameterError;
        indexes.insert(v.index);
      }
      wanted = [indexes](uint16_t i) { return indexes.count(i) > 0; };
    } else if (h.qualifier != Qualifier::kAll) {
      // What is left here are the count qualifiers, which are not accepted for static data.
      extra |= iin::kParameterError;
      continue;
    }
    if (!AddStatic(selection, *type, h.variation, wanted, left)) {
      extra |= iin::kParameterError;
      break;
    }
  }
  if (parsed.error == ParseError::kNone && extra == 0) malformed_ = 0;
  solicited_ = {};
  solicited_.active = true;
  solicited_.selection = std::move(selection);
  solicited_.seq = header.seq;
  // Kept with the exchange so that its later fragments report the same errors.
  solicited_.extra_iin = extra;
  SendNextSolicited(now);
}

// Packs the next part of the selection, sends it and, if a confirm is needed, waits for it.
// HandleConfirm calls this again until the cursor passes the last run.
void OutstationImpl::SendNextSolicited(uint64_t now) {
  Solicited& s = solicited_;
  std::vector<uint8_t> objects;
  const PackCursor from = s.cursor;
  // The 4 octets set aside are the response header with its IIN.
  const PackCursor next = PackObjects(objects, config_.max_fragment - 4, s.selection.runs, from);
  std::vector<uint64_t> ids;
  // Gathers the ids of the events in this fragment from the two cursors. From run 0, value 4 to
  // run 1, value 2, these are run 0 from its fifth event on and the first two of run 1.
  for (size_t r = from.run; r < s.selection.runs.size() && r <= next.run; ++r) {
    const auto& run_ids = s.selection.ids[r];
    if (run_ids.empty()) continue;
    const size_t begin = r == from.run ? from.value : 0;
    const size_t end = r == next.run ? next.value : run_ids.size();
    ids.insert(ids.end(), run_ids.begin() + static_cast<ptrdiff_t>(begin),
               run_ids.begin() + static_cast<ptrdiff_t>(std::max(begin, end)));
  }
  const bool fin = next.run >= s.selection.runs.size();
  AppHeader header;
  header.function = FunctionCode::kResponse;
  header.fir = s.first;
  header.fin = fin;
  // A confirm is requested when more fragments follow or events were sent. A single fragment of
  // static data needs none, and its state is dropped at once.
  header.con = !fin || !ids.empty();
  header.seq = s.seq;
  header.iin = static_cast<uint16_t>(Iin(now) | s.extra_iin);
  Send(header, objects);
  s.first = false;
  s.cursor = next;
  if (!header.con) {
    solicited_ = {};
    return;
  }
  std::sort(ids.begin(), ids.end());
  for (auto& buffer : events_) {
    for (Event& e : buffer) {
      if (std::binary_search(ids.begin(), ids.end(), e.id)) e.in_flight = true;
    }
  }
  s.sent_ids = std::move(ids);
  s.awaiting = true;
  s.deadline = now + config_.solicited_confirm_timeout_ms;
}

// Puts the events of the unconfirmed fragment back for selection and discards the rest of the
// answer. Events of fragments confirmed earlier are already gone.
void OutstationImpl::AbandonSolicited() {
  if (!solicited_.active) return;
  ClearInFlight(solicited_.sent_ids);
  solicited_ = {};
}

void OutstationImpl::HandleWrite(const AppHeader& header, std::span<const uint8_t> objects,
                                 uint64_t now) {
  const ParsedObjects parsed = ParseObjects(objects, true);
  uint16_t extra = ParseFault(parsed.error);
  for (const ObjectBlock& block : parsed.blocks) {
    const ObjectHeader& h = block.header;
    if (h.group == 80 && h.variation == 1) {
      for (const ObjectValue& v : block.values) {
        // The one indication a master may write is index 7, device restart, and only to 0.
        if (v.index == 7 && v.value == 0) {
          restart_ = false;
        } else {
          extra |= iin::kParameterError;
        }
      }
    } else if (h.group == 50 && (h.variation == 1 || h.variation == 3) &&
               block.values.size() == 1) {
      // A g50v3 write gives the time at the moment of an earlier RECORD_CURRENT_TIME, so it means
      // nothing without one.
      if (h.variation == 3 && !time_recorded_) {
        extra |= iin::kParameterError;
        continue;
      }
      // The time is taken as the master's word; this PC's clock is never set.
      time_written_ = true;
      time_written_at_ = now;
      time_recorded_ = false;
    } else {
      extra |= iin::kObjectUnknown;
    }
  }
  if (parsed.error == ParseError::kNone) malformed_ = 0;
  SendResponse(header.seq, extra, {}, now);
}

// Changes which classes may be reported unsolicited. Valid headers take effect even if others in
// the request are refused.
void OutstationImpl::HandleUnsolicitedControl(const AppHeader& header,
                                              std::span<const uint8_t> objects, uint64_t now) {
  if (!config_.allow_unsolicited) {
    SendResponse(header.seq, iin::kNoFuncCodeSupport, {}, now);
    return;
  }
  const ParsedObjects parsed = ParseObjects(objects, false);
  uint16_t extra = ParseFault(parsed.error);
  uint8_t mask = 0;
  for (const ObjectBlock& block : parsed.blocks) {
    const ObjectHeader& h = block.header;
    if (h.group == 60 && h.variation >= 2 && h.variation <= 4 && h.qualifier == Qualifier::kAll) {
      // The bit number is the class: g60v2 sets 0x02, g60v4 sets 0x08. TrySendUnsolicited tests
      // the mask the same way, so both must change together.
      mask = static_cast<uint8_t>(mask | (1u << (h.variation - 1)));
    } else {
      extra |= iin::kObjectUnknown;
    }
  }
  if (header.function == FunctionCode::kEnableUnsolicited) {
    unsolicited_mask_ |= mask;
  } else {
    unsolicited_mask_ = static_cast<uint8_t>(unsolicited_mask_ & ~mask);
  }
  SendResponse(header.seq, extra, {}, now);
}

// Checks the whole request before the handler sees any of it, so a bad header cannot leave a
// request half executed. The reply echoes the objects with a status in each one. DIRECT_OPERATE_NR
// runs the same way but gets no reply.
void OutstationImpl::HandleControl(const AppHeader& header, std::span<const uint8_t> objects,
                                   uint64_t now) {
  const FunctionCode function = header.function;
  const ParsedObjects parsed = ParseObjects(objects, true);
  uint16_t extra = ParseFault(parsed.error);
  bool usable = parsed.error == ParseError::kNone && !parsed.blocks.empty();
  for (const ObjectBlock& block : parsed.blocks) {
    const ObjectHeader& h = block.header;
    const bool command = block.info && (block.info->kind == ObjectKind::kCrob ||
                                        block.info->kind == ObjectKind::kAnalogCommand);
    if (!command) {
      extra |= iin::kObjectUnknown;
      usable = false;
    } else if (h.qualifier != Qualifier::kIndexed8 && h.qualifier != Qualifier::kIndexed16) {
      extra |= iin::kParameterError;
      usable = false;
    }
  }
  // The echo is two octets longer than the request: one that would not fit is refused whole.
  if (usable && objects.size() + 4 > config_.max_fragment) {
    extra |= iin::kParameterError;
    usable = false;
  }
  if (!usable) {
    if (function != FunctionCode::kDirectOperateNr) SendResponse(header.seq, extra, {}, now);
    return;
  }
  malformed_ = 0;

  // An OPERATE must repeat the SELECT's objects with the next sequence number in time.
  bool selected = true;
  if (function == FunctionCode::kOperate) {
    // The sequence number wraps, so a SELECT with 15 is matched by an OPERATE with 0. The objects
    // are compared as raw octets, which covers indexes, values and qualifiers alike.
    selected =
        select_.valid && header.seq == ((select_.seq + 1) & 0x0F) &&
        now <= select_.at + config_.select_timeout_ms &&
        std::equal(objects.begin(), objects.end(), select_.objects.begin(), select_.objects.end());
    // Cleared whether or not it matched: a SELECT allows a single attempt to operate.
    select_ = {};
  }
  const OperateType type = function == FunctionCode::kDirectOperate ? OperateType::kDirectOperate
                           : function == FunctionCode::kDirectOperateNr
                               ? OperateType::kDirectOperateNoAck
                               : OperateType::kSelectBeforeOperate;
  Updater updater(*this);
  bool all_success = true;
  std::vector<uint8_t> echo;
  if (selected && handler_) handler_->Begin();
  for (const ObjectBlock& block : parsed.blocks) {
    std::vector<ObjectValue> values = block.values;
    for (ObjectValue& v : values) {
      // This status stands when an OPERATE had no matching SELECT; the handler is then not called
      // at all, Begin and End included.
      CommandStatus status = CommandStatus::kNoSelect;
      if (!handler_) {
        status = CommandStatus::kNotSupported;
      } else if (selected) {
        if (block.info->kind == ObjectKind::kCrob) {
          status = function == FunctionCode::kSelect
                       ? handler_->Select(v.crob, v.index)
                       : handler_->Operate(v.crob, v.index, updater, type);
        } else {
          const AnalogOutput command{block.header.variation, v.value};
          status = function == FunctionCode::kSelect
                       ? handler_->Select(command, v.index)
                       : handler_->Operate(command, v.index, updater, type);
        }
      }
      if (status != CommandStatus::kSuccess) all_success = false;
      // For commands, `flags` holds the status octet, so the echo differs from the request only
      // there.
      v.flags = static_cast<uint8_t>(status);
    }
    AppendObjects(echo, block.header, values, 0, block.octets);
  }
  if (selected && handler_) handler_->End();
  // One refused object keeps the whole SELECT from being stored.
  if (function == FunctionCode::kSelect && all_success) {
    select_.valid = true;
    select_.seq = header.seq;
    select_.objects.assign(objects.begin(), objects.end());
    select_.at = now;
  }
  if (function != FunctionCode::kDirectOperateNr) SendResponse(header.seq, extra, echo, now);
}

// --- unsolicited responses

void OutstationImpl::TrySendUnsolicited(uint64_t now) {
  // A solicited exchange blocks this even between its fragments: its remaining events are selected
  // but not yet in flight, and would otherwise be sent twice.
  if (!config_.allow_unsolicited || !enabled_ || !session_ || unsolicited_.awaiting ||
      solicited_.active) {
    return;
  }
  AppHeader header;
  header.function = FunctionCode::kUnsolicitedResponse;
  header.con = true;
  header.uns = true;
  std::vector<uint8_t> objects;
  std::vector<uint64_t> ids;
  // The first unsolicited response is an empty one, sent whatever the class mask says; events
  // follow after its confirm.
  if (null_confirmed_) {
    if (unsolicited_mask_ == 0) return;
    Selection selection;
    const uint8_t mask = unsolicited_mask_;
    AddEvents(
        selection,
        [mask](const Event& e) { return e.event_class != 0 && (mask & (1u << e.event_class)); },
        SIZE_MAX, 0);
    if (selection.runs.empty()) return;
    const PackCursor next = PackObjects(objects, config_.max_fragment - 4, selection.runs, {});
    // Only the events that fitted are marked in flight. The others stay free and go out after the
    // confirm, when HandleConfirm calls this method again.
    for (size_t r = 0; r < selection.runs.size() && r <= next.run; ++r) {
      const size_t end = r == next.run ? next.value : selection.ids[r].size();
      ids.insert(ids.end(), selection.ids[r].begin(),
                 selection.ids[r].begin() + static_cast<ptrdiff_t>(end));
    }
    std::sort(ids.begin(), ids.end());
    for (auto& buffer : events_) {
      for (Event& e : buffer) {
        if (std::binary_search(ids.begin(), ids.end(), e.id)) e.in_flight = true;
      }
    }
  }
  header.seq = next_unsolicited_seq_;
  next_unsolicited_seq_ = static_cast<uint8_t>((next_unsolicited_seq_ + 1) & 0x0F);
  header.iin = Iin(now);
  Send(header, objects);
  unsolicited_.awaiting = true;
  unsolicited_.null = !null_confirmed_;
  unsolicited_.seq = header.seq;
  unsolicited_.deadline = now + config_.unsolicited_confirm_timeout_ms;
  // `out_` still holds the fragment just sent. The copy is needed because the next Send overwrites
  // it.
  unsolicited_.bytes = out_;
  unsolicited_.ids = std::move(ids);
}

// --- timers

void OutstationImpl::OnTimer(uint64_t now) {
  // The rest of the answer is not retried; the master has to read again. Releasing it also
  // unblocks unsolicited responses.
  if (solicited_.awaiting && now >= solicited_.deadline) {
    loop_->Log(LogLevel::kWarning,
               fmt::format("application: no confirm within {} ms; the response is abandoned and "
                           "its events are kept",
                           config_.solicited_confirm_timeout_ms));
    AbandonSolicited();
    TrySendUnsolicited(now);
  }
  if (unsolicited_.awaiting && now >= unsolicited_.deadline && session_) {
    // The same fragment again, until the master confirms it.
    if (auto header = ParseAppHeader(unsolicited_.bytes)) {
      loop_->Log(LogLevel::kAppHeaderTx, HeaderText(*header));
    }
    // Sequence number and objects stay the same, so a confirm for any of the transmissions matches
    // and removes the right events. The IIN bits are those of the first sending.
    session_->SendFragment(unsolicited_.bytes);
    unsolicited_.deadline = now + config_.unsolicited_confirm_timeout_ms;
  }
}

// The earlier of the two confirm deadlines, or kNever when nothing is awaited.
uint64_t OutstationImpl::NextDeadline() const {
  uint64_t next = kNever;
  if (solicited_.awaiting) next = std::min(next, solicited_.deadline);
  if (unsolicited_.awaiting) next = std::min(next, unsolicited_.deadline);
  return next;
}

}  // namespace detail

Outstation::Outstation(std::shared_ptr<detail::OutstationImpl> impl) : impl_(std::move(impl)) {}
Outstation::~Outstation() = default;

void Outstation::Enable() {
  impl_->Post([](detail::OutstationImpl& o) { o.SetEnabled(true); });
}

void Outstation::Disable() {
  impl_->Post([](detail::OutstationImpl& o) { o.SetEnabled(false); });
}

// The set is copied into the task because it is applied later, when the caller's object may be
// gone.
void Outstation::Apply(const UpdateSet& updates) {
  impl_->Post([updates](detail::OutstationImpl& o) { o.ApplyUpdates(updates); });
}

std::shared_ptr<Outstation> TcpServerChannel::AddOutstation(
    const OutstationConfig& config, std::shared_ptr<CommandHandler> handler) {
  {
    std::lock_guard lock(stack_mutex_);
    // The flag is tested and set under one lock, so of two concurrent calls one throws.
    if (has_stack_) throw std::logic_error("the channel already carries an outstation");
    has_stack_ = true;
  }
  auto impl = std::make_shared<detail::OutstationImpl>(impl_->loop(), config, std::move(handler));
  // The channel learns of the outstation on the loop, and the task's shared pointers keep both
  // alive until then.
  impl_->loop()->Post([channel = impl_, impl] { channel->SetUser(impl); });
  return std::make_shared<Outstation>(impl);
}

}  // namespace dnp3

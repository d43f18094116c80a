/*
 * Turns changes in the model into reports for the clients that enabled a report control block.
 * Triggers gather in a block's pending report; when its buffer time ends they become a queued
 * entry, which is cut to the client's PDU size and handed to the server. General interrogation and
 * integrity reports join the same queue, and an octet budget shared by the blocks limits the
 * sending. State is guarded by the engine's mutex, taken after the model lock where both are
 * needed. Events are collected under the mutex and passed to the handler after it is released.
 */
#include "iec61850/report_engine.h"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "iec61850/mms_mapping.h"
#include "netio/clock.h"

namespace iec61850::detail {
namespace {

using mms::DataAccessError;

// What an entry counts against the buffer beyond its values (its id, time and bookkeeping).
constexpr size_t kEntryOverhead = 32;
constexpr uint16_t kOptFldsMask = 0xFF;  // the options a block holds (segmentation is ours)
// Fits in 8 bits, so the casts to uint8_t below lose nothing.
constexpr uint8_t kTrgOpsMask = 0x1F;
// How soon a full report held for output the peer has not taken yet is looked at again (the
// server thread also turns when it moves that output on).
constexpr uint64_t kHeldRetryMs = 10;

// Most significant octet first, filled from the end: id 258 becomes six zero octets followed by 1
// and 2.
std::array<uint8_t, 8> EntryIdOctets(uint64_t id) {
  std::array<uint8_t, 8> octets{};
  for (int i = 7; i >= 0; --i, id >>= 8) octets[static_cast<size_t>(i)] = id & 0xFF;
  return octets;
}

// The inverse of EntryIdOctets. No octets, or zeros alone, give 0, which stands for no entry
// because ids start at 1.
uint64_t EntryIdOf(const std::vector<uint8_t>& octets) {
  uint64_t id = 0;
  for (uint8_t octet : octets) id = (id << 8) | octet;
  return id;
}

// The IP address octets of a peer text ("a.b.c.d:port" or "[v6]:port"); empty when it is neither.
std::vector<uint8_t> AddressOf(const std::string& peer) {
  // Cuts at the last colon, since an IPv6 address has colons of its own.
  std::string host = peer.substr(0, peer.rfind(':'));
  std::vector<uint8_t> octets;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    // "[::1]:102" has become "[::1]" by now and loses its brackets here, leaving "::1" for
    // inet_pton.
    host = host.substr(1, host.size() - 2);
    octets.resize(16);
    if (inet_pton(AF_INET6, host.c_str(), octets.data()) == 1) return octets;
  } else {
    octets.resize(4);
    if (inet_pton(AF_INET, host.c_str(), octets.data()) == 1) return octets;
  }
  return {};
}

// The index and the component are added when the member has them: domain D, item I, index 1 and
// component c give "D/I(1)$c".
std::string MemberReference(const DataSet& data_set, size_t member) {
  const MmsListMember entry = MmsMemberOf(data_set, member);
  std::string text = entry.domain + "/" + entry.item;
  if (entry.index) text += "(" + std::to_string(*entry.index) + ")";
  if (!entry.component.empty()) text += "$" + entry.component;
  return text;
}

}  // namespace

// What the engine knows about one control block. The attributes belong to the model and are null
// where this kind of block or edition lacks them; Store skips those. Their values need the model
// lock, while the plain fields are used under the engine's mutex.
struct ReportEngine::Block {
  const ReportControl* control = nullptr;
  bool buffered = false;
  std::string reference;  // LD/LN$BR$name, the report id when RptID is empty
  DataAttribute* rpt_id = nullptr;
  DataAttribute* rpt_ena = nullptr;
  DataAttribute* resv = nullptr;  // unbuffered only
  DataAttribute* dat_set = nullptr;
  DataAttribute* conf_rev = nullptr;
  DataAttribute* opt_flds = nullptr;
  DataAttribute* buf_tm = nullptr;
  DataAttribute* sq_num = nullptr;
  DataAttribute* trg_ops = nullptr;
  DataAttribute* intg_pd = nullptr;
  DataAttribute* gi = nullptr;
  DataAttribute* entry_id = nullptr;       // buffered only
  DataAttribute* time_of_entry = nullptr;  // buffered only
  DataAttribute* resv_tms = nullptr;       // buffered, edition 2
  DataAttribute* owner_octets = nullptr;   // edition 2

  // Null while no dataset is chosen; such a block cannot be enabled.
  DataSet* data_set = nullptr;
  std::vector<std::string> references;  // of the dataset's members
  // Mirrors of the settings, for NextDue (which holds only the engine's mutex).
  uint8_t trigger_options = 0;
  uint32_t buffer_time = 0;
  uint32_t integrity_period = 0;

  bool enabled = false;
  bool buffering = false;  // a buffered block, from its first enabling on
  // A connection of 0 inside it means that the client has gone but its timed reservation still
  // runs.
  std::optional<Owner> owner;
  // Has a meaning only while the owner's connection is 0.
  uint64_t reservation_expiry = 0;
  std::optional<Pending> pending;
  bool gi_pending = false;
  uint64_t gi_due = 0;  // when GI was asked for
  uint64_t next_integrity = 0;
  uint64_t full_turn = 0;  // the turn (1, 2, ...) that built its last GI or integrity report

  std::deque<Entry> entries;
  // Also the index of the next entry to send. It stays 0 in an unbuffered block, whose entries are
  // removed when sent.
  size_t sent = 0;  // entries at the front that were sent (a buffered block keeps them)
  // The sum of the sizes of the entries held, so whatever removes an entry must subtract its size
  // or reset this.
  size_t used = 0;  // buffer octets
  // Set when a buffered block drops an entry it had not sent; cleared by the next report sent or
  // by a purge.
  bool overflow = false;
  uint64_t next_entry_id = 1;
  uint32_t seq_num = 0;

  // SqNum runs from 0 up to this value less one and then starts again at 0, matching its 16-bit or
  // 8-bit attribute.
  uint32_t SeqModulus() const { return buffered ? 65536 : 256; }
  size_t MemberCount() const { return data_set == nullptr ? 0 : data_set->members().size(); }
};

ReportEngine::ReportEngine(Model& model, size_t buffer_size, size_t rate, size_t burst)
    : model_(model),
      buffer_size_(buffer_size),
      rate_(rate),
      burst_(burst),
      budget_(static_cast<int64_t>(burst)) {
  if (!model.control_blocks_installed()) {
    throw std::logic_error("Report engine needs the model's control blocks");
  }
  // BudgetReadyMs divides by the rate.
  if (rate == 0) throw std::invalid_argument("The report rate must be positive");
  for (const auto& device : model.devices()) {
    for (const auto& ln : device->logical_nodes()) {
      for (const auto& report : ln->reports()) {
        // Such a block has no attributes to work on, so the engine does not know it and BlockOf
        // throws for it.
        if (report->node == nullptr) continue;
        auto b = std::make_unique<Block>();
        const Node& node = *report->node;
        auto attr = [&](const char* name) { return static_cast<DataAttribute*>(node.Child(name)); };
        b->control = report.get();
        b->buffered = report->buffered;
        b->reference = ln->Reference() + (b->buffered ? "$BR$" : "$RP$") + report->name;
        b->rpt_id = attr("RptID");
        b->rpt_ena = attr("RptEna");
        b->resv = attr("Resv");
        b->dat_set = attr("DatSet");
        b->conf_rev = attr("ConfRev");
        b->opt_flds = attr("OptFlds");
        b->buf_tm = attr("BufTm");
        b->sq_num = attr("SqNum");
        b->trg_ops = attr("TrgOps");
        b->intg_pd = attr("IntgPd");
        b->gi = attr("GI");
        b->entry_id = attr("EntryID");
        b->time_of_entry = attr("TimeofEntry");
        b->resv_tms = attr("ResvTms");
        b->owner_octets = attr("Owner");
        b->trigger_options = static_cast<uint8_t>(OptionSum(b->trg_ops->value()) & kTrgOpsMask);
        b->buffer_time = b->buf_tm->value().ToUint32();
        b->integrity_period = b->intg_pd->value().ToUint32();
        // The plain pointer stays valid when the block moves into the list, because only the
        // ownership moves.
        by_control_[report.get()] = b.get();
        blocks_.push_back(std::move(b));
        // Run after the block is in place, as it enters the block's address in the index that
        // OnTrigger searches.
        SetDataSet(*blocks_.back(), report->data_set);
      }
    }
  }
  // Comes last, so that no trigger arrives before the blocks and indexes are complete.
  model_.AddListener(this);
}

ReportEngine::~ReportEngine() { model_.RemoveListener(this); }

ReportEngine::Block& ReportEngine::BlockOf(const ReportControl& block) const {
  auto it = by_control_.find(&block);
  if (it == by_control_.end())
    throw std::invalid_argument("Not a report control block of this server");
  return *it->second;
}

void ReportEngine::Queue(const Block& b, const ConnectionInfo* connection, ReportEventKind kind,
                         std::string parameter, DataAccessError error) {
  // The enabled state is copied now, so the handler later sees the state at the time of the event.
  // The caller holds the mutex.
  events_.push_back(
      QueuedEvent{b.control, connection ? std::optional<ConnectionInfo>(*connection) : std::nullopt,
                  kind, std::move(parameter), error, b.enabled});
}

void ReportEngine::FlushEvents() {
  std::vector<QueuedEvent> events;
  {
    std::lock_guard guard(mu_);
    // Taking the whole list in one step lets the handler run without the mutex, so it may call
    // back into the engine. With no handler set, the list is still emptied and cannot grow without
    // end.
    events.swap(events_);
  }
  if (!handler_) return;
  for (const QueuedEvent& e : events) {
    // Inside the loop, so that one failing notification does not cost the remaining ones.
    try {
      handler_(ReportEvent{*e.block, e.connection ? &*e.connection : nullptr, e.kind, e.parameter,
                           e.error, e.enabled});
    } catch (const std::exception&) {
      // A notification that fails changes nothing about the block.
    }
  }
}

void ReportEngine::Store(DataAttribute* attribute, mms::Value value) {
  // Update refuses to work without the model lock, so callers must hold it.
  if (attribute != nullptr) model_.Update(*attribute, std::move(value));
}

bool ReportEngine::ReservedByTime(const Block& b) const {
  return b.resv_tms != nullptr && b.resv_tms->value().ToInt64() > 0;
}

// --- client access ---

DataAccessError ReportEngine::Write(const ReportControl& block, const DataAttribute& attribute,
                                    const mms::Value& value, const ConnectionInfo& connection) {
  const uint64_t now = netio::NowMs();
  DataAccessError result;
  {
    // The model lock comes before the engine's mutex. OnTrigger runs with the model lock held and
    // then takes the mutex, so the opposite order could deadlock.
    ModelLock lock(model_);
    std::lock_guard guard(mu_);
    Block& b = BlockOf(block);
    // An index rather than an iterator, because queueing more events may move the vector. Enabling
    // a free block queues reserved and enabled; the insertion then makes it written, reserved,
    // enabled.
    const size_t first = events_.size();
    result = WriteLocked(b, attribute.name(), value, connection, now);
    // The write itself is told first, then what it caused.
    events_.insert(events_.begin() + static_cast<std::ptrdiff_t>(first),
                   QueuedEvent{&block, connection, ReportEventKind::kParameterWritten,
                               attribute.name(), result, b.enabled});
  }
  FlushEvents();
  return result;
}

// Checks run from general to specific: read-only parameters, then ownership, then RptEna and GI,
// which work on an enabled block, and last the settings, which need a disabled one. The caller
// holds both locks.
DataAccessError ReportEngine::WriteLocked(Block& b, const std::string& name,
                                          const mms::Value& value, const ConnectionInfo& connection,
                                          uint64_t now_ms) {
  if (name == "ConfRev" || name == "SqNum" || name == "TimeofEntry" || name == "Owner") {
    return DataAccessError::kObjectAccessDenied;
  }
  if (b.owner && b.owner->connection != connection.id) {
    // Only the client that reserved the block by time may take it back after reconnecting.
    if (b.owner->connection != 0 || b.owner->address != AddressOf(connection.peer)) {
      return DataAccessError::kTemporarilyUnavailable;
    }
    // With the connection no longer 0, the expiry time stops counting. This happens before the
    // value is looked at, so a write that is then refused still takes the block back.
    b.owner->connection = connection.id;
    b.owner->peer = connection.peer;
  }
  if (name == "RptEna") {
    if (value.ToBool()) {
      // Enabling twice succeeds without restarting the block or its integrity period.
      if (b.enabled) return DataAccessError::kSuccess;
      if (b.data_set == nullptr) return DataAccessError::kObjectAttributeInconsistent;
      Enable(b, connection, now_ms);
    } else if (b.enabled) {
      Disable(b, &connection);
      // A buffered block without a timed reservation becomes free when disabled. An unbuffered one
      // stays with its client until Resv is cleared or the connection ends.
      if (b.buffered && !ReservedByTime(b)) Release(b, &connection);
    }
    return DataAccessError::kSuccess;
  }
  if (name == "GI") {
    // When the block is disabled or its trigger options leave GI out, the write succeeds without
    // any effect.
    if (value.ToBool() && b.enabled && (b.trigger_options & kTrgGi)) {
      // GI asked for again before its report was built is one GI.
      if (!b.gi_pending) b.gi_due = now_ms;
      b.gi_pending = true;
      // Stays true until ServeDue has built the report.
      Store(b.gi, mms::Value::Boolean(true));
      Queue(b, &connection, ReportEventKind::kGiTriggered);
    }
    return DataAccessError::kSuccess;
  }
  if (b.enabled) return DataAccessError::kTemporarilyUnavailable;

  if (name == "Resv" && b.resv != nullptr) {
    if (value.ToBool()) {
      // The result can be ignored: if the block has an owner at this point, it is this client.
      TakeOwnership(b, connection);
    } else {
      Release(b, &connection);
    }
  } else if (name == "RptID") {
    Store(b.rpt_id, value);
  } else if (name == "DatSet") {
    const std::string& text = value.text();
    DataSet* data_set = text.empty() ? nullptr : model_.FindDataSet(text);
    if (!text.empty() && data_set == nullptr) return DataAccessError::kObjectValueInvalid;
    // Writing the name of the dataset already in use changes neither ConfRev nor the buffer.
    if (data_set != b.data_set) {
      SetDataSet(b, data_set);
      Store(b.conf_rev, mms::Value::Unsigned(b.conf_rev->value().ToUint32() + 1ull, 32));
      // The buffered entries hold member indexes and values of the former dataset.
      if (b.buffered) Purge(b);
    }
    // Stores the model's own spelling, so a name written with a dot reads back with the dollar
    // sign.
    Store(b.dat_set, mms::Value::VisibleString(data_set ? data_set->Reference() : std::string()));
  } else if (name == "OptFlds") {
    // Keeps the length of the written bit string and drops options outside the mask.
    Store(b.opt_flds, OptionBits(value.BitSize(), OptionSum(value) & kOptFldsMask));
  } else if (name == "BufTm") {
    // The mirror and the attribute must change together, since NextDue reads the mirror without
    // the model lock.
    b.buffer_time = value.ToUint32();
    Store(b.buf_tm, value);
  } else if (name == "TrgOps") {
    b.trigger_options = static_cast<uint8_t>(OptionSum(value) & kTrgOpsMask);
    Store(b.trg_ops, OptionBits(value.BitSize(), b.trigger_options));
  } else if (name == "IntgPd") {
    b.integrity_period = value.ToUint32();
    Store(b.intg_pd, value);
  } else if (name == "PurgeBuf" && b.buffered) {
    if (value.ToBool()) {
      // PurgeBuf acts as a command: nothing is stored, so the attribute keeps its value.
      Purge(b);
      Queue(b, &connection, ReportEventKind::kBufferPurged);
    }
  } else if (name == "EntryID" && b.entry_id != nullptr) {
    const uint64_t id = EntryIdOf(value.octets());
    // Id 0 is accepted without a search and makes the next enabling start from the oldest entry.
    if (id != 0) {
      auto it = std::find_if(b.entries.begin(), b.entries.end(),
                             [id](const Entry& e) { return e.id == id; });
      // Refused before anything is stored, so EntryID and TimeofEntry stay as they were.
      if (it == b.entries.end()) return DataAccessError::kObjectValueInvalid;
      mms::Value time = mms::Value::BinaryTime(true);
      time.SetBinaryTimeMs(it->time_ms);
      Store(b.time_of_entry, std::move(time));
    }
    // Only remembers the position; Enable turns it into an index.
    Store(b.entry_id, value);
  } else if (name == "ResvTms" && b.resv_tms != nullptr) {
    const int64_t seconds = value.ToInt64();
    if (seconds < 0) return DataAccessError::kObjectValueInvalid;
    if (seconds > 0) {
      // Takes a free block, or leaves the client's own reservation in place, so that a second
      // write just changes the time. The countdown starts when the client disconnects.
      TakeOwnership(b, connection);
      Store(b.resv_tms, value);
    } else {
      Release(b, &connection);
    }
  } else {
    return DataAccessError::kObjectAccessDenied;
  }
  return DataAccessError::kSuccess;
}

bool ReportEngine::TakeOwnership(Block& b, const ConnectionInfo& connection) {
  // Leaves an existing owner alone. Callers have already turned away other clients.
  if (b.owner) return false;
  b.owner = Owner{connection.id, connection.peer, AddressOf(connection.peer)};
  Store(b.resv, mms::Value::Boolean(true));
  Store(b.owner_octets, mms::Value::OctetString(b.owner->address));
  Queue(b, &connection, ReportEventKind::kReserved);
  return true;
}

void ReportEngine::Release(Block& b, const ConnectionInfo* connection) {
  // Without an owner there is nothing to tell, so no event is queued.
  if (!b.owner) return;
  b.owner.reset();
  Store(b.resv, mms::Value::Boolean(false));
  Store(b.owner_octets, mms::Value::OctetString({}));
  // Ends the timed reservation too; otherwise ReservedByTime would still hold for a free block.
  Store(b.resv_tms, mms::Value::Integer(0, 16));
  Queue(b, connection, ReportEventKind::kUnreserved);
}

void ReportEngine::Enable(Block& b, const ConnectionInfo& connection, uint64_t now_ms) {
  TakeOwnership(b, connection);
  b.enabled = true;
  b.gi_pending = false;
  // The first integrity report is due one period after enabling, not at once.
  b.next_integrity = now_ms + b.integrity_period;
  if (b.buffered) {
    b.buffering = true;
    // Go on after the entry the client saw last (or wrote into EntryID); from the oldest when
    // that entry is gone.
    const uint64_t id = EntryIdOf(b.entry_id->value().octets());
    auto it = std::find_if(b.entries.begin(), b.entries.end(),
                           [id](const Entry& e) { return e.id == id; });
    // With entries 5, 6 and 7 held and EntryID 6, the index is 1 and sent becomes 2, so entry 7
    // goes next. Entries before that point count as sent but stay in the buffer.
    b.sent = id != 0 && it != b.entries.end() ? static_cast<size_t>(it - b.entries.begin()) + 1 : 0;
  } else {
    // SqNum starts at 0 with each enabling here, while a buffered block carries on counting.
    b.seq_num = 0;
    Store(b.sq_num, mms::Value::Unsigned(0, 8));
  }
  Store(b.rpt_ena, mms::Value::Boolean(true));
  Queue(b, &connection, ReportEventKind::kEnabled);
}

// Leaves the owner in place; callers decide whether to release it. A buffered block keeps its
// entries and its pending report and goes on collecting.
void ReportEngine::Disable(Block& b, const ConnectionInfo* connection) {
  b.enabled = false;
  b.gi_pending = false;
  Store(b.rpt_ena, mms::Value::Boolean(false));
  Store(b.gi, mms::Value::Boolean(false));
  if (!b.buffered) {
    // An unbuffered block forgets what it did not send.
    b.pending.reset();
    b.entries.clear();
    b.used = 0;
    b.sent = 0;
  }
  Queue(b, connection, ReportEventKind::kDisabled);
}

void ReportEngine::SetDataSet(Block& b, DataSet* data_set) {
  if (b.data_set != nullptr) {
    auto& list = by_data_set_[b.data_set];
    std::erase(list, &b);
    // Empty lists are removed, so OnTrigger finds nothing for a dataset that no block uses.
    if (list.empty()) by_data_set_.erase(b.data_set);
  }
  b.data_set = data_set;
  // The pending report is sized by the members of the former dataset, so its indexes would not fit
  // the new one.
  b.pending.reset();
  b.references.clear();
  if (data_set == nullptr) return;
  by_data_set_[data_set].push_back(&b);
  for (size_t i = 0; i < data_set->members().size(); ++i) {
    // Built once here in member order, so that Segments can look a reference up by index.
    b.references.push_back(MemberReference(*data_set, i));
  }
}

// Leaves next_entry_id alone, so an id that a client remembers from before the purge is not given
// to a new entry.
void ReportEngine::Purge(Block& b) {
  b.entries.clear();
  b.pending.reset();
  b.sent = 0;
  b.used = 0;
  b.overflow = false;
  // Reads back as id 0, so the next enabling starts with the oldest entry.
  Store(b.entry_id, mms::Value::OctetString(std::vector<uint8_t>(8, 0)));
  Store(b.time_of_entry, DefaultValueOf(BasicType::kEntryTime));
}

void ReportEngine::NoteRead(const ReportControl& block, std::string_view parameter,
                            const ConnectionInfo& connection) {
  std::lock_guard guard(mu_);
  // Queues without flushing; the handler hears of the read at the next flush, which Run does on
  // each turn. No attribute is touched, so the mutex is enough.
  Queue(BlockOf(block), &connection, ReportEventKind::kParameterRead, std::string(parameter));
}

void ReportEngine::OnDisconnect(const ConnectionInfo& connection) {
  {
    ModelLock lock(model_);
    std::lock_guard guard(mu_);
    const uint64_t now = netio::NowMs();
    for (const auto& block : blocks_) {
      Block& b = *block;
      // Skips blocks of other clients, and those whose owner has already gone and waits with
      // connection 0.
      if (!b.owner || b.owner->connection != connection.id) continue;
      if (b.enabled) Disable(b, &connection);
      if (ReservedByTime(b)) {
        b.owner->connection = 0;
        // Seconds to milliseconds: a ResvTms of 10 holds the block until now + 10000. The owner's
        // address is kept, so the client can be recognised when it returns.
        b.reservation_expiry = now + static_cast<uint64_t>(b.resv_tms->value().ToInt64()) * 1000;
      } else {
        Release(b, &connection);
      }
    }
  }
  FlushEvents();
}

void ReportEngine::ReleaseAll() {
  {
    ModelLock lock(model_);
    std::lock_guard guard(mu_);
    for (const auto& block : blocks_) {
      if (block->enabled) Disable(*block, nullptr);
      // Ends timed reservations as well, without waiting for them to expire.
      Release(*block, nullptr);
    }
  }
  FlushEvents();
}

bool ReportEngine::IsEnabled(const ReportControl& block) const {
  std::lock_guard guard(mu_);
  return BlockOf(block).enabled;
}

// --- triggers ---

void ReportEngine::OnTrigger(const DataSetMembership& membership, const DataAttribute&,
                             uint8_t reasons) {
  std::lock_guard guard(mu_);
  auto it = by_data_set_.find(membership.data_set);
  if (it == by_data_set_.end()) return;
  uint64_t now = 0;
  for (Block* b : it->second) {
    // A buffered block that was once enabled goes on collecting while no client is served.
    if (!b->enabled && !b->buffering) continue;
    // With reasons 5 (dchg and dupd) and a block that asks for dchg alone, 1 is left and becomes
    // the reported reason.
    const uint8_t taken = reasons & b->trigger_options & kAttributeTriggerMask;
    if (taken == 0) continue;
    // The clock is read once, and only if some block takes the trigger, so these blocks share one
    // time.
    if (now == 0) now = netio::NowMs();
    AddTrigger(*b, static_cast<uint32_t>(membership.member), taken, now);
  }
}

void ReportEngine::AddTrigger(Block& b, uint32_t member, uint8_t reasons, uint64_t now_ms) {
  // A reason without the batch mark means the value was captured in an earlier batch. A second
  // change in a later batch thus makes two reports, while changes within one batch merge into one
  // value.
  if (b.pending && b.pending->reasons[member] != 0 && !b.pending->in_batch[member]) {
    // The member changed again after its value was taken: what waits goes out first.
    ClosePending(b, now_ms);
  }
  if (!b.pending) {
    Pending p;
    // The buffer time runs from the first trigger, and later ones do not extend it.
    p.start_ms = now_ms;
    const size_t count = b.MemberCount();
    p.reasons.assign(count, 0);
    p.values.resize(count);
    p.in_batch.assign(count, 0);
    b.pending = std::move(p);
  }
  Pending& p = *b.pending;
  p.reasons[member] |= reasons;
  if (!p.in_batch[member]) {
    p.in_batch[member] = 1;
    p.batch.push_back(member);
    // The first member of a batch enters the block in the list that OnBatchEnd works through.
    if (p.batch.size() == 1) batch_blocks_.push_back(&b);
  }
}

void ReportEngine::OnBatchEnd(std::span<const ChangedDataSet>) noexcept {
  std::lock_guard guard(mu_);
  for (Block* b : batch_blocks_) {
    // The pending report may have been dropped since the trigger, for example by a disable or a
    // new dataset.
    if (!b->pending) continue;
    Pending& p = *b->pending;
    for (uint32_t member : p.batch) {
      const DataSetMember& m = b->data_set->members()[member];
      try {
        // Values are read here and not at the trigger, so a member made of several attributes
        // shows all the changes of the batch together.
        p.values[member] = ValueOf(MmsVariable{&m.node->logical_node(), m.fc, m.node});
      } catch (const std::exception&) {
        p.reasons[member] = 0;  // nothing to report for it
      }
      p.in_batch[member] = 0;
    }
    p.batch.clear();
  }
  batch_blocks_.clear();
}

void ReportEngine::ClosePending(Block& b, uint64_t now_ms) {
  Pending& p = *b.pending;
  Entry entry;
  for (uint32_t i = 0; i < p.reasons.size(); ++i) {
    // Members still in a batch have a reason but no value yet, so they stay behind for OnBatchEnd.
    if (p.reasons[i] == 0 || p.in_batch[i]) continue;
    entry.members.push_back(ReportMember{i, {}, std::move(p.values[i]), p.reasons[i]});
    p.reasons[i] = 0;
  }
  if (p.batch.empty()) {
    b.pending.reset();
  } else {
    // What stays behind begins a buffer time of its own.
    p.start_ms = now_ms;
  }
  // Nothing is queued when no member has a reason left, as when reading their values failed.
  if (!entry.members.empty()) {
    entry.time_ms = now_ms;
    AddEntry(b, std::move(entry));
  }
}

void ReportEngine::AddFullEntry(Block& b, uint8_t reason, uint64_t now_ms) {
  if (b.data_set == nullptr) return;
  Entry entry;
  entry.time_ms = now_ms;
  const auto& members = b.data_set->members();
  for (uint32_t i = 0; i < members.size(); ++i) {
    const DataSetMember& m = members[i];
    // The others keep their own index, so a gap does not shift them.
    if (m.node == nullptr) continue;
    entry.members.push_back(
        ReportMember{i, {}, ValueOf(MmsVariable{&m.node->logical_node(), m.fc, m.node}), reason});
  }
  AddEntry(b, std::move(entry));
}

void ReportEngine::AddEntry(Block& b, Entry entry) {
  entry.id = b.next_entry_id++;
  // Two values of 10 and 6 octets make an entry of 32 + 10 + 6 = 48.
  entry.size = kEntryOverhead;
  for (const ReportMember& m : entry.members) entry.size += AccessResultSize(m.value);
  b.used += entry.size;
  b.entries.push_back(std::move(entry));
  const bool to_client = b.enabled && b.owner && b.owner->connection != 0;
  // The event names the client when it can receive the report; entries made while nobody is
  // connected are told without one.
  const ConnectionInfo owner{to_client ? b.owner->connection : 0, to_client ? b.owner->peer : ""};
  Queue(b, to_client ? &owner : nullptr, ReportEventKind::kReportCreated);
  bool lost = false;
  // Drops the oldest entries first but keeps the newest, even if that one alone exceeds the limit.
  while (b.used > buffer_size_ && b.entries.size() > 1) {
    b.used -= b.entries.front().size;
    b.entries.pop_front();
    if (b.sent > 0) {
      // Keeps the index on the same entry after the front is removed. With three entries and one
      // sent, a first removal costs nothing and a second one loses an unsent entry.
      --b.sent;
    } else {
      lost = true;
    }
  }
  // Told once; further losses stay quiet until the flag has been cleared.
  if (lost && b.buffered && !b.overflow) {
    b.overflow = true;
    Queue(b, nullptr, ReportEventKind::kBufferOverflow);
  }
}

// --- periodic work and sending ---

void ReportEngine::Run(uint64_t now_ms) {
  std::vector<Outgoing> out;
  {
    ModelLock lock(model_);
    std::lock_guard guard(mu_);
    // Advanced before the blocks are served, so each may build one full report in this turn.
    ++turn_;
    Refill(now_ms);
    for (const auto& block : blocks_) {
      Block& b = *block;
      // The expiry is checked first, so a block whose reservation has run out is free before
      // anything else is done with it.
      if (b.owner && b.owner->connection == 0 && now_ms >= b.reservation_expiry) {
        Release(b, nullptr);
      }
      if (b.pending && now_ms >= b.pending->start_ms + b.buffer_time) ClosePending(b, now_ms);
    }
    // Follows the loop, so reports whose buffer time has just ended can go out in the same turn.
    ServeDue(now_ms, out);
  }
  // Sent after both locks are released; the PDUs are complete by then and refer to no engine
  // state.
  for (const Outgoing& o : out) server_->SendInformationReport(o.connection, o.pdu);
  FlushEvents();
}

void ReportEngine::ServeDue(uint64_t now_ms, std::vector<Outgoing>& out) {
  // One report at a time, always the one waiting longest: a queued entry since it was made, GI
  // since it was asked for, integrity since its period ended. So a block that asks without
  // pause gets no more than its turns, and the others keep theirs.
  while (InBudget()) {
    Block* next = nullptr;
    uint64_t since = std::numeric_limits<uint64_t>::max();
    uint8_t what = 0;  // 0: a queued entry, else the reason of a full report
    for (const auto& block : blocks_) {
      Block& b = *block;
      if (!b.enabled || !b.owner || b.owner->connection == 0) continue;
      auto consider = [&](uint64_t t, uint8_t reason) {
        // The strict comparison leaves a tie with the block that comes first in the list.
        if (t < since) {
          since = t;
          next = &b;
          what = reason;
        }
      };
      if (b.sent < b.entries.size()) {
        consider(b.entries[b.sent].time_ms, 0);
        // No full report is built while older entries wait, so a slow client does not pile them
        // up.
        continue;
      }
      if (Held(b, true)) continue;
      if (b.gi_pending) consider(b.gi_due, kTrgGi);
      if ((b.trigger_options & kTrgIntegrity) && b.integrity_period > 0 &&
          now_ms >= b.next_integrity) {
        consider(b.next_integrity, kTrgIntegrity);
      }
    }
    if (next == nullptr) return;
    Block& b = *next;
    if (what != 0) {
      // Its entry is then the one SendNext takes, and the full report follows as a queued entry.
      if (b.pending) ClosePending(b, now_ms);  // the waiting report goes first
      AddFullEntry(b, what, now_ms);
      b.full_turn = turn_;
      if (what == kTrgGi) {
        b.gi_pending = false;
        Store(b.gi, mms::Value::Boolean(false));
      } else {
        b.next_integrity += b.integrity_period;
        // Keeps the rhythm unless a period was missed. With a period of 1000 and a due time of
        // 5000, serving at 5010 gives 6000, while serving at 7200 gives 8200 instead of a burst to
        // catch up.
        if (b.next_integrity <= now_ms) b.next_integrity = now_ms + b.integrity_period;
      }
    }
    if (!SendNext(b, out)) return;
  }
}

bool ReportEngine::Held(const Block& b, bool in_turn) const {
  // NextDue passes false for in_turn, because it asks about the coming turn and not the present
  // one.
  if (b.sent < b.entries.size() || (in_turn && b.full_turn == turn_)) return true;
  return b.owner && b.owner->connection != 0 && server_ != nullptr &&
         server_->HasPendingOutput(b.owner->connection);
}

void ReportEngine::Refill(uint64_t now_ms) {
  // Also covers a clock that stands still or steps back, where the subtraction would wrap round.
  if (now_ms <= budget_ms_) return;
  // A full bucket is reached within a minute at any rate worth having; this also keeps the
  // product from overflowing.
  const uint64_t elapsed = std::min<uint64_t>(now_ms - budget_ms_, 60000);
  // At a rate of 2000 octets a second, 5 ms add 10 octets.
  const int64_t gained = static_cast<int64_t>(elapsed * rate_ / 1000);
  budget_ = std::min(static_cast<int64_t>(burst_), budget_ + gained);
  budget_ms_ = now_ms;
}

uint64_t ReportEngine::BudgetReadyMs(uint64_t now_ms) const {
  if (InBudget()) return now_ms;
  // The budget may be below zero, because a report is sent whole and charged afterwards.
  const uint64_t owed = static_cast<uint64_t>(-budget_);
  // Rounds up so that the wake-up is not too early: 501 octets owed at 2000 a second take 250.5 ms
  // and give 251.
  return std::max(now_ms, budget_ms_ + (owed * 1000 + rate_ - 1) / rate_);
}

uint64_t ReportEngine::NextDue(uint64_t now_ms) const {
  std::lock_guard guard(mu_);
  const uint64_t ready = BudgetReadyMs(now_ms);
  uint64_t due = mms::server::kNoDueTime;
  for (const auto& block : blocks_) {
    const Block& b = *block;
    // Expiring reservations and ending buffer times need a turn even when the budget is spent, so
    // they are not held back to the ready time.
    if (b.owner && b.owner->connection == 0) due = std::min(due, b.reservation_expiry);
    if (b.pending) due = std::min(due, b.pending->start_ms + b.buffer_time);
    if (!b.enabled) continue;
    if (b.sent < b.entries.size()) due = std::min(due, ready);
    uint64_t full = mms::server::kNoDueTime;
    if (b.gi_pending) full = now_ms;
    if ((b.trigger_options & kTrgIntegrity) && b.integrity_period > 0) {
      full = std::min(full, b.next_integrity);
    }
    if (full == mms::server::kNoDueTime) continue;
    full = std::max(full, ready);
    // Without the delay the answer would stay at now while the report is held, and the caller
    // would turn without pause.
    if (full <= now_ms && Held(b, false)) full = now_ms + kHeldRetryMs;
    due = std::min(due, full);
  }
  return due;
}

bool ReportEngine::SendNext(Block& b, std::vector<Outgoing>& out) {
  // False tells ServeDue to end its round: there is nothing to send, no server, or no PDU size
  // known for the connection.
  if (b.sent >= b.entries.size() || server_ == nullptr) return false;
  const std::optional<int32_t> pdu_size = server_->NegotiatedPduSize(b.owner->connection);
  if (!pdu_size) return false;
  // A reference into the queue, so it must not be used after the entry is removed below.
  const Entry& entry = b.entries[b.sent];
  size_t octets = 0;
  for (auto& pdu : Segments(b, entry, static_cast<size_t>(*pdu_size), octets)) {
    out.push_back(Outgoing{b.owner->connection, std::move(pdu)});
  }
  // An entry whose members fit no PDU still costs its turn.
  budget_ -= static_cast<int64_t>(std::max(octets, kEntryOverhead));
  // Cleared after Segments has put the flag into the report.
  b.overflow = false;
  // The report carried the former number, so SqNum now shows the one the next report will have:
  // 255 is followed by 0 in an unbuffered block.
  b.seq_num = (b.seq_num + 1) % b.SeqModulus();
  Store(b.sq_num, mms::Value::Unsigned(b.seq_num, b.buffered ? 16 : 8));
  if (b.buffered) {
    const std::array<uint8_t, 8> id = EntryIdOctets(entry.id);
    // Records the last entry sent, which is where Enable goes on after a break.
    Store(b.entry_id, mms::Value::OctetString({id.begin(), id.end()}));
    mms::Value time = mms::Value::BinaryTime(true);
    time.SetBinaryTimeMs(entry.time_ms);
    Store(b.time_of_entry, std::move(time));
    ++b.sent;
  } else {
    // An unbuffered block keeps only what it has not sent yet.
    b.used -= entry.size;
    b.entries.pop_front();
  }
  return true;
}

// Returns the PDUs for one entry and adds their sizes to octets. If the whole report fits it is
// sent unsegmented; otherwise the members are spread over segments in order. The result is empty
// when no member fits.
std::vector<mms::InformationReport> ReportEngine::Segments(const Block& b, const Entry& entry,
                                                           size_t pdu_size, size_t& octets) const {
  Report report;
  report.rpt_id = b.rpt_id->value().text();
  if (report.rpt_id.empty()) report.rpt_id = b.reference;
  uint16_t opt = static_cast<uint16_t>(OptionSum(b.opt_flds->value()) & kOptFldsMask);
  // An unbuffered block has no EntryID and tells no overflow, whatever its options ask for.
  if (!b.buffered) opt &= static_cast<uint16_t>(~(kOptBufOvfl | kOptEntryId));
  report.opt_flds = opt;
  report.seq_num = b.seq_num;
  report.time_of_entry_ms = entry.time_ms;
  report.data_set = b.dat_set->value().text();
  report.buffer_overflow = b.overflow;
  report.entry_id = EntryIdOctets(entry.id);
  report.conf_rev = b.conf_rev->value().ToUint32();
  report.member_count = static_cast<uint32_t>(b.MemberCount());

  // Measures by encoding a report without members, so the result follows the chosen options.
  auto header_size = [](const Report& r) {
    size_t size = 0;
    for (const mms::Value& result : EncodeReport(r).results) size += AccessResultSize(result);
    return size;
  };
  std::vector<size_t> sizes;
  // A copy, because the entry of a buffered block stays in the buffer and may be sent again.
  std::vector<ReportMember> members = entry.members;
  size_t total = header_size(report);
  for (ReportMember& m : members) {
    if (m.index < b.references.size()) m.reference = b.references[m.index];
    size_t size = AccessResultSize(m.value);
    // A member costs more than its value when the options add its reference or its reason, so
    // these are counted along.
    if (opt & kOptDataRef) size += AccessResultSize(mms::Value::VisibleString(m.reference));
    if (opt & kOptReasonCode) size += AccessResultSize(OptionBits(7, m.reason));
    sizes.push_back(size);
    total += size;
  }
  std::vector<mms::InformationReport> out;
  if (InformationReportSize(total) <= pdu_size) {
    octets += InformationReportSize(total);
    report.members = std::move(members);
    out.push_back(EncodeReport(report));
    return out;
  }
  // Segments of one SeqNum; a member too large for any segment cannot be sent at all.
  report.opt_flds = opt | kOptSegmentation;
  // The real number is not known yet; reserving room for the longest one keeps the finished
  // segments within the limit.
  report.sub_seq_num = std::numeric_limits<uint32_t>::max();  // the largest header
  const size_t header = header_size(report);
  std::vector<Report> segments;
  Report segment = report;
  size_t used = header;
  for (size_t i = 0; i < members.size(); ++i) {
    if (InformationReportSize(header + sizes[i]) > pdu_size) continue;
    // Leaving the outer framing aside, take a limit of 125, a header of 40 and members of 50, 30
    // and 60. The first two fill 120, the third would make 180, so it opens a new segment with
    // 100. The check above means a segment closed here has at least one member.
    if (InformationReportSize(used + sizes[i]) > pdu_size) {
      octets += InformationReportSize(used);
      segments.push_back(std::move(segment));
      segment = report;
      used = header;
    }
    segment.members.push_back(std::move(members[i]));
    used += sizes[i];
  }
  if (!segment.members.empty()) {
    octets += InformationReportSize(used);
    segments.push_back(std::move(segment));
  }
  for (size_t k = 0; k < segments.size(); ++k) {
    // Numbered at the end, since only now is it known which segment is the last.
    segments[k].sub_seq_num = static_cast<uint32_t>(k);
    segments[k].more_segments_follow = k + 1 < segments.size();
    out.push_back(EncodeReport(segments[k]));
  }
  return out;
}

}  // namespace iec61850::detail

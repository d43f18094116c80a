/*
 * Runs the master side of DNP3 as a queue of tasks with one request in flight at a time. Master's
 * public calls post to the I/O thread, where MasterImpl turns them into tasks; RunNext picks the
 * best one that is due, Begin sends its request, OnFragment matches the reply by sequence number,
 * and Complete reports the result and starts the next task. MasterImpl has no lock because its
 * state changes on that thread alone. A task can start only while the master is enabled and a
 * session is open; unsolicited responses are handled whether or not a request is outstanding.
 */
#include "dnp3/master.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <stdexcept>

#include "dnp3/app.h"
#include "dnp3/channel.h"
#include "dnp3/channel_impl.h"
#include "dnp3/session.h"

namespace dnp3 {
namespace detail {

class MasterImpl : public SessionUser, public std::enable_shared_from_this<MasterImpl> {
 public:
  MasterImpl(std::shared_ptr<Loop> loop, const MasterConfig& config,
             std::shared_ptr<MeasurementHandler> handler)
      : loop_(std::move(loop)), config_(config), handler_(std::move(handler)) {}

  // The closure holds a shared_ptr to this object, so it lives until the task has run; the object
  // must therefore be owned by a shared_ptr.
  void Post(std::function<void(MasterImpl&)> task) {
    loop_->Post([self = shared_from_this(), task = std::move(task)] { task(*self); });
  }

  // One control: `analog` picks whether `output` or `crob` is encoded, and the other keeps its
  // default.
  struct CommandSpec {
    bool select = false;
    bool analog = false;
    Crob crob;
    AnalogOutput output;
    uint16_t index = 0;
  };

  void SetEnabled();
  void AddPeriodic(uint8_t classes, uint32_t period_ms, std::shared_ptr<TaskCallback> callback);
  void AddScan(uint8_t classes, std::shared_ptr<TaskCallback> callback);
  void AddCommand(const CommandSpec& spec, CommandCallback callback);

  LinkConfig link_config() const override;
  void OnOpen(LinkSession* session, uint64_t now) override;
  void OnClose() override;
  void OnFragment(std::span<const uint8_t> fragment, uint64_t now) override;
  void OnTimer(uint64_t now) override;
  uint64_t NextDeadline() const override;
  void OnShutdown() override;

 private:
  // In priority order: the lower, the sooner.
  enum class Kind : uint8_t {
    // The four start-up kinds must keep the values 0 to 3, because Finish uses them as an index
    // into the four slots of retry_ms_.
    kClearRestart,
    kDisableUnsolicited,
    kIntegrity,
    kEnableUnsolicited,
    kCommand,
    kScan,
    kPeriodic,
  };

  struct Task {
    Kind kind = Kind::kScan;
    // Zero means at once; Finish sets a later time when a failed start-up task goes back into the
    // queue.
    uint64_t not_before = 0;
    uint64_t start_deadline = kNever;  // user tasks only
    uint8_t classes = 0;
    std::shared_ptr<TaskCallback> callback;
    // Index into periodic_, which stays valid because entries are only appended until OnShutdown
    // clears them all.
    size_t periodic = 0;
    // controls
    CommandSpec command;
    CommandCallback done;
    // The encoded control, kept because the operate sends it again and each echo is compared with
    // it.
    std::vector<uint8_t> objects;
    CommandPointState state = CommandPointState::kInit;
    CommandStatus status = CommandStatus::kSuccess;
    // Set once the select was accepted, so that the next reply is read as the answer to the
    // operate.
    bool operating = false;
  };

  struct Periodic {
    uint8_t classes;
    uint32_t period_ms;
    std::shared_ptr<TaskCallback> callback;
    uint64_t next_due = 0;
    // True from queueing until the poll finishes, so a slow peer cannot make copies of one poll
    // pile up.
    bool queued = false;
  };

  static bool IsUser(Kind kind) { return kind == Kind::kCommand || kind == Kind::kScan; }
  static bool IsStartup(Kind kind) {
    return kind == Kind::kClearRestart || kind == Kind::kDisableUnsolicited ||
           kind == Kind::kIntegrity || kind == Kind::kEnableUnsolicited;
  }
  bool Has(Kind kind) const;
  void Queue(Task task);
  void StartUp(uint64_t now);
  void RunNext(uint64_t now);
  void Begin(Task& task, uint64_t now);
  void SendRequest(FunctionCode function, const std::vector<uint8_t>& objects, uint64_t now);
  void SendConfirm(uint8_t seq, bool unsolicited);
  // Ends the active task and starts the next one.
  void Complete(TaskCompletion result, uint64_t now);
  // Tells the task's callback its result (and queues a failed start-up task again).
  void Finish(Task task, TaskCompletion result, uint64_t now);
  void OnResponse(const AppHeader& header, const ParsedObjects& parsed,
                  std::span<const uint8_t> objects, uint64_t now);
  void OnCommandResponse(const ParsedObjects& parsed, uint64_t now);
  void Deliver(const ParsedObjects& parsed, const ResponseInfo& info);
  void CheckIin(uint16_t iin, uint64_t now);
  static std::vector<uint8_t> ClassHeaders(uint8_t classes);
  static std::vector<uint8_t> CommandObjects(const CommandSpec& spec);

  std::shared_ptr<Loop> loop_;
  MasterConfig config_;
  std::shared_ptr<MeasurementHandler> handler_;
  bool enabled_ = false;
  // Null while no connection is open, which also stops RunNext and keeps Finish from queueing
  // retries.
  LinkSession* session_ = nullptr;
  std::deque<Task> queue_;
  std::optional<Task> active_;
  std::vector<Periodic> periodic_;
  // Number of the next request, 0 to 15. It runs on across connections, and confirms do not use it
  // up.
  uint8_t seq_ = 0;
  bool awaiting_ = false;
  uint8_t awaiting_seq_ = 0;
  uint64_t response_deadline_ = kNever;
  std::array<uint32_t, 4> retry_ms_{};  // per start-up kind
  std::vector<uint8_t> last_unsolicited_;
  std::vector<uint8_t> out_;
};

LinkConfig MasterImpl::link_config() const {
  LinkConfig link;
  link.master = true;
  link.local = config_.local_address;
  link.remote = config_.remote_address;
  link.timeout_ms = config_.link_timeout_ms;
  link.keep_alive_ms = config_.keep_alive_ms;
  return link;
}

// Looks at the running task as well as the queue, so a reply to the clear-restart write that still
// shows the restart bit does not queue a second write.
bool MasterImpl::Has(Kind kind) const {
  if (active_ && active_->kind == kind) return true;
  return std::any_of(queue_.begin(), queue_.end(), [&](const Task& t) { return t.kind == kind; });
}

void MasterImpl::Queue(Task task) {
  queue_.push_back(std::move(task));
  RunNext(loop_->Now());
}

void MasterImpl::SetEnabled() {
  // A second call must not run the start-up sequence again. If no session is open yet, OnOpen
  // starts it later.
  if (enabled_) return;
  enabled_ = true;
  if (session_) StartUp(loop_->Now());
}

void MasterImpl::AddPeriodic(uint8_t classes, uint32_t period_ms,
                             std::shared_ptr<TaskCallback> callback) {
  // Due now, so the first poll goes out as soon as a session allows. A period of 0 becomes 1,
  // since the poll would otherwise be due again in the very RunNext call that follows its
  // completion.
  periodic_.push_back(
      {classes, std::max<uint32_t>(period_ms, 1), std::move(callback), loop_->Now(), false});
  RunNext(loop_->Now());
}

void MasterImpl::AddScan(uint8_t classes, std::shared_ptr<TaskCallback> callback) {
  Task task;
  task.kind = Kind::kScan;
  task.classes = classes;
  task.callback = std::move(callback);
  // This limits only the wait in the queue; once the task has started, the response time-out takes
  // over.
  task.start_deadline = loop_->Now() + config_.task_start_timeout_ms;
  Queue(std::move(task));
}

void MasterImpl::AddCommand(const CommandSpec& spec, CommandCallback callback) {
  Task task;
  task.kind = Kind::kCommand;
  task.command = spec;
  task.done = std::move(callback);
  task.objects = CommandObjects(spec);
  task.start_deadline = loop_->Now() + config_.task_start_timeout_ms;
  Queue(std::move(task));
}

// Bit n of `classes` stands for class n. Group 60 numbers its variations one higher, so classes 0,
// 1 and 3 give 60v2, 60v4 and then 60v1.
std::vector<uint8_t> MasterImpl::ClassHeaders(uint8_t classes) {
  std::vector<uint8_t> objects;
  // Events first, then the static data.
  for (uint8_t cls = 1; cls <= 3; ++cls) {
    if (classes & (1u << cls)) AppendHeader(objects, AllHeader(60, static_cast<uint8_t>(cls + 1)));
  }
  if (classes & kClass0) AppendHeader(objects, AllHeader(60, 1));
  return objects;
}

std::vector<uint8_t> MasterImpl::CommandObjects(const CommandSpec& spec) {
  ObjectValue value;
  value.index = spec.index;
  std::vector<uint8_t> objects;
  if (spec.analog) {
    value.value = spec.output.value;
    AppendObjects(objects, IndexedHeader(41, spec.output.variation, 1),
                  std::vector<ObjectValue>{value});
  } else {
    value.crob = spec.crob;
    AppendObjects(objects, IndexedHeader(12, 1, 1), std::vector<ObjectValue>{value});
  }
  return objects;
}

void MasterImpl::OnOpen(LinkSession* session, uint64_t now) {
  session_ = session;
  awaiting_ = false;
  // Cleared so that the first unsolicited response of a new connection is delivered even if it
  // equals the last one of the old connection.
  last_unsolicited_.clear();
  if (enabled_) StartUp(now);
}

// Queues the start-up tasks for a fresh session. Their order on the wire comes from Kind and not
// from the pushes here: unsolicited reports off, integrity poll, reports on.
void MasterImpl::StartUp(uint64_t now) {
  retry_ms_.fill(config_.task_retry_ms);
  // Left-over start-up tasks go first, or the ones added below could stand in the queue twice.
  std::erase_if(queue_, [](const Task& t) { return IsStartup(t.kind); });
  if (config_.disable_unsolicited_at_startup) {
    Task task;
    task.kind = Kind::kDisableUnsolicited;
    task.classes = kEventClasses;
    queue_.push_back(task);
  }
  if (config_.startup_integrity_classes) {
    Task task;
    task.kind = Kind::kIntegrity;
    task.classes = config_.startup_integrity_classes;
    queue_.push_back(task);
  }
  if (config_.unsolicited_classes & kEventClasses) {
    Task task;
    task.kind = Kind::kEnableUnsolicited;
    task.classes = config_.unsolicited_classes & kEventClasses;
    queue_.push_back(task);
  }
  // Every poll not already queued becomes due at once, whatever was left of its period before the
  // connection came up.
  for (Periodic& p : periodic_) p.next_due = now;
  RunNext(now);
}

// Ends the running task but leaves queued commands and scans alone: they may still run on the next
// connection, until their start deadline passes.
void MasterImpl::OnClose() {
  awaiting_ = false;
  response_deadline_ = kNever;
  // Must come before Complete, whose RunNext would otherwise start another task on the closed
  // session.
  session_ = nullptr;
  if (active_) {
    if (IsStartup(active_->kind)) {
      // Dropped without a result, because StartUp builds the sequence anew when the channel opens
      // again.
      active_.reset();
    } else {
      Complete(TaskCompletion::kFailureNoComms, loop_->Now());
    }
  }
  std::erase_if(queue_, [](const Task& t) { return IsStartup(t.kind); });
}

void MasterImpl::OnShutdown() {
  const uint64_t now = loop_->Now();
  session_ = nullptr;  // nothing starts or is queued again from here
  if (active_) {
    Task task = std::move(*active_);
    active_.reset();
    Finish(std::move(task), TaskCompletion::kFailureNoComms, now);
  }
  // Moved to a local queue so that nothing done in Finish can change the container being walked.
  std::deque<Task> queue = std::move(queue_);
  queue_.clear();
  for (Task& task : queue) Finish(std::move(task), TaskCompletion::kFailureNoComms, now);
  for (Periodic& p : periodic_) {
    // The one place where a periodic callback is told it is finished with; Finish leaves that out
    // because the poll comes round again.
    if (p.callback) p.callback->OnDestroyed();
  }
  periodic_.clear();
  session_ = nullptr;
}

// Starts at most one task, and does nothing while another is active. Due polls are queued first so
// that they compete with the rest by kind.
void MasterImpl::RunNext(uint64_t now) {
  if (!enabled_ || !session_ || active_) return;
  for (size_t i = 0; i < periodic_.size(); ++i) {
    Periodic& p = periodic_[i];
    if (!p.queued && now >= p.next_due) {
      Task task;
      task.kind = Kind::kPeriodic;
      task.classes = p.classes;
      task.callback = p.callback;
      task.periodic = i;
      queue_.push_back(task);
      p.queued = true;
    }
  }
  auto best = queue_.end();
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->not_before > now) continue;
    // The strict comparison keeps the earliest of equal kinds, so two commands run in the order
    // they were queued, while a command queued after a scan still overtakes it.
    if (best == queue_.end() || it->kind < best->kind) best = it;
  }
  if (best == queue_.end()) return;
  active_ = std::move(*best);
  queue_.erase(best);
  Begin(*active_, now);
}

void MasterImpl::Begin(Task& task, uint64_t now) {
  if (task.callback) task.callback->OnStart();
  switch (task.kind) {
    case Kind::kClearRestart: {
      std::vector<uint8_t> objects;
      // Point 7 of group 80 is the device restart indication; a master clears it by writing 0
      // there.
      AppendObjects(objects, RangeHeader(80, 1, 7, 7), std::vector<ObjectValue>{ObjectValue{}});
      SendRequest(FunctionCode::kWrite, objects, now);
      break;
    }
    case Kind::kDisableUnsolicited:
      SendRequest(FunctionCode::kDisableUnsolicited, ClassHeaders(task.classes), now);
      break;
    case Kind::kEnableUnsolicited:
      SendRequest(FunctionCode::kEnableUnsolicited, ClassHeaders(task.classes), now);
      break;
    case Kind::kIntegrity:
    case Kind::kScan:
    case Kind::kPeriodic:
      SendRequest(FunctionCode::kRead, ClassHeaders(task.classes), now);
      break;
    case Kind::kCommand:
      SendRequest(task.command.select ? FunctionCode::kSelect : FunctionCode::kDirectOperate,
                  task.objects, now);
      break;
  }
}

// Sends a request for the active task and arms the wait for its reply. The select and the operate
// of one command both come through here and so get consecutive numbers, such as 15 and then 0.
void MasterImpl::SendRequest(FunctionCode function, const std::vector<uint8_t>& objects,
                             uint64_t now) {
  AppHeader header;
  header.function = function;
  header.seq = seq_;
  seq_ = static_cast<uint8_t>((seq_ + 1) & 0x0F);
  out_.clear();
  AppendAppHeader(out_, header);
  out_.insert(out_.end(), objects.begin(), objects.end());
  loop_->Log(LogLevel::kAppHeaderTx, HeaderText(header));
  awaiting_ = true;
  awaiting_seq_ = header.seq;
  response_deadline_ = now + config_.response_timeout_ms;
  if (session_) session_->SendFragment(out_);
}

// Repeats the sequence number of the fragment being confirmed and builds its own buffer, so an
// outstanding request keeps its number, its deadline and out_.
void MasterImpl::SendConfirm(uint8_t seq, bool unsolicited) {
  AppHeader header;
  header.function = FunctionCode::kConfirm;
  header.seq = seq;
  header.uns = unsolicited;
  std::vector<uint8_t> fragment;
  AppendAppHeader(fragment, header);
  loop_->Log(LogLevel::kAppHeaderTx, HeaderText(header));
  if (session_) session_->SendFragment(fragment);
}

// The task is moved out and active_ emptied before its callback runs, so Finish and RunNext find
// no task active. References to *active_ are dead after this call.
void MasterImpl::Complete(TaskCompletion result, uint64_t now) {
  if (!active_) return;
  Task task = std::move(*active_);
  active_.reset();
  awaiting_ = false;
  response_deadline_ = kNever;
  Finish(std::move(task), result, now);
  RunNext(now);
}

void MasterImpl::Finish(Task task, TaskCompletion result, uint64_t now) {
  if (task.kind == Kind::kCommand) {
    if (task.done) {
      CommandResult r;
      r.summary = result;
      // On failure the state shows how far the command got: a time-out after an accepted select
      // reports kSelectSuccess, one before it kInit.
      r.points.push_back({task.command.index, task.state, task.status});
      task.done(r);
    }
  } else if (task.callback) {
    task.callback->OnComplete(result);
    if (task.kind != Kind::kPeriodic) task.callback->OnDestroyed();
  }
  // The period counts from the end of the poll: with a period of 10000 ms, one that ends at 25300
  // is due again at 35300, however late it started.
  if (task.kind == Kind::kPeriodic && task.periodic < periodic_.size()) {
    Periodic& p = periodic_[task.periodic];
    p.queued = false;
    p.next_due = now + p.period_ms;
  }
  // Without a session there is no retry, since the next OnOpen queues the sequence afresh.
  if (IsStartup(task.kind) && result != TaskCompletion::kSuccess && session_) {
    // Again later, each time after a longer pause.
    uint32_t& retry = retry_ms_[static_cast<size_t>(task.kind)];
    task.not_before = now + retry;
    // With a first pause of 5 s and a maximum of 60 s the pauses are 5, 10, 20, 40, 60 and 60 s.
    // StartUp sets them back to the first value.
    retry = std::min(config_.max_task_retry_ms, retry * 2);
    loop_->Log(LogLevel::kWarning, fmt::format("start-up task failed ({}); again in {} ms",
                                               Name(result), task.not_before - now));
    queue_.push_back(std::move(task));
  }
}

// Passes one fragment to the handler. The begin and end calls always come as a pair, even when the
// fragment holds no objects.
void MasterImpl::Deliver(const ParsedObjects& parsed, const ResponseInfo& info) {
  if (!handler_) return;
  handler_->BeginFragment(info);
  for (const ObjectBlock& block : parsed.blocks) {
    // A block without type information has no name or kind to report, so it is skipped and the
    // others still go through.
    if (!block.info) continue;
    HeaderInfo header{block.header.group, block.header.variation, block.info->event,
                      block.info->name, block.header.qualifier};
    handler_->Process(header, block.info->kind, block.values);
  }
  handler_->EndFragment(info);
}

// Only queues work and never starts it: the callers reach RunNext afterwards, and while a task is
// active the new one waits for its end.
void MasterImpl::CheckIin(uint16_t iin, uint64_t now) {
  if ((iin & iin::kDeviceRestart) && !config_.ignore_restart_iin && !Has(Kind::kClearRestart)) {
    Task task;
    task.kind = Kind::kClearRestart;
    queue_.push_back(task);
  }
  if ((iin & iin::kEventBufferOverflow) && config_.integrity_on_overflow &&
      !Has(Kind::kIntegrity)) {
    Task task;
    task.kind = Kind::kIntegrity;
    task.classes = kAllClasses;
    queue_.push_back(task);
  }
  (void)now;
}

// Sorts a received fragment into unsolicited response, awaited reply or neither. Objects are
// parsed before any confirm is sent, so a malformed fragment is dropped unconfirmed.
void MasterImpl::OnFragment(std::span<const uint8_t> fragment, uint64_t now) {
  const auto header = ParseAppHeader(fragment);
  if (!header) {
    loop_->Log(LogLevel::kWarning, "application: a fragment too short for its header dropped");
    return;
  }
  loop_->Log(LogLevel::kAppHeaderRx, HeaderText(*header));
  const auto objects = fragment.subspan(header->size());
  if (header->function == FunctionCode::kUnsolicitedResponse) {
    const ParsedObjects parsed = ParseObjects(objects, true);
    if (parsed.error != ParseError::kNone) {
      loop_->Log(LogLevel::kWarning, "application: a malformed unsolicited response dropped");
      return;
    }
    if (header->con) SendConfirm(header->seq, true);
    // A repeat (our confirm was lost) is confirmed again but not delivered twice.
    const bool repeat = std::equal(fragment.begin(), fragment.end(), last_unsolicited_.begin(),
                                   last_unsolicited_.end());
    // The whole fragment is kept, header included, so the same values under a new sequence number
    // count as new and are delivered.
    last_unsolicited_.assign(fragment.begin(), fragment.end());
    if (!repeat) {
      Deliver(parsed, {true, header->fir, header->fin});
      CheckIin(header->iin, now);
    }
    RunNext(now);
    return;
  }
  // A late reply to a request that timed out fails here, either because nothing is awaited or
  // because the number has moved on.
  if (header->function != FunctionCode::kResponse || !awaiting_ || header->seq != awaiting_seq_ ||
      !active_) {
    loop_->Log(LogLevel::kWarning,
               fmt::format("application: an unexpected {} dropped", HeaderText(*header)));
    return;
  }
  const ParsedObjects parsed = ParseObjects(objects, true);
  if (parsed.error != ParseError::kNone) {
    loop_->Log(LogLevel::kWarning, "application: a malformed response dropped");
    return;
  }
  if (header->con) SendConfirm(header->seq, false);
  // Must precede OnResponse, whose Complete picks the next task: a restart seen in this reply is
  // then cleared before any waiting scan.
  CheckIin(header->iin, now);
  OnResponse(*header, parsed, objects, now);
}

void MasterImpl::OnResponse(const AppHeader& header, const ParsedObjects& parsed,
                            std::span<const uint8_t>, uint64_t now) {
  // This reference is valid only until Complete, which empties active_ and may put another task
  // there; hence each branch returns right after it.
  Task& task = *active_;
  const bool refused =
      (header.iin & (iin::kNoFuncCodeSupport | iin::kObjectUnknown | iin::kParameterError)) != 0;
  switch (task.kind) {
    case Kind::kIntegrity:
    case Kind::kScan:
    case Kind::kPeriodic:
      Deliver(parsed, {false, header.fir, header.fin});
      // More fragments follow: the task stays active and each fragment gets the full time-out.
      // After number 15 the next expected is 0.
      if (!header.fin) {
        awaiting_seq_ = static_cast<uint8_t>((header.seq + 1) & 0x0F);
        response_deadline_ = now + config_.response_timeout_ms;
        return;
      }
      Complete(refused ? TaskCompletion::kFailureBadResponse : TaskCompletion::kSuccess, now);
      return;
    case Kind::kCommand:
      OnCommandResponse(parsed, now);
      return;
    default:
      Complete(refused ? TaskCompletion::kFailureBadResponse : TaskCompletion::kSuccess, now);
      return;
  }
}

// Handles the replies to select, operate and direct operate. A select that is accepted leads
// straight to the operate within the same task, so no other request can come between the two.
void MasterImpl::OnCommandResponse(const ParsedObjects& parsed, uint64_t now) {
  Task& task = *active_;
  // The echo must be the request again, with the status as the only difference.
  bool match = false;
  // A request carries exactly one point, so an echo with any other count cannot match, and its
  // status is recorded as undefined.
  if (parsed.blocks.size() == 1 && parsed.blocks[0].values.size() == 1) {
    const ObjectBlock& block = parsed.blocks[0];
    task.status = CommandStatusFromCode(block.values[0].flags);
    std::vector<ObjectValue> values = block.values;
    // For controls this field holds the status octet. Zeroing it and encoding the echo again gives
    // octets that can be compared directly with the request.
    values[0].flags = 0;
    std::vector<uint8_t> again;
    try {
      AppendObjects(again, block.header, values, 0, block.octets);
    } catch (const std::invalid_argument&) {
      // Encoding may have stopped halfway; an empty result cannot equal the request, so the echo
      // counts as a mismatch.
      again.clear();
    }
    match = again == task.objects;
  } else {
    task.status = CommandStatus::kUndefined;
  }
  // True just for the first reply of a select-and-operate; a direct operate counts as operating
  // from the start.
  const bool selecting = task.command.select && !task.operating;
  if (!match) {
    task.state = selecting ? CommandPointState::kSelectMismatch : CommandPointState::kOperateFail;
    Complete(TaskCompletion::kFailureBadResponse, now);
    return;
  }
  if (selecting) {
    if (task.status != CommandStatus::kSuccess) {
      task.state = CommandPointState::kSelectFail;
      // The exchange itself worked, so the summary is success; the refusal shows in the point's
      // state and status, and no operate is sent.
      Complete(TaskCompletion::kSuccess, now);
      return;
    }
    task.state = CommandPointState::kSelectSuccess;
    task.operating = true;
    SendRequest(FunctionCode::kOperate, task.objects, now);
    return;
  }
  // This says that the operate was answered with a matching echo. Whether the outstation accepted
  // it is told by the status, which callers must check too.
  task.state = CommandPointState::kSuccess;
  Complete(TaskCompletion::kSuccess, now);
}

// Checks the response time-out first, then start deadlines, then whatever has become due. Start
// deadlines also expire while the channel is closed or the master disabled.
void MasterImpl::OnTimer(uint64_t now) {
  if (awaiting_ && now >= response_deadline_) {
    loop_->Log(LogLevel::kWarning,
               fmt::format("application: no response within {} ms", config_.response_timeout_ms));
    Complete(TaskCompletion::kFailureResponseTimeout, now);
  }
  // User tasks that could not start in time.
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (IsUser(it->kind) && now >= it->start_deadline) {
      Task task = std::move(*it);
      queue_.erase(it);
      Finish(std::move(task), TaskCompletion::kFailureStartTimeout, now);
      // Erasing invalidates deque iterators, so the scan starts over; it ends because each restart
      // follows the removal of a task.
      it = queue_.begin();
    } else {
      ++it;
    }
  }
  RunNext(now);
}

// Tells the loop how long it may sleep. It has to cover each time that OnTimer acts on, or that
// work would wait for the loop's own cap.
uint64_t MasterImpl::NextDeadline() const {
  uint64_t next = awaiting_ ? response_deadline_ : kNever;
  for (const Task& t : queue_) {
    if (IsUser(t.kind)) next = std::min(next, t.start_deadline);
    // Zero means no delay was set; taken as a time, it would lie in the past and keep the loop
    // from sleeping.
    if (t.not_before > 0) next = std::min(next, t.not_before);
  }
  // Polls cannot start without a session, so an overdue one must not hold the wait at zero while
  // the channel is down.
  if (session_ && enabled_) {
    for (const Periodic& p : periodic_) {
      if (!p.queued) next = std::min(next, p.next_due);
    }
  }
  return next;
}

}  // namespace detail

Master::Master(std::shared_ptr<detail::MasterImpl> impl) : impl_(std::move(impl)) {}
Master::~Master() = default;

void Master::Enable() {
  impl_->Post([](detail::MasterImpl& m) { m.SetEnabled(); });
}

void Master::AddClassScan(uint8_t classes, uint32_t period_ms,
                          std::shared_ptr<TaskCallback> callback) {
  // Captures copies, because the lambda runs later on the I/O thread, after this call may have
  // returned.
  impl_->Post([=](detail::MasterImpl& m) { m.AddPeriodic(classes, period_ms, callback); });
}

void Master::ScanClasses(uint8_t classes, std::shared_ptr<TaskCallback> callback) {
  impl_->Post([=](detail::MasterImpl& m) { m.AddScan(classes, callback); });
}

namespace {

// Leaves `analog` false, so the result describes a Crob unless the caller changes it.
detail::MasterImpl::CommandSpec Spec(bool select, uint16_t index) {
  detail::MasterImpl::CommandSpec spec;
  spec.select = select;
  spec.index = index;
  return spec;
}

}  // namespace

void Master::SelectAndOperate(const Crob& command, uint16_t index, CommandCallback callback) {
  auto spec = Spec(true, index);
  spec.crob = command;
  // The spec holds its own copy of the command, so the caller's reference need not outlive this
  // call.
  impl_->Post([spec, callback = std::move(callback)](detail::MasterImpl& m) {
    m.AddCommand(spec, callback);
  });
}

void Master::DirectOperate(const Crob& command, uint16_t index, CommandCallback callback) {
  auto spec = Spec(false, index);
  spec.crob = command;
  impl_->Post([spec, callback = std::move(callback)](detail::MasterImpl& m) {
    m.AddCommand(spec, callback);
  });
}

void Master::SelectAndOperate(const AnalogOutput& command, uint16_t index,
                              CommandCallback callback) {
  auto spec = Spec(true, index);
  // Without this flag CommandObjects would encode the default Crob instead of the analog value.
  spec.analog = true;
  spec.output = command;
  impl_->Post([spec, callback = std::move(callback)](detail::MasterImpl& m) {
    m.AddCommand(spec, callback);
  });
}

void Master::DirectOperate(const AnalogOutput& command, uint16_t index, CommandCallback callback) {
  auto spec = Spec(false, index);
  spec.analog = true;
  spec.output = command;
  impl_->Post([spec, callback = std::move(callback)](detail::MasterImpl& m) {
    m.AddCommand(spec, callback);
  });
}

std::shared_ptr<Master> TcpClientChannel::AddMaster(const MasterConfig& config,
                                                    std::shared_ptr<MeasurementHandler> handler) {
  {
    // Test and set happen under one lock, so of two threads adding a master at once one gets the
    // exception. The flag is set before anything is posted.
    std::lock_guard lock(stack_mutex_);
    if (has_stack_) throw std::logic_error("the channel already carries a master");
    has_stack_ = true;
  }
  auto impl = std::make_shared<detail::MasterImpl>(impl_->loop(), config, std::move(handler));
  // Attached on the I/O thread, where the channel runs; the lambda keeps both channel and master
  // alive until then.
  impl_->loop()->Post([channel = impl_, impl] { channel->SetUser(impl); });
  return std::make_shared<Master>(impl);
}

}  // namespace dnp3

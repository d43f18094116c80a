/*
 * Runs one child program and turns its pipes into calls that block for a reply and events handed
 * to a callback. A request is registered in pending_, queued to the writer thread and matched by
 * id when the reader thread gets the reply; CallState is what the caller, the writer and the
 * reader share. Events and diagnostic lines pass through the Inbox to the dispatcher thread, and
 * replies follow them there when anything is still undelivered. At the end both outputs must run
 * out before the process is reaped, and the Inbox closes only after the end item and the last
 * diagnostic. Worker::mu_ may be held while a CallState's mu is taken, so the reverse nesting
 * would deadlock.
 */
#include "native/worker.h"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "native/ceiling.h"

namespace native {
namespace detail {

// One request: its frame for the writer, the write's outcome and the one reply it takes.
struct CallState {
  // Goes kQueued, kWriting, then kWritten or kFailed; the caller can turn only kQueued into
  // kAbandoned. Both moves out of kQueued happen under mu, so either the writer gets the frame or
  // the caller withdraws it.
  enum class Write { kQueued, kWriting, kWritten, kFailed, kAbandoned };

  std::string id;
  std::string op;
  std::string frame;
  Clock::time_point deadline;

  // Guards write, write_error, reply and lease. The id, op and deadline are set before the state
  // is shared, and the frame belongs to the writer once it is queued.
  std::mutex mu;
  std::condition_variable cv;
  Write write = Write::kQueued;
  std::error_code write_error;
  pyjson::ObjectPtr reply;
  Lease lease;  // the reply's, until the caller takes it or the call ends

  // Takes the first reply only.
  void Offer(pyjson::ObjectPtr frame_object, Lease frame_lease = {}) {
    {
      std::lock_guard lock(mu);
      // FailPending and End also offer to calls that were answered but are not yet forgotten; the
      // real reply must not be replaced by their failure.
      if (reply) return;
      reply = std::move(frame_object);
      lease = std::move(frame_lease);
    }
    cv.notify_all();
  }
  // False when the request was given up before its write began.
  bool BeginWrite() {
    std::lock_guard lock(mu);
    if (write == Write::kAbandoned) return false;
    write = Write::kWriting;
    return true;
  }
  void EndWrite(std::error_code error) {
    {
      std::lock_guard lock(mu);
      write = error ? Write::kFailed : Write::kWritten;
      write_error = error;
    }
    cv.notify_all();
  }
};

}  // namespace detail

namespace {

using detail::CallState;

constexpr size_t kOutputBuffer = 65536;
constexpr size_t kErrorBuffer = 4096;
// A worker that reads the stop but neither answers nor ends is first killed after 3 + 3 = 6 s.
constexpr auto kStopTimeout = std::chrono::seconds(3);
constexpr auto kEndWait = std::chrono::seconds(3);
constexpr auto kDrainWait = std::chrono::seconds(1);
// Drops are logged at most this often, with their count since the last line.
constexpr auto kDropReportGap = std::chrono::seconds(5);

// Reads a descriptor through a buffer.
class FDReader : public Reader {
 public:
  FDReader(int fd, size_t size) : fd_(fd), buffer_(size) {}
  size_t Read(char* out, size_t n) override {
    // The descriptor is read only when the buffer is empty, so a call may give less than n: with 4
    // octets left, a request for 10 returns 4. Callers must loop for the rest.
    if (pos_ == end_) {
      ssize_t r;
      // A signal that interrupts the read is no failure of the pipe, so the read is tried again.
      while ((r = ::read(fd_, buffer_.data(), buffer_.size())) < 0 && errno == EINTR) {
      }
      if (r < 0) throw std::system_error(errno, std::generic_category(), "read");
      pos_ = 0;
      end_ = static_cast<size_t>(r);
      if (r == 0) return 0;
    }
    const size_t take = std::min(n, end_ - pos_);
    std::memcpy(out, buffer_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  int fd_;
  std::vector<char> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Counts what passes through it, so that the reader knows each frame's size.
class CountingReader : public Reader {
 public:
  explicit CountingReader(Reader& inner) : inner_(inner) {}
  size_t Read(char* out, size_t n) override {
    const size_t got = inner_.Read(out, n);
    total_ += got;
    return got;
  }
  uint64_t total() const { return total_; }

 private:
  Reader& inner_;
  uint64_t total_ = 0;
};

pyjson::ObjectPtr Event(std::string_view name, std::string_view key, std::string_view value) {
  auto event = pyjson::NewObjectSize(2);
  event->Set("event", name).Set(key, value);
  return event;
}

}  // namespace

// ---- Inbox

// The queue between the readers and the dispatcher. Push never blocks; after Close it still
// queues (a last line of standard error is still delivered) and Pop hands out what is left.
class Worker::Inbox {
 public:
  // Queues the item; an event beyond the bounds drops the oldest waiting events (never a
  // reply or the end) until it fits. Returns how many it dropped.
  size_t Push(InboxItem item) {
    size_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      if (item.event) {
        // With 8192 events waiting, the next one drops one. By size, 167 events of 100000 bytes
        // fit in 16777216, and the 168th drops the oldest. The test for events_ > 0 ends the loop
        // for an event that is larger than the byte bound by itself: it is queued as the only
        // event. It also means that the search below finds an event.
        while (events_ > 0 &&
               (events_ + 1 > kInboxEvents || event_bytes_ + item.bytes > kInboxEventBytes)) {
          auto oldest = std::find_if(items_.begin(), items_.end(),
                                     [](const InboxItem& i) { return i.event; });
          Forget(*oldest);
          items_.erase(oldest);
          ++dropped;
        }
        ++events_;
        event_bytes_ += item.bytes;
      }
      items_.push_back(std::move(item));
      dropped_ += dropped;
    }
    // One wake-up is enough, as the dispatcher is the only thread that pops.
    cv_.notify_one();
    return dropped;
  }

  std::optional<InboxItem> Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    InboxItem item = std::move(items_.front());
    items_.pop_front();
    // An event stops counting towards the bounds when it is taken out, so the consumer can be
    // holding one more than the bounds allow.
    if (item.event) Forget(item);
    return item;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  uint64_t dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  void Forget(const InboxItem& event) {
    --events_;
    event_bytes_ -= event.bytes;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<InboxItem> items_;
  size_t events_ = 0;
  size_t event_bytes_ = 0;
  uint64_t dropped_ = 0;
  bool closed_ = false;
};

// ---- Call

Call::Call(Worker* worker, std::shared_ptr<CallState> state)
    : worker_(worker), state_(std::move(state)) {}
// The source is left without a state, which makes its destructor's Forget do nothing.
Call::Call(Call&& other) noexcept : worker_(other.worker_), state_(std::move(other.state_)) {}
Call& Call::operator=(Call&& other) noexcept {
  if (this != &other) {
    // The request held so far is given up first, or its entry would stay in the worker's pending_.
    Forget();
    worker_ = other.worker_;
    state_ = std::move(other.state_);
  }
  return *this;
}
Call::~Call() { Forget(); }

void Call::Forget() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    // Makes the writer skip a frame not yet begun. One already being written goes on, as the
    // writer holds its own reference to the state.
    if (state_->write == CallState::Write::kQueued) state_->write = CallState::Write::kAbandoned;
  }
  // Called after the state's lock is released, because Worker::Forget takes mu_, and End and
  // FailPending take the two locks in the opposite order.
  worker_->Forget(state_->id);
  state_.reset();
}

std::optional<pyjson::Value> Call::Wait(Lease* kept) {
  if (!state_) throw std::logic_error("native::Call waited twice");
  // Keeps the state alive past Forget, which resets state_; the operation's name is still needed
  // for the time-out error.
  std::shared_ptr<CallState> s = state_;
  pyjson::ObjectPtr reply;
  // Taken out of the call's state, which the reader may still hold for a moment after the
  // reply: a lease the caller does not keep ends when this call returns.
  Lease held;
  {
    std::unique_lock lock(s->mu);
    // A reply ends this wait too, since the worker can answer before the writer thread has
    // recorded that its write ended.
    const bool written = s->cv.wait_until(lock, s->deadline, [&] {
      return s->reply || s->write == CallState::Write::kWritten ||
             s->write == CallState::Write::kFailed;
    });
    if (!written) {
      // The write did not end in time (behind a stuck one, or stuck itself): the worker cannot
      // be trusted to read any more.
      if (s->write == CallState::Write::kQueued) s->write = CallState::Write::kAbandoned;
      // Forget locks the same mutex, so it must be released first.
      lock.unlock();
      worker_->KillProcess();
      Forget();
      throw TimeoutError(s->op);
    }
    // A reply counts for more than a failed write: when End has already offered its failure, the
    // caller gets that text rather than the pipe's error.
    if (!s->reply && s->write == CallState::Write::kFailed) {
      const std::string text = s->write_error.message();
      lock.unlock();
      Forget();
      throw apperr::RuntimeError(text);
    }
    // The deadline is the same as for the write: if 2 of 5 s went on writing, 3 s are left. The
    // condition is tested before the clock, so a reply that came in time is returned even when
    // Wait is called after the deadline.
    s->cv.wait_until(lock, s->deadline, [&] { return s->reply != nullptr; });
    reply = s->reply;
    held = std::move(s->lease);
    if (kept != nullptr) *kept = std::move(held);
  }
  // From here a late reply finds no entry in pending_ and is dropped by Route; the process is left
  // running.
  Forget();
  if (!reply) throw TimeoutError(s->op);
  return ReplyResult(*reply);
}

// ---- Worker

std::unique_ptr<Worker> Worker::Start(const std::string& executable, EventFunc on_event,
                                      LogFunc log) {
  auto child = platform::PipedChild::Start({executable}, platform::WorkerMemoryCeiling());
  return std::unique_ptr<Worker>(
      new Worker(std::move(child), executable, std::move(on_event), std::move(log)));
}

Worker::Worker(std::unique_ptr<platform::PipedChild> child, std::string program, EventFunc on_event,
               LogFunc log)
    : child_(std::move(child)),
      program_(std::move(program)),
      on_event_(std::move(on_event)),
      log_(std::move(log)),
      inbox_(std::make_unique<Inbox>()) {
  // The defaults are set before any thread starts, because the threads call both functions without
  // a check or a lock.
  if (!on_event_) on_event_ = [](const pyjson::ObjectPtr&) {};
  if (!log_) log_ = [](const std::string& line) { fmt::print(stderr, "{}\n", line); };
  reader_ = std::thread([this] { ReadFrames(); });
  diagnostics_ = std::thread([this] { ReadDiagnostics(); });
  waiter_ = std::thread([this] { WaitExit(); });
  dispatcher_ = std::thread([this] { Dispatch(); });
  writer_ = std::thread([this] { WriteFrames(); });
}

Worker::~Worker() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  // The readers block until the pipes end, and the waiter and dispatcher depend on the readers, so
  // a running process must be killed before the joins.
  if (!done_.IsSet()) child_->Kill();
  writes_.Close();
  // The dispatcher's join lasts until the consumer returns, so a worker must not be destroyed from
  // its own event callback: the thread would be joining itself.
  for (std::thread* t : {&writer_, &reader_, &diagnostics_, &waiter_, &dispatcher_}) {
    if (t->joinable()) t->join();
  }
}

Call Worker::Send(std::string_view op, Duration timeout, const pyjson::ObjectPtr& payload) {
  auto s = std::make_shared<CallState>();
  s->id = NewRequestID();
  s->op = std::string(op);
  s->deadline = Clock::now() + timeout;
  try {
    // Encoding comes before registering and queueing, so a refused payload leaves no pending entry
    // and puts no octet into the stream.
    s->frame = EncodeFrame(NewRequest(s->id, op, payload.get()));
  } catch (const FrameError& e) {
    throw apperr::ValueError(e.what());
  } catch (const pyjson::Error& e) {
    throw apperr::RuntimeError(e.what());
  }
  {
    std::lock_guard lock(mu_);
    if (exited_) throw apperr::RuntimeError(fmt::format("Native worker exited: {}", exit_code_));
    // Registered before the frame is queued: a fast worker could otherwise reply before the entry
    // exists, and Route would drop the reply.
    pending_.emplace(s->id, s);
  }
  // Made before the push, so that its destructor removes the pending entry if the push throws.
  Call call(this, s);
  writes_.Push(s);  // refused only while the worker is destroyed, when no caller may remain
  return call;
}

std::optional<pyjson::Value> Worker::Request(std::string_view op, Duration timeout,
                                             const pyjson::ObjectPtr& payload, Lease* kept) {
  return Send(op, timeout, payload).Wait(kept);
}

void Worker::Forget(const std::string& id) {
  std::lock_guard lock(mu_);
  // The one place where entries leave pending_; Route, FailPending and End only offer a reply and
  // leave the entry to its Call.
  pending_.erase(id);
}

void Worker::WriteFrames() {
  // The write runs without the state's lock, so a caller can time out while it is stuck. The
  // frame's memory is given back after the write, as the state lives on until the reply.
  while (auto s = writes_.Pop()) {
    if (!(*s)->BeginWrite()) continue;
    (*s)->EndWrite(child_->WriteInput((*s)->frame));
    (*s)->frame = std::string();
  }
}

void Worker::ReadFrames() {
  std::string failure;
  try {
    FDReader fd_reader(child_->OutputFD(), kOutputBuffer);
    CountingReader reader(fd_reader);
    for (;;) {
      // The difference in the total is the frame's size with its length prefix: a body of 3 octets
      // counts 4 + 3 = 7.
      const uint64_t before = reader.total();
      Lease lease;
      pyjson::Value value;
      try {
        // The budget is loaded anew for each frame, and the temporary pointer keeps it alive until
        // ReadFrame returns. A budget set while the reader waits for a frame therefore applies
        // from the frame after.
        value = ReadFrame(reader, budget_.load().get(), lease);
      } catch (const DeviceBudgetError& e) {
        // The refusal does not tell which request the frame answered, so all in flight fail, and
        // reading goes on with the next frame.
        FailPending(e.what());
        continue;
      }
      if (!value.IsObject()) {
        failure = fmt::format("'{}' object has no attribute 'get'", pyjson::TypeName(value));
        break;
      }
      InboxItem item;
      item.frame = value.AsObject();
      // The key alone decides, whatever its value: a frame with both an event and an id is handled
      // as an event.
      item.event = item.frame->Has("event");
      item.bytes = static_cast<size_t>(reader.total() - before);
      item.lease = std::move(lease);
      // A reply with nothing before it still waiting for the dispatcher goes to its caller at
      // once, sparing the dispatcher's thread a turn; behind anything queued it keeps its place.
      if (!item.event && undelivered_.load(std::memory_order_acquire) == 0) {
        // The count falls only after an item has been handled, so at zero the consumer has already
        // returned from every event read before this reply.
        Route(std::move(item.frame), std::move(item.lease));
        continue;
      }
      Enqueue(std::move(item));
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The end travels through the inbox like any item, so that replies and events read before it are
  // handled before End fails what is left.
  InboxItem end;
  end.end = true;
  end.failure = std::move(failure);
  Enqueue(std::move(end));
  output_ended_.Set();
}

void Worker::ReadDiagnostics() {
  try {
    FDReader reader(child_->ErrorFD(), kErrorBuffer);
    std::string line;
    char c[kErrorBuffer];
    auto emit = [&] {
      InboxItem item;
      item.frame =
          Event("native_diagnostic", "message", std::string(TrimSpace(DecodeReplacing(line))));
      item.event = true;
      // The size counts the raw line with its newline, not the trimmed and decoded text.
      item.bytes = line.size();
      Enqueue(std::move(item));
      line.clear();
    };
    for (;;) {
      const size_t n = reader.Read(c, sizeof c);
      if (n == 0) break;
      std::string_view chunk(c, n);
      while (!chunk.empty()) {
        const size_t nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
          // The unfinished line waits for the next read: "ab" followed by "c\nd" gives the line
          // "abc" and keeps "d".
          line.append(chunk);
          break;
        }
        line.append(chunk.substr(0, nl + 1));
        chunk.remove_prefix(nl + 1);
        emit();
      }
    }
    if (!line.empty()) emit();
  } catch (const std::exception&) {
    // A read error ends the diagnostics like the end of the stream.
  }
  // Comes after the last line is queued, because this may close the inbox and let the dispatcher
  // finish.
  Finished(&InboxEnd::diagnostics);
  errors_ended_.Set();
}

void Worker::Enqueue(InboxItem item) {
  // Counted before it is queued, or the dispatcher could handle the item and count it off first.
  // An event that pushes out two others changes the count by 1 - 2 = -1.
  undelivered_.fetch_add(1, std::memory_order_acq_rel);
  const size_t dropped = inbox_->Push(std::move(item));
  // Dropped items will never be dispatched.
  if (dropped > 0) undelivered_.fetch_sub(static_cast<int64_t>(dropped), std::memory_order_acq_rel);
}

uint64_t Worker::DroppedEvents() const { return inbox_->dropped(); }

void Worker::Finished(bool InboxEnd::*part) {
  bool both;
  {
    std::lock_guard lock(end_mu_);
    ended_.*part = true;
    // Two threads report here in either order; deciding under the lock lets the later one see both
    // flags and close the inbox.
    both = ended_.end_item && ended_.diagnostics;
  }
  if (both) inbox_->Close();
}

void Worker::WaitExit() {
  // Waiting for both outputs first means that exited_ implies nothing is left to read. It also
  // means that a process counts as alive until its pipes have ended.
  output_ended_.Wait();
  errors_ended_.Wait();
  const platform::ExitStatus status = child_->Wait();
  {
    std::lock_guard lock(mu_);
    exited_ = true;
    exit_code_ = status.Signaled() ? -1 : status.code;
  }
  // Set after exited_ and the code, so whoever waits on done_ finds both in place.
  done_.Set();
}

void Worker::Dispatch() {
  uint64_t reported = 0;
  Clock::time_point reported_at{};
  auto report = [&](bool last) {
    const uint64_t dropped = inbox_->dropped();
    const auto now = Clock::now();
    // The total only grows, so a line gives the difference: 120 dropped with 100 reported logs 20.
    // The last call ignores the gap, so that the final drops are logged too.
    if (dropped == reported || (!last && now - reported_at < kDropReportGap)) return;
    log_(fmt::format("Native worker {} dropped {} event(s) that its consumer was too slow for",
                     Pid(), dropped - reported));
    reported = dropped;
    reported_at = now;
  };
  while (auto item = inbox_->Pop()) {
    if (item->end) {
      End(item->failure);
      Finished(&InboxEnd::end_item);
    } else if (item->event) {
      Deliver(item->frame);
    } else {
      Route(std::move(item->frame), std::move(item->lease));
    }
    item.reset();  // an event's lease ends once it has been delivered
    // Lowered only after handling: ReadFrames takes zero as leave to pass a reply directly to its
    // caller.
    undelivered_.fetch_sub(1, std::memory_order_acq_rel);
    report(false);
  }
  report(true);
  drained_.Set();
}

void Worker::Route(pyjson::ObjectPtr reply, Lease lease) {
  const pyjson::Value* id = reply->Find("id");
  const std::string* text = id ? id->GetString() : nullptr;
  std::shared_ptr<CallState> waiting;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(text ? std::string_view(*text) : std::string_view());
    // The copied pointer keeps the state alive if its caller forgets the request once the lock is
    // released. The reply is moved only after the lookup, as text points into it.
    if (it != pending_.end()) waiting = it->second;
  }
  if (waiting) waiting->Offer(std::move(reply), std::move(lease));
}

void Worker::FailPending(const std::string& text) {
  std::lock_guard lock(mu_);
  for (auto& [id, waiting] : pending_) {
    auto reply = pyjson::NewObjectSize(2);
    reply->Set("ok", false).Set("error", text);
    // Each call gets its own object; one that already has a reply keeps it.
    waiting->Offer(std::move(reply));
  }
}

void Worker::End(std::string failure) {
  // Killed by the memory watcher: that, not the pipe's end, is why the worker is gone.
  pyjson::ObjectPtr failed;
  if (const std::optional<platform::MemoryStop> stop = child_->MemoryStopped()) {
    {
      std::lock_guard lock(mu_);
      failure = CeilingText(program_, stop->ceiling, peer_);
    }
    failed = CeilingFailure(failure, stop->ceiling);
    // The shift turns bytes into whole MiB, rounding down: 67108864 gives 64.
    log_(fmt::format("{} (it held {} MiB)", failure, stop->seen >> 20));
  }
  bool closing;
  {
    std::lock_guard lock(mu_);
    closing = closing_;
    // Done while closing as well: a worker that exits without answering "stop" thereby ends
    // Close's request at once instead of after its time-out.
    for (auto& [id, waiting] : pending_) {
      auto reply = pyjson::NewObjectSize(2);
      reply->Set("ok", false).Set("error", failure);
      waiting->Offer(std::move(reply));
    }
  }
  // Delivered without mu_ held, since the consumer may call methods of the worker that take it.
  if (!closing) Deliver(failed ? failed : Event("worker_failed", "error", failure));
}

void Worker::SetPeer(std::string peer) {
  std::lock_guard lock(mu_);
  peer_ = std::move(peer);
}

void Worker::SetBudget(std::shared_ptr<DeviceBudget> budget) { budget_.store(std::move(budget)); }

void Worker::Deliver(const pyjson::ObjectPtr& event) {
  // An exception that left the dispatcher's thread function would terminate the whole process.
  try {
    on_event_(event);
  } catch (const std::exception& e) {
    log_(fmt::format("Native event consumer failed: {}", e.what()));
  } catch (...) {
    log_("Native event consumer failed: unknown exception");
  }
}

void Worker::Close() {
  bool exited;
  {
    std::lock_guard lock(mu_);
    // Set before the stop is sent, so that the end it brings about is not reported as
    // worker_failed.
    closing_ = true;
    exited = exited_;
  }
  if (!exited) {
    try {
      Request("stop", kStopTimeout);
    } catch (const std::exception&) {
      // Ended below either way.
    }
    if (!done_.WaitFor(kEndWait)) {
      child_->Kill();
      if (!done_.WaitFor(kEndWait)) {
        child_->Kill();
        done_.Wait();
      }
    }
  }
  child_->CloseInput();
  // The wait is limited because a consumer that does not return would hold it up for good.
  drained_.WaitFor(kDrainWait);
}

void Worker::Kill() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  child_->Kill();
  // Unlike Close, this goes on when the limit passes, so the two waits here take at most 3 + 1 = 4
  // s.
  done_.WaitFor(kEndWait);
  child_->CloseInput();
  drained_.WaitFor(kDrainWait);
}

bool Worker::Alive() const {
  std::lock_guard lock(mu_);
  return !exited_;
}

std::pair<bool, int> Worker::Exited() const {
  // Both values are read under one lock, so a caller cannot see the exit without its code.
  std::lock_guard lock(mu_);
  return {exited_, exit_code_};
}

}  // namespace native

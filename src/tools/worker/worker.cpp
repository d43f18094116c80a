#include "tools/worker/worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/latch.h"
#include "base/queue.h"
#include "native/ceiling.h"
#include "native/frame.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tools/pytext/pytext.h"

namespace tools::worker {
namespace {

using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;
using namespace std::chrono_literals;

constexpr size_t kOutputBuffer = 65536;
constexpr size_t kErrorBuffer = 4096;
constexpr int kPipeSize = 1 << 20;
constexpr Duration kStopTimeout = 3s;
constexpr Duration kExitWait = 3s;
constexpr Duration kReaderWait = 1s;
using native::kPipeClosed;

// A descriptor read through a buffer: frames through the worker protocol's reader, lines of
// standard error directly.
class FDReader final : public native::Reader {
 public:
  FDReader(int fd, size_t size) : fd_(fd), buf_(size) {}

  size_t Read(char* out, size_t n) override {
    if (pos_ == len_ && n >= buf_.size()) {
      // A large read goes straight to its destination, as buffered readers do.
      ssize_t r;
      while ((r = ::read(fd_, out, n)) < 0 && errno == EINTR) {
      }
      if (r < 0) throw std::system_error(errno, std::generic_category(), "read");
      return static_cast<size_t>(r);
    }
    if (pos_ == len_ && !Fill()) return 0;
    const size_t take = std::min(n, len_ - pos_);
    std::memcpy(out, buf_.data() + pos_, take);
    pos_ += take;
    return take;
  }

  // Bytes up to and including the next line feed (or to the end); empty at the end.
  std::string ReadLine() {
    std::string out;
    for (;;) {
      if (pos_ == len_ && !Fill()) return out;
      const char* start = buf_.data() + pos_;
      const void* lf = std::memchr(start, '\n', len_ - pos_);
      const size_t take =
          lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : len_ - pos_;
      out.append(start, take);
      pos_ += take;
      if (lf) return out;
    }
  }

 private:
  bool Fill() {
    ssize_t r;
    while ((r = ::read(fd_, buf_.data(), buf_.size())) < 0 && errno == EINTR) {
    }
    if (r < 0) throw std::system_error(errno, std::generic_category(), "read");
    pos_ = 0;
    len_ = static_cast<size_t>(r);
    return r > 0;
  }

  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
};

ObjectPtr Event(std::string_view name, std::string_view key, std::string text) {
  ObjectPtr e = pyjson::NewObjectSize(2);
  e->Set("event", std::string(name)).Set(std::string(key), std::move(text));
  return e;
}

bool Finite(const Value& value) {
  if (const double* f = value.GetFloat()) return std::isfinite(*f);
  if (const pyjson::List* l = value.GetList()) {
    for (const Value& v : *l) {
      if (!Finite(v)) return false;
    }
  }
  if (const Object* o = value.GetObject()) {
    for (const auto& e : o->entries()) {
      if (!Finite(e.value)) return false;
    }
  }
  return true;
}

// The reply slot of one waiting request: at most one reply, and the outcome of its write.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool written = false;
  std::error_code write_error;
  ObjectPtr reply;
  native::Lease lease;  // the reply's, until the requester takes it or the request ends
};

struct WriteJob {
  std::string frame;
  std::shared_ptr<Slot> slot;
};

class WorkerProcess final : public Process, public Killer {
 public:
  WorkerProcess(std::unique_ptr<platform::PipedChild> child, std::string program,
                EventCallback on_event)
      : child_(std::move(child)), program_(std::move(program)), on_event_(std::move(on_event)) {
    // A larger pipe moves a big reply in fewer hand-overs between the two processes; the
    // system's default stays when it refuses.
    ::fcntl(child_->OutputFD(), F_SETPIPE_SZ, kPipeSize);
    waiter_ = std::jthread([this] {
      child_->Wait();
      exited_.Set();
    });
    reader_ = std::jthread([this] { Read(); });
    diagnostics_ = std::jthread([this] { Diagnostics(); });
    writer_ = std::jthread([this] { Write(); });
  }

  ~WorkerProcess() override {
    writes_.Close();
    if (!exited_.IsSet()) child_->Kill();
    writer_.join();
    waiter_.join();
    reader_.join();
    diagnostics_.join();
  }

  bool Alive() const override { return !exited_.IsSet(); }

  Value Request(std::string_view op, Duration timeout, const Object* args) override {
    return Exchange(op, timeout, args, true, nullptr);
  }

  Value RequestKept(std::string_view op, Duration timeout, const Object* args,
                    native::Lease& kept) override {
    kept.Reset();
    return Exchange(op, timeout, args, true, &kept);
  }

  // A request; end_on_timeout false only for Close's "stop", whose time-out still leaves the
  // child its own time to end before Close kills it.
  Value Exchange(std::string_view op, Duration timeout, const Object* args, bool end_on_timeout,
                 native::Lease* kept) {
    const std::string id = native::NewRequestID();
    ObjectPtr request = native::NewRequest(id, op, args);
    auto slot = std::make_shared<Slot>();
    WriteJob job;
    {
      std::lock_guard lock(mu_);
      if (exited_.IsSet()) {
        throw apperr::RuntimeError("Native worker exited: " + std::to_string(ExitCode()));
      }
      job.frame = detail::EncodeFrame(request);
      pending_[id] = slot;
    }
    struct Forget {
      WorkerProcess* self;
      const std::string& id;
      ~Forget() {
        std::lock_guard lock(self->mu_);
        self->pending_.erase(id);
      }
    } forget{this, id};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    job.slot = slot;
    if (!writes_.Push(std::move(job))) throw apperr::RuntimeError(std::string(kPipeClosed));

    std::unique_lock sl(slot->mu);
    if (!slot->cv.wait_until(sl, deadline, [&] { return slot->written; })) {
      sl.unlock();
      // The frame is still not through: a child that does not read is ended.
      EndTimedOut(op);
      throw Timeout(std::string(op));
    }
    if (slot->write_error) {
      throw apperr::RuntimeError("Native worker write failed: " + slot->write_error.message());
    }
    if (!slot->cv.wait_until(sl, deadline, [&] { return slot->reply != nullptr; })) {
      sl.unlock();
      if (!end_on_timeout) throw Timeout(std::string(op));
      // The worker is still busy with the request (or cannot answer at all): every later
      // request would wait behind it, and what it does or answers for it belongs to nobody.
      // It is ended before the caller learns of the time-out, so Alive() already says so and
      // the owner's next worker is a free one.
      EndTimedOut(op);
      throw Timeout(std::string(op));
    }
    ObjectPtr reply = slot->reply;
    // Taken out of the slot, which the reader may still hold for a moment after the reply: a
    // lease the caller does not keep ends when this request returns, not when the slot goes.
    native::Lease held = std::move(slot->lease);
    if (kept != nullptr) *kept = std::move(held);
    sl.unlock();
    if (const Value* ok = reply->Find("ok"); ok && pyjson::Truthy(*ok)) {
      const Value* result = reply->Find("result");
      return result ? *result : Value();
    }
    const Value* error = reply->Find("error");
    if (error == nullptr) throw apperr::RuntimeError("Native request failed");
    throw apperr::RuntimeError(error->IsString() ? error->AsString() : pytext::Repr(*error));
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    if (!exited_.IsSet()) {
      try {
        Exchange("stop", kStopTimeout, nullptr, false, nullptr);
      } catch (...) {
      }
      if (!exited_.WaitFor(kExitWait)) {
        child_->Kill();
        if (!exited_.WaitFor(kExitWait)) {
          child_->Kill();
          exited_.Wait();
        }
      }
    }
    read_done_.WaitFor(kReaderWait);
    err_done_.WaitFor(kReaderWait);
    writes_.Close();
    child_->CloseInput();
  }

  void Kill() override { child_->Kill(); }

  void SetPeer(const std::string& peer) override {
    std::lock_guard lock(mu_);
    peer_ = peer;
  }

  void SetBudget(std::shared_ptr<native::DeviceBudget> budget) override {
    budget_.store(std::move(budget));
  }

 private:
  // Kills the child after a request of op timed out and waits (up to kExitWait) for its end;
  // the owner's worker_failed names the time-out instead of the closed pipe it leads to.
  void EndTimedOut(std::string_view op) {
    {
      std::lock_guard lock(mu_);
      if (end_reason_.empty()) end_reason_ = Timeout(std::string(op)).message();
    }
    child_->Kill();
    exited_.WaitFor(kExitWait);
  }

  // The exit status for messages: the exit code, 1 for a death by signal, -1 when unknown.
  int ExitCode() const {
    std::optional<platform::ExitStatus> st = child_->Exit();
    if (!st) return -1;
    return st->Signaled() ? 1 : st->code;
  }

  void Deliver(const ObjectPtr& event) {
    if (!on_event_) return;
    try {
      on_event_(event);
    } catch (...) {
      // The owner's failure is its own; reading goes on.
    }
  }

  void Read() {
    FDReader in(child_->OutputFD(), kOutputBuffer);
    std::string failure;
    for (;;) {
      ObjectPtr frame;
      native::Lease lease;
      try {
        Value v;
        try {
          v = native::ReadFrame(in, budget_.load().get(), lease);
        } catch (const native::DeviceBudgetError& e) {
          // The frame was read past: what waits for it is told why, and the worker goes on.
          ObjectPtr refused = pyjson::NewObjectSize(2);
          refused->Set("ok", false).Set("error", std::string(e.what()));
          std::lock_guard lock(mu_);
          for (auto& [id, slot] : pending_) Fill(*slot, refused);
          continue;
        }
        if (!v.IsObject()) {
          failure = "native frame is not an object";
          break;
        }
        frame = v.AsObject();
      } catch (const std::exception& e) {
        failure = e.what();
        break;
      }
      if (frame->Find("event") != nullptr) {
        Deliver(frame);
        continue;
      }
      const Value* id = frame->Find("id");
      const std::string key = id && id->IsString() ? id->AsString() : std::string();
      std::shared_ptr<Slot> slot;
      {
        std::lock_guard lock(mu_);
        auto it = pending_.find(key);
        if (it != pending_.end()) slot = it->second;
      }
      if (slot) Fill(*slot, frame, std::move(lease));  // a late or unknown reply is dropped
    }
    bool closing;
    // Killed by the memory watcher: that, not the pipe's end, is why the worker is gone. Its end
    // is near, and is waited for, so that the owner that learns of the stop finds it not Alive()
    // and starts a fresh worker, as after a time-out.
    const std::optional<platform::MemoryStop> stop = child_->MemoryStopped();
    if (stop) exited_.WaitFor(kExitWait);
    {
      std::lock_guard lock(mu_);
      if (stop) {
        failure = native::CeilingText(program_, stop->ceiling, peer_);
      } else if (!end_reason_.empty()) {
        failure = end_reason_;
      }
      ObjectPtr failed = pyjson::NewObjectSize(2);
      failed->Set("ok", false).Set("error", failure);
      for (auto& [id, slot] : pending_) Fill(*slot, failed);
      closing = closing_;
    }
    if (!closing) {
      Deliver(stop ? native::CeilingFailure(failure, stop->ceiling)
                   : Event("worker_failed", "error", failure));
    }
    read_done_.Set();
  }

  static void Fill(Slot& slot, const ObjectPtr& reply, native::Lease lease = {}) {
    {
      std::lock_guard lock(slot.mu);
      if (slot.reply) return;  // one reply per request; a second is dropped
      slot.reply = reply;
      slot.lease = std::move(lease);
    }
    slot.cv.notify_all();
  }

  void Diagnostics() {
    FDReader in(child_->ErrorFD(), kErrorBuffer);
    try {
      for (std::string line = in.ReadLine(); !line.empty(); line = in.ReadLine()) {
        const std::string text = native::DecodeReplacing(line);
        Deliver(Event("native_diagnostic", "message", std::string(pytext::Trim(text))));
      }
    } catch (const std::exception&) {
    }
    err_done_.Set();
  }

  void Write() {
    while (std::optional<WriteJob> job = writes_.Pop()) {
      std::error_code ec = child_->WriteInput(job->frame);
      {
        std::lock_guard lock(job->slot->mu);
        job->slot->written = true;
        job->slot->write_error = ec;
      }
      job->slot->cv.notify_all();
    }
  }

  std::unique_ptr<platform::PipedChild> child_;
  const std::string program_;
  EventCallback on_event_;
  std::mutex mu_;  // guards pending_, closing_, end_reason_ and peer_
  std::unordered_map<std::string, std::shared_ptr<Slot>> pending_;
  bool closing_ = false;
  std::string end_reason_;  // why this side ended the child, when it did
  std::string peer_;
  std::atomic<std::shared_ptr<native::DeviceBudget>> budget_;
  base::Latch exited_, read_done_, err_done_;
  base::Queue<WriteJob> writes_;
  std::jthread waiter_, reader_, diagnostics_, writer_;
};

}  // namespace

namespace detail {

std::string EncodeFrame(const ObjectPtr& request) {
  // The refusals are the caller's fault, so they are invalid values; a NaN or an infinity is
  // named without the value.
  if (!Finite(Value(request))) {
    throw apperr::ValueError("Out of range float values are not JSON compliant");
  }
  try {
    return native::EncodeFrame(Value(request));
  } catch (const native::FrameError& e) {
    throw apperr::ValueError(e.what());
  }
}

}  // namespace detail

std::shared_ptr<Process> Spawn(const std::string& executable, EventCallback on_event) {
  // A write to a worker that has gone must fail with EPIPE instead of ending the program.
  platform::IgnoreBrokenPipe();
  return std::make_shared<WorkerProcess>(
      platform::PipedChild::Start({executable}, platform::WorkerMemoryCeiling()), executable,
      std::move(on_event));
}

}  // namespace tools::worker

/*
 * Carries a topic instance from a mark to a published frame. A mark passes the throttle, which
 * puts the instance in its sink's queue; the queued Build reads the route, compares the answer
 * with the stored one and publishes a full or delta frame if it changed. Build ends with Done,
 * which lets the throttle fire again, and may arm a timer that marks the instance later. Throttle
 * and instance each guard their state with their own mutex, released before fire or Publish runs.
 */
#include "push/instance.h"

#include <chrono>

namespace push::detail {

namespace {

constexpr Clock::Duration kDefaultGap = std::chrono::milliseconds(100);

// Runs fn when leaving the scope.
template <typename Fn>
class Finally {
 public:
  explicit Finally(Fn fn) : fn_(std::move(fn)) {}
  // Runs during unwinding too, so fn must not throw: an exception leaving a destructor ends the
  // program.
  ~Finally() { fn_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  Fn fn_;
};

}  // namespace

Throttle::Throttle(std::shared_ptr<Clock> clock, Clock::Duration gap, std::function<void()> fire)
    : clock_(std::move(clock)),
      gap_(gap > Clock::Duration::zero() ? gap : kDefaultGap),
      fire_(std::move(fire)) {}

std::shared_ptr<Throttle> Throttle::Make(std::shared_ptr<Clock> clock, Clock::Duration gap,
                                         std::function<void()> fire) {
  return std::make_shared<Throttle>(std::move(clock), gap, std::move(fire));
}

void Throttle::Mark() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || timer_) return;
    if (running_) {
      again_ = true;
      return;
    }
    Clock::Time now = clock_->Now();
    if (last_) {
      // The gap counts from the last start: with 100 ms and a start at 0, a mark at 30 waits 70.
      Clock::Duration wait = *last_ + gap_ - now;
      if (wait > Clock::Duration::zero()) {
        timer_ = clock_->AfterFunc(wait, [weak = weak_from_this()] {
          if (auto self = weak.lock()) self->Expired();
        });
        return;
      }
    }
    running_ = true;
    last_ = now;
  }
  // Called after unlocking, because fire may lead back into Mark or Done, which take the same
  // mutex.
  fire_();
}

void Throttle::Expired() {
  {
    std::lock_guard lock(mu_);
    // A callback already under way when Close runs finds the timer cleared and does nothing.
    if (closed_ || !timer_) return;
    timer_.reset();
    running_ = true;
    last_ = clock_->Now();
  }
  fire_();
}

void Throttle::Done() {
  bool again;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    again = again_;
    again_ = false;
  }
  // Goes through Mark so the gap still holds: with 100 ms, a build ending at 40 waits 60, one
  // ending at 150 fires at once.
  if (again) Mark();
}

void Throttle::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (timer_) {
    timer_->Stop();
    timer_.reset();
  }
}

// Members are initialized in declaration order, so key_ reads query before query_ takes it over.
// An empty query gives a key such as "health?".
Instance::Instance(TopicPtr topic, std::string query, std::shared_ptr<Clock> clock,
                   std::weak_ptr<Sink> sink)
    : topic_(std::move(topic)),
      key_(topic_->name + "?" + query),
      query_(std::move(query)),
      clock_(std::move(clock)),
      sink_(std::move(sink)) {}

std::shared_ptr<Instance> Instance::Make(TopicPtr topic, std::string query,
                                         std::shared_ptr<Clock> clock, std::weak_ptr<Sink> sink) {
  auto in = std::make_shared<Instance>(std::move(topic), std::move(query), clock, sink);
  // The instance owns the throttle and the throttle owns this callback, so a strong pointer would
  // keep them all alive forever.
  std::weak_ptr<Instance> weak = in;
  in->throttle_ = Throttle::Make(std::move(clock), in->topic_->gap, [weak, sink] {
    auto self = weak.lock();
    auto area = sink.lock();
    if (self && area) area->Queue(std::move(self));
  });
  return in;
}

void Instance::Build() {
  // Declared first so that it runs last, on early returns and exceptions as well. Without Done the
  // throttle would stay in its running state and merely note further marks.
  Finally done([this] { throttle_->Done(); });
  if (closed_.load()) return;
  const Topic& topic = *topic_;
  Answer answer = topic.get(query_, std::move(spare_));
  std::string& body = answer.body;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  std::string compare;
  if (!topic.ignore.empty()) compare = WithoutMember(body, topic.ignore);
  const std::string& stored_compare = topic.ignore.empty() ? body_ : compare_;
  const std::string& new_compare = topic.ignore.empty() ? body : compare;

  // Only this task writes the stored answer, so reading it here needs no lock.
  const bool keyed = topic.kind == 1 && answer.status == 200;
  // The check on rev_ makes the first answer revision 1 even if it is empty.
  if (rev_ > 0 && answer.status == status_ && new_compare == stored_compare) {
    if (body != body_) {
      // Only the ignored member changed: no revision, but later full frames carry the new
      // body, and rows always describe the body they are sent with.
      Rows rows = keyed ? Parse(topic, body, parsed_) : Rows{};
      std::lock_guard lock(mu_);
      body_.swap(body);
      parsed_ = std::move(rows);
      full_.reset();
    }
    spare_ = std::move(body);
    ArmRefresh();
    return;
  }

  const int64_t revision = rev_ + 1;
  // A delta needs rows on both sides, so the old and the new answer must both have status 200.
  const bool has_base = rev_ > 0 && status_ == 200 && keyed;
  Frame frame;
  // A large list with a few changed rows: only those are parsed, and the stored rows keep
  // their keys and index (the new body's rows are the stored ones with these ends and tail).
  std::vector<size_t> ends;
  size_t tail = 0;
  bool patched = false;
  if (has_base && topic.ignore.empty()) {
    std::string members;
    if (ChangedRows(topic, body_, parsed_, body, ends, tail, members) &&
        members.size() < body.size()) {
      frame = std::make_shared<const std::string>(DeltaFrame(topic.name, revision, rev_, members));
      patched = true;
    }
  }
  Rows rows;
  if (!patched && keyed) rows = Parse(topic, body, parsed_);
  if (!patched && has_base) {
    std::string members;
    if (Delta(body_, parsed_, body, rows, members) && members.size() < body.size()) {
      frame = std::make_shared<const std::string>(DeltaFrame(topic.name, revision, rev_, members));
    }
  }
  const bool full = frame == nullptr;
  if (full) {
    frame = std::make_shared<const std::string>(
        detail::FullFrame(topic.name, revision, answer.status, body, rows));
  }
  {
    std::lock_guard lock(mu_);
    rev_ = revision;
    status_ = answer.status;
    // The swap comes after the frame is made from body and leaves the old text there as the next
    // spare buffer. Body and row offsets change under one lock, so FullFrame never combines two
    // answers.
    body_.swap(body);
    compare_ = std::move(compare);
    if (patched) {
      parsed_.ends = std::move(ends);
      parsed_.tail = tail;
    } else {
      parsed_ = std::move(rows);
    }
    // After a delta the cache is emptied, and FullFrame builds the text when asked.
    full_ = full ? frame : nullptr;
  }
  spare_ = std::move(body);
  // The new state is stored and the lock released by now, so the sink may call FullFrame from
  // Publish.
  if (auto area = sink_.lock()) area->Publish(*this, frame, revision);
  ArmRefresh();
}

std::pair<Frame, int64_t> Instance::FullFrame() {
  std::lock_guard lock(mu_);
  if (rev_ == 0) return {nullptr, 0};
  if (!full_) {
    full_ = std::make_shared<const std::string>(
        detail::FullFrame(topic_->name, rev_, status_, body_, parsed_));
  }
  return {full_, rev_};
}

void Instance::ArmRefresh() {
  const Topic& topic = *topic_;
  if (topic.every <= std::chrono::milliseconds::zero() || closed_.load()) return;
  if (topic.refresh_while && !topic.refresh_while()) return;
  std::lock_guard lock(mu_);
  // A pending refresh keeps its time: with a period of 5 s, a marked build at 2 s leaves the
  // refresh due at 5 s.
  if (refresh_) return;
  refresh_ = clock_->AfterFunc(topic.every, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu_);
      // Cleared before the mark, so the build it causes can arm the next refresh.
      self->refresh_.reset();
    }
    self->Mark();
  });
}

void Instance::Close() {
  // Set before the timers stop, so a build that is just ending does not arm a new refresh.
  closed_.store(true);
  throttle_->Close();
  std::lock_guard lock(mu_);
  if (refresh_) {
    refresh_->Stop();
    refresh_.reset();
  }
}

int64_t Instance::Revision() {
  std::lock_guard lock(mu_);
  return rev_;
}

}  // namespace push::detail

/*
 * Keeps greeted IED workers ready, so that one can be taken instead of launched. Fill starts a
 * thread that launches them one at a time up to the wanted count, and Take hands out the oldest if
 * the executable on disk is unchanged. mu_ guards the queue, its stamp and the flags, while
 * launching and closing happen outside it.
 */
#include "runtime/run/spares.h"

#include <sys/stat.h>

#include <chrono>
#include <vector>

#include "runtime/values/ied_model.h"

namespace runtime {

// Where a spare's events go: nowhere until the spare is taken.
struct SpareIeds::Route {
  std::mutex mu;
  native::EventFunc deliver;

  void Event(const pyjson::ObjectPtr& event) {
    // Copied under the lock and called after it, so a slow receiver holds up neither Set nor other
    // events. Events before Set are dropped.
    native::EventFunc target;
    {
      std::lock_guard lock(mu);
      target = deliver;
    }
    if (target) target(event);
  }
  void Set(native::EventFunc f) {
    std::lock_guard lock(mu);
    deliver = std::move(f);
  }
};

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return FileStamp{st.st_size,
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

size_t SimulatedIeds(const pyjson::Object& project) {
  size_t n = 0;
  for (const auto& ied : ProjectIeds(project)) n += RoleOf(*ied) == "simulated";
  return n;
}

SpareIeds::~SpareIeds() { Close(); }

void SpareIeds::Fill(size_t count) {
  std::lock_guard lock(mu_);
  if (closed_ || filling_ || ready_.size() >= count) return;
  if (fill_.joinable()) fill_.join();  // the last fill has ended (filling_ is clear)
  filling_ = true;
  fill_ = std::thread([this, count] { RunFill(count); });
}

void SpareIeds::RunFill(size_t count) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || ready_.size() >= count) break;
    }
    // Taken before the launch: if the file is replaced meanwhile, the older stamp makes Take
    // reject the spare.
    const std::optional<FileStamp> stamp = StampOf(executable_);
    if (!stamp) break;
    std::optional<Spare> spare = Start();
    if (!spare) break;
    bool kept = false;
    {
      std::lock_guard lock(mu_);
      // One stamp_ stands for the whole queue, so a spare with a different stamp is kept only when
      // the queue is empty.
      if (!closed_ && (ready_.empty() || stamp_ == stamp)) {
        ready_.push_back(std::move(*spare));
        stamp_ = stamp;
        kept = true;
      }
    }
    if (!kept) {
      spare->worker->Close();
      break;
    }
  }
  std::lock_guard lock(mu_);
  filling_ = false;
}

std::optional<SpareIeds::Spare> SpareIeds::Start() {
  auto route = std::make_shared<Route>();
  std::unique_ptr<native::Ied> worker;
  try {
    worker = native::StartIed(executable_,
                              [route](const pyjson::ObjectPtr& event) { route->Event(event); });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  try {
    worker->Request("hello", native::kIedTimeout);
  } catch (const std::exception&) {
    worker->Close();
    return std::nullopt;
  }
  return Spare{std::move(worker), std::move(route)};
}

std::unique_ptr<native::Ied> SpareIeds::Take(native::EventFunc on_event) {
  for (;;) {
    Spare spare;
    std::optional<FileStamp> stamp;
    {
      std::lock_guard lock(mu_);
      if (ready_.empty()) return nullptr;
      spare = std::move(ready_.front());
      ready_.pop_front();
      stamp = stamp_;
    }
    const std::optional<FileStamp> now = StampOf(executable_);
    // All queued spares share this stamp, so they are discarded together and the caller gets null.
    if (!now || now != stamp) {
      Discard();
      spare.worker->Close();
      return nullptr;
    }
    // A spare may have died while waiting; it is closed and the next one is tried.
    if (spare.worker->Exited().first) {
      spare.worker->Close();
      continue;
    }
    spare.route->Set(std::move(on_event));
    return std::move(spare.worker);
  }
}

void SpareIeds::Discard() {
  std::deque<Spare> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(ready_);
  }
  CloseSpares(std::move(taken));
}

void SpareIeds::CloseSpares(std::deque<Spare> spares) {
  std::vector<std::thread> closers;
  // One thread per spare lets the closes overlap instead of adding up.
  for (auto& s : spares) closers.emplace_back([w = s.worker.get()] { w->Close(); });
  for (auto& t : closers) t.join();
}

void SpareIeds::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // closed_ is already set, so the fill ends at its next check and can add nothing after Discard.
  WaitFill();
  Discard();
}

void SpareIeds::WaitFill() {
  std::thread fill;
  {
    std::lock_guard lock(mu_);
    fill.swap(fill_);
  }
  if (fill.joinable()) fill.join();
}

size_t SpareIeds::Ready() const {
  std::lock_guard lock(mu_);
  return ready_.size();
}

}  // namespace runtime

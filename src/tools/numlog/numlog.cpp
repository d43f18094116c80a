#include "tools/numlog/numlog.h"

#include "pycompat/pycompat.h"

namespace tools::numlog {
namespace {

ObjectPtr CopyOf(const Object& o) { return Object::FromEntries(o.entries()); }

}  // namespace

double Now() { return pycompat::TimeTime(); }

ObjectPtr Log::Add(ObjectPtr entry) {
  ObjectPtr copy;
  {
    std::lock_guard lock(mu_);
    ++sequence_;
    entry->Set("seq", sequence_).Set("at", Now());
    entries_.push_back(entry);
    while (entries_.size() > capacity_) entries_.pop_front();
    copy = CopyOf(*entry);
  }
  Notify();
  return copy;
}

void Log::Update(int64_t seq, const Object& fields) {
  {
    std::lock_guard lock(mu_);
    for (const ObjectPtr& e : entries_) {
      const pyjson::Value* s = e->Find("seq");
      if (s != nullptr && s->IsInt() && s->AsInt() == seq) {
        for (const auto& f : fields.entries()) e->Set(f.key, f.value);
        break;
      }
    }
  }
  Notify();
}

ObjectPtr Log::After(int64_t seq, size_t limit) const {
  pyjson::ListPtr copies = pyjson::NewList();
  int64_t last;
  {
    std::lock_guard lock(mu_);
    for (const ObjectPtr& e : entries_) {
      const pyjson::Value* s = e->Find("seq");
      if (s != nullptr && s->IsInt() && s->AsInt() > seq) copies->emplace_back(CopyOf(*e));
    }
    last = sequence_;
  }
  const size_t dropped = copies->size() > limit ? copies->size() - limit : 0;
  copies->erase(copies->begin(), copies->begin() + static_cast<std::ptrdiff_t>(dropped));
  ObjectPtr out = pyjson::NewObjectSize(3);
  out->Set("entries", pyjson::Value(std::move(copies)))
      .Set("last", last)
      .Set("dropped", static_cast<int64_t>(dropped));
  return out;
}

int64_t Log::Sequence() const {
  std::lock_guard lock(mu_);
  return sequence_;
}

void Log::Clear() {
  {
    std::lock_guard lock(mu_);
    entries_.clear();
  }
  Notify();
}

void Log::Watch(std::function<void()> hook) {
  watch_.store(hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr);
}

void Log::Notify() const {
  if (auto hook = watch_.load()) (*hook)();
}

}  // namespace tools::numlog

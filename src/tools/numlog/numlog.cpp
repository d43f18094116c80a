#include "tools/numlog/numlog.h"

#include "pycompat/pycompat.h"

namespace tools::numlog {
namespace {

ObjectPtr CopyOf(const Object& o) { return Object::FromEntries(o.entries()); }

// The entry's text as a page gives it.
size_t TextBytes(const ObjectPtr& entry) { return pyjson::Compact(pyjson::Value(entry)).size(); }

}  // namespace

double Now() { return pycompat::TimeTime(); }

ObjectPtr Log::Add(ObjectPtr entry) {
  ObjectPtr copy;
  {
    std::lock_guard lock(mu_);
    ++sequence_;
    entry->Set("seq", sequence_).Set("at", Now());
    const size_t bytes = TextBytes(entry);
    entries_.push_back({entry, bytes});
    bytes_ += bytes;
    Trim();
    copy = CopyOf(*entry);
  }
  Notify();
  return copy;
}

void Log::Update(int64_t seq, const Object& fields) {
  {
    std::lock_guard lock(mu_);
    for (Kept& k : entries_) {
      const pyjson::Value* s = k.entry->Find("seq");
      if (s != nullptr && s->IsInt() && s->AsInt() == seq) {
        for (const auto& f : fields.entries()) k.entry->Set(f.key, f.value);
        bytes_ -= k.bytes;
        k.bytes = TextBytes(k.entry);
        bytes_ += k.bytes;
        Trim();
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
    for (const Kept& k : entries_) {
      const pyjson::Value* s = k.entry->Find("seq");
      if (s != nullptr && s->IsInt() && s->AsInt() > seq) copies->emplace_back(CopyOf(*k.entry));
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

void Log::Trim() {
  while (!entries_.empty() &&
         (entries_.size() > capacity_ || (bytes_ > max_bytes_ && entries_.size() > 1))) {
    bytes_ -= entries_.front().bytes;
    entries_.pop_front();
  }
}

size_t Log::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

size_t Log::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

int64_t Log::Sequence() const {
  std::lock_guard lock(mu_);
  return sequence_;
}

void Log::Clear() {
  {
    std::lock_guard lock(mu_);
    entries_.clear();
    bytes_ = 0;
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

#include "project/digest_memo.h"

namespace project::detail {

const std::string* DigestMemo::Find(const std::string& text) const {
  Key key = KeyOf(text);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  if (key.size == 0) return &it->second.digest;  // no storage to recycle
  if (pyjson::SharedText shared = it->second.shared.lock();
      shared && shared->data() == key.data && shared->size() == key.size) {
    return &it->second.digest;
  }
  // Stale once its owner let go of the storage (an object changed in place, against the rules
  // of committed documents).
  std::shared_ptr<const pyjson::Object> owner = it->second.owner.lock();
  const pyjson::Value* held = owner ? owner->Find("source") : nullptr;
  const std::string* s = held ? held->GetString() : nullptr;
  if (s == nullptr || s->data() != key.data || s->size() != key.size) return nullptr;
  return &it->second.digest;
}

const std::string& DigestMemo::Put(const pyjson::ObjectPtr& owner, const std::string& text,
                                   std::string digest) {
  const pyjson::Value* held = owner ? owner->Find("source") : nullptr;
  pyjson::SharedText shared = held ? held->SharedString() : nullptr;
  if (shared && shared.get() != &text) shared.reset();
  Entry& e = entries_[KeyOf(text)];
  e = Entry{owner, std::move(shared), std::move(digest)};
  return e.digest;
}

const std::string& DigestMemo::Get(const pyjson::ObjectPtr& owner, const std::string& text,
                                   const DigestFunc& digest) {
  if (const std::string* d = Find(text)) return *d;
  return Put(owner, text, digest(text));
}

void DigestMemo::KeepOnly(const KeySet& keep) {
  std::erase_if(entries_, [&](const auto& e) { return !keep.contains(e.first); });
}

}  // namespace project::detail

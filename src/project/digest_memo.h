// Internal: a memo of SHA-256 digests keyed by the identity of a text's storage (its address
// and length), so that a text seen before costs one map look-up instead of a pass over its
// bytes.
//
// A document text is a string inside its IED object, or a shared text that several IED objects
// hold. Each entry remembers the owner it was seen in, and a hit counts only while the owner is
// alive and still holds that very storage under `source`: an address that was released and
// reused for another text can never give a stale digest. For a shared text the entry also
// remembers the text itself, and a hit counts while that text is alive (it never changes), so
// the other IEDs of one file keep the hit after the first owner is gone. Both are held weakly,
// so the memo never keeps a dropped IED (its SCL text, model and signals) alive. Not
// thread-safe; the memo's owner locks it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "pyjson/value.h"

namespace project::detail {

class DigestMemo {
 public:
  struct Key {
    const char* data;
    size_t size;
    bool operator==(const Key& o) const { return data == o.data && size == o.size; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.data) ^ (k.size * 0x9E3779B97F4A7C15ull);
    }
  };
  using KeySet = std::unordered_set<Key, KeyHash>;
  using DigestFunc = std::function<std::string(std::string_view)>;

  static Key KeyOf(const std::string& text) { return {text.data(), text.size()}; }

  // The remembered digest of text, or nullptr on a miss (also when the entry's owner no longer
  // holds that storage).
  const std::string* Find(const std::string& text) const;
  // Remembers the digest of text, which owner holds under `source`.
  const std::string& Put(const pyjson::ObjectPtr& owner, const std::string& text,
                         std::string digest);
  // Find, else Put of digest(text). The reference stays valid until the entry is erased.
  const std::string& Get(const pyjson::ObjectPtr& owner, const std::string& text,
                         const DigestFunc& digest);

  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }
  // Drops every entry whose key is not in keep.
  void KeepOnly(const KeySet& keep);

 private:
  struct Entry {
    std::weak_ptr<const pyjson::Object> owner;
    std::weak_ptr<const std::string> shared;  // the owner's shared text, when it held one
    std::string digest;
  };
  std::unordered_map<Key, Entry, KeyHash> entries_;
};

}  // namespace project::detail

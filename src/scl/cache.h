// Facts derived from an IED's SCL text that the import does not store, computed on demand and
// kept in process memory: its typed controls, its writable deadband references and the common
// data class of each data object. Keys rest on the SHA-256 digest of the text, so two texts
// never share an entry.
//
// Every function may be called from any thread. Returned values are shared between callers and
// must be treated as read-only. Errors are never stored in a source cache; a failed document
// pass (apperr::Error) stays in the document cache until it is emptied.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "apperr/error.h"
#include "pyjson/value.h"
#include "scl/model.h"
#include "scl/xmldoc/xmldoc.h"

namespace scl {

using Deadbands = std::shared_ptr<const std::vector<std::string>>;

// The typed-control objects of one IED (an empty list for an IED without a station server or
// not in the text). Throws the document's error or the IED's walk error.
pyjson::ListPtr CachedExtendedControls(std::string_view id, std::string_view name,
                                       std::string_view text);
// The writable deadband references of one IED, sorted. Throws the document's error only.
Deadbands CachedDeadbandWrites(std::string_view id, std::string_view name, std::string_view text);
// Data-object reference -> cdc of one IED. Throws only the document entry's errors.
pyjson::ObjectPtr CachedDataClasses(std::string_view id, std::string_view name,
                                    std::string_view text);

// The same with a text the caller holds shared: repeated calls with the same id, name and text
// object skip the digest. The cache holds the text weakly: what it derived from a text goes
// once that text and every other of the same bytes it was asked for have gone.
pyjson::ListPtr CachedExtendedControls(std::string_view id, std::string_view name,
                                       const std::shared_ptr<const std::string>& text);
Deadbands CachedDeadbandWrites(std::string_view id, std::string_view name,
                               const std::shared_ptr<const std::string>& text);
pyjson::ObjectPtr CachedDataClasses(std::string_view id, std::string_view name,
                                    const std::shared_ptr<const std::string>& text);

// The same for an IED object by its `id`, `name` and `source` (a missing member or one that is
// not a text counts as empty); a `source` held as a shared text takes the fast path.
pyjson::ListPtr CachedExtendedControls(const pyjson::Object& ied);
Deadbands CachedDeadbandWrites(const pyjson::Object& ied);
pyjson::ObjectPtr CachedDataClasses(const pyjson::Object& ied);

// The uncached data-class rule.
pyjson::ObjectPtr DataClasses(std::string_view source, std::string_view ied_name);
// The writable deadband references of one station server, sorted by bytes.
std::vector<std::string> DeadbandWrites(const xmldoc::Element& server, const TypeTable& types,
                                        std::string_view ied_name);

// Lower-case hex SHA-256 of the text.
std::string Sha256Hex(std::string_view text);
// The same for a shared text, computed once per text object while it lives: a station's source
// is one shared text of tens of megabytes that every IED of the station holds. Callers of one
// new text meanwhile wait for the one digest. Any thread.
std::string SharedSha256Hex(const std::shared_ptr<const std::string>& text);

// What the document pass keeps for one IED.
struct ExtendedResult {
  pyjson::ListPtr list;              // typed controls; null when the walk failed
  std::optional<apperr::Error> err;  // the walk's error
  Deadbands writable;
};
using DocumentResults = std::unordered_map<std::string, ExtendedResult>;

// Typed controls and writable deadbands of every IED of one SCL text. Throws the document
// entry's errors and "Missing DataTypeTemplates".
DocumentResults ExtendedForDocument(std::string_view source);

// One computation per document text: the first caller runs the pass, callers of the same text
// meanwhile wait for it and share its results. The results of a text given as a shared owner
// are kept while such a text lives, and go at the next new document once every text they were
// asked for has gone; results asked for without an owner stay until 1024 documents, when the
// cache forgets everything.
class DocumentCache {
 public:
  using Pass = std::function<DocumentResults(std::string_view)>;
  explicit DocumentCache(Pass pass) : pass_(std::move(pass)) {}

  // The IED's result (an empty one when the document has no such IED); throws the document's
  // error. A pass that fails with anything but apperr::Error is not remembered. owner, when
  // given, holds text (text must view *owner), whose digest is then made once.
  ExtendedResult Result(std::string_view text, std::string_view name,
                        const std::shared_ptr<const std::string>* owner = nullptr);
  // The number of documents whose results are kept.
  size_t size();

 private:
  struct Call;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_;
  Pass pass_;
};

// A map from (id, name, digest of the text) to a derived value, with a fast path by the
// identity of a shared text. Forgets everything when a map has reached 1024 entries at a store.
// The mutex is held only for map access; two callers missing one key both compute, and the
// first stored value is the one both return.
//
// A shared text is held weakly: a value stored through one lives while some text it was stored
// for does, and goes at the next store once they all have gone (each new version of a station
// is another text, and its values would otherwise stay until the cache filled). A value stored
// without a shared text stays until the cache starts over.
template <typename V>
class SourceCache {
 public:
  static constexpr size_t kMaxEntries = 1024;

  // owner, when given, holds text (text must view *owner).
  V Get(std::string_view id, std::string_view name, std::string_view text,
        const std::shared_ptr<const std::string>* owner, const std::function<V()>& compute) {
    std::string identity;
    if (owner) {
      identity = IdentityKey(id, name, text);
      std::lock_guard lock(mu_);
      if (auto it = identities_.find(identity);
          it != identities_.end() && Same(it->second, *owner)) {
        if (auto v = values_.find(it->second.key); v != values_.end()) return v->second.value;
      }
    }
    std::string key(id);
    key += '|';
    key += name;
    key += '|';
    key += owner ? SharedSha256Hex(*owner) : Sha256Hex(text);
    std::optional<V> value;
    {
      std::lock_guard lock(mu_);
      if (auto v = values_.find(key); v != values_.end()) value = v->second.value;
    }
    if (!value) value = compute();
    std::lock_guard lock(mu_);
    Sweep();
    if (identities_.size() >= kMaxEntries || values_.size() >= kMaxEntries) {
      identities_.clear();
      values_.clear();
    }
    auto stored = values_.emplace(key, Slot{std::move(*value), false}).first;
    if (owner) {
      stored->second.tied = true;
      identities_[identity] = Entry{*owner, key};
    }
    return stored->second.value;
  }

  size_t size() {
    std::lock_guard lock(mu_);
    return values_.size();
  }

 private:
  struct Entry {
    std::weak_ptr<const std::string> text;  // the text object the identity was made from
    std::string key;
  };
  struct Slot {
    V value;
    bool tied;  // stored through a shared text: lives while such a text does
  };
  // Whether the entry was made from this very text object (not a later one at its address).
  static bool Same(const Entry& e, const std::shared_ptr<const std::string>& text) {
    return !e.text.owner_before(text) && !text.owner_before(e.text) && !e.text.expired();
  }
  static std::string IdentityKey(std::string_view id, std::string_view name,
                                 std::string_view text) {
    std::string k(id);
    k += '\0';
    k += name;
    k += '\0';
    k += std::to_string(reinterpret_cast<uintptr_t>(text.data()));
    k += '\0';
    k += std::to_string(text.size());
    return k;
  }
  // Drops the identities of texts that have gone and the values no live text names.
  void Sweep() {
    std::erase_if(identities_, [](const auto& e) { return e.second.text.expired(); });
    std::unordered_set<std::string_view> named;
    for (const auto& e : identities_) named.insert(e.second.key);
    std::erase_if(values_,
                  [&](const auto& v) { return v.second.tied && !named.contains(v.first); });
  }

  std::mutex mu_;
  std::unordered_map<std::string, Entry> identities_;
  std::unordered_map<std::string, Slot> values_;
};

}  // namespace scl

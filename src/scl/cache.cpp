// The process-wide caches of SCL derivatives and the document pass behind them.
#include "scl/cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "base/hex.h"
#include "base/latch.h"
#include "scl/comm.h"
#include "scl/document.h"

namespace scl {

// Derives the typed controls, writable deadbands and data classes of an IED from its SCL text and
// keeps them in two layers. An entry point first asks a SourceCache for its kind of value. On a
// miss, controls and deadbands go on to one shared DocumentCache, whose pass covers every IED of
// the text at once, so the station's other IEDs find their results ready. Data classes skip that
// second layer and are computed for each IED. Both layers key on the text's digest, which is
// remembered per shared text object so that large sources are not hashed again.
std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  // Only the first size bytes are filled: 32 for SHA-256, which gives 64 hex characters.
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

namespace {

// The digests of shared texts by their address; an entry counts only for the text object it
// was made from (the same control block), never for a later text at a reused address.
struct Digests {
  // The flag sits in the slot, apart from mu, so hashing a large text blocks only callers of that
  // same text and not lookups of others.
  struct Slot {
    std::weak_ptr<const std::string> text;
    std::once_flag once;
    std::string digest;
  };
  std::mutex mu;
  std::unordered_map<const std::string*, std::shared_ptr<Slot>> slots;
  size_t sweep_at = 64;

  std::shared_ptr<Slot> SlotOf(const std::shared_ptr<const std::string>& text) {
    std::lock_guard lock(mu);
    std::shared_ptr<Slot>& slot = slots[text.get()];
    // Neither pointer ordering before the other means one control block. The slot's weak pointer
    // keeps the old block allocated, so a later text cannot share it even if its string lands at
    // the same address.
    if (!slot || slot->text.owner_before(text) || text.owner_before(slot->text)) {
      slot = std::make_shared<Slot>();
      slot->text = text;
    }
    std::shared_ptr<Slot> found = slot;
    // The threshold follows the number of live slots, which keeps sweeps rare: if 50 of 64
    // survive, the next sweep waits for 100 slots; if 10 survive, for 64. The slot just found
    // stays, because the caller holds its text.
    if (slots.size() >= sweep_at) {
      std::erase_if(slots, [](const auto& e) { return e.second->text.expired(); });
      sweep_at = std::max<size_t>(64, slots.size() * 2);
    }
    return found;
  }
};

Digests& TheDigests() {
  static Digests* digests = new Digests;  // never destroyed: texts may outlive static destruction
  return *digests;
}

}  // namespace

std::string SharedSha256Hex(const std::shared_ptr<const std::string>& text) {
  if (!text) return Sha256Hex("");
  std::shared_ptr<Digests::Slot> slot = TheDigests().SlotOf(text);
  // A throwing digest leaves the flag unset: the next caller tries again.
  std::call_once(slot->once, [&] { slot->digest = Sha256Hex(*text); });
  return slot->digest;
}

// State shared by the caller that runs a pass and those waiting for it. results and err are
// written before done is set and read by waiters only after it, so they need no lock; texts and
// unowned are guarded by the cache's mutex.
struct DocumentCache::Call {
  base::Latch done;
  DocumentResults results;
  std::exception_ptr err;
  // The shared texts the results were asked for (under the cache's lock); while one of them
  // lives the results stay. Empty when a caller without an owner asked: kept until the cache
  // starts over.
  std::vector<std::weak_ptr<const std::string>> texts;
  bool unowned = false;

  void Asked(const std::shared_ptr<const std::string>* owner) {
    if (owner == nullptr || !*owner) {
      unowned = true;
      return;
    }
    // Dropping expired owners first keeps the list no longer than the number of live text objects
    // with these bytes.
    std::erase_if(texts, [](const auto& t) { return t.expired(); });
    for (const auto& t : texts) {
      if (!t.owner_before(*owner) && !owner->owner_before(t)) return;
    }
    texts.push_back(*owner);
  }
  bool Gone() const {
    // An empty list also counts as gone. No lookup sees a new call in that state, since Result
    // inserts it and records its first owner under one lock.
    return !unowned && std::ranges::all_of(texts, [](const auto& t) { return t.expired(); });
  }
};

ExtendedResult DocumentCache::Result(std::string_view text, std::string_view name,
                                     const std::shared_ptr<const std::string>* owner) {
  // Made before the lock is taken, so hashing never holds up other documents. For "abc" the key is
  // its digest followed by "|3".
  const std::string key =
      (owner ? SharedSha256Hex(*owner) : Sha256Hex(text)) + "|" + std::to_string(text.size());
  std::shared_ptr<Call> call;
  bool run = false;
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    if (it != calls_.end()) {
      call = it->second;
    } else {
      // Dropping a call that is still running is harmless to its callers: each holds it by shared
      // pointer. A later request for that text just starts another pass.
      std::erase_if(calls_, [](const auto& c) { return c.second->Gone(); });
      if (calls_.size() >= 1024) calls_.clear();
      call = std::make_shared<Call>();
      calls_.emplace(key, call);
      run = true;
    }
    call->Asked(owner);
  }
  // The pass runs without the mutex, so other documents can be looked up or computed meanwhile.
  if (run) {
    // The waiters are released on every path, a throwing pass included.
    struct Release {
      // Fires at the end of this block, after results or err is set and after a failed call has
      // left the map, so nobody wakes to a half-written call.
      base::Latch& done;
      ~Release() { done.Set(); }
    } release{call->done};
    try {
      call->results = pass_(text);
    } catch (const apperr::Error&) {
      call->err = std::current_exception();
    } catch (...) {
      // Not a verdict on the document (memory, a bug): let the next caller try again.
      call->err = std::current_exception();
      std::lock_guard lock(mu_);
      // The map may have been emptied during the pass and the key taken by a newer call; the
      // comparison leaves that one in place.
      if (auto it = calls_.find(key); it != calls_.end() && it->second == call) calls_.erase(it);
    }
  } else {
    call->done.Wait();
  }
  if (call->err) std::rethrow_exception(call->err);
  if (auto it = call->results.find(std::string(name)); it != call->results.end()) return it->second;
  // An unknown IED is not an error: it gets a fresh empty list and no deadbands, and nothing is
  // added to the shared results.
  return ExtendedResult{pyjson::NewList(), std::nullopt,
                        std::make_shared<const std::vector<std::string>>()};
}

size_t DocumentCache::size() {
  std::lock_guard lock(mu_);
  return calls_.size();
}

DocumentResults ExtendedForDocument(std::string_view source) {
  const Document doc = ParseDocument(source);
  const Element& root = *doc.root;
  // Checked before any IED, so this fails the whole document, unlike a walk error, which stays
  // with its own IED.
  if (root.Find("DataTypeTemplates") == nullptr) throw apperr::New("Missing DataTypeTemplates");
  const TypeTable types = DocumentTypes(root);
  TypedHolders holders(types);
  DocumentResults results;
  for (const auto& ied : root.children()) {
    if (ied->tag() != "IED") continue;
    const std::string name(ied->GetOr("name", ""));
    const StationAccess access = StationOf(root, *ied);
    ExtendedResult& r = results[name];
    if (access.server == nullptr) {
      r = ExtendedResult{pyjson::NewList(), std::nullopt,
                         std::make_shared<const std::vector<std::string>>()};
      continue;
    }
    // Set before the walk, so an IED whose walk fails, say on an unresolved LNodeType, still has
    // its deadbands.
    r.writable = std::make_shared<const std::vector<std::string>>(
        DeadbandWrites(*access.server, types, name));
    Builder builder(types, nullptr);
    builder.SetSkip(&holders);
    try {
      WalkObjects(builder, *access.server, name);
      // Reached only when the whole walk succeeded; a partial set of controls is never published.
      r.list = pyjson::NewList();
      for (const pyjson::ObjectPtr& c : builder.typed_controls()) r.list->emplace_back(c);
    } catch (const apperr::Error& e) {
      r.err = e;
    }
  }
  return results;
}

namespace {

// Controls and deadbands share this instance, so asking for both on one text costs a single pass.
DocumentCache& Documents() {
  static DocumentCache cache(ExtendedForDocument);
  return cache;
}

SourceCache<pyjson::ListPtr>& ControlsCache() {
  static SourceCache<pyjson::ListPtr> cache;
  return cache;
}

SourceCache<Deadbands>& DeadbandCache() {
  static SourceCache<Deadbands> cache;
  return cache;
}

SourceCache<pyjson::ObjectPtr>& ClassesCache() {
  static SourceCache<pyjson::ObjectPtr> cache;
  return cache;
}

pyjson::ListPtr Controls(std::string_view id, std::string_view name, std::string_view text,
                         const std::shared_ptr<const std::string>* owner) {
  return ControlsCache().Get(id, name, text, owner, [&] {
    ExtendedResult r = Documents().Result(text, name, owner);
    // Throwing inside the compute function keeps the failure out of the source cache. A repeated
    // call gets the same error from the kept document results without another walk.
    if (r.err) throw *r.err;
    return r.list;
  });
}

Deadbands DeadbandsOf(std::string_view id, std::string_view name, std::string_view text,
                      const std::shared_ptr<const std::string>* owner) {
  // The walk error is ignored here on purpose: only a failure of the whole document reaches the
  // caller.
  return DeadbandCache().Get(id, name, text, owner,
                             [&] { return Documents().Result(text, name, owner).writable; });
}

pyjson::ObjectPtr Classes(std::string_view id, std::string_view name, std::string_view text,
                          const std::shared_ptr<const std::string>* owner) {
  // Does not depend on the document pass, so a text without DataTypeTemplates yields an empty
  // object here where the other two rules throw.
  return ClassesCache().Get(id, name, text, owner, [&] { return DataClasses(text, name); });
}

// The view points into the object's own string, so it is valid only while the object lives
// unchanged.
std::string_view Member(const pyjson::Object& o, std::string_view key) {
  const pyjson::Value* v = o.Find(key);
  const std::string* s = v ? v->GetString() : nullptr;
  return s ? std::string_view(*s) : std::string_view();
}

// Runs one of the cached rules on an IED object, with its shared text when it holds one.
template <typename Rule>
auto OfIED(const pyjson::Object& ied, Rule&& rule) {
  // shared points into the IED object, which must therefore outlive the call. A source held as a
  // plain string leaves it null, and the text is then hashed on every call.
  const pyjson::Value* source = ied.Find("source");
  const pyjson::SharedText* shared =
      source && source->SharedString() ? &source->SharedString() : nullptr;
  return rule(Member(ied, "id"), Member(ied, "name"), Member(ied, "source"), shared);
}

}  // namespace

pyjson::ListPtr CachedExtendedControls(std::string_view id, std::string_view name,
                                       std::string_view text) {
  // Without an owner the values are not tied to any text's lifetime and stay until the caches
  // start over.
  return Controls(id, name, text, nullptr);
}
Deadbands CachedDeadbandWrites(std::string_view id, std::string_view name, std::string_view text) {
  return DeadbandsOf(id, name, text, nullptr);
}
pyjson::ObjectPtr CachedDataClasses(std::string_view id, std::string_view name,
                                    std::string_view text) {
  return Classes(id, name, text, nullptr);
}
pyjson::ListPtr CachedExtendedControls(std::string_view id, std::string_view name,
                                       const std::shared_ptr<const std::string>& text) {
  // The view and the owner must come from the same object: the fast path keys on the view's
  // address and size, then checks the owner's identity.
  return Controls(id, name, *text, &text);
}
Deadbands CachedDeadbandWrites(std::string_view id, std::string_view name,
                               const std::shared_ptr<const std::string>& text) {
  return DeadbandsOf(id, name, *text, &text);
}
pyjson::ObjectPtr CachedDataClasses(std::string_view id, std::string_view name,
                                    const std::shared_ptr<const std::string>& text) {
  return Classes(id, name, *text, &text);
}
pyjson::ListPtr CachedExtendedControls(const pyjson::Object& ied) { return OfIED(ied, Controls); }
Deadbands CachedDeadbandWrites(const pyjson::Object& ied) { return OfIED(ied, DeadbandsOf); }
pyjson::ObjectPtr CachedDataClasses(const pyjson::Object& ied) { return OfIED(ied, Classes); }

}  // namespace scl

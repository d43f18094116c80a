// The stored form of a project (storage format 15): every top-level key of the live document
// but `ieds`, then `format` 15, `ieds` holding each IED's 11 stored fields and the `source_id`
// of its SCL text, and `scl_sources`, one entry per distinct SCL text keyed by its SHA-256
// digest. Compact makes it, a Compactor makes it on every commit with the digests memoised, and
// Expand checks a stored form and gives its IEDs their SCL texts back.
//
// The stored form shares its section values with the live document, and a Compactor hands out
// the same `ieds` list and `scl_sources` object on every call that hits its memo: callers treat
// them as read-only. Both Compact functions require object IEDs with a string `source`, as
// every committed document has.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "project/digest_memo.h"
#include "project/document.h"

namespace project {

// SHA-256 of the text as 64 lower-case hexadecimal characters.
std::string SourceDigest(std::string_view text);

// The stored form, every digest computed afresh. Safe from any thread.
ObjectPtr Compact(const Object& project);

// Checks a stored form and returns the document with its IEDs' SCL texts put back: format 1
// (the old full form) keeps its members and IED fields, its IEDs of one text now holding one
// shared text; formats 2 to 15 are checked and expanded (each IED gets its stored fields, then
// `source`; `ieds` comes last). Each text is the one the process already holds under its digest
// (pyjson::PooledText), if any. Throws apperr::Error kind 0, code
// "validation": "Unsupported project format", "Invalid compact project source table", "Project
// SCL source checksum mismatch", "IED refers to a missing project SCL source"; a list or object
// `format` throws the unhashable-type error of the value rules. Safe from any thread.
ObjectPtr Expand(const ObjectPtr& stored);

// The memoising compactor that the project service keeps for its whole life. It recognises
// the `ieds` list of its last rebuild (same list object and length) and then returns the same
// stored-IED list and `scl_sources` object without a per-IED pass; on a rebuild it takes each
// text's digest from a memo keyed by the text's storage (address and length), so no text whose
// storage it has seen is hashed again. This relies on the rule that committed documents are
// never changed in place: a document whose IEDs changed has a new `ieds` list.
//
// A memo entry counts only while the IED object that owns its text is alive and still holds
// that very storage, so a released and reused address never gives a stale digest. The last
// rebuild's `ieds` list is held, so its identity cannot be reused either. Thread-safe: one mutex
// serialises the memo check, the rebuild and the pruning.
class Compactor {
 public:
  using DigestFunc = detail::DigestMemo::DigestFunc;
  // digest computes a text's digest on a memo miss (SourceDigest unless given; tests count the
  // calls through it).
  explicit Compactor(DigestFunc digest = nullptr);

  // Above this many memo entries a rebuild drops every text it did not use.
  static constexpr size_t kMemoLimit = 1000;

  ObjectPtr Compact(const Object& project);

  // The number of memo entries (for tests and diagnostics).
  size_t MemoSize() const;

 private:
  void StoredIEDs(const ListPtr& ieds, ListPtr& stored, ObjectPtr& sources);

  DigestFunc digest_;
  mutable std::mutex mu_;
  detail::DigestMemo digests_;
  detail::DigestMemo::KeySet used_;  // identities used by the running rebuild
  ListPtr list_;                     // the `ieds` list of the last rebuild
  ListPtr ieds_;                     // the stored-IED list it produced
  ObjectPtr sources_;  // the `scl_sources` object it produced; null before the first call
};

}  // namespace project

// Internal: the storage of a document's elements, names, attributes and texts, and the hands
// that build a tree in it (the scanner and the edits of Document).
//
// Everything is bump-allocated in blocks that never move and ends with the document at once:
// a station file makes millions of small elements, and one heap allocation for each (with its
// own copy of the namespace name) made the tree several times the size of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "scl/xmldoc/xmldoc.h"

namespace scl::xmldoc::detail {

// What only a few elements have: namespace declarations and kept content nodes.
struct Extra {
  std::vector<NSDecl> ns_decls;
  std::vector<Node> nodes;
};

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Room for size bytes aligned to align (a power of two at most alignof(max_align_t)).
  void* Allocate(size_t size, size_t align) {
    uintptr_t at = (reinterpret_cast<uintptr_t>(cur_) + (align - 1)) & ~(uintptr_t{align} - 1);
    if (cur_ == nullptr || at + size > reinterpret_cast<uintptr_t>(end_)) return Grow(size, align);
    cur_ = reinterpret_cast<char*>(at + size);
    return reinterpret_cast<void*>(at);
  }
  template <typename T>
  T* Array(size_t n) {
    return n == 0 ? nullptr : static_cast<T*>(Allocate(sizeof(T) * n, alignof(T)));
  }

  // A copy of the text kept here.
  std::string_view Copy(std::string_view s) {
    if (s.empty()) return {};
    char* p = static_cast<char*>(Allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }
  // old followed by a and b; extends old where it stands when it was the last thing kept.
  std::string_view Concat(std::string_view old, std::string_view a, std::string_view b);

  // The one kept copy of a namespace name.
  std::string_view Space(std::string_view uri);
  // The one kept name of these parts; space must come from Space (or be empty).
  const Name* Intern(std::string_view prefix, std::string_view local, std::string_view space);

  Extra* NewExtra() { return &extras_.emplace_back(); }

  // A point to come back to: Release(Here()) frees everything allocated since, so that storage
  // used as a stack (one open element above the other) holds only what is still open. Only for
  // plain allocations: names, spaces and extras made after the mark would be left dangling.
  struct Mark {
    size_t blocks;
    char* cur;
    char* end;
    size_t next_block;
  };
  Mark Here() const { return {blocks_.size(), cur_, end_, next_block_}; }
  void Release(const Mark& m) {
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(m.blocks), blocks_.end());
    cur_ = m.cur;
    end_ = m.end;
    next_block_ = m.next_block;
  }

 private:
  void* Grow(size_t size, size_t align);

  struct NameKey {
    std::string_view prefix;
    std::string_view local;
    const char* space;
    bool operator==(const NameKey& o) const {
      return space == o.space && local == o.local && prefix == o.prefix;
    }
  };
  struct NameHash {
    size_t operator()(const NameKey& k) const {
      const size_t h = std::hash<std::string_view>()(k.local);
      return (h ^ (std::hash<std::string_view>()(k.prefix) * 31)) +
             reinterpret_cast<uintptr_t>(k.space);
    }
  };

  // Blocks double from the first size up to the last: a small document takes little room, and
  // a large one soon gets blocks that the C library maps on their own and so gives back to the
  // system the moment the document ends (smaller freed blocks may stay with the allocator).
  static constexpr size_t kFirstBlock = 64 * 1024;
  static constexpr size_t kLastBlock = 64 * 1024 * 1024;
  size_t next_block_ = kFirstBlock;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  std::deque<Extra> extras_;
  std::unordered_set<std::string_view> spaces_;
  std::unordered_map<NameKey, const Name*, NameHash> names_;
};

// Reaches into elements and documents for those that build them.
class TreeBuilder {
 public:
  static Arena& ArenaOf(Document& doc) { return *doc.arena_; }
  static void KeepNodes(Document& doc, bool keep) { doc.keep_nodes_ = keep; }

  static Element* Make(Arena& arena, const Name* name) {
    Element* e = new (arena.Allocate(sizeof(Element), alignof(Element))) Element();
    e->name_ = name;
    return e;
  }
  static void Rename(Element& e, const Name* name) { e.name_ = name; }
  // Room for the element's n attributes, to be filled with SetAttr.
  static Attr* Attrs(Arena& arena, Element& e, size_t n) {
    Attr* a = arena.Array<Attr>(n);
    for (size_t i = 0; i < n; ++i) new (a + i) Attr();
    e.attrs_ = a;
    e.n_attrs_ = static_cast<uint32_t>(n);
    return a;
  }
  static void SetAttr(Attr& a, const Name* name, std::string_view value) {
    a.name_ = name;
    a.value_ = value;
  }
  static void SetChildren(Arena& arena, Element& e, std::span<Element* const> kids) {
    e.children_ = arena.Array<Element*>(kids.size());
    if (!kids.empty()) std::memcpy(e.children_, kids.data(), kids.size() * sizeof(Element*));
    e.n_children_ = static_cast<uint32_t>(kids.size());
  }
  static void AppendText(Arena& arena, Element& e, std::string_view a, std::string_view b) {
    e.text_ = arena.Concat(e.text_, a, b);
    e.has_text_ = true;
  }
  static void AppendTail(Arena& arena, Element& e, std::string_view a, std::string_view b) {
    e.tail_ = arena.Concat(e.tail_, a, b);
  }
  static Extra& ExtraOf(Arena& arena, Element& e) {
    if (e.extra_ == nullptr) e.extra_ = arena.NewExtra();
    return *e.extra_;
  }
};

}  // namespace scl::xmldoc::detail

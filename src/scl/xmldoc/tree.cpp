// The element tree: its storage, the edits of a document and the lookups that every SCL reader
// uses.
#include <algorithm>
#include <utility>

#include "scl/xmldoc/arena.h"
#include "scl/xmldoc/xmldoc.h"

namespace scl::xmldoc {
namespace {

// Follows the "/"-separated steps of path from start; T is Element or const Element.
template <typename T>
std::vector<T*> FindAllFrom(T* start, std::string_view path) {
  // Holds the elements matched so far and is replaced by their matching children at each step. For
  // "A/B" it goes from start to its A children, then to the B children of all of these, in
  // document order.
  std::vector<T*> current{start};
  std::vector<T*> next;
  size_t from = 0;
  for (;;) {
    const size_t slash = path.find('/', from);
    const std::string_view step =
        path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    next.clear();
    // An empty step matches nothing, so "", "a//b" and "a/" all give an empty result rather than
    // the elements found so far.
    if (!step.empty()) {
      for (T* e : current) {
        for (T* child : e->children()) {
          // Only the tag is compared; the namespace plays no part in a path.
          if (child->tag() == step) next.push_back(child);
        }
      }
    }
    // Swapping lets both vectors reuse their storage from step to step.
    current.swap(next);
    if (slash == std::string_view::npos || current.empty()) break;
    from = slash + 1;
  }
  return current;
}

template <typename T>
T* FindFrom(T* start, std::string_view path) {
  // A single step can stop at the first matching child, without building a vector.
  if (path.find('/') == std::string_view::npos) {
    for (T* child : start->children()) {
      if (child->tag() == path) return child;
    }
    return nullptr;
  }
  // Longer paths need the full search, because the first parent that matches may lack the next
  // step: for "A/B" with no B in the first A, the answer is a B in a later one.
  std::vector<T*> all = FindAllFrom(start, path);
  return all.empty() ? nullptr : all.front();
}

}  // namespace

std::string Attr::Key() const {
  if (space().empty()) return std::string(local());
  std::string key;
  // The 2 is for the braces.
  key.reserve(space().size() + local().size() + 2);
  key += '{';
  key += space();
  key += '}';
  key += local();
  return key;
}

std::span<const NSDecl> Element::ns_decls() const {
  if (extra_ == nullptr) return {};
  return extra_->ns_decls;
}

const std::vector<Node>& Element::nodes() const {
  // The return type is a reference, so elements without extra data share one empty vector that
  // outlives the call.
  static const std::vector<Node> kNone;
  return extra_ == nullptr ? kNone : extra_->nodes;
}

// Accepts the form Key() gives, but compares piece by piece without building a string. The first
// match in attribute order wins.
std::optional<std::string_view> Element::Get(std::string_view name) const {
  for (const Attr& a : attrs()) {
    const std::string_view space = a.space();
    if (space.empty()) {
      if (a.local() == name) return a.value();
      continue;
    }
    // "{space}local"
    const std::string_view local = a.local();
    // The length test comes first, so the indexing behind it stays in range. For "{urn:y}k" the
    // sizes are 5 + 1 + 2 = 8, the closing brace is at index 6 and the local name starts at 7.
    if (name.size() == space.size() + local.size() + 2 && name.front() == '{' &&
        name.substr(1, space.size()) == space && name[space.size() + 1] == '}' &&
        name.substr(space.size() + 2) == local) {
      return a.value();
    }
  }
  return std::nullopt;
}

// The fallback covers only a missing attribute; one that is present with an empty value gives the
// empty value. The result may be the caller's own fallback view, which must stay alive as long as
// it is used.
std::string_view Element::GetOr(std::string_view name, std::string_view fallback) const {
  return Get(name).value_or(fallback);
}

const Element* Element::Find(std::string_view path) const { return FindFrom(this, path); }
Element* Element::Find(std::string_view path) { return FindFrom(this, path); }

std::vector<const Element*> Element::FindAll(std::string_view path) const {
  return FindAllFrom(this, path);
}
std::vector<Element*> Element::FindAll(std::string_view path) { return FindAllFrom(this, path); }

// Reads the first match only. No value means that no element was found; a found element gives a
// value even when its text is empty.
std::optional<std::string_view> Element::FindText(std::string_view path) const {
  const Element* e = Find(path);
  if (e == nullptr) return std::nullopt;
  return e->text();
}

namespace detail {

void* Arena::Grow(size_t size, size_t align) {
  // A large request gets a block of its own, so the current block keeps its free room.
  if (size + align > next_block_ / 4) {
    // The extra align bytes leave room to round the start up. With align 8 and a base 3 past a
    // multiple of 8, the start moves 5 bytes. The mask needs align to be a power of two.
    blocks_.emplace_back(new char[size + align]);
    const uintptr_t base = reinterpret_cast<uintptr_t>(blocks_.back().get());
    return reinterpret_cast<void*>((base + (align - 1)) & ~(uintptr_t{align} - 1));
  }
  // Left uninitialised: the pages of a block are touched only as far as it is filled.
  blocks_.emplace_back(new char[next_block_]);
  // Room left in the previous block is not used again, but blocks_ still owns it, so everything
  // handed out from it stays valid.
  cur_ = blocks_.back().get();
  end_ = cur_ + next_block_;
  next_block_ = std::min(next_block_ * 2, kLastBlock);
  // The request plus its alignment is at most a quarter of the new block, so it fits this time.
  return Allocate(size, align);
}

// Appends a and b to old, in place where possible. If old "ab" ends at cur_, adding "c" and "de"
// writes 3 bytes behind it and returns a 5-character view with the same start.
std::string_view Arena::Concat(std::string_view old, std::string_view a, std::string_view b) {
  const size_t more = a.size() + b.size();
  if (more == 0) return old;
  // Both conditions matter: old must be the last thing allocated, or the write would run over what
  // follows it, and the block must have room for the addition.
  if (!old.empty() && old.data() + old.size() == cur_ && static_cast<size_t>(end_ - cur_) >= more) {
    std::memcpy(cur_, a.data(), a.size());
    if (!b.empty()) std::memcpy(cur_ + a.size(), b.data(), b.size());
    cur_ += more;
    return {old.data(), old.size() + more};
  }
  // Otherwise the whole text moves to fresh storage. The old bytes stay where they are, so earlier
  // views of them remain readable.
  char* p = static_cast<char*>(Allocate(old.size() + more, 1));
  if (!old.empty()) std::memcpy(p, old.data(), old.size());
  if (!a.empty()) std::memcpy(p + old.size(), a.data(), a.size());
  if (!b.empty()) std::memcpy(p + old.size() + a.size(), b.data(), b.size());
  return {p, old.size() + more};
}

// Stores each URI once, so equal URIs come back with the same address. Intern depends on this. The
// empty URI gives a view whose data() is null.
std::string_view Arena::Space(std::string_view uri) {
  if (uri.empty()) return {};
  auto it = spaces_.find(uri);
  if (it != spaces_.end()) return *it;
  return *spaces_.insert(Copy(uri)).first;
}

const Name* Arena::Intern(std::string_view prefix, std::string_view local,
                          std::string_view space) {
  // The key holds the address of space, not its characters, so space must come from Space(). The
  // same URI from another buffer would not count as the same key.
  auto it = names_.find(NameKey{prefix, local, space.data()});
  if (it != names_.end()) return it->second;
  Name* name = new (Allocate(sizeof(Name), alignof(Name))) Name{Copy(local), Copy(prefix), space};
  // The key is built from the arena's copies, because the caller's prefix and local may be gone by
  // the next lookup.
  names_.emplace(NameKey{name->prefix, name->local, space.data()}, name);
  return name;
}

}  // namespace detail

// The arena lives on the heap behind a pointer, so moving a Document leaves its elements at their
// addresses.
Document::Document() : arena_(std::make_unique<detail::Arena>()) {}
// Defaulted here, where arena.h has made Arena a complete type; unique_ptr needs that to delete
// it.
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

// The element has no parent yet; InsertChild puts it into the tree.
Element* Document::NewElement(std::string_view tag, std::string_view space,
                              std::string_view prefix) {
  return detail::TreeBuilder::Make(*arena_, arena_->Intern(prefix, tag, arena_->Space(space)));
}

// Appends without looking for an existing name. Get returns the first match, so adding a name
// again does not replace its value.
void Document::AddAttr(Element& e, std::string_view local, std::string_view value,
                       std::string_view space, std::string_view prefix) {
  const std::span<const Attr> old = e.attrs();
  // The array has no spare room, so each call builds one that is one longer. The old array stays
  // in the arena, and a span taken earlier still shows the old list.
  Attr* attrs = arena_->Array<Attr>(old.size() + 1);
  std::copy(old.begin(), old.end(), attrs);
  Attr& added = *new (attrs + old.size()) Attr();
  added.name_ = arena_->Intern(prefix, local, arena_->Space(space));
  added.value_ = arena_->Copy(value);
  e.attrs_ = attrs;
  e.n_attrs_ = static_cast<uint32_t>(old.size() + 1);
}

void Document::InsertChild(Element& parent, Element* child, const Element* before) {
  std::vector<Element*> kids(parent.children().begin(), parent.children().end());
  // A null before, or one that is not a child of parent, is not found, and child goes to the end.
  auto at = std::find(kids.begin(), kids.end(), before);
  kids.insert(at, child);
  detail::TreeBuilder::SetChildren(*arena_, parent, kids);
  if (!keep_nodes_) return;
  std::vector<Node>& nodes = Nodes(parent);
  // Null is handled apart, as comparing it with n.elem could stop at a node that holds no element.
  auto node_at = before == nullptr ? nodes.end()
                                   : std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) {
                                       return n.elem == before;
                                     });
  Node node;
  node.kind = NodeKind::kElement;
  node.elem = child;
  // The new node goes directly in front of before's node and so behind any text that precedes it:
  // x, b becomes x, c, b.
  nodes.insert(node_at, std::move(node));
}

void Document::SetText(Element& e, std::string_view text) {
  e.text_ = arena_->Copy(text);
  // Set even for empty text, so an element given "" differs from one without text.
  e.has_text_ = true;
}

std::vector<Node>& Document::Nodes(Element& e) {
  return detail::TreeBuilder::ExtraOf(*arena_, e).nodes;
}

}  // namespace scl::xmldoc

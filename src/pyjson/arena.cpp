// The object arena: shared blocks carved from aligned pieces, each piece freed by the release
// of its last block.
#include "pyjson/arena.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "pyjson/internal.h"

namespace pyjson {
namespace {

// A piece is aligned to its size, so a block finds its piece from its own address.
constexpr size_t kPieceSize = 64 * 1024;
// The count a piece starts from while the arena still carves it: no run of releases can bring
// it to zero before the arena adds what it carved.
constexpr int64_t kHeld = int64_t{1} << 50;

}  // namespace

struct ObjectArena::Piece {
  std::atomic<int64_t> live{kHeld};

  static Piece* Make() {
    void* p = std::aligned_alloc(kPieceSize, kPieceSize);
    if (p == nullptr) throw std::bad_alloc();
    return new (p) Piece;
  }
  static Piece* Of(void* block) {
    return reinterpret_cast<Piece*>(reinterpret_cast<uintptr_t>(block) & ~(kPieceSize - 1));
  }
  // Takes n from the count; the piece is freed when nothing is left.
  void Drop(int64_t n) {
    if (live.fetch_sub(n, std::memory_order_acq_rel) == n) {
      this->~Piece();
      std::free(this);
    }
  }
};

namespace detail {

// Hands the one allocation of allocate_shared to the arena and gives it back to its piece. The
// arena is read only while the block is made; a block outlives it.
template <typename T>
class ArenaAllocator {
 public:
  using value_type = T;
  explicit ArenaAllocator(ObjectArena* arena) : arena_(arena) {}
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>& other) : arena_(other.arena_) {}

  T* allocate(size_t n) { return static_cast<T*>(arena_->Carve(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, size_t) { ObjectArena::Piece::Of(p)->Drop(1); }

  template <typename U>
  bool operator==(const ArenaAllocator<U>& other) const {
    return arena_ == other.arena_;
  }

 private:
  template <typename U>
  friend class ArenaAllocator;
  ObjectArena* arena_;
};

}  // namespace detail

ObjectArena::~ObjectArena() { Retire(); }

void ObjectArena::Retire() {
  if (piece_ == nullptr) return;
  Piece* piece = piece_;
  piece_ = nullptr;
  next_ = end_ = nullptr;
  piece->Drop(kHeld - carved_);
}

void* ObjectArena::Carve(size_t size, size_t align) {
  auto at = [&] {
    return reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(next_) + align - 1) &
                                   ~(uintptr_t{align} - 1));
  };
  char* p = at();
  if (piece_ == nullptr || p + size > end_) {
    if (size + align + sizeof(Piece) > kPieceSize) throw std::bad_alloc();
    Retire();
    piece_ = Piece::Make();
    carved_ = 0;
    next_ = reinterpret_cast<char*>(piece_) + sizeof(Piece);
    end_ = reinterpret_cast<char*>(piece_) + kPieceSize;
    p = at();
  }
  next_ = p + size;
  ++carved_;
  return p;
}

ObjectPtr ObjectArena::New() {
  return std::allocate_shared<Object>(detail::ArenaAllocator<Object>(this));
}

ObjectPtr ObjectArena::FromEntries(std::vector<Object::Entry> entries) {
  auto o = New();
  detail::ObjectAccess::Fill(*o, std::move(entries));
  return o;
}

}  // namespace pyjson

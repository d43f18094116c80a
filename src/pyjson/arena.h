// The object arena: many objects made together, carved from a few large pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pyjson/value.h"

namespace pyjson {
namespace detail {
template <typename T>
class ArenaAllocator;
}  // namespace detail

// Room for many objects made together and let go together (one report's rows, say). Each is
// an ordinary shared Object, equal in every way to one of NewObject or Object::FromEntries, but
// its shared block is carved from large pieces instead of being an allocation of its own, so
// making and freeing tens of thousands costs a few allocations. A piece is freed once the arena
// is gone and no object carved from it is held any more: objects may outlive the arena, and be
// copied, changed and released on any thread. The arena itself belongs to one thread.
class ObjectArena {
 public:
  ObjectArena() = default;
  ObjectArena(const ObjectArena&) = delete;
  ObjectArena& operator=(const ObjectArena&) = delete;
  ~ObjectArena();

  // A new empty object.
  ObjectPtr New();
  // As Object::FromEntries.
  ObjectPtr FromEntries(std::vector<Object::Entry> entries);

 private:
  template <typename T>
  friend class detail::ArenaAllocator;
  struct Piece;
  // Room for one shared block; a new piece when the current one is full.
  void* Carve(size_t size, size_t align);
  // Gives up the arena's hold on the current piece.
  void Retire();

  Piece* piece_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  int64_t carved_ = 0;  // blocks carved from the current piece
};

}  // namespace pyjson

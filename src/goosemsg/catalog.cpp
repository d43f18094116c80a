#include <stdexcept>

#include "goosemsg/goosemsg.h"

namespace goosemsg {

bool IsNumberKind(std::string_view) { throw std::logic_error("not built yet"); }
std::string_view ValueClass(std::string_view) { throw std::logic_error("not built yet"); }
bool Leaf::Sendable() const { throw std::logic_error("not built yet"); }
const Leaf* Block::FindLeaf(std::string_view) const { throw std::logic_error("not built yet"); }
const Block* Catalog::FindBlock(std::string_view) const { throw std::logic_error("not built yet"); }
const std::vector<std::string>& Catalog::BlocksOf(std::string_view) const {
  throw std::logic_error("not built yet");
}
std::shared_ptr<const Catalog> Build(const pyjson::Object&) {
  throw std::logic_error("not built yet");
}
std::shared_ptr<const Catalog> For(const pyjson::ObjectPtr&) {
  throw std::logic_error("not built yet");
}

}  // namespace goosemsg

#include <stdexcept>

#include "goosemsg/goosemsg.h"

namespace goosemsg {

void Link::Check(std::string_view, const Catalog&) const { throw std::logic_error("not built yet"); }
std::optional<Link> ParseLink(const pyjson::Value&) { throw std::logic_error("not built yet"); }

}  // namespace goosemsg

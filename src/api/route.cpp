#include "api/route.h"

namespace api {

Area::~Area() = default;

}  // namespace api

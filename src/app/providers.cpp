#include "app/providers.h"

namespace app {

// Services plug in here as their packages arrive; until then the engine composes without them
// and the route contract answers their actions with 501.
Providers DefaultProviders() { return Providers{}; }

}  // namespace app

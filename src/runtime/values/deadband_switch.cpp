/*
 * Switches deadbands for one IED's run; an id without a run is ignored.
 */
#include "runtime/coordinator.h"

namespace runtime {

void Coordinator::SetDeadbands(const std::string& ied_id, bool on) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(ied_id);
  if (it != runs_.end()) it->second->bands.store(on);
}

}  // namespace runtime

#include "project/edits/restore.h"

#include "apperr/error.h"

namespace project {

ListPtr StoredGroup::Names() const { throw apperr::RuntimeError("restore is not available yet"); }
void StoredGroup::Assign(const List&, IEDsByID&) const {
  throw apperr::RuntimeError("restore is not available yet");
}
StoredList StoredIEDs(const Object&) { throw apperr::RuntimeError("restore is not available yet"); }
std::vector<StoredGroup> StoredGroups(const List&) {
  throw apperr::RuntimeError("restore is not available yet");
}
Restored PrepareRestore(const Object&, int64_t, const IEDsByID&, const BackupHook&, const IDMaker&,
                        const gateway::MasterPoints&) {
  throw apperr::RuntimeError("restore is not available yet");
}

}  // namespace project

#include "mms/server/vmd.h"

namespace mms::server {

Value Vmd::ReadWithAccess(const ObjectName&, std::span<const uint8_t>, const ConnectionInfo&) {
  return Value::AccessError(DataAccessError::kObjectAccessUnsupported);
}

Value Vmd::ReadListMember(const ObjectName&, size_t, const VariableSpec& member,
                          const ConnectionInfo& connection) {
  if (!member.alternate_access.empty()) {
    return Value::AccessError(DataAccessError::kObjectAccessUnsupported);
  }
  return Read(member.name, connection);
}

}  // namespace mms::server

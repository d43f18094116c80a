// The virtual manufacturing device behind an MMS server: the objects it names and the values it
// reads and writes. The IEC 61850 layer implements it over its data model; the server core only
// turns MMS requests into these calls and the answers back into PDUs.
//
// Every method runs on the thread that drives the server (the one calling ProcessIncoming), one
// request at a time. Reads and writes of one Read or Write request run between BeginAccess and
// EndAccess, so an implementation can hold its data-model lock across a whole request (a dataset
// read is then one consistent snapshot). A method that throws makes the server answer the request
// with a confirmed error (class others); the association stays up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mms/pdu.h"
#include "mms/type_description.h"
#include "mms/value.h"

namespace mms::server {

// Names one accepted TCP connection for the whole life of the server (ids are never reused).
using ConnectionId = uint64_t;

// What handlers and the VMD learn about the client behind a request.
struct ConnectionInfo {
  ConnectionId id = 0;
  // The client's address and port: "%s:%i" for IPv4, "[%s]:%i" for IPv6.
  std::string peer;
};

// The answer to Identify.
struct Identity {
  std::string vendor;
  std::string model;
  std::string revision;
};

class Vmd {
 public:
  virtual ~Vmd() = default;

  virtual Identity GetIdentity() = 0;

  // Name lists, each sorted by bytes (GetNameList pages through them with continue-after by that
  // order). nullopt for a domain that does not exist.
  virtual std::vector<std::string> DomainNames() = 0;
  virtual std::optional<std::vector<std::string>> VariableNames(std::string_view domain) = 0;
  virtual std::optional<std::vector<std::string>> VariableListNames(std::string_view domain) = 0;

  // The type description of a named variable; nullopt when there is none of that name.
  virtual std::optional<TypeSpec> VariableType(const ObjectName& name) = 0;

  // The members of a named variable list, in order; nullopt when there is none of that name.
  // A member inside an array carries its alternate access (opaque to the server).
  virtual std::optional<std::vector<VariableSpec>> VariableListMembers(const ObjectName& name) = 0;

  // Reads a named variable: its Data, or a data-access-error Value (object-non-existent for a
  // name it does not know).
  virtual Value Read(const ObjectName& name, const ConnectionInfo& connection) = 0;

  // Reads the part of a named variable that an alternate access selects (`alternate_access` is
  // its content octets, as received; mms/alternate_access.h reads the common forms). The default
  // refuses with object-access-unsupported, for a VMD without arrays to reach into.
  virtual Value ReadWithAccess(const ObjectName& name, std::span<const uint8_t> alternate_access,
                               const ConnectionInfo& connection);

  // Reads member `index` of the list `list` (as VariableListMembers gave it). The default reads
  // the member's variable and refuses a member with alternate access as
  // object-access-unsupported; a VMD whose lists reach into arrays overrides it.
  virtual Value ReadListMember(const ObjectName& list, size_t index, const VariableSpec& member,
                               const ConnectionInfo& connection);

  // Writes a named variable; DataAccessError::kSuccess when the value was taken. The value is
  // Data as the client sent it (never a data-access error); checking it against the variable's
  // type is the VMD's job (type-inconsistent when it does not conform).
  virtual DataAccessError Write(const ObjectName& name, const Value& value,
                                const ConnectionInfo& connection) = 0;

  // Around the reads or writes of one request; see the file comment. Default: nothing.
  virtual void BeginAccess() {}
  virtual void EndAccess() {}
};

}  // namespace mms::server

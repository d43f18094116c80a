// The lab network's parameters, shared by the elevated helpers (which write them) and the
// lab-network service and main program (which read them): the lab card's GUID and the
// addresses approved on real cards. On Linux a root-owned, world-readable folder holds
// "card_guid" and "approved.json"; every write goes through a temporary name and a rename.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace labnet {

inline constexpr char kParamDir[] = "/var/lib/trevalinor/labnet";

class ParamStore {
 public:
  explicit ParamStore(std::string dir = kParamDir) : dir_(std::move(dir)) {}

  // "{GUID} ip" -> prefix length. A missing file is an empty list; a file that is no JSON
  // object of whole numbers throws std::runtime_error (nothing is guessed over it).
  std::map<std::string, int64_t> Approved() const;
  // Adds or replaces one approval, and removes one (false when it was not there). Both throw
  // std::system_error or std::runtime_error when the file cannot be read or written.
  void Approve(const std::string& key, int64_t prefix);
  bool Revoke(const std::string& key);

  // The lab card's GUID, "" when none is recorded.
  std::string CardGUID() const;
  void SetCardGUID(const std::string& guid);

  // The user who installed the lab network (allowed to change it besides root and the group
  // "trevalinor"); nullopt when none is recorded or the record does not read.
  std::optional<uint32_t> OwnerUID() const;
  void SetOwnerUID(uint32_t uid);

  // The value name of an approval: the upper-cased GUID, one space, the address.
  static std::string Key(const std::string& adapter_guid, const std::string& ip);

  const std::string& dir() const { return dir_; }

 private:
  void Write(const std::string& name, const std::string& text) const;
  void Save(const std::map<std::string, int64_t>& approved) const;

  std::string dir_;
};

}  // namespace labnet

#include "labnet/params.h"

#include <sys/stat.h>

#include <charconv>
#include <stdexcept>

#include "platform/paths.h"
#include "pyjson/value.h"
#include "store/fileio/fileio.h"

namespace labnet {

std::map<std::string, int64_t> ParamStore::Approved() const {
  std::map<std::string, int64_t> out;
  const std::optional<std::string> text = store::fileio::ReadIfExists(dir_ + "/approved.json");
  if (!text) return out;
  const std::string bad = "The approved lab addresses in " + dir_ + " cannot be read";
  pyjson::Value v;
  try {
    v = pyjson::Decode(*text);
  } catch (const pyjson::Error&) {
    throw std::runtime_error(bad);
  }
  if (!v.IsObject()) throw std::runtime_error(bad);
  for (const auto& [key, value] : v.AsObject()->entries()) {
    if (!value.IsInt()) throw std::runtime_error(bad);
    out[std::string(key)] = value.AsInt();
  }
  return out;
}

void ParamStore::Approve(const std::string& key, int64_t prefix) {
  std::map<std::string, int64_t> approved = Approved();
  approved[key] = prefix;
  Save(approved);
}

bool ParamStore::Revoke(const std::string& key) {
  std::map<std::string, int64_t> approved = Approved();
  if (approved.erase(key) == 0) return false;
  Save(approved);
  return true;
}

std::string ParamStore::CardGUID() const {
  std::string text = store::fileio::ReadIfExists(dir_ + "/card_guid").value_or("");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void ParamStore::SetCardGUID(const std::string& guid) { Write("card_guid", guid + "\n"); }

std::optional<uint32_t> ParamStore::OwnerUID() const {
  const std::optional<std::string> text = store::fileio::ReadIfExists(dir_ + "/owner_uid");
  if (!text) return std::nullopt;
  uint32_t uid = 0;
  const char* end = text->data() + text->size();
  while (end > text->data() && (end[-1] == '\n' || end[-1] == '\r')) --end;
  const auto [at, ec] = std::from_chars(text->data(), end, uid);
  if (ec != std::errc() || at != end || at == text->data()) return std::nullopt;
  return uid;
}

void ParamStore::SetOwnerUID(uint32_t uid) { Write("owner_uid", std::to_string(uid) + "\n"); }

std::string ParamStore::Key(const std::string& adapter_guid, const std::string& ip) {
  std::string guid = adapter_guid;
  for (char& c : guid) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return guid + " " + ip;
}

void ParamStore::Save(const std::map<std::string, int64_t>& approved) const {
  pyjson::ObjectPtr o = pyjson::NewObjectSize(approved.size());
  for (const auto& [key, prefix] : approved) o->Set(key, prefix);
  Write("approved.json", pyjson::Dumps(o));
}

void ParamStore::Write(const std::string& name, const std::string& text) const {
  platform::MakeFolders(dir_, 0755);
  const std::string path = dir_ + "/" + name;
  const std::string tmp = path + ".tmp";
  store::fileio::ReplaceSynced(path, tmp, text);
  // Readable by everybody (the service and the main program read it), written by its owner.
  chmod(path.c_str(), 0644);
}

}  // namespace labnet

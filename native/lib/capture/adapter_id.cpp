#include "capture/adapter_id.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

namespace capture {

std::string AdapterId(std::string_view interface_name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  unsigned char bytes[16] = {};
  const size_t n = std::min<size_t>(interface_name.size(), 15);
  for (size_t k = 0; k < n; ++k) bytes[k] = static_cast<unsigned char>(interface_name[k]);
  std::string id = "{";
  for (size_t k = 0; k < 16; ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) id += '-';
    id += kHex[bytes[k] >> 4];
    id += kHex[bytes[k] & 0x0F];
  }
  id += '}';
  return id;
}

bool IsAdapterId(std::string_view text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (size_t k = 1; k < 37; ++k) {
    const bool dash = k == 9 || k == 14 || k == 19 || k == 24;
    if (dash ? text[k] != '-' : !std::isxdigit(static_cast<unsigned char>(text[k]))) return false;
  }
  return true;
}

std::vector<std::string> EthernetInterfaces(const std::string& sys_class_net) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(sys_class_net, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "lo") continue;
    std::ifstream type(entry.path() / "type");
    int value = 0;
    if (type >> value && value == 1) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> FindEthernetInterface(std::string_view id,
                                                 const std::string& sys_class_net) {
  if (!IsAdapterId(id)) return std::nullopt;
  std::string wanted(id);
  for (char& c : wanted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& name : EthernetInterfaces(sys_class_net)) {
    if (AdapterId(name) == wanted) return name;
  }
  return std::nullopt;
}

}  // namespace capture

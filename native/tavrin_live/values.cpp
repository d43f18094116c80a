#include "tavrin_live/values.h"

#include <cmath>

namespace tavrin_live {

using mms::Type;
using nlohmann::json;

json ValueToJson(const mms::Value& value) {
  switch (value.type()) {
    case Type::kBoolean:
      return value.ToBool();
    case Type::kBitString:
      return json{{"be", value.BitsBe()}, {"bits", value.BitSize()}, {"le", value.BitsLe()}};
    case Type::kInteger:
      return value.ToInt64();
    case Type::kUnsigned:
      return value.ToUint32();
    case Type::kFloat: {
      const double number = value.ToDouble();
      return std::isfinite(number) ? json(number) : json(nullptr);
    }
    case Type::kOctetString: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string text;
      text.reserve(value.octets().size() * 2);
      for (uint8_t octet : value.octets()) {
        text.push_back(kHex[octet >> 4]);
        text.push_back(kHex[octet & 0x0F]);
      }
      return json{{"octets", text}};
    }
    case Type::kVisibleString:
    case Type::kMmsString:
      return value.text();
    case Type::kBinaryTime:
      return value.BinaryTimeMs();
    case Type::kUtcTime:
      return value.UtcMs();
    case Type::kDataAccessError:
      return json{{"access_error", static_cast<int32_t>(value.access_error())}};
    default:
      return json{{"unsupported_mms_type", static_cast<int>(value.type())}};
  }
}

bool ReplyBudget::Take(const std::string& key, const json& value) {
  // Both texts as the frame writer writes them, the colon and the comma.
  auto text_size = [](const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace).size();
  };
  const size_t cost = text_size(json(key)) + text_size(value) + 2 + kReplyEntryCharge;
  if (cost > left) return false;
  left -= cost;
  return true;
}

bool FlattenValue(const mms::Value& value, const mms::TypeSpec* spec, const std::string& path,
                  json& target, int depth, ReplyBudget* budget) {
  if (depth > kFlattenMaxDepth) return false;
  const bool structure = value.Is(Type::kStructure);
  if (!structure && !value.Is(Type::kArray)) {
    if (target.size() >= kFlattenMaxEntries) return false;
    json leaf = ValueToJson(value);
    if (budget != nullptr && !budget->Take(path, leaf)) return false;
    target[path] = std::move(leaf);
    return true;
  }
  for (size_t i = 0; i < value.ElementCount(); ++i) {
    const mms::TypeSpec* child = nullptr;
    std::string part;
    if (spec != nullptr) {
      if (structure && spec->type == Type::kStructure && i < spec->children.size()) {
        child = &spec->children[i];
        if (!child->name.empty()) part = "." + child->name;
      } else if (!structure && spec->type == Type::kArray && !spec->children.empty()) {
        child = &spec->children.front();
      }
    }
    if (part.empty()) {
      part = structure ? "#" + std::to_string(i) : "(" + std::to_string(i) + ")";
    }
    if (!FlattenValue(value.element(i), child, path + part, target, depth + 1, budget)) {
      return false;
    }
  }
  return true;
}

std::optional<json> FlattenWithin(const mms::Value& value, const mms::TypeSpec* spec,
                                  const std::string& path, ReplyBudget& budget) {
  json leaves = json::object();
  ReplyBudget trial = budget;
  if (!FlattenValue(value, spec, path, leaves, 0, &trial)) return std::nullopt;
  budget = trial;
  return leaves;
}

}  // namespace tavrin_live

#include "iec61850/client/reference.h"

#include <algorithm>

#include "mms/client/error.h"

namespace iec61850::client {

using mms::client::ClientError;
using mms::client::ErrorCode;

SplitReference Split(std::string_view reference) {
  const size_t slash = reference.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == reference.size()) {
    throw ClientError(ErrorCode::kObjectReferenceInvalid,
                      "\"" + std::string(reference) + "\" is no object reference (LD/LN...)");
  }
  return SplitReference{std::string(reference.substr(0, slash)),
                        std::string(reference.substr(slash + 1))};
}

mms::ObjectName MmsNameOf(std::string_view reference, Fc fc) {
  SplitReference split = Split(reference);
  std::string& rest = split.rest;
  std::replace(rest.begin(), rest.end(), '.', '$');
  const size_t end_of_node = rest.find('$');
  std::string item = rest.substr(0, end_of_node) + "$" + std::string(FcName(fc));
  if (end_of_node != std::string::npos) item += rest.substr(end_of_node);
  return mms::ObjectName::Domain(std::move(split.device), std::move(item));
}

mms::ObjectName MmsNameOf(std::string_view reference) {
  SplitReference split = Split(reference);
  std::replace(split.rest.begin(), split.rest.end(), '.', '$');
  return mms::ObjectName::Domain(std::move(split.device), std::move(split.rest));
}

mms::ObjectName ReadNameOf(std::string_view reference, std::optional<Fc> fc) {
  constexpr size_t kMaxDevice = 64;
  constexpr size_t kMaxReference = 129;
  constexpr size_t kMaxItemWithFc = 62;
  const size_t slash = reference.find('/');
  if (slash != std::string_view::npos &&
      (slash > kMaxDevice || reference.size() > kMaxReference ||
       (fc.has_value() && reference.size() - slash - 1 > kMaxItemWithFc))) {
    throw ClientError(
        ErrorCode::kObjectReferenceInvalid,
        "\"" + std::string(reference) + "\" is longer than an object reference may be");
  }
  if (fc.has_value()) return MmsNameOf(reference, *fc);
  SplitReference split = Split(reference);
  return mms::ObjectName::Domain(std::move(split.device), std::move(split.rest));
}

std::optional<Fc> FcFromText(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  return FcFromName(text.substr(0, 2));
}

std::string ReferenceOf(const mms::ObjectName& name, std::string* fc) {
  std::string item = name.item;
  std::string constraint;
  const size_t first = item.find('$');
  if (first != std::string::npos) {
    const size_t second = item.find('$', first + 1);
    constraint = item.substr(first + 1, second == std::string::npos ? second : second - first - 1);
    item.erase(first, second == std::string::npos ? std::string::npos : second - first);
  }
  std::replace(item.begin(), item.end(), '$', '.');
  if (fc != nullptr) *fc = constraint;
  return name.domain.empty() ? item : name.domain + "/" + item;
}

}  // namespace iec61850::client

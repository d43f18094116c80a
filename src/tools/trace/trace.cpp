#include "tools/trace/trace.h"

#include "apperr/error.h"
#include "pycompat/pycompat.h"
#include "scl/value/value.h"
#include "tools/pytext/pytext.h"

namespace tools::trace {
namespace {

constexpr int64_t kMaxWidth = 4096;

[[noreturn]] void Invalid(std::string message) { throw apperr::ValueError(std::move(message)); }

// A number of a kind name read as the tools read integers; the reader's text on failure.
pyjson::Value KindNumber(std::string_view text) {
  try {
    return pytext::ParseInt(text);
  } catch (const pytext::ValueError& e) {
    Invalid(e.Text());
  }
}

// INT<w>[U...]: the width is read like a user's integer and must be 0 to 4096 (at least 1 when
// signed). The shared SCL value check then runs on the plain spelling of the type.
pyjson::Value ValidateInt(std::string_view kind, const pyjson::Value& value) {
  if (!value.IsInteger()) Invalid("This signal requires an integer");
  const bool is_unsigned = kind.ends_with('U');
  std::string_view rest = kind.substr(3);
  while (rest.ends_with('U')) rest.remove_suffix(1);
  std::optional<int64_t> width = pytext::Int64(KindNumber(rest));
  if (!width || *width < (is_unsigned ? 0 : 1) || *width > kMaxWidth) {
    Invalid("negative shift count");
  }
  if (*width == 0) {  // INT0U holds only 0
    if (!value.IsInt() || value.AsInt() != 0) Invalid("Value must be between 0 and 0");
    return value;
  }
  return scl::value::ValidateKind("INT" + std::to_string(*width) + (is_unsigned ? "U" : ""), value);
}

// ...String<n>: n read like a user's integer.
pyjson::Value ValidateText(std::string_view kind, const pyjson::Value& value) {
  pyjson::Value limit = KindNumber(kind.substr(kind.rfind("String") + 6));
  std::optional<int64_t> n = pytext::Int64(limit);
  if (n && *n >= 0) return scl::value::ValidateKind("String" + std::to_string(*n), value);
  // A negative or huge limit: no text is short enough, or every text is.
  const std::string* text = value.GetString();
  if (text != nullptr && !n && limit.AsBigInt() > 0) return value;
  Invalid("Text must be at most " + pytext::Repr(limit) + " UTF-8 bytes");
}

}  // namespace

std::string DecodeUTF8Sig(std::string_view bytes) { return pycompat::DecodeUTF8Sig(bytes); }

Rows ReadRows(const pyjson::Value& value) { return project::csvtrace::ReadRows(value); }

Preview PreviewRows(const pyjson::Value& value, size_t keep) {
  Preview out;
  out.row_count = project::csvtrace::EachRow(value, out.header,
                                             [&](size_t index, std::vector<std::string>& fields) {
                                               if (index < keep)
                                                 out.first.push_back(std::move(fields));
                                             });
  return out;
}

pyjson::Value ValidateValue(const pyjson::Object& signal, const pyjson::Value& value) {
  const pyjson::Value* kind_value = signal.Find("kind");
  const std::string kind = kind_value == nullptr    ? "None"
                           : kind_value->IsString() ? kind_value->AsString()
                                                    : pytext::Repr(*kind_value);
  if (kind.starts_with("INT")) return ValidateInt(kind, value);
  if (kind.find("String") != std::string::npos && !kind.starts_with("FLOAT") && kind != "BOOLEAN") {
    return ValidateText(kind, value);
  }
  return scl::value::ValidateKind(kind, value);
}

}  // namespace tools::trace

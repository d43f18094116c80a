#include "mms/alternate_access.h"

#include <charconv>
#include <limits>

#include "asn1/ber.h"
#include "asn1/writer.h"

namespace mms {
namespace {

// AlternateAccess ::= SEQUENCE OF AlternateAccessSelection, where a selection is either
// selectAlternateAccess [0] {accessSelection, AlternateAccess} (a step with more below it) or
// selectAccess (the last step): component [1] / index [2]. Inside selectAlternateAccess the
// step is component [0] / index [1].
void WriteSteps(asn1::Writer& w, std::span<const AccessStep> steps) {
  const AccessStep& step = steps.front();
  if (steps.size() == 1) {
    if (step.index) {
      w.Unsigned(asn1::Context(2), *step.index);
    } else {
      w.String(asn1::Context(1), step.component);
    }
    return;
  }
  w.Constructed(asn1::Context(0, true), [&] {
    if (step.index) {
      w.Unsigned(asn1::Context(1), *step.index);
    } else {
      w.String(asn1::Context(0), step.component);
    }
    w.Constructed(asn1::kSequenceTag, [&] { WriteSteps(w, steps.subspan(1)); });
  });
}

std::optional<uint32_t> Index(const asn1::Element& e) {
  const uint64_t value = asn1::DecodeUnsigned(e);
  if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// Appends the steps of one AlternateAccess (exactly one selection); false for other forms.
bool ReadSteps(asn1::Reader reader, std::vector<AccessStep>& out) {
  if (reader.AtEnd()) return false;
  const asn1::Element e = reader.Read();
  if (!reader.AtEnd()) return false;  // several selections make a structure, not one part
  if (e.tag == asn1::Context(0, true)) {
    asn1::Reader inner = reader.Enter(e);
    const asn1::Element selection = inner.Read();
    if (selection.tag == asn1::Context(0)) {
      out.push_back(AccessStep::Component(asn1::DecodeString(selection)));
    } else if (selection.tag == asn1::Context(1)) {
      auto index = Index(selection);
      if (!index) return false;
      out.push_back(AccessStep::Element(*index));
    } else {
      return false;
    }
    const asn1::Element rest = inner.Read(asn1::kSequenceTag);
    inner.ExpectEnd();
    return ReadSteps(inner.Enter(rest), out);
  }
  if (e.tag == asn1::Context(1)) {
    out.push_back(AccessStep::Component(asn1::DecodeString(e)));
    return true;
  }
  if (e.tag == asn1::Context(2)) {
    auto index = Index(e);
    if (!index) return false;
    out.push_back(AccessStep::Element(*index));
    return true;
  }
  return false;
}

}  // namespace

std::vector<uint8_t> EncodeAlternateAccess(std::span<const AccessStep> steps) {
  asn1::Writer w;
  if (!steps.empty()) WriteSteps(w, steps);
  return w.Take();
}

std::optional<std::vector<AccessStep>> DecodeAlternateAccess(std::span<const uint8_t> content) {
  std::vector<AccessStep> steps;
  try {
    if (!ReadSteps(asn1::Reader(content), steps)) return std::nullopt;
  } catch (const asn1::DecodeError&) {
    return std::nullopt;
  }
  for (const AccessStep& step : steps) {
    if (!step.index && step.component.empty()) return std::nullopt;
  }
  return steps;
}

std::string AccessStepsText(std::span<const AccessStep> steps) {
  std::string out;
  for (const AccessStep& step : steps) {
    out += step.index ? "(" + std::to_string(*step.index) + ")" : "." + step.component;
  }
  return out;
}

std::optional<std::vector<AccessStep>> ParseAccessSteps(std::string_view text) {
  std::vector<AccessStep> steps;
  while (!text.empty()) {
    if (text.front() == '(') {
      const size_t close = text.find(')');
      if (close == std::string_view::npos || close == 1) return std::nullopt;
      const std::string_view digits = text.substr(1, close - 1);
      uint32_t index = 0;
      const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) {
        return std::nullopt;
      }
      steps.push_back(AccessStep::Element(index));
      text.remove_prefix(close + 1);
    } else if (text.front() == '.') {
      text.remove_prefix(1);
      const size_t end = text.find_first_of(".(");
      const std::string_view name = text.substr(0, end);
      if (name.empty() || name.find(')') != std::string_view::npos) return std::nullopt;
      steps.push_back(AccessStep::Component(std::string(name)));
      text.remove_prefix(name.size());
    } else {
      return std::nullopt;
    }
  }
  return steps;
}

}  // namespace mms

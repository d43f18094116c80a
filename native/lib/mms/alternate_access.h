// The AlternateAccess forms that name one part of a variable: a chain of array elements and
// structure components (e.g. element 2, then component "mag", then "f"). MMS names stop at an
// array, so this is how a client reads one element of it and how a dataset member points into
// one. Ranges, all-elements, named access and several selections at one level are other forms
// that no caller here needs; the decoder reports them as not understood.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mms {

// One step: an array element when `index` is set, else the structure component `component`.
struct AccessStep {
  std::optional<uint32_t> index;
  std::string component;

  static AccessStep Element(uint32_t i) { return {i, {}}; }
  static AccessStep Component(std::string name) { return {std::nullopt, std::move(name)}; }
  friend bool operator==(const AccessStep&, const AccessStep&) = default;
};

// The content octets of an AlternateAccess selecting `steps` in order (not empty).
std::vector<uint8_t> EncodeAlternateAccess(std::span<const AccessStep> steps);

// The steps of an AlternateAccess (its content octets, as received); nullopt for forms other
// than a single chain of elements and components, and for encodings that do not decode.
std::optional<std::vector<AccessStep>> DecodeAlternateAccess(std::span<const uint8_t> content);

// The steps in the spelling of SCL references: "(2)" for an element, ".name" for a component.
std::string AccessStepsText(std::span<const AccessStep> steps);

// The steps of an SCL reference tail such as "(2).mag.f"; nullopt when it is not one (an empty
// or non-numeric index, an empty name, a missing ")").
std::optional<std::vector<AccessStep>> ParseAccessSteps(std::string_view text);

}  // namespace mms

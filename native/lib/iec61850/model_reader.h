// Reader of the IED model text: the compiled model of one simulated IED, one element per line
// (MODEL, LD, LN, DO, [k], DA, DS, DE, RC, GC, PA and the closing "}").
//
// The reader is strict about syntax and puts no bound on line length, names or values: a line
// it cannot read exactly fails the whole text with the line's number and the reason, never with
// a guess. It accepts, and notes in Model::warnings(), what is well-formed but cannot be kept as
// written: integer initial values outside their type's range (the nearest value in range is
// kept) and dataset members that name nothing in the model (kept unresolved). When one logical
// node holds two datasets, or two report or GOOSE control blocks, of one name, the later one
// holds.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "iec61850/model.h"

namespace iec61850 {

// A model text that cannot be read. what() is "line N: reason" (just the reason when the fault
// has no line, as for a file that cannot be opened).
class ModelError : public std::runtime_error {
 public:
  ModelError(size_t line, std::string reason);

  // 1-based; 0 when the fault belongs to no line.
  size_t line() const { return line_; }
  const std::string& reason() const { return reason_; }

 private:
  size_t line_;
  std::string reason_;
};

// Lines end with "\n" (a "\r" before it is dropped); the last line may lack its "\n".
std::unique_ptr<Model> ReadModel(std::string_view text);
// The largest model file read.
inline constexpr size_t kMaxModelFileBytes = size_t{256} << 20;
// Reads the file at `path` and then the text; throws ModelError when the file cannot be read,
// is not a regular file or is larger than kMaxModelFileBytes (nothing of it is read then).
std::unique_ptr<Model> ReadModelFile(const std::string& path);

}  // namespace iec61850

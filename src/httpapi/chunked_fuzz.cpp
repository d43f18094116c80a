// Feeds arbitrary bytes to the chunked body reader. The first two bytes choose the size of the
// pieces the rest arrives in and the room for data per call. Beyond not crashing, the reader
// must keep its word: it never takes more than it was given nor writes more than the room, and
// the outcome (body, fault, or bytes used when the body ended) is the same whichever way the
// bytes are cut.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "httpapi/chunked.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken promise: %s\n", what);
  std::abort();
}

struct Outcome {
  std::optional<std::string> body;
  bool done = false;
  size_t used = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome Read(std::string_view in, size_t step, size_t room) {
  httpapi::ChunkedReader r;
  Outcome o;
  o.body.emplace();
  std::string out(room + 1, '\x55');
  size_t at = 0;
  while (at < in.size() && !r.done() && !r.failed()) {
    const std::string_view piece = in.substr(at, std::min(step, in.size() - at));
    size_t produced = 0;
    const size_t used = r.Read(piece, out.data(), room, produced);
    Check(used <= piece.size(), "took more than it was given");
    Check(produced <= room, "wrote more than the room");
    Check(produced <= used, "gave more data than it took bytes");
    Check(out[room] == '\x55', "wrote past the room");
    o.body->append(out.data(), produced);
    at += used;
    if (used < piece.size()) Check(r.done() || r.failed() || produced == room, "stopped early");
  }
  if (r.failed()) return {std::nullopt, false, 0};
  o.done = r.done();
  o.used = o.done ? at : 0;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t step = 1 + data[0] % 16;
  const size_t room = 1 + data[1] % 64;
  const std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);
  const Outcome whole = Read(in, in.size() + 1, in.size() + 1);
  Check(Read(in, step, room) == whole, "the outcome depends on how the bytes were cut");
  if (whole.body) Check(whole.body->size() <= in.size(), "a body longer than its input");
  return 0;
}

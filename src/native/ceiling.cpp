/*
 * Words the end of a worker that passed its memory ceiling and lets its consumer recognise it:
 * CeilingFailure puts kMemoryCeilingKey into the event, and CeilingReason returns the error text
 * only where that key is present.
 */
#include "native/ceiling.h"

#include <fmt/core.h>

namespace native {

namespace {

// The ceiling in the user's units: whole or tenths of a GB (2^30 bytes), whole MB below.
std::string Size(uint64_t bytes) {
  constexpr uint64_t kMB = uint64_t{1} << 20, kGB = uint64_t{1} << 30;
  if (bytes >= kGB) {
    if (bytes % kGB == 0) return fmt::format("{} GB", bytes / kGB);
    return fmt::format("{:.1f} GB", static_cast<double>(bytes) / static_cast<double>(kGB));
  }
  // Rounded up, so that part of a MB counts as a whole one: 1 byte gives "1 MB", and one byte less
  // than a GB gives "1024 MB".
  return fmt::format("{} MB", (bytes + kMB - 1) / kMB);
}

}  // namespace

std::string CeilingText(std::string_view program, uint64_t ceiling, std::string_view peer) {
  const size_t slash = program.find_last_of('/');
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  if (peer.empty())
    return fmt::format("{} used more than {} and was stopped", program, Size(ceiling));
  return fmt::format("{} used more than {} while talking to {} and was stopped", program,
                     Size(ceiling), peer);
}

pyjson::ObjectPtr CeilingFailure(const std::string& text, uint64_t ceiling) {
  auto event = pyjson::NewObjectSize(3);
  event->Set("event", "worker_failed")
      .Set("error", text)
      .Set(kMemoryCeilingKey, static_cast<int64_t>(ceiling));
  return event;
}

const std::string* CeilingReason(const pyjson::Object& event) {
  // The key's presence alone decides, whatever its value. The text returned belongs to the event
  // and must not be used after it.
  if (event.Find(kMemoryCeilingKey) == nullptr) return nullptr;
  const pyjson::Value* error = event.Find("error");
  return error ? error->GetString() : nullptr;
}

}  // namespace native

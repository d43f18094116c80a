/*
 * Turns values into length-prefixed JSON frames and back, and reads replies and diagnostics into
 * results or texts. A request goes from NewRequest to EncodeFrame, which checks its floats and
 * size before a frame exists. On the way back ReadFrame checks the length, takes room from the
 * device budget if one is given, and only then allocates and decodes the body; ReplyResult then
 * returns the result or throws with ErrorText. The functions share no state, but calls on one
 * Reader must follow one another, since each continues where the last one stopped.
 */
#include "native/frame.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/random.h"
#include "pycompat/pycompat.h"
#include "pycompat/unicode.h"

namespace native {
namespace {

// Fills the buffer; kPipeClosed when the stream ends first. A read error is passed on.
void ReadExactly(Reader& reader, char* out, size_t n) {
  // A read may bring fewer bytes than asked for, so this goes on until n are there. It asks only
  // for what is still missing and so takes nothing of the next frame.
  size_t got = 0;
  while (got < n) {
    const size_t r = reader.Read(out + got, n - got);
    if (r == 0) throw std::runtime_error(std::string(kPipeClosed));
    got += r;
  }
}

// The first non-finite float, depth first in order; nullptr when there is none.
const char* FirstNonFinite(const pyjson::Value& v) {
  if (const double* f = v.GetFloat()) {
    if (std::isnan(*f)) return "nan";
    if (std::isinf(*f)) return *f > 0 ? "inf" : "-inf";
    return nullptr;
  }
  if (const pyjson::List* l = v.GetList()) {
    for (const auto& item : *l) {
      if (const char* bad = FirstNonFinite(item)) return bad;
    }
  } else if (const pyjson::Object* o = v.GetObject()) {
    for (const auto& e : o->entries()) {
      if (const char* bad = FirstNonFinite(e.value)) return bad;
    }
  }
  return nullptr;
}

std::string FloatText(double f) {
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  return pyjson::Repr(f);
}

bool IsTrimSpace(char32_t c) { return (c >= 0x1C && c <= 0x1F) || pycompat::IsSpace(c); }

}  // namespace

// The base is built before op_, so the message is formatted while op still holds its text; the
// move comes after.
TimeoutError::TimeoutError(std::string op)
    : apperr::Error(apperr::Kind::kUnavailable, fmt::format("Native {} request timed out", op)),
      op_(std::move(op)) {}

// Follows both ways of nesting, since an exception may carry either one: the cause of an
// apperr::Error and the pointer of a std::nested_exception. Only the type counts, not the text.
bool IsTimeout(const std::exception& e) {
  if (dynamic_cast<const TimeoutError*>(&e)) return true;
  if (const auto* err = dynamic_cast<const apperr::Error*>(&e); err && err->cause()) {
    if (IsTimeout(err->cause())) return true;
  }
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
      nested && nested->nested_ptr()) {
    if (IsTimeout(nested->nested_ptr())) return true;
  }
  return false;
}

bool IsTimeout(const std::exception_ptr& e) {
  const std::exception* held = apperr::Held(e);
  return held && IsTimeout(*held);
}

pyjson::Budget FrameBudget(size_t length) {
  // The cap is 16 * 16,777,216 = 268,435,456 bytes; it applies when the budget for the input's own
  // length is larger.
  pyjson::Budget budget = pyjson::Budget::ForInput(length);
  budget.bytes = std::min<uint64_t>(budget.bytes, kFrameBytesBuiltPerLimitByte * kMaxFrameBytes);
  return budget;
}

pyjson::Value ReadFrame(Reader& reader) {
  Lease none;
  return ReadFrame(reader, nullptr, none);
}

pyjson::Value ReadFrame(Reader& reader, DeviceBudget* budget, Lease& lease) {
  // What the caller's last frame held goes back first; otherwise this frame could wait for room
  // that its own reader is holding.
  lease.Reset();
  unsigned char head[4];
  ReadExactly(reader, reinterpret_cast<char*>(head), 4);
  // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  const uint32_t length = static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                          static_cast<uint32_t>(head[2]) << 16 |
                          static_cast<uint32_t>(head[3]) << 24;
  if (length == 0 || length > kMaxFrameBytes) {
    throw FrameError(fmt::format("Invalid native frame length {}", length));
  }
  if (budget != nullptr && length > kFreeFrameOctets) {
    try {
      lease = budget->Take(length);
    } catch (const DeviceBudgetError&) {
      // Read past in small pieces, so that the refused frame costs nothing and the stream
      // stays at a frame boundary.
      char scrap[16384];
      // A refused frame of 131,073 octets is read in eight pieces of 16,384 and one of 1. If the
      // stream ends meanwhile, the error of the closed pipe leaves here instead of the refusal.
      for (size_t left = length; left > 0;) {
        const size_t n = std::min(left, sizeof scrap);
        ReadExactly(reader, scrap, n);
        left -= n;
      }
      throw;
    }
  }
  // From here on the lease belongs to the caller, also when the body does not parse: its octets
  // stay taken until the caller resets, reuses or ends the lease.
  std::string body(length, '\0');
  ReadExactly(reader, body.data(), length);
  return pyjson::Decode(body, FrameBudget(length));
}

std::string EncodeFrame(const pyjson::Value& value) {
  if (const char* bad = FirstNonFinite(value)) {
    throw FrameError(std::string("Out of range float values are not JSON compliant: ") + bad);
  }
  // The body's length is known only once it is written, so four bytes are kept free in front and
  // filled in below, lowest byte first: 37 becomes 25 00 00 00 in hexadecimal.
  std::string frame(4, '\0');
  pyjson::AppendValue(frame, value, pyjson::kStyleCompact);
  const size_t length = frame.size() - 4;
  if (length > kMaxFrameBytes) throw FrameError("Native request exceeds frame limit");
  for (int i = 0; i < 4; i++) frame[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return frame;
}

std::string NewRequestID() { return base::NewUUID(); }

pyjson::ObjectPtr NewRequest(const std::string& id, std::string_view op,
                             const pyjson::Object* payload) {
  // Room for the most keys there can be; a payload key that replaces an envelope key leaves one
  // unused.
  auto request = pyjson::NewObjectSize(3 + (payload ? payload->Len() : 0));
  request->Set("version", 1).Set("id", id).Set("op", op);
  if (payload) {
    for (const auto& e : payload->entries()) request->Set(e.key, e.value);
  }
  return request;
}

std::optional<pyjson::Value> ReplyResult(const pyjson::Object& reply) {
  const pyjson::Value* ok = reply.Find("ok");
  if (!ok || !pyjson::Truthy(*ok)) throw apperr::RuntimeError(ErrorText(reply));
  const pyjson::Value* result = reply.Find("result");
  if (!result || result->IsNull()) return std::nullopt;
  return *result;
}

std::string ErrorText(const pyjson::Object& reply) {
  const pyjson::Value* error = reply.Find("error");
  if (!error) return "Native request failed";
  switch (error->kind()) {
    case pyjson::Kind::kNull:
      return "None";
    case pyjson::Kind::kBool:
      return error->AsBool() ? "True" : "False";
    case pyjson::Kind::kInt:
      return std::to_string(error->AsInt());
    case pyjson::Kind::kBigInt:
      return error->AsBigInt().str();
    case pyjson::Kind::kFloat:
      return FloatText(error->AsFloat());
    case pyjson::Kind::kString:
      return error->AsString();
    case pyjson::Kind::kList:
    case pyjson::Kind::kObject:
      return pyjson::Dumps(*error);
  }
  return {};
}

std::string DecodeReplacing(std::string_view bytes) {
  // Runs reported one after the other without a valid byte between them are one run.
  const char* last_end = nullptr;
  return pycompat::DecodeUTF8With(bytes, [&](std::string_view run) {
    // Compares addresses, which works because the runs are views into `bytes`: a run that starts
    // where the last one ended adds no second U+FFFD.
    const bool joined = run.data() == last_end;
    last_end = run.data() + run.size();
    return joined ? std::string() : std::string("\xEF\xBF\xBD");
  });
}

std::string_view TrimSpace(std::string_view text) { return pycompat::TrimIf(text, IsTrimSpace); }

}  // namespace native

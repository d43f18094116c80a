// Project archives: a ZIP file with the one deflated member "project.json" holding a document's
// spaced JSON text, whose size is known before anything is written.
//
// The Encoder makes repeated encodings of a document that changed a little cheap: the texts of
// objects and lists are memoised by identity, the text is cut into segments (one per top-level
// key, one per SCL source) whose deflate output is cached, segments are compressed in parallel,
// and the CRC-32 of the whole text is combined from the segments' CRCs.
//
// Because the memo is keyed by identity, an object or list handed to an Encoder must never be
// changed in place afterwards: callers replace changed parts by new objects and lists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "pyjson/value.h"

namespace store::archive {

// The save limit on the text of project.json, on an archive read and on the autosave file
// reopened at start: 48 MiB. Real projects take a few MB; one at the other bounds (an SNMP device
// of 100,000 labelled points, a 65,536-row gateway table and 10 MB of SCL) takes 35 MB.
inline constexpr int64_t kMaxProjectBytes = 48 << 20;
// The limit in force; kMaxProjectBytes unless a test lowered it with SetMaxProjectBytes.
int64_t MaxProjectBytes();
// Sets the limit (tests only; the messages keep naming 48 MB).
void SetMaxProjectBytes(int64_t n);

// CRC-32 of A followed by B, from crc(A), crc(B) and the length of B.
uint32_t CombineCRC(uint32_t crc1, uint32_t crc2, int64_t len2);

// Throws the kind-1 apperr::Error "Out of range float values are not JSON compliant: nan" (or
// "inf", "-inf") for the first NaN or infinity at any depth of the value.
void CheckFinite(const pyjson::Value& value);

// CRC-32 and length of a text.
struct Checksum {
  uint32_t crc = 0;
  int64_t length = 0;
  bool operator==(const Checksum&) const = default;
};

// One encoder per project store (a fold, journal or snapshot writer makes its own when given
// none). Thread-safe: any number of calls may run at once; the caches have their own lock and
// texts are built and compressed outside it.
//
// Failures (all thrown, nothing is written and the memo keeps nothing of a failed value):
// - a NaN or an infinity anywhere: kind-1 apperr::Error "Out of range float values are not JSON
//   compliant: nan" (or "inf", "-inf");
// - a text longer than MaxProjectBytes(): kind-0 "validation" apperr::Error "Engineering
//   project exceeds the 48 MB save limit; nothing was written";
// - a value outside the model (a null list or object pointer): pyjson::Error.
class Encoder {
 public:
  // The clock gives the moment stamped into archives (the system clock when null); it must
  // outlive the encoder.
  explicit Encoder(const base::Clock* clock = nullptr);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // The archive bytes of the document.
  std::string Encode(const pyjson::Object& document);
  // The CRC-32 and length of the document's text, without compressing anything.
  Checksum Sum(const pyjson::Object& document);
  // Compresses the document's segments into the caches, so that the next Encode is quick.
  void Warm(const pyjson::Object& document);
  // The text of one value, byte for byte as inside project.json (spaced form).
  std::string Dumps(const pyjson::Value& value);

  struct Caches;  // internal

 private:
  const base::Clock* clock_;
  std::unique_ptr<Caches> caches_;
};

}  // namespace store::archive

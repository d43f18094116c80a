// Project archives: a ZIP file whose deflated member "project.json" holds a document's spaced
// JSON text, whose size is known before anything is written. The SCL texts of a document's
// `scl_sources` table are members of their own ("scl_sources/1", "scl_sources/2", ...), each
// holding its text as it is; the table in project.json names each one's member, size and
// CRC-32. A document without such a table makes an archive of project.json alone, as archives
// have always been.
//
// The Encoder makes repeated encodings of a document that changed a little cheap: the texts of
// objects and lists are memoised by identity, the text is cut into segments (one per top-level
// key, one per SCL source) whose deflate output is cached, segments are compressed in parallel,
// and the CRC-32 of the whole text is combined from the segments' CRCs. A memoised value whose
// text is large (64 KiB or more: an SNMP device, a label table) is kept as segments of its own,
// and its parents are put together from those segments: a change to one member of a large
// section builds, checksums and deflates that member and the short texts between members, while
// its size and build measure are summed from the parts'. The cuts follow from the document
// alone, so any encoder writes the same bytes for the same document.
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

// The save limit on the text of project.json (everything but the SCL texts): 48 MiB. Real
// projects take a few MB; one at the other bounds (an SNMP device of 100,000 labelled points,
// a 65,536-row gateway table) takes 35 MB.
inline constexpr int64_t kMaxProjectBytes = 48 << 20;
// The SCL texts of one project together: 128 MiB, room for the largest file the SCL import
// takes (100 MiB) and 28 MiB of other files. They are counted apart from project.json, so a
// station at the import limit leaves the other sections their whole 48 MiB.
inline constexpr int64_t kMaxSourceBytes = 128 << 20;
// One text per distinct SCL file, and a project holds at most 500 IEDs.
inline constexpr int64_t kMaxSourceFiles = 500;
// What deflate may add to a member (stored blocks of incompressible data, the 1 MiB chunks'
// flush markers), its local and directory headers, and the end records: far below this.
inline constexpr int64_t kArchiveOverheadBytes = 1 << 20;
// The longest archive: 177 MiB.
inline constexpr int64_t kMaxArchiveBytes =
    kMaxProjectBytes + kMaxSourceBytes + kArchiveOverheadBytes;

// The limits in force; the constants above unless a test lowered them.
int64_t MaxProjectBytes();
int64_t MaxSourceBytes();
// The longest archive read and the autosave file reopened at start: both texts deflated (which
// never makes them longer than the overhead allows) and their headers.
int64_t MaxArchiveBytes();
// Set the limits (tests only; the messages keep naming the constants' sizes).
void SetMaxProjectBytes(int64_t n);
void SetMaxSourceBytes(int64_t n);

// What decoding project.json may build when a project is opened: four bytes for each byte of
// the project limit, and a value for every four bytes. Honest sections build 3.6 to 4.3 bytes
// per byte of their text (SNMP points, gateway tables), a master's 65,536 labels about 11, a list
// of zeros about 50: so a project under the save limit may still be one that opening may not
// build. The encoder refuses a document whose project.json would build more (see Encoder), by
// the decoder's own counts, so every archive it writes opens.
pyjson::Budget ProjectBudget();
// The text of that refusal (kind 0, "validation"): "Engineering project exceeds the 192 MB that
// opening a project may build; nothing was written".
std::string BuildLimitMessage();

// Whether SCL texts of that many bytes together fit one project (MaxSourceBytes()). The one
// rule of every path that adds SCL texts: the encoder's check on every write, the import's
// preview, the re-import's dry run, the archive's opening.
bool SourcesFit(int64_t bytes);
// The texts of a document's SCL sources over their limit (kind 0, "validation"), e.g. "The
// project's SCL files come to 130.2 MB; a project holds at most 128 MB of SCL files; nothing
// was written". Sizes in base::Megabytes.
std::string SourceLimitMessage(int64_t bytes);
// What a preview says of a file whose text would take the project's SCL texts past their
// limit: `held`, the bytes of the texts the project keeps, and `added`, what the file adds.
// Empty when SourcesFit(held + added); else "This file needs 30.2 MB of the project's room for
// SCL files, and 27.9 MB of its 128 MB are left: ...".
std::string WillNotFitMessage(int64_t held, int64_t added);
// The name of the member that holds the number-th SCL text (from 1): "scl_sources/1".
std::string SourceMember(size_t number);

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
// - SCL texts longer than MaxSourceBytes() together, or more than kMaxSourceFiles of them: the
//   kind-0 "validation" SourceLimitMessage;
// - a text whose decode would build more than ProjectBudget() allows (many small values: a
//   project under the save limit can still be one that opening it may not build), by the
//   decoder's own counts (pyjson::Measure): the kind-0 "validation" BuildLimitMessage; one
//   that nests deeper than the decode reads: "Engineering project nests deeper than 1000
//   levels; nothing was written";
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
  // The CRC-32 and length of the document's project.json, without compressing anything. Its
  // text names each SCL text's size and CRC-32, so equal sums mean equal archives' contents.
  Checksum Sum(const pyjson::Object& document);
  // Compresses the document's segments into the caches, so that the next Encode is quick.
  void Warm(const pyjson::Object& document);
  // The text of one value, byte for byte as inside project.json (spaced form).
  std::string Dumps(const pyjson::Value& value);
  // How many bytes of text this encoder has deflated so far (what an edit's save cost).
  int64_t DeflatedBytes() const;

  struct Caches;  // internal

 private:
  const base::Clock* clock_;
  std::unique_ptr<Caches> caches_;
};

}  // namespace store::archive

// Object headers and the objects of every group and variation the stacks exchange, both ways.
//
//   ParsedObjects parsed = ParseObjects(fragment.subspan(4), /*with_data=*/true);
//   for (const ObjectBlock& block : parsed.blocks) ... block.info->kind, block.values ...
//
//   std::vector<uint8_t> out;
//   AppendObjects(out, RangeHeader(30, 1, 0, 1), values);
//
// Decoding is strict and bounded: the size that a header announces is checked against what is
// left of the input before anything is allocated, and a fault ends the walk with an error code
// (never an exception) that a stack turns into IIN2 bits. Decoded values own their data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dnp3/app.h"
#include "dnp3/names.h"

namespace dnp3 {

// What an object is, for the code that handles it.
enum class ObjectKind : uint8_t {
  kBinary,              // g1, g2
  kDoubleBinary,        // g3, g4
  kBinaryOutputStatus,  // g10, g11
  kCrob,                // g12v1
  kBinaryCommandEvent,  // g13
  kCounter,             // g20, g22
  kFrozenCounter,       // g21, g23
  kAnalog,              // g30, g32
  kAnalogOutputStatus,  // g40, g42
  kAnalogCommand,       // g41
  kAnalogCommandEvent,  // g43
  kTime,                // g50v1, g50v3
  kTimeAndInterval,     // g50v4 (kept as octets)
  kCto,                 // g51: the common time of occurrence of relative times
  kTimeDelay,           // g52
  kClass,               // g60: class data, no objects
  kIin,                 // g80v1
  kOctetString,         // g110, g111: the variation is the length
};

enum class ObjectLayout : uint8_t {
  kFields,  // [lead octet] [number] [time] [status octet], each part where the variation has it
  kPacked,  // `bits` per object, packed from the lowest bit of the first octet
  kCrob,    // the control relay output block
  kOctets,  // opaque octets (octet strings, time and interval)
  kNone,    // no objects (class data)
};

enum class NumberFormat : uint8_t { kNone, kInt16, kInt32, kUInt16, kUInt32, kFloat32, kFloat64 };
enum class TimeFormat : uint8_t { kNone, kAbsolute, kRelative };  // 48-bit ms; 16-bit ms past a CTO

struct VariationInfo {
  uint8_t group;
  uint8_t variation;
  ObjectKind kind;
  ObjectLayout layout;
  uint8_t bits;           // kPacked: bits per object
  bool lead;              // kFields: a flags octet (a status octet for g13/g43) comes first
  NumberFormat number;    // kFields
  TimeFormat time;        // kFields
  bool trailing_status;   // kFields: a status octet comes last (g41)
  bool event;             // an event variation
  uint8_t fixed_size;     // kOctets: octets per object when the variation is not the length
  std::string_view name;  // "Binary Input - With Flags"
};

// The table entry of a group and variation, or nullptr (variation 0 included: it has no
// objects of its own). g110/g111 of any variation 1..255 give one shared entry per group.
const VariationInfo* FindVariation(uint8_t group, uint8_t variation);
// Every entry of the table, in group and variation order (g110/g111 last, as variation 0).
std::span<const VariationInfo> AllVariations();
// The display name, "" for an unknown variation ("Octet String - Sized by Variation" for
// g110).
std::string_view VariationName(uint8_t group, uint8_t variation);
// Octets per object of a kFields, kCrob or kOctets variation (the length of an octet string).
size_t ObjectSize(const VariationInfo& info, uint8_t variation);

// Qualifier codes (object prefix in bits 6..4, range specifier in bits 3..0).
enum class Qualifier : uint8_t {
  kStartStop8 = 0x00,
  kStartStop16 = 0x01,
  kAll = 0x06,
  kCount8 = 0x07,
  kCount16 = 0x08,
  kIndexed8 = 0x17,   // 1-octet count, every object prefixed by a 1-octet index
  kIndexed16 = 0x28,  // 2-octet count, 2-octet indexes
};

struct ObjectHeader {
  uint8_t group = 0;
  uint8_t variation = 0;
  Qualifier qualifier = Qualifier::kAll;
  uint16_t start = 0;  // start-stop qualifiers
  uint16_t stop = 0;
  uint32_t count = 0;  // objects that follow (start-stop: stop - start + 1; all: 0)

  friend bool operator==(const ObjectHeader&, const ObjectHeader&) = default;
};

// Headers by their qualifier; the narrow form whenever the numbers fit in one octet.
ObjectHeader AllHeader(uint8_t group, uint8_t variation);
ObjectHeader RangeHeader(uint8_t group, uint8_t variation, uint16_t start, uint16_t stop);
ObjectHeader CountHeader(uint8_t group, uint8_t variation, uint16_t count);
// Index-prefixed with 2-octet indexes (the form controls always use) unless `narrow`.
ObjectHeader IndexedHeader(uint8_t group, uint8_t variation, uint16_t count, bool narrow = false);

// The control relay output block of g12v1.
struct Crob {
  OperationType operation = OperationType::kNul;   // low four bits of the control code
  TripCloseCode trip_close = TripCloseCode::kNul;  // top two bits
  bool clear = false;                              // bit 5
  bool queue = false;                              // bit 4 (obsolete, kept as received)
  uint8_t count = 1;
  uint32_t on_ms = 0;
  uint32_t off_ms = 0;

  uint8_t control_code() const;
  static Crob FromControlCode(uint8_t code);
  friend bool operator==(const Crob&, const Crob&) = default;
};

// One object. Which fields carry what depends on the kind:
// - binaries (g1, g2, g10, g11, g13): value 1 or 0; double-bit inputs: value 0..3 (0
//   intermediate, 1 off, 2 on, 3 indeterminate);
// - counters, analogs, analog outputs and commands, time delays: the number;
// - flags: the flags octet as received (state bits included); for variations without one,
//   ONLINE (0x01) with the state bits set by the value; for commands and command events the
//   status code;
// - time_ms: ms since 1970-01-01 UTC; 0 for none (and for a relative time without a CTO before
//   it in the same walk);
// - crob: g12v1 only.
struct ObjectValue {
  uint16_t index = 0;
  double value = 0;
  uint8_t flags = 0;
  uint64_t time_ms = 0;
  Crob crob{};

  friend bool operator==(const ObjectValue&, const ObjectValue&) = default;
};

struct ObjectBlock {
  ObjectHeader header;
  const VariationInfo* info = nullptr;  // nullptr for variation 0 or an unknown one (no data)
  std::vector<ObjectValue> values;      // with their indexes; prefixes only for a read
  std::vector<uint8_t> octets;          // kOctets: the objects' octets one after the other
  size_t offset = 0;                    // where the header starts in the parsed input
  size_t size = 0;                      // octets of the header with its objects
};

enum class ParseError : uint8_t {
  kNone,
  kUnknownObject,  // a group/variation whose objects cannot be read (IIN2.1)
  kBadQualifier,   // a qualifier not supported, or not usable with the object (IIN2.2)
  kBadRange,       // a stop below its start (IIN2.2)
  kTruncated,      // the header or its objects run past the end (IIN2.2)
};

struct ParsedObjects {
  std::vector<ObjectBlock> blocks;  // every header read before an error
  ParseError error = ParseError::kNone;
  size_t error_offset = 0;  // where the failing header starts
};

// Reads the object headers of a fragment (the octets after the application header). With
// `with_data` false (READ and the other requests whose headers name objects without carrying
// them) only headers and index prefixes are read, and any group and variation is accepted.
// Relative times are resolved with the last g51 read before them.
ParsedObjects ParseObjects(std::span<const uint8_t> objects, bool with_data);

// Whether a request function carries object data after its headers (WRITE, SELECT, OPERATE,
// DIRECT_OPERATE, DIRECT_OPERATE_NR and the responses) or names objects only (READ, ...).
bool CarriesObjectData(FunctionCode function);

// The octets an object header with `count` objects of `info` takes.
size_t EncodedSize(const ObjectHeader& header, const VariationInfo& info);

// Appends the header and its values. The values must match the header: as many as its count;
// for start-stop qualifiers they are written in order for start..stop (their index fields are
// not read); index prefixes come from the index fields. Relative times are written against
// `cto_ms`. Throws std::invalid_argument for an unknown variation or a mismatch (our own
// programming error, never outside input). Values beyond a variation's range are clamped, and
// analogs then carry OVER_RANGE (0x20).
void AppendObjects(std::vector<uint8_t>& out, const ObjectHeader& header,
                   std::span<const ObjectValue> values, uint64_t cto_ms = 0,
                   std::span<const uint8_t> octets = {});
// A header without objects (all, or a count for a read of class data).
void AppendHeader(std::vector<uint8_t>& out, const ObjectHeader& header);

inline constexpr uint8_t kFlagOnline = 0x01;
inline constexpr uint8_t kFlagRestart = 0x02;
inline constexpr uint8_t kFlagCommLost = 0x04;
inline constexpr uint8_t kFlagRemoteForced = 0x08;
inline constexpr uint8_t kFlagLocalForced = 0x10;
inline constexpr uint8_t kFlagOverRange = 0x20;  // analogs, counters roll over
inline constexpr uint8_t kFlagReferenceErr = 0x40;

// --- responses of several fragments ---

// A run of objects of one variation: static objects go out as start-stop ranges of consecutive
// indexes (a gap starts a new header), events as 2-octet index-prefixed headers.
struct ObjectRun {
  const VariationInfo* info = nullptr;
  bool indexed = false;
  std::vector<ObjectValue> values;  // ascending indexes for ranges
};

// Where the next fragment continues.
struct PackCursor {
  size_t run = 0;
  size_t value = 0;
  friend bool operator==(const PackCursor&, const PackCursor&) = default;
};

// Appends headers and objects from `from` while `out` stays within `limit` octets, and returns
// where the rest begins (run == runs.size() when everything was written). Throws
// std::invalid_argument for a run of a relative-time or dataless variation.
PackCursor PackObjects(std::vector<uint8_t>& out, size_t limit, std::span<const ObjectRun> runs,
                       PackCursor from);

}  // namespace dnp3

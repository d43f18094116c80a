// BER (ISO/IEC 8825-1) decoding: tags, definite lengths and the primitive types the MMS stack
// uses.
//
// The decoder is strict and bounded. Every length is checked against what remains of the
// enclosing element before anything is read, indefinite lengths are refused, nesting is limited
// by Limits::max_depth, and nothing is ever read outside the span given to the Reader. Every
// failure throws DecodeError with the absolute offset (from the start of the outermost buffer) of
// the octet at fault. Decoded Elements are views into the caller's buffer: they stay valid only as
// long as that buffer does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace asn1 {

enum class TagClass : uint8_t {
  kUniversal = 0,
  kApplication = 1,
  kContext = 2,
  kPrivate = 3,
};

// An identifier: class, primitive/constructed and number. Numbers above 30 use the multi-octet
// form; numbers up to 2^31 - 1 are accepted.
struct Tag {
  TagClass tag_class = TagClass::kUniversal;
  bool constructed = false;
  uint32_t number = 0;

  friend bool operator==(const Tag&, const Tag&) = default;
};

constexpr Tag Universal(uint32_t number, bool constructed = false) {
  return Tag{TagClass::kUniversal, constructed, number};
}
constexpr Tag Application(uint32_t number, bool constructed = false) {
  return Tag{TagClass::kApplication, constructed, number};
}
constexpr Tag Context(uint32_t number, bool constructed = false) {
  return Tag{TagClass::kContext, constructed, number};
}
constexpr Tag Private(uint32_t number, bool constructed = false) {
  return Tag{TagClass::kPrivate, constructed, number};
}

// The universal tags the stack uses.
inline constexpr Tag kBooleanTag = Universal(1);
inline constexpr Tag kIntegerTag = Universal(2);
inline constexpr Tag kBitStringTag = Universal(3);
inline constexpr Tag kOctetStringTag = Universal(4);
inline constexpr Tag kNullTag = Universal(5);
inline constexpr Tag kOidTag = Universal(6);
inline constexpr Tag kExternalTag = Universal(8, true);
inline constexpr Tag kUtf8StringTag = Universal(12);
inline constexpr Tag kSequenceTag = Universal(16, true);
inline constexpr Tag kSetTag = Universal(17, true);
inline constexpr Tag kGeneralizedTimeTag = Universal(24);
inline constexpr Tag kVisibleStringTag = Universal(26);

// "[context 3 constructed]", "[universal 2]": the form used in error messages.
std::string TagText(Tag tag);

// Thrown for every malformed input. what() is the message followed by " at offset N".
class DecodeError : public std::runtime_error {
 public:
  DecodeError(const std::string& message, size_t offset);

  const std::string& message() const { return message_; }
  size_t offset() const { return offset_; }

 private:
  std::string message_;
  size_t offset_;
};

// A bit string of any length. Bit 0 is the most significant bit of the first octet; bits past
// `size` in the last octet are always zero.
struct BitString {
  uint32_t size = 0;
  std::vector<uint8_t> bytes;

  static BitString OfSize(uint32_t size);  // all bits clear

  // Out-of-range bits read as false; setting one past `size` throws std::out_of_range.
  bool Get(uint32_t bit) const;
  void Set(uint32_t bit, bool value);

  friend bool operator==(const BitString&, const BitString&) = default;
};

// An object identifier as its arcs, e.g. {1, 0, 9506, 2, 1}.
using Oid = std::vector<uint32_t>;

// "1.0.9506.2.1"
std::string OidText(const Oid& oid);

// One decoded TLV. `content` and `encoded` point into the Reader's buffer.
struct Element {
  Tag tag;
  size_t offset = 0;       // absolute offset of the identifier octet
  size_t header_size = 0;  // identifier and length octets
  std::span<const uint8_t> content;
  std::span<const uint8_t> encoded;  // the whole TLV

  size_t content_offset() const { return offset + header_size; }
};

struct Limits {
  // Greatest nesting of constructed elements a Reader will Enter (the outermost Reader is depth
  // 0).
  int max_depth = 64;
};

// Reads consecutive TLVs from a span. A Reader for the children of a constructed element comes
// from Enter(). Copying a Reader is cheap (it is a view and a position).
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data, Limits limits = {});

  bool AtEnd() const { return pos_ == data_.size(); }
  // Absolute offset of the next unread octet.
  size_t offset() const { return base_ + pos_; }
  int depth() const { return depth_; }
  const Limits& limits() const { return limits_; }

  // The next element without consuming it; nullopt at the end. Throws for a malformed header.
  std::optional<Element> Peek() const;
  // The next element. Throws at the end ("unexpected end of data") or for a malformed header.
  Element Read();
  // The next element, which must carry `tag`; otherwise throws "expected X, found Y" (or the end
  // message).
  Element Read(Tag tag);
  // Consumes and returns the next element only when it carries `tag` (for OPTIONAL fields).
  std::optional<Element> ReadIf(Tag tag);

  // A Reader over the content of a constructed element, one level deeper. Throws when the
  // element is primitive or the depth limit is exceeded.
  Reader Enter(const Element& element) const;

  // Throws "unexpected element X" when anything is left.
  void ExpectEnd() const;

  // Throws DecodeError(message, offset).
  [[noreturn]] static void Fail(const std::string& message, size_t offset);

 private:
  Reader(std::span<const uint8_t> data, size_t base, int depth, Limits limits);
  Element ParseAt(size_t pos) const;

  std::span<const uint8_t> data_;
  size_t base_ = 0;
  size_t pos_ = 0;
  int depth_ = 0;
  Limits limits_;
};

// Primitive contents. Each throws DecodeError (at the element's offset) when the element is
// constructed or its content is not a valid encoding of the type. The tag itself is not checked:
// MMS uses implicit context tags throughout.

// Exactly one octet; any non-zero value is true.
bool DecodeBoolean(const Element& element);
// Two's complement, at least one octet, and the value must fit 64 bits. Redundant leading octets
// are accepted.
int64_t DecodeInteger(const Element& element);
// A non-negative INTEGER that fits 64 bits unsigned (up to nine octets with a leading zero).
uint64_t DecodeUnsigned(const Element& element);
// DecodeInteger, which must lie in [min, max]; `what` names the field in the error message.
int64_t DecodeIntegerIn(const Element& element, int64_t min, int64_t max, std::string_view what);
// Primitive form only; the unused-bits octet must be 0..7 (0 for an empty string). Unused bits
// are cleared.
BitString DecodeBitString(const Element& element);
// The content octets (primitive form only).
std::vector<uint8_t> DecodeOctetString(const Element& element);
// The content octets as text (primitive form only; the characters are not checked).
std::string DecodeString(const Element& element);
// Arcs of at most 32 bits, minimally encoded subidentifiers.
Oid DecodeOid(const Element& element);
// Empty content.
void DecodeNull(const Element& element);

// Checks that `data` is a sequence of well-formed TLVs, descending into every constructed one,
// and returns how many elements it holds. Throws DecodeError like a Reader.
size_t WalkTree(std::span<const uint8_t> data, Limits limits = {});

}  // namespace asn1

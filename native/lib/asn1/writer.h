// BER encoding into one growing byte buffer, definite lengths only.
//
// Constructed elements are written with Constructed(tag, body): the body writes the children
// and the length is patched in afterwards (short form when the content is below 128 octets,
// otherwise the shortest long form). All integers are encoded in their minimal form.
//
//   asn1::Writer w;
//   w.Constructed(asn1::Context(0, true), [&] {
//     w.Unsigned(asn1::kIntegerTag, invoke_id);
//     w.Null(asn1::Context(2));
//   });
//   std::vector<uint8_t> bytes = w.Take();
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "asn1/ber.h"

namespace asn1 {

class Writer {
 public:
  Writer() = default;

  // A TLV with the given content; the tag's constructed flag is written as given.
  void Primitive(Tag tag, std::span<const uint8_t> content);

  // Writes the identifier, runs body() to write the content, then fills in the length. If body
  // throws, the buffer holds a partial element and the Writer should be discarded.
  template <typename Body>
  void Constructed(Tag tag, Body&& body) {
    tag.constructed = true;
    const size_t mark = Begin(tag);
    std::forward<Body>(body)();
    End(mark);
  }

  void Boolean(Tag tag, bool value);
  void Integer(Tag tag, int64_t value);
  void Unsigned(Tag tag, uint64_t value);
  void BitString(Tag tag, const asn1::BitString& bits);
  void OctetString(Tag tag, std::span<const uint8_t> octets);
  void String(Tag tag, std::string_view text);
  void Oid(Tag tag, const asn1::Oid& oid);  // throws std::invalid_argument for an invalid OID
  void Null(Tag tag);

  // Appends octets that already are a complete encoding (for example an element kept from a
  // decode).
  void Raw(std::span<const uint8_t> encoded);

  // Makes room for `bytes` octets in all, so that a writer of a known size does not grow.
  void Reserve(size_t bytes) { out_.reserve(bytes); }

  const std::vector<uint8_t>& bytes() const { return out_; }
  size_t size() const { return out_.size(); }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  void WriteTag(Tag tag);
  void WriteLength(size_t length);
  size_t Begin(Tag tag);
  void End(size_t mark);

  std::vector<uint8_t> out_;
};

// The minimal two's complement content octets of an INTEGER.
std::vector<uint8_t> IntegerContent(int64_t value);
std::vector<uint8_t> UnsignedContent(uint64_t value);

}  // namespace asn1

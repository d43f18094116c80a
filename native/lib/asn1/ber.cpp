#include "asn1/ber.h"

#include <fmt/format.h>

#include <limits>

namespace asn1 {

namespace {

constexpr std::string_view kClassNames[] = {"universal", "application", "context", "private"};

// Longest length field accepted: four octets after the 0x8N octet (lengths up to 4 GiB - 1),
// which is already far more than any buffer the stack handles.
constexpr size_t kMaxLengthOctets = 4;

void RequirePrimitive(const Element& element, std::string_view type) {
  if (element.tag.constructed) {
    Reader::Fail(fmt::format("{} must be primitive", type), element.offset);
  }
}

}  // namespace

std::string TagText(Tag tag) {
  return fmt::format("[{} {}{}]", kClassNames[static_cast<int>(tag.tag_class) & 3], tag.number,
                     tag.constructed ? " constructed" : "");
}

DecodeError::DecodeError(const std::string& message, size_t offset)
    : std::runtime_error(fmt::format("{} at offset {}", message, offset)),
      message_(message),
      offset_(offset) {}

BitString BitString::OfSize(uint32_t size) {
  BitString bits;
  bits.size = size;
  bits.bytes.assign((static_cast<size_t>(size) + 7) / 8, 0);
  return bits;
}

bool BitString::Get(uint32_t bit) const {
  if (bit >= size) return false;
  return (bytes[bit / 8] >> (7 - bit % 8)) & 1;
}

void BitString::Set(uint32_t bit, bool value) {
  if (bit >= size) throw std::out_of_range(fmt::format("bit {} of a {}-bit string", bit, size));
  const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
  if (value) {
    bytes[bit / 8] |= mask;
  } else {
    bytes[bit / 8] &= static_cast<uint8_t>(~mask);
  }
}

std::string OidText(const Oid& oid) {
  std::string text;
  for (size_t i = 0; i < oid.size(); ++i) {
    if (i > 0) text += '.';
    text += std::to_string(oid[i]);
  }
  return text;
}

Reader::Reader(std::span<const uint8_t> data, Limits limits) : Reader(data, 0, 0, limits) {}

Reader::Reader(std::span<const uint8_t> data, size_t base, int depth, Limits limits)
    : data_(data), base_(base), depth_(depth), limits_(limits) {}

void Reader::Fail(const std::string& message, size_t offset) { throw DecodeError(message, offset); }

Element Reader::ParseAt(size_t pos) const {
  const size_t size = data_.size();
  const size_t start = pos;
  if (pos >= size) Fail("unexpected end of data", base_ + pos);

  const uint8_t first = data_[pos++];
  Element element;
  element.offset = base_ + start;
  element.tag.tag_class = static_cast<TagClass>(first >> 6);
  element.tag.constructed = (first & 0x20) != 0;
  uint32_t number = first & 0x1f;
  if (number == 0x1f) {
    // Multi-octet tag number: base-128 digits, high bit set on all but the last.
    number = 0;
    bool first_digit = true;
    while (true) {
      if (pos >= size) Fail("tag number runs past the end of the data", base_ + pos);
      const uint8_t digit = data_[pos++];
      if (first_digit && digit == 0x80)
        Fail("tag number has a leading zero digit", base_ + pos - 1);
      if (number > (std::numeric_limits<int32_t>::max() >> 7)) {
        Fail("tag number is too large", base_ + start);
      }
      number = (number << 7) | (digit & 0x7f);
      first_digit = false;
      if ((digit & 0x80) == 0) break;
    }
    if (number < 0x1f) Fail("tag number below 31 in the multi-octet form", base_ + start);
  }
  element.tag.number = number;

  if (pos >= size) Fail("length is missing", base_ + pos);
  const size_t length_offset = pos;
  const uint8_t length_octet = data_[pos++];
  size_t length = 0;
  if (length_octet < 0x80) {
    length = length_octet;
  } else if (length_octet == 0x80) {
    Fail("indefinite length is not supported", base_ + length_offset);
  } else {
    const size_t count = length_octet & 0x7f;
    if (count > kMaxLengthOctets) Fail("length field is too long", base_ + length_offset);
    if (count > size - pos) Fail("length field runs past the end of the data", base_ + pos);
    for (size_t i = 0; i < count; ++i) length = (length << 8) | data_[pos++];
  }
  if (length > size - pos) {
    Fail(fmt::format("length {} exceeds the {} octets that remain", length, size - pos),
         base_ + length_offset);
  }
  element.header_size = pos - start;
  element.content = data_.subspan(pos, length);
  element.encoded = data_.subspan(start, pos - start + length);
  return element;
}

std::optional<Element> Reader::Peek() const {
  if (AtEnd()) return std::nullopt;
  return ParseAt(pos_);
}

Element Reader::Read() {
  Element element = ParseAt(pos_);
  pos_ += element.encoded.size();
  return element;
}

Element Reader::Read(Tag tag) {
  if (AtEnd()) Fail(fmt::format("expected {}, found the end of the data", TagText(tag)), offset());
  Element element = ParseAt(pos_);
  if (element.tag != tag) {
    Fail(fmt::format("expected {}, found {}", TagText(tag), TagText(element.tag)), element.offset);
  }
  pos_ += element.encoded.size();
  return element;
}

std::optional<Element> Reader::ReadIf(Tag tag) {
  if (AtEnd()) return std::nullopt;
  Element element = ParseAt(pos_);
  if (element.tag != tag) return std::nullopt;
  pos_ += element.encoded.size();
  return element;
}

Reader Reader::Enter(const Element& element) const {
  if (!element.tag.constructed) {
    Fail(fmt::format("{} must be constructed", TagText(element.tag)), element.offset);
  }
  if (depth_ + 1 > limits_.max_depth) {
    Fail(fmt::format("nesting deeper than {} levels", limits_.max_depth), element.offset);
  }
  return Reader(element.content, element.content_offset(), depth_ + 1, limits_);
}

void Reader::ExpectEnd() const {
  if (AtEnd()) return;
  Element element = ParseAt(pos_);
  Fail(fmt::format("unexpected element {}", TagText(element.tag)), element.offset);
}

bool DecodeBoolean(const Element& element) {
  RequirePrimitive(element, "BOOLEAN");
  if (element.content.size() != 1) Reader::Fail("BOOLEAN must be one octet", element.offset);
  return element.content[0] != 0;
}

int64_t DecodeInteger(const Element& element) {
  RequirePrimitive(element, "INTEGER");
  auto content = element.content;
  if (content.empty()) Reader::Fail("INTEGER has no content octets", element.offset);
  // Drop redundant sign octets (0x00 before a clear top bit, 0xff before a set one).
  size_t skip = 0;
  while (skip + 1 < content.size() &&
         ((content[skip] == 0x00 && (content[skip + 1] & 0x80) == 0) ||
          (content[skip] == 0xff && (content[skip + 1] & 0x80) != 0))) {
    ++skip;
  }
  content = content.subspan(skip);
  if (content.size() > 8) Reader::Fail("INTEGER does not fit 64 bits", element.offset);
  uint64_t value = (content[0] & 0x80) ? ~uint64_t{0} : 0;
  for (uint8_t octet : content) value = (value << 8) | octet;
  return static_cast<int64_t>(value);
}

uint64_t DecodeUnsigned(const Element& element) {
  RequirePrimitive(element, "INTEGER");
  auto content = element.content;
  if (content.empty()) Reader::Fail("INTEGER has no content octets", element.offset);
  if (content[0] & 0x80) Reader::Fail("unsigned INTEGER is negative", element.offset);
  size_t skip = 0;
  while (skip + 1 < content.size() && content[skip] == 0) ++skip;
  content = content.subspan(skip);
  if (content.size() > 8) Reader::Fail("INTEGER does not fit 64 bits unsigned", element.offset);
  uint64_t value = 0;
  for (uint8_t octet : content) value = (value << 8) | octet;
  return value;
}

int64_t DecodeIntegerIn(const Element& element, int64_t min, int64_t max, std::string_view what) {
  const int64_t value = DecodeInteger(element);
  if (value < min || value > max) {
    Reader::Fail(fmt::format("{} {} is outside {}..{}", what, value, min, max), element.offset);
  }
  return value;
}

BitString DecodeBitString(const Element& element) {
  RequirePrimitive(element, "BIT STRING");
  const auto content = element.content;
  if (content.empty()) Reader::Fail("BIT STRING has no unused-bits octet", element.offset);
  const uint8_t unused = content[0];
  if (unused > 7) Reader::Fail("BIT STRING unused-bits octet above 7", element.offset);
  if (content.size() == 1 && unused != 0) {
    Reader::Fail("empty BIT STRING with unused bits", element.offset);
  }
  const size_t octets = content.size() - 1;
  if (octets * 8 - unused > std::numeric_limits<uint32_t>::max()) {
    Reader::Fail("BIT STRING is too long", element.offset);
  }
  BitString bits;
  bits.size = static_cast<uint32_t>(octets * 8 - unused);
  bits.bytes.assign(content.begin() + 1, content.end());
  if (octets > 0) bits.bytes.back() &= static_cast<uint8_t>(0xff << unused);
  return bits;
}

std::vector<uint8_t> DecodeOctetString(const Element& element) {
  RequirePrimitive(element, "OCTET STRING");
  return {element.content.begin(), element.content.end()};
}

std::string DecodeString(const Element& element) {
  RequirePrimitive(element, "string");
  return {element.content.begin(), element.content.end()};
}

Oid DecodeOid(const Element& element) {
  RequirePrimitive(element, "OBJECT IDENTIFIER");
  const auto content = element.content;
  if (content.empty()) Reader::Fail("OBJECT IDENTIFIER has no content octets", element.offset);
  if (content.back() & 0x80) {
    Reader::Fail("OBJECT IDENTIFIER ends inside a subidentifier", element.offset);
  }
  Oid oid;
  size_t i = 0;
  while (i < content.size()) {
    if (content[i] == 0x80) {
      Reader::Fail("OBJECT IDENTIFIER subidentifier has a leading zero digit",
                   element.content_offset() + i);
    }
    uint64_t sub = 0;
    while (true) {
      if (sub > (std::numeric_limits<uint64_t>::max() >> 8)) {
        Reader::Fail("OBJECT IDENTIFIER arc is too large", element.content_offset() + i);
      }
      const uint8_t octet = content[i++];
      sub = (sub << 7) | (octet & 0x7f);
      if ((octet & 0x80) == 0) break;
    }
    if (oid.empty()) {
      // The first subidentifier carries the first two arcs: 40 * first + second.
      const uint64_t first = sub < 40 ? 0 : sub < 80 ? 1 : 2;
      oid.push_back(static_cast<uint32_t>(first));
      sub -= first * 40;
    }
    if (sub > std::numeric_limits<uint32_t>::max()) {
      Reader::Fail("OBJECT IDENTIFIER arc does not fit 32 bits", element.offset);
    }
    oid.push_back(static_cast<uint32_t>(sub));
  }
  return oid;
}

void DecodeNull(const Element& element) {
  RequirePrimitive(element, "NULL");
  if (!element.content.empty()) Reader::Fail("NULL must be empty", element.offset);
}

namespace {

size_t WalkLevel(Reader reader) {
  size_t count = 0;
  while (!reader.AtEnd()) {
    const Element element = reader.Read();
    ++count;
    if (element.tag.constructed) count += WalkLevel(reader.Enter(element));
  }
  return count;
}

}  // namespace

size_t WalkTree(std::span<const uint8_t> data, Limits limits) {
  return WalkLevel(Reader(data, limits));
}

}  // namespace asn1

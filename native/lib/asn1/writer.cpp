#include "asn1/writer.h"

#include <stdexcept>

namespace asn1 {

std::vector<uint8_t> IntegerContent(int64_t value) {
  std::vector<uint8_t> octets;
  const auto bits = static_cast<uint64_t>(value);
  int count = 8;
  // Drop leading octets that only repeat the sign of the next one.
  while (count > 1) {
    const auto top = static_cast<uint8_t>(bits >> ((count - 1) * 8));
    const auto next = static_cast<uint8_t>(bits >> ((count - 2) * 8));
    if ((top == 0x00 && (next & 0x80) == 0) || (top == 0xff && (next & 0x80) != 0)) {
      --count;
    } else {
      break;
    }
  }
  for (int i = count - 1; i >= 0; --i) octets.push_back(static_cast<uint8_t>(bits >> (i * 8)));
  return octets;
}

std::vector<uint8_t> UnsignedContent(uint64_t value) {
  std::vector<uint8_t> octets;
  int count = 1;
  while (count < 8 && (value >> (count * 8)) != 0) ++count;
  // A set top bit would read as negative: prefix a zero octet.
  if ((value >> ((count - 1) * 8)) & 0x80) octets.push_back(0);
  for (int i = count - 1; i >= 0; --i) octets.push_back(static_cast<uint8_t>(value >> (i * 8)));
  return octets;
}

void Writer::WriteTag(Tag tag) {
  const auto head = static_cast<uint8_t>((static_cast<uint8_t>(tag.tag_class) << 6) |
                                         (tag.constructed ? 0x20 : 0));
  if (tag.number < 0x1f) {
    out_.push_back(static_cast<uint8_t>(head | tag.number));
    return;
  }
  out_.push_back(static_cast<uint8_t>(head | 0x1f));
  int digits = 1;
  while (digits < 5 && (tag.number >> (7 * digits)) != 0) ++digits;
  for (int i = digits - 1; i >= 0; --i) {
    const auto digit = static_cast<uint8_t>((tag.number >> (7 * i)) & 0x7f);
    out_.push_back(static_cast<uint8_t>(digit | (i > 0 ? 0x80 : 0)));
  }
}

void Writer::WriteLength(size_t length) {
  if (length < 0x80) {
    out_.push_back(static_cast<uint8_t>(length));
    return;
  }
  int count = 1;
  while (count < 8 && (static_cast<uint64_t>(length) >> (8 * count)) != 0) ++count;
  out_.push_back(static_cast<uint8_t>(0x80 | count));
  for (int i = count - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(length >> (8 * i)));
}

void Writer::Primitive(Tag tag, std::span<const uint8_t> content) {
  WriteTag(tag);
  WriteLength(content.size());
  out_.insert(out_.end(), content.begin(), content.end());
}

size_t Writer::Begin(Tag tag) {
  WriteTag(tag);
  out_.push_back(0);  // one length octet reserved; widened in End when needed
  return out_.size() - 1;
}

void Writer::End(size_t mark) {
  const size_t length = out_.size() - mark - 1;
  if (length < 0x80) {
    out_[mark] = static_cast<uint8_t>(length);
    return;
  }
  int count = 1;
  while (count < 8 && (static_cast<uint64_t>(length) >> (8 * count)) != 0) ++count;
  out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(mark) + 1, static_cast<size_t>(count), 0);
  out_[mark] = static_cast<uint8_t>(0x80 | count);
  for (int i = 0; i < count; ++i) {
    out_[mark + 1 + i] = static_cast<uint8_t>(length >> (8 * (count - 1 - i)));
  }
}

void Writer::Boolean(Tag tag, bool value) {
  const uint8_t octet = value ? 0xff : 0x00;
  Primitive(tag, {&octet, 1});
}

void Writer::Integer(Tag tag, int64_t value) { Primitive(tag, IntegerContent(value)); }

void Writer::Unsigned(Tag tag, uint64_t value) { Primitive(tag, UnsignedContent(value)); }

void Writer::BitString(Tag tag, const asn1::BitString& bits) {
  const size_t octets = (static_cast<size_t>(bits.size) + 7) / 8;
  WriteTag(tag);
  WriteLength(octets + 1);
  out_.push_back(static_cast<uint8_t>(octets * 8 - bits.size));
  for (size_t i = 0; i < octets; ++i) {
    uint8_t octet = i < bits.bytes.size() ? bits.bytes[i] : 0;
    if (i + 1 == octets) octet &= static_cast<uint8_t>(0xff << (octets * 8 - bits.size));
    out_.push_back(octet);
  }
}

void Writer::OctetString(Tag tag, std::span<const uint8_t> octets) { Primitive(tag, octets); }

void Writer::String(Tag tag, std::string_view text) {
  Primitive(tag, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void Writer::Oid(Tag tag, const asn1::Oid& oid) {
  if (oid.size() < 2 || oid[0] > 2 || (oid[0] < 2 && oid[1] >= 40)) {
    throw std::invalid_argument("OBJECT IDENTIFIER needs two valid leading arcs");
  }
  std::vector<uint8_t> content;
  auto put = [&content](uint64_t sub) {
    int digits = 1;
    while (digits < 10 && (sub >> (7 * digits)) != 0) ++digits;
    for (int i = digits - 1; i >= 0; --i) {
      content.push_back(static_cast<uint8_t>(((sub >> (7 * i)) & 0x7f) | (i > 0 ? 0x80 : 0)));
    }
  };
  put(uint64_t{oid[0]} * 40 + oid[1]);
  for (size_t i = 2; i < oid.size(); ++i) put(oid[i]);
  Primitive(tag, content);
}

void Writer::Null(Tag tag) { Primitive(tag, {}); }

void Writer::Raw(std::span<const uint8_t> encoded) {
  out_.insert(out_.end(), encoded.begin(), encoded.end());
}

}  // namespace asn1

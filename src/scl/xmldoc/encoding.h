// Internal: turning every accepted input into the UTF-8 text that the scanner reads. Detection
// of byte-order marks and UTF-16 before scanning, and the judgement of a declared encoding
// with the single-byte code tables once the XML declaration has been read.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace scl::xmldoc::detail {

enum class SourceForm : uint8_t { k8Bit, kUTF16LE, kUTF16BE };

struct Detection {
  // The text to scan: the input itself unless converted is set, else `converted_text`.
  bool converted = false;
  std::string converted_text;
  size_t start = 0;  // 3 behind a byte-order mark, else 0
  SourceForm form = SourceForm::k8Bit;
  bool odd = false;  // UTF-16 input had an odd number of bytes (the last one was dropped)
};

// Recognises a UTF-8 or UTF-16 byte-order mark and UTF-16 that begins with "<"; UTF-16 becomes
// UTF-8 (behind the three bytes of a UTF-8 byte-order mark when it had one), with 0xFF in place
// of every unpaired surrogate. Never fails.
Detection Detect(std::string_view input);

// Bytes 0x80-0xFF of a single-byte code page; 0 marks an undefined byte.
using ByteTable = std::array<char16_t, 128>;

struct NamedTable {
  std::string_view name;
  ByteTable table;
};
// The 24 code-page tables, keyed by codec name ("cp1252", "iso8859_7", "mac_roman", ...).
std::span<const NamedTable> CodePageTables();

struct CodecDecision {
  enum Kind : uint8_t { kAccept, kIncorrect, kRefusal, kByteCodec };
  Kind kind = kAccept;
  std::string refusal;               // kRefusal: the whole error text
  const ByteTable* table = nullptr;  // kByteCodec
};

// Judges a declared encoding name (exactly as written) against the detected source form.
CodecDecision ChooseCodec(std::string_view name, SourceForm form);
// The decision for a name by the alias table and the multi-byte set.
CodecDecision LookupCodec(std::string_view name);
// Lower-cased, with every run of characters other than letters, digits and "." between two kept
// characters turned into one "_" and such characters at the ends dropped.
std::string NormalizeEncoding(std::string_view name);
// Each byte through the table into UTF-8; an undefined byte other than NUL becomes 0xFF, which
// the scanner refuses where it stands.
std::string Transcode8(std::string_view bytes, const ByteTable& table);

// The codecs that need no code page: every byte as itself, and ASCII with 0x80-0xFF undefined.
const ByteTable& Latin1Table();
const ByteTable& ASCIITable();

}  // namespace scl::xmldoc::detail

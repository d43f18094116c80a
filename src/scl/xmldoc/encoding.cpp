#include "scl/xmldoc/encoding.h"

#include <algorithm>

#include "scl/xmldoc/chars.h"

namespace scl::xmldoc::detail {
namespace {

#include "codepage_tables.inc"

struct Alias {
  std::string_view name;
  std::string_view codec;
};

// Normalised encoding names and the codec each one selects.
constexpr Alias kAliases[] = {
    {"cp65001", "utf_8"},
    {"u8", "utf_8"},
    {"utf", "utf_8"},
    {"utf8", "utf_8"},
    {"utf8_ucs2", "utf_8"},
    {"utf8_ucs4", "utf_8"},
    {"utf_8", "utf_8"},
    {"646", "ascii"},
    {"ansi_x3.4_1968", "ascii"},
    {"ansi_x3.4_1986", "ascii"},
    {"ansi_x3_4_1968", "ascii"},
    {"ascii", "ascii"},
    {"cp367", "ascii"},
    {"csascii", "ascii"},
    {"ibm367", "ascii"},
    {"iso646_us", "ascii"},
    {"iso_646.irv_1991", "ascii"},
    {"iso_ir_6", "ascii"},
    {"us", "ascii"},
    {"us_ascii", "ascii"},
    {"8859", "latin_1"},
    {"cp819", "latin_1"},
    {"csisolatin1", "latin_1"},
    {"ibm819", "latin_1"},
    {"iso8859", "latin_1"},
    {"iso8859_1", "latin_1"},
    {"iso_8859_1", "latin_1"},
    {"iso_8859_1_1987", "latin_1"},
    {"iso_ir_100", "latin_1"},
    {"l1", "latin_1"},
    {"latin", "latin_1"},
    {"latin1", "latin_1"},
    {"latin_1", "latin_1"},
    {"1250", "cp1250"},
    {"cp1250", "cp1250"},
    {"windows_1250", "cp1250"},
    {"1251", "cp1251"},
    {"cp1251", "cp1251"},
    {"windows_1251", "cp1251"},
    {"1252", "cp1252"},
    {"cp1252", "cp1252"},
    {"windows_1252", "cp1252"},
    {"1253", "cp1253"},
    {"cp1253", "cp1253"},
    {"windows_1253", "cp1253"},
    {"1254", "cp1254"},
    {"cp1254", "cp1254"},
    {"windows_1254", "cp1254"},
    {"1255", "cp1255"},
    {"cp1255", "cp1255"},
    {"windows_1255", "cp1255"},
    {"1256", "cp1256"},
    {"cp1256", "cp1256"},
    {"windows_1256", "cp1256"},
    {"1257", "cp1257"},
    {"cp1257", "cp1257"},
    {"windows_1257", "cp1257"},
    {"1258", "cp1258"},
    {"cp1258", "cp1258"},
    {"windows_1258", "cp1258"},
    {"csisolatin2", "iso8859_2"},
    {"iso8859_2", "iso8859_2"},
    {"iso_8859_2", "iso8859_2"},
    {"iso_8859_2_1987", "iso8859_2"},
    {"iso_ir_101", "iso8859_2"},
    {"l2", "iso8859_2"},
    {"latin2", "iso8859_2"},
    {"csisolatin3", "iso8859_3"},
    {"iso8859_3", "iso8859_3"},
    {"iso_8859_3", "iso8859_3"},
    {"iso_8859_3_1988", "iso8859_3"},
    {"iso_ir_109", "iso8859_3"},
    {"l3", "iso8859_3"},
    {"latin3", "iso8859_3"},
    {"csisolatin4", "iso8859_4"},
    {"iso8859_4", "iso8859_4"},
    {"iso_8859_4", "iso8859_4"},
    {"iso_8859_4_1988", "iso8859_4"},
    {"iso_ir_110", "iso8859_4"},
    {"l4", "iso8859_4"},
    {"latin4", "iso8859_4"},
    {"csisolatincyrillic", "iso8859_5"},
    {"cyrillic", "iso8859_5"},
    {"iso8859_5", "iso8859_5"},
    {"iso_8859_5", "iso8859_5"},
    {"iso_8859_5_1988", "iso8859_5"},
    {"iso_ir_144", "iso8859_5"},
    {"csisolatingreek", "iso8859_7"},
    {"ecma_118", "iso8859_7"},
    {"elot_928", "iso8859_7"},
    {"greek", "iso8859_7"},
    {"greek8", "iso8859_7"},
    {"iso8859_7", "iso8859_7"},
    {"iso_8859_7", "iso8859_7"},
    {"iso_8859_7_1987", "iso8859_7"},
    {"iso_ir_126", "iso8859_7"},
    {"csisolatin5", "iso8859_9"},
    {"iso8859_9", "iso8859_9"},
    {"iso_8859_9", "iso8859_9"},
    {"iso_8859_9_1989", "iso8859_9"},
    {"iso_ir_148", "iso8859_9"},
    {"l5", "iso8859_9"},
    {"latin5", "iso8859_9"},
    {"iso8859_13", "iso8859_13"},
    {"iso_8859_13", "iso8859_13"},
    {"l7", "iso8859_13"},
    {"latin7", "iso8859_13"},
    {"iso8859_15", "iso8859_15"},
    {"iso_8859_15", "iso8859_15"},
    {"l9", "iso8859_15"},
    {"latin9", "iso8859_15"},
    {"iso8859_16", "iso8859_16"},
    {"iso_8859_16", "iso8859_16"},
    {"iso_8859_16_2001", "iso8859_16"},
    {"iso_ir_226", "iso8859_16"},
    {"l10", "iso8859_16"},
    {"latin10", "iso8859_16"},
    {"cskoi8r", "koi8_r"},
    {"koi8_r", "koi8_r"},
    {"koi8_u", "koi8_u"},
    {"437", "cp437"},
    {"cp437", "cp437"},
    {"cspc8codepage437", "cp437"},
    {"ibm437", "cp437"},
    {"850", "cp850"},
    {"cp850", "cp850"},
    {"cspc850multilingual", "cp850"},
    {"ibm850", "cp850"},
    {"852", "cp852"},
    {"cp852", "cp852"},
    {"cspcp852", "cp852"},
    {"ibm852", "cp852"},
    {"mac_roman", "mac_roman"},
    {"macintosh", "mac_roman"},
    {"macroman", "mac_roman"},
};

// Normalised names of multi-byte encodings, refused by name.
constexpr std::string_view kMultiByte[] = {
    "932",
    "936",
    "949",
    "950",
    "big5",
    "big5_hkscs",
    "big5_tw",
    "big5hkscs",
    "chinese",
    "cp1361",
    "cp932",
    "cp936",
    "cp949",
    "cp950",
    "csbig5",
    "csiso2022jp",
    "csiso2022kr",
    "csiso58gb231280",
    "csshiftjis",
    "euc_cn",
    "euc_jis2004",
    "euc_jis_2004",
    "euc_jp",
    "euc_kr",
    "euccn",
    "eucgb2312_cn",
    "eucjis2004",
    "eucjp",
    "euckr",
    "gb18030",
    "gb18030_2000",
    "gb2312",
    "gb2312_1980",
    "gb2312_80",
    "gbk",
    "hkscs",
    "hz",
    "hz_gb",
    "hz_gb_2312",
    "hzgb",
    "iso2022_jp",
    "iso2022_kr",
    "iso2022jp",
    "iso2022kr",
    "iso_2022_jp",
    "iso_2022_kr",
    "iso_ir_58",
    "jisx0213",
    "johab",
    "korean",
    "ks_c_5601",
    "ks_c_5601_1987",
    "ks_x_1001",
    "ksc5601",
    "ksx1001",
    "ms1361",
    "ms932",
    "ms936",
    "ms949",
    "ms950",
    "ms_kanji",
    "mskanji",
    "s_jis",
    "s_jisx0213",
    "shift_jis",
    "shift_jisx0213",
    "shiftjis",
    "shiftjisx0213",
    "sjis",
    "sjisx0213",
    "u16",
    "u32",
    "u7",
    "u_jis",
    "uhc",
    "ujis",
    "unicode_1_1_utf_7",
    "unicodebigunmarked",
    "unicodelittleunmarked",
    "utf16",
    "utf32",
    "utf7",
    "utf_16",
    "utf_16_be",
    "utf_16_le",
    "utf_16be",
    "utf_16le",
    "utf_32",
    "utf_32_be",
    "utf_32_le",
    "utf_32be",
    "utf_32le",
    "utf_7",
    "x_mac_japanese",
    "x_mac_korean",
    "x_mac_simp_chinese",
    "x_mac_trad_chinese",
};

constexpr ByteTable MakeLatin1() {
  ByteTable t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<char16_t>(0x80 + i);
  return t;
}

constexpr ByteTable kLatin1 = MakeLatin1();
constexpr ByteTable kASCII{};

std::string_view FindAlias(std::string_view name) {
  for (const Alias& a : kAliases) {
    if (a.name == name) return a.codec;
  }
  return {};
}

bool IsMultiByte(std::string_view name) {
  return std::find(std::begin(kMultiByte), std::end(kMultiByte), name) != std::end(kMultiByte);
}

std::string DotsToUnderscores(std::string s) {
  std::replace(s.begin(), s.end(), '.', '_');
  return s;
}

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The UTF-16 text from `from` on as UTF-8, appended to out; returns whether a byte was left.
template <bool kBigEndian>
bool AppendUTF16(std::string_view in, size_t from, std::string& out) {
  auto unit = [&](size_t i) -> char32_t {
    const auto b0 = static_cast<unsigned char>(in[i]);
    const auto b1 = static_cast<unsigned char>(in[i + 1]);
    return kBigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0);
  };
  size_t i = from;
  const size_t n = in.size();
  while (i + 1 < n) {
    const char32_t u = unit(i);
    i += 2;
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0xD800 || u > 0xDFFF) {
      AppendUTF8(out, u);
    } else if (u <= 0xDBFF && i + 1 < n && unit(i) >= 0xDC00 && unit(i) <= 0xDFFF) {
      AppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i) - 0xDC00));
      i += 2;
    } else {
      out += '\xFF';  // an unpaired surrogate; never valid UTF-8
    }
  }
  return i < n;
}

}  // namespace

std::span<const NamedTable> CodePageTables() { return kGeneratedTables; }

const ByteTable& Latin1Table() { return kLatin1; }
const ByteTable& ASCIITable() { return kASCII; }

Detection Detect(std::string_view in) {
  Detection d;
  auto starts = [&](unsigned char a, unsigned char b) {
    return in.size() >= 2 && static_cast<unsigned char>(in[0]) == a &&
           static_cast<unsigned char>(in[1]) == b;
  };
  if (in.size() > 2 && starts(0xEF, 0xBB) && static_cast<unsigned char>(in[2]) == 0xBF) {
    d.start = 3;
    return d;
  }
  size_t from;
  if (starts(0xFF, 0xFE) || starts(0xFE, 0xFF)) {
    d.form = starts(0xFF, 0xFE) ? SourceForm::kUTF16LE : SourceForm::kUTF16BE;
    d.start = 3;
    from = 2;
  } else if (starts(0x3C, 0x00) || starts(0x00, 0x3C)) {
    d.form = starts(0x3C, 0x00) ? SourceForm::kUTF16LE : SourceForm::kUTF16BE;
    from = 0;
  } else {
    return d;
  }
  d.converted = true;
  d.converted_text.reserve(in.size());
  if (d.start == 3) d.converted_text = "\xEF\xBB\xBF";
  d.odd = d.form == SourceForm::kUTF16LE ? AppendUTF16<false>(in, from, d.converted_text)
                                         : AppendUTF16<true>(in, from, d.converted_text);
  return d;
}

std::string NormalizeEncoding(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool separator = false;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.') {
      if (separator && !out.empty()) out += '_';
      separator = false;
      out += c;
    } else {
      separator = true;
    }
  }
  return out;
}

CodecDecision LookupCodec(std::string_view name) {
  const std::string normal = NormalizeEncoding(name);
  std::string_view codec = FindAlias(normal);
  if (codec.empty()) codec = FindAlias(DotsToUnderscores(normal));
  CodecDecision d;
  if (codec.empty()) {
    d.kind = CodecDecision::kRefusal;
    if (IsMultiByte(normal) || IsMultiByte(DotsToUnderscores(normal))) {
      d.refusal = "multi-byte encodings are not supported";
    } else {
      d.refusal = "unknown encoding: " + std::string(name);
    }
    return d;
  }
  d.kind = CodecDecision::kByteCodec;
  if (codec == "latin_1") {
    d.table = &kLatin1;
  } else if (codec == "ascii" || codec == "utf_8") {
    d.table = &kASCII;
  } else {
    for (const NamedTable& t : kGeneratedTables) {
      if (t.name == codec) d.table = &t.table;
    }
  }
  return d;
}

CodecDecision ChooseCodec(std::string_view name, SourceForm form) {
  const std::string upper = UpperASCII(name);
  const bool utf16 = form != SourceForm::k8Bit;
  auto accept_if = [](bool ok) {
    CodecDecision d;
    d.kind = ok ? CodecDecision::kAccept : CodecDecision::kIncorrect;
    return d;
  };
  auto table_if = [&](const ByteTable& table) {
    CodecDecision d = accept_if(!utf16);
    if (!utf16) {
      d.kind = CodecDecision::kByteCodec;
      d.table = &table;
    }
    return d;
  };
  if (upper == "UTF-8") return accept_if(!utf16);
  if (upper == "UTF-16") return accept_if(utf16);
  if (upper == "UTF-16LE") return accept_if(form == SourceForm::kUTF16LE);
  if (upper == "UTF-16BE") return accept_if(form == SourceForm::kUTF16BE);
  if (upper == "US-ASCII") return table_if(kASCII);
  if (upper == "ISO-8859-1") return table_if(kLatin1);
  return LookupCodec(name);
}

std::string Transcode8(std::string_view bytes, const ByteTable& table) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
      continue;
    }
    const char32_t cp = table[b - 0x80];
    if (cp == 0) {
      out += '\xFF';
    } else {
      AppendUTF8(out, cp);
    }
  }
  return out;
}

}  // namespace scl::xmldoc::detail

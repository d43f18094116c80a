// The scanner behind Parse: the XML declaration, the prolog with the document type declaration,
// the document element with everything inside it, and the epilog. It works on UTF-8 bytes by
// offset, stops at the first error and reports it with a fixed message and position. Open
// elements, namespace bindings and scope marks live on explicit stacks, never on the call
// stack.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "scl/xmldoc/arena.h"
#include "scl/xmldoc/chars.h"
#include "scl/xmldoc/encoding.h"
#include "scl/xmldoc/xmldoc.h"

namespace scl::xmldoc {
namespace {

using detail::Arena;
using detail::At;
using detail::Char;
using detail::CharClass;
using detail::IsNameChar;
using detail::IsNameStart;
using detail::TreeBuilder;

constexpr std::string_view kInvalidToken = "not well-formed (invalid token)";
constexpr std::string_view kUnclosedToken = "unclosed token";
constexpr std::string_view kPartialChar = "partial character";
constexpr std::string_view kNoElement = "no element found";
constexpr std::string_view kSyntaxError = "syntax error";
constexpr std::string_view kJunk = "junk after document element";
constexpr std::string_view kDuplicateAttr = "duplicate attribute";
constexpr std::string_view kUnboundPrefix = "unbound prefix";
constexpr std::string_view kMisplacedXMLDecl = "XML or text declaration not at start of entity";
constexpr std::string_view kBadXMLDecl = "XML declaration not well-formed";
constexpr std::string_view kTooDeep = "element nesting deeper than 1000000 levels";
constexpr std::string_view kTooManyAttrs = "too many attributes";
static_assert(kMaxDepth == 1'000'000, "kTooDeep names the depth limit");

constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXMLNSNamespace = "http://www.w3.org/2000/xmlns/";

// Above this many attributes in one tag, duplicates are found with a hash set rather than by
// comparing every pair.
constexpr size_t kLinearAttrLimit = 16;

inline bool IsSpace(unsigned char b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }

// Bytes that the content loop copies in runs: tab, line feed and 0x20-0x7F except "<", "&",
// "]" (which need a look) and carriage return (normalised).
constexpr std::array<bool, 256> MakeContentPlain() {
  std::array<bool, 256> t{};
  t['\t'] = t['\n'] = true;
  for (int b = 0x20; b < 0x80; ++b) t[b] = b != '<' && b != '&' && b != ']';
  return t;
}
constexpr auto kContentPlain = MakeContentPlain();

// Bytes inside an attribute value or literal that need no look: the valid ASCII characters
// except the quotes, "<" and "&".
constexpr std::array<bool, 256> MakeValuePlain() {
  std::array<bool, 256> t{};
  t['\t'] = t['\n'] = t['\r'] = true;
  for (int b = 0x20; b < 0x80; ++b) t[b] = b != '<' && b != '&' && b != '"' && b != '\'';
  return t;
}
constexpr auto kValuePlain = MakeValuePlain();

// Valid ASCII: tab, line feed, carriage return and 0x20-0x7F.
inline bool IsValidASCII(unsigned char b) {
  return b >= 0x20 || b == '\t' || b == '\n' || b == '\r';
}

// The characters that may follow a name or a run of name characters in a declaration.
inline bool EndsDeclName(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '%':
    case ')':
    case '*':
    case '+':
    case ',':
    case '>':
    case '?':
    case '[':
    case ']':
    case '|':
      return true;
    default:
      return false;
  }
}

inline bool IsXMLChar(uint32_t v) {
  return v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) ||
         (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
}

std::pair<std::string_view, std::string_view> SplitName(std::string_view qname) {
  const size_t colon = qname.find(':');
  if (colon == std::string_view::npos) return {{}, qname};
  return {qname.substr(0, colon), qname.substr(colon + 1)};
}

// Carriage return plus line feed, and a lone carriage return, become one line feed.
std::string NormalizeNewlines(std::string_view s) {
  if (s.find('\r') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct NameScan {
  size_t end;
  bool well_formed;
  bool cut;
};

struct RefScan {
  size_t end = 0;            // behind the ";"
  size_t error = kNoOffset;  // malformed at this offset
  bool ended = false;        // the text ended inside the reference
  bool cut = false;          // a cut character inside it
  static constexpr size_t kNoOffset = static_cast<size_t>(-1);
};

struct RawAttr {
  std::string_view qname;
  size_t name_at;
  size_t v_start;
  size_t v_end;
};

struct StartTagScan {
  size_t end;
  std::string_view qname;
  bool self_closing;
};

struct PIScan {
  size_t end;
  std::string_view target;
  std::string_view data;
};

struct CommentScan {
  size_t end;
  std::string_view text;
};

// One token of the document type declaration.
enum class TokKind : uint8_t {
  kEnd,
  kSpace,
  kLiteral,
  kName,
  kPercent,
  kClose,    // >
  kOpenBr,   // [
  kCloseBr,  // ]
  kOpenTag,  // <
  kOther,
};

struct Tok {
  TokKind kind;
  size_t start;
  size_t end;
  std::string_view text;  // a literal's content, a name's characters
};

struct Binding {
  std::string prefix;
  std::string_view previous;
  bool had;
};

struct Open {
  Element* elem;
  std::string_view qname;
  size_t kids_mark;  // where the element's children begin on the scanner's child stack
};

struct Pseudo {
  enum Kind : uint8_t { kNone, kOk, kMalformed } kind = kNone;
  size_t error = 0;
  size_t name_at = 0;
  std::string_view name;
  size_t value_at = 0;
  std::string_view value;
  size_t end = 0;
};

class Scanner {
 public:
  // With a handler the scanner streams (see Stream): elements live on the arena as on a stack
  // and are handed over instead of joining a tree.
  Scanner(std::string_view text, bool keep_nodes, bool odd, Document& doc, Handler* handler,
          size_t max_attributes)
      : text_(text),
        n_(text.size()),
        keep_nodes_(keep_nodes && handler == nullptr),
        odd_(odd),
        doc_(doc),
        arena_(TreeBuilder::ArenaOf(doc)),
        handler_(handler),
        max_attributes_(max_attributes) {
    TreeBuilder::KeepNodes(doc, keep_nodes);
    prefixes_.emplace("xml", arena_.Space(kXMLNamespace));
  }

  // Takes over a converted text; text_ then refers to it.
  void Own(std::string text) {
    buffer_ = std::move(text);
    text_ = buffer_;
    n_ = text_.size();
  }

  size_t XMLDecl(size_t s, detail::SourceForm form);
  size_t Prolog(size_t o);
  size_t Content(size_t o);
  void Epilog(size_t o);

 private:
  unsigned char Byte(size_t i) const { return static_cast<unsigned char>(text_[i]); }
  Char CharAt(size_t i) const { return At(text_, i); }

  [[noreturn]] void Fail(std::string_view message, size_t off) const;
  [[noreturn]] void Eof(std::string_view message) const {
    Fail(odd_ ? kUnclosedToken : message, n_);
  }

  NameScan Name(size_t off) const;
  // The offset behind the character at i (i < n_): an invalid character fails where it stands,
  // a cut one with "partial character" at cut_at.
  size_t Skip(size_t i, size_t cut_at) const;
  void ExpectByte(size_t t, size_t i, char c) const;
  size_t SkipSpace(size_t i) const {
    while (i < n_ && IsSpace(Byte(i))) ++i;
    return i;
  }

  // Content.
  size_t Markup(size_t t);
  StartTagScan StartTag(size_t t);
  size_t Attribute(size_t t, size_t o);
  Element* MakeElement(size_t t, std::string_view qname);
  // The normalised value: a view of the text when it needs no change, else of buf.
  std::string_view AttrValue(size_t t, const RawAttr& a, std::string& buf) const;
  size_t EndTag(size_t t);
  RefScan Reference(size_t r) const;
  RefScan CharRefSyntax(size_t o) const;
  // Appends the replacement of the reference between "&" and ";"; returns the error message,
  // empty when it resolves.
  std::string_view ResolveRef(size_t start, size_t end, std::string& out) const;
  CommentScan Comment(size_t t) const;
  PIScan PI(size_t t) const;
  PIScan PIEnd(size_t t, size_t o) const;
  size_t CData(size_t t, std::string& out) const;
  void PopScope();
  // The end of an element: to the handler and off the arena's stack when streaming.
  void Ended(Element& elem);
  // A name or namespace name for an element of this document: the document's one kept copy,
  // or, when streaming, one on the arena's stack that ends with the element (views of the text,
  // which outlives the scan).
  const xmldoc::Name* NameOf(std::string_view prefix, std::string_view local,
                             std::string_view space);
  std::string_view SpaceOf(std::string_view uri);
  void Bind(std::string_view prefix, std::string_view uri);
  const std::string_view* Lookup(std::string_view prefix) const;

  // Pending character data: pending_ followed by the raw run text_[run_begin_, run_end_).
  void AddRun(size_t begin, size_t end) {
    if (run_end_ == begin && run_begin_ != run_end_) {
      run_end_ = end;
      return;
    }
    pending_.append(text_.data() + run_begin_, run_end_ - run_begin_);
    run_begin_ = begin;
    run_end_ = end;
  }
  void AddPiece(std::string_view piece) {
    pending_.append(text_.data() + run_begin_, run_end_ - run_begin_);
    run_begin_ = run_end_ = 0;
    pending_ += piece;
  }
  bool HasPending() const { return !pending_.empty() || run_begin_ != run_end_; }
  void FlushPending();
  // Adds character data to the innermost open element (its last child's tail, or its text),
  // and to its last text node or a new one.
  void AddText(std::string_view a, std::string_view b);
  Element& Innermost() const { return *open_.back().elem; }
  std::vector<Node>& NodesOf(Element& e) { return TreeBuilder::ExtraOf(arena_, e).nodes; }
  void KeepNode(std::vector<Node>& nodes, NodeKind kind, std::string_view text,
                std::string_view data = {}) {
    Node& node = nodes.emplace_back();
    node.kind = kind;
    node.text = text;
    node.data = data;
  }

  // Outside the document element.
  std::string_view DeclFields(size_t o, size_t limit, size_t& encoding_at);
  Pseudo ReadPseudo(size_t o, size_t limit) const;
  size_t Declaration(size_t t);
  [[noreturn]] void PrologJunk(size_t p, std::string_view message) const;
  size_t Literal(size_t q) const;
  Tok PToken(size_t o) const;
  Tok NextTok(size_t o) const {
    Tok t = PToken(o);
    return t.kind == TokKind::kSpace ? PToken(t.end) : t;
  }
  void Expect(const Tok& t, TokKind kind) const {
    if (t.kind == TokKind::kEnd) Eof(kNoElement);
    if (t.kind != kind) Fail(kSyntaxError, t.start);
  }
  size_t NameRun(size_t i) const;
  size_t Doctype(size_t o);
  size_t Subset(size_t o);
  size_t SubsetMarkup(size_t t);
  size_t SkipDecl(size_t o);
  [[noreturn]] void Entity(size_t o);

  std::string_view text_;
  std::string buffer_;
  size_t n_;
  bool keep_nodes_;
  bool odd_;
  Document& doc_;
  Arena& arena_;
  Handler* handler_;
  size_t max_attributes_;
  // Streaming: where the arena stood before each open element was made.
  std::vector<Arena::Mark> stack_marks_;
  bool doctype_seen_ = false;

  // Prefix to namespace name; the names are the document's kept copies.
  std::unordered_map<std::string, std::string_view> prefixes_;
  bool default_bound_ = false;
  std::string_view default_uri_;
  std::vector<Binding> bindings_;
  std::vector<size_t> marks_;
  std::vector<Open> open_;
  // The children of the open elements, each element's behind its mark, until its end tag.
  std::vector<Element*> kids_;

  std::vector<RawAttr> raw_;
  std::vector<std::string> buffers_;
  std::vector<std::string_view> values_;
  std::vector<bool> is_decl_;
  std::string pending_;
  size_t run_begin_ = 0;
  size_t run_end_ = 0;
};

void Scanner::Fail(std::string_view message, size_t off) const {
  size_t line = 1, column = 0;
  const size_t end = std::min(off, n_);
  for (size_t i = 0; i < end; ++i) {
    const unsigned char b = Byte(i);
    if (b == '\n') {
      ++line;
      column = 0;
    } else if (b == '\r') {
      ++line;
      column = 0;
      if (i + 1 < end && Byte(i + 1) == '\n') ++i;
    } else if ((b & 0xC0) != 0x80) {
      ++column;
    }
  }
  std::string text(message);
  text += ": line ";
  text += std::to_string(line);
  text += ", column ";
  text += std::to_string(column);
  throw Error(std::move(text));
}

NameScan Scanner::Name(size_t off) const {
  bool colon = false;
  size_t i = off;
  for (;;) {
    if (i >= n_) return {i, true, false};
    const unsigned char b = Byte(i);
    if (b < 0x80) {
      if ((detail::NameFlags(b) & detail::kNameCharBit) != 0) {
        ++i;
        continue;
      }
      if (b != ':') return {i, true, false};
      if (!colon) {
        const Char next = CharAt(i + 1);
        if (next.cls == CharClass::kValid && IsNameStart(next.cp)) {
          colon = true;
          i += 1 + next.size;
          continue;
        }
        if (next.cls == CharClass::kCut) return {i + 1, false, true};
      }
      if (i + 1 == n_) return {i + 1, true, false};
      if (colon) return {i, false, false};
      return {i + 1, false, false};
    }
    const Char c = CharAt(i);
    if (c.cls == CharClass::kCut) return {i, false, true};
    if (c.cls != CharClass::kValid || !IsNameChar(c.cp)) return {i, true, false};
    i += c.size;
  }
}

size_t Scanner::Skip(size_t i, size_t cut_at) const {
  const unsigned char b = Byte(i);
  if (b < 0x80) {
    if (!IsValidASCII(b)) Fail(kInvalidToken, i);
    return i + 1;
  }
  const Char c = CharAt(i);
  if (c.cls == CharClass::kCut) Fail(kPartialChar, cut_at);
  if (c.cls == CharClass::kInvalid) Fail(kInvalidToken, i);
  return i + c.size;
}

void Scanner::ExpectByte(size_t t, size_t i, char c) const {
  if (i >= n_) Fail(kUnclosedToken, t);
  if (CharAt(i).cls == CharClass::kCut) Fail(kPartialChar, t);
  if (text_[i] != c) Fail(kInvalidToken, i);
}

// ---------------------------------------------------------------------------------------------
// The XML declaration.

size_t Scanner::XMLDecl(size_t s, detail::SourceForm form) {
  if (n_ - s < 5 || text_.compare(s, 5, "<?xml") != 0) return s;
  const Char after = CharAt(s + 5);
  if (after.cls == CharClass::kValid && (after.cp == ':' || IsNameChar(after.cp))) return s;
  const size_t end = PIEnd(s, s + 5).end;
  size_t encoding_at = 0;
  const std::string encoding(DeclFields(s + 5, end - 2, encoding_at));
  if (encoding.empty()) return end;
  detail::CodecDecision d = detail::ChooseCodec(encoding, form);
  switch (d.kind) {
    case detail::CodecDecision::kAccept:
      break;
    case detail::CodecDecision::kIncorrect:
      Fail("encoding specified in XML declaration is incorrect", encoding_at);
    case detail::CodecDecision::kRefusal:
      throw Error(std::move(d.refusal));
    case detail::CodecDecision::kByteCodec:
      if (form != detail::SourceForm::k8Bit) Fail(kInvalidToken, end);
      {
        std::string converted(text_.substr(0, end));
        converted += detail::Transcode8(text_.substr(end), *d.table);
        Own(std::move(converted));
      }
      break;
  }
  return end;
}

// The version, an optional encoding and an optional standalone pseudo-attribute; sets the
// document's version and returns the encoding (empty when none was declared).
std::string_view Scanner::DeclFields(size_t o, size_t limit, size_t& encoding_at) {
  Pseudo p = ReadPseudo(o, limit);
  if (p.kind == Pseudo::kMalformed) Fail(kBadXMLDecl, p.error);
  if (p.kind == Pseudo::kNone) Fail(kBadXMLDecl, o);
  if (p.name != "version") Fail(kBadXMLDecl, p.name_at);
  doc_.version = p.value;
  p = ReadPseudo(p.end, limit);
  if (p.kind == Pseudo::kMalformed) Fail(kBadXMLDecl, p.error);
  if (p.kind == Pseudo::kNone) return {};
  std::string_view encoding;
  if (p.name == "encoding") {
    const unsigned char first = p.value.empty() ? 0 : static_cast<unsigned char>(p.value[0]);
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) {
      Fail(kBadXMLDecl, p.value_at);
    }
    encoding = p.value;
    encoding_at = p.value_at;
    p = ReadPseudo(p.end, limit);
    if (p.kind == Pseudo::kMalformed) Fail(kBadXMLDecl, p.error);
    if (p.kind == Pseudo::kNone) return encoding;
  }
  if (p.name != "standalone") Fail(kBadXMLDecl, p.name_at);
  if (p.value != "yes" && p.value != "no") Fail(kBadXMLDecl, p.value_at);
  const size_t rest = SkipSpace(p.end);
  if (rest < limit) Fail(kBadXMLDecl, rest);
  return encoding;
}

Pseudo Scanner::ReadPseudo(size_t o, size_t limit) const {
  Pseudo p;
  auto malformed = [&](size_t at) {
    p.kind = Pseudo::kMalformed;
    p.error = at;
    return p;
  };
  if (o >= limit) return p;
  if (!IsSpace(Byte(o))) return malformed(o);
  size_t i = o;
  while (i < limit && IsSpace(Byte(i))) ++i;
  if (i >= limit) return p;
  p.name_at = i;
  while (i < limit && Byte(i) < 0x80 && !IsSpace(Byte(i)) && Byte(i) != '=') ++i;
  if (i < limit && Byte(i) >= 0x80) return malformed(i);
  p.name = text_.substr(p.name_at, i - p.name_at);
  while (i < limit && IsSpace(Byte(i))) ++i;
  if (i >= limit) return malformed(limit);
  if (Byte(i) != '=') return malformed(i);
  if (p.name.empty()) return malformed(i);
  ++i;
  while (i < limit && IsSpace(Byte(i))) ++i;
  if (i >= limit || (Byte(i) != '"' && Byte(i) != '\'')) return malformed(i);
  const unsigned char quote = Byte(i++);
  p.value_at = i;
  for (; i < limit && Byte(i) != quote; ++i) {
    const unsigned char b = Byte(i);
    const bool ok = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                    b == '.' || b == '_' || b == '-';
    if (!ok) return malformed(i);
  }
  if (i >= limit) return malformed(i);
  p.value = text_.substr(p.value_at, i - p.value_at);
  p.end = i + 1;
  p.kind = Pseudo::kOk;
  return p;
}

// ---------------------------------------------------------------------------------------------
// Prolog, document type declaration and epilog.

size_t Scanner::Prolog(size_t o) {
  for (;;) {
    if (o >= n_) Eof(kNoElement);
    const unsigned char b = Byte(o);
    if (IsSpace(b)) {
      ++o;
      continue;
    }
    if (b != '<') PrologJunk(o, kSyntaxError);
    if (o + 1 >= n_) Fail(kUnclosedToken, o);
    const Char c = CharAt(o + 1);
    if (c.cls == CharClass::kCut) Fail(kPartialChar, o);
    if (c.cp == '?') {
      const PIScan pi = PI(o);
      if (pi.target == "xml") Fail(kMisplacedXMLDecl, o);
      if (keep_nodes_) KeepNode(doc_.before, NodeKind::kProcInst, pi.target, pi.data);
      o = pi.end;
    } else if (c.cp == '!') {
      o = Declaration(o);
    } else if (c.cls == CharClass::kValid && IsNameStart(c.cp)) {
      return o;
    } else {
      Fail(kInvalidToken, o + 1);
    }
  }
}

size_t Scanner::Declaration(size_t t) {
  if (t + 2 >= n_) Fail(kUnclosedToken, t);
  if (Byte(t + 2) == '-') {
    const CommentScan c = Comment(t);
    if (keep_nodes_) KeepNode(doc_.before, NodeKind::kComment, c.text);
    return c.end;
  }
  const Char c = CharAt(t + 2);
  if (c.cls != CharClass::kValid || !IsNameStart(c.cp)) Fail(kInvalidToken, t + 2);
  const NameScan name = Name(t + 2);
  if (name.cut) Fail(kPartialChar, t);
  if (!name.well_formed) Fail(kInvalidToken, name.end);
  if (name.end >= n_) Eof(kNoElement);
  const unsigned char behind = Byte(name.end);
  if (!IsSpace(behind) && behind != '%') Fail(kInvalidToken, name.end);
  if (doctype_seen_ || text_.substr(t + 2, name.end - t - 2) != "DOCTYPE") Fail(kSyntaxError, t);
  const size_t end = Doctype(name.end);
  doctype_seen_ = true;
  doc_.doctype = true;
  return end;
}

void Scanner::PrologJunk(size_t p, std::string_view message) const {
  const Char c = CharAt(p);
  if (c.cls == CharClass::kCut) Fail(kPartialChar, p);
  if (c.cls == CharClass::kInvalid) Fail(kInvalidToken, p);
  if (c.cls == CharClass::kValid && (c.cp == ':' || IsNameChar(c.cp))) {
    const size_t i = NameRun(p);
    const Char d = CharAt(i);
    if (d.cls == CharClass::kEnd) Fail(message, p);
    if (d.cls == CharClass::kCut) Fail(kPartialChar, i);
    if (d.cls == CharClass::kValid && EndsDeclName(d.cp)) Fail(message, p);
    Fail(kInvalidToken, i);
  }
  switch (c.cp) {
    case '"':
    case '\'':
      Literal(p);
      Fail(message, p);
    case '#':
    case '%':
    case '(':
    case ')':
    case ',':
    case '>':
    case '[':
    case ']':
    case '|':
      Fail(message, p);
    default:
      Fail(kInvalidToken, p);
  }
}

// Behind a run of name characters and colons from i.
size_t Scanner::NameRun(size_t i) const {
  for (;;) {
    const Char d = CharAt(i);
    if (d.cls != CharClass::kValid || (d.cp != ':' && !IsNameChar(d.cp))) return i;
    i += d.size;
  }
}

size_t Scanner::Literal(size_t q) const {
  const unsigned char quote = Byte(q);
  size_t i = q + 1;
  for (;;) {
    if (i >= n_) Fail(kUnclosedToken, q);
    const unsigned char b = Byte(i);
    if (b == quote) break;
    i = Skip(i, q);
  }
  ++i;
  if (i < n_) {
    const unsigned char b = Byte(i);
    if (!IsSpace(b) && b != '%' && b != '>' && b != '[') Fail(kInvalidToken, i);
  }
  return i;
}

Tok Scanner::PToken(size_t o) const {
  const Char c = CharAt(o);
  switch (c.cls) {
    case CharClass::kEnd:
      return {TokKind::kEnd, o, o, {}};
    case CharClass::kCut:
      Fail(kPartialChar, o);
    case CharClass::kInvalid:
      Fail(kInvalidToken, o);
    case CharClass::kValid:
      break;
  }
  switch (c.cp) {
    case '\t':
    case '\n':
    case '\r':
    case ' ':
      return {TokKind::kSpace, o, SkipSpace(o), {}};
    case '"':
    case '\'': {
      const size_t end = Literal(o);
      return {TokKind::kLiteral, o, end, text_.substr(o + 1, end - o - 2)};
    }
    case '%':
      return {TokKind::kPercent, o, o + 1, {}};
    case '>':
      return {TokKind::kClose, o, o + 1, {}};
    case '[':
      return {TokKind::kOpenBr, o, o + 1, {}};
    case ']':
      return {TokKind::kCloseBr, o, o + 1, {}};
    case '<':
      return {TokKind::kOpenTag, o, o + 1, {}};
    default:
      break;
  }
  if (c.cp == ':' || IsNameChar(c.cp)) {
    const size_t i = NameRun(o);
    const Char d = CharAt(i);
    if (d.cls == CharClass::kCut) Fail(kPartialChar, i);
    if (d.cls != CharClass::kEnd && !(d.cls == CharClass::kValid && EndsDeclName(d.cp))) {
      Fail(kInvalidToken, i);
    }
    return {TokKind::kName, o, i, text_.substr(o, i - o)};
  }
  return {TokKind::kOther, o, o + c.size, {}};
}

size_t Scanner::Doctype(size_t o) {
  Tok t = NextTok(o);
  Expect(t, TokKind::kName);
  t = NextTok(t.end);
  if (t.kind == TokKind::kName && (t.text == "SYSTEM" || t.text == "PUBLIC")) {
    const int literals = t.text == "SYSTEM" ? 1 : 2;
    for (int k = 0; k < literals; ++k) {
      t = NextTok(t.end);
      Expect(t, TokKind::kLiteral);
    }
    t = NextTok(t.end);
  }
  if (t.kind == TokKind::kOpenBr) {
    t = NextTok(Subset(t.end));
    Expect(t, TokKind::kClose);
    return t.end;
  }
  if (t.kind == TokKind::kEnd) Eof(kNoElement);
  if (t.kind != TokKind::kClose) Fail(kSyntaxError, t.start);
  return t.end;
}

size_t Scanner::Subset(size_t o) {
  for (;;) {
    const Tok t = NextTok(o);
    switch (t.kind) {
      case TokKind::kEnd:
        Eof(kNoElement);
      case TokKind::kCloseBr:
        return t.end;
      case TokKind::kOpenTag:
        o = SubsetMarkup(t.start);
        break;
      case TokKind::kPercent: {
        // A parameter-entity reference is passed over without being resolved.
        const Char c = CharAt(t.end);
        if (c.cls == CharClass::kValid && (c.cp == ':' || IsNameChar(c.cp))) {
          const size_t i = NameRun(t.end);
          if (i < n_ && Byte(i) == ';') {
            o = i + 1;
            break;
          }
          const Char d = CharAt(i);
          if (d.cls == CharClass::kCut) Fail(kPartialChar, i);
          if (d.cls != CharClass::kEnd && !(d.cls == CharClass::kValid && EndsDeclName(d.cp))) {
            Fail(kInvalidToken, i);
          }
        } else {
          PToken(t.end);
        }
        Fail(kSyntaxError, t.start);
      }
      default:
        Fail(kSyntaxError, t.start);
    }
  }
}

size_t Scanner::SubsetMarkup(size_t t) {
  if (t + 1 < n_ && Byte(t + 1) == '?') return PI(t).end;
  if (t + 1 >= n_ || Byte(t + 1) != '!') Fail(kInvalidToken, t + 1);
  if (t + 2 < n_ && Byte(t + 2) == '-') return Comment(t).end;
  const Tok k = PToken(t + 2);
  if (k.kind != TokKind::kName) Fail(kInvalidToken, t + 2);
  if (k.text == "ENTITY") Entity(k.end);
  if (k.text == "ATTLIST" || k.text == "ELEMENT" || k.text == "NOTATION") return SkipDecl(k.end);
  Fail(kSyntaxError, t);
}

size_t Scanner::SkipDecl(size_t o) {
  for (;;) {
    const Tok t = PToken(o);
    if (t.kind == TokKind::kEnd) Eof(kNoElement);
    if (t.kind == TokKind::kClose) return t.end;
    o = t.end;
  }
}

void Scanner::Entity(size_t o) {
  std::vector<Tok> toks;
  size_t last_end = o;
  for (;;) {
    const Tok t = NextTok(o);
    if (t.kind == TokKind::kEnd) Eof(kNoElement);
    if (t.kind == TokKind::kClose) break;
    toks.push_back(t);
    last_end = t.end;
    o = t.end;
  }
  const size_t first = !toks.empty() && toks[0].kind == TokKind::kPercent ? 1 : 0;
  const size_t count = toks.size() - first;
  if (count < 2 || toks[first].kind != TokKind::kName) Fail(kSyntaxError, last_end);
  std::string system_id = "None";
  std::string public_id = "None";
  const Tok& kind = toks[first + 1];
  if (kind.kind == TokKind::kName && kind.text == "SYSTEM" && count >= 3) {
    system_id = detail::Repr(toks[first + 2].text);
  } else if (kind.kind == TokKind::kName && kind.text == "PUBLIC" && count >= 4) {
    public_id = detail::Repr(toks[first + 2].text);
    system_id = detail::Repr(toks[first + 3].text);
  }
  std::string text = "EntitiesForbidden(name='";
  text += toks[first].text;
  text += "', system_id=";
  text += system_id;
  text += ", public_id=";
  text += public_id;
  text += ")";
  throw Error(std::move(text));
}

void Scanner::Epilog(size_t o) {
  for (;;) {
    if (o >= n_) {
      if (odd_) Fail(kUnclosedToken, n_);
      return;
    }
    const unsigned char b = Byte(o);
    if (IsSpace(b)) {
      ++o;
      continue;
    }
    if (b != '<') PrologJunk(o, kJunk);
    if (o + 1 >= n_) Fail(kUnclosedToken, o);
    const unsigned char b1 = Byte(o + 1);
    if (b1 == '?') {
      const PIScan pi = PI(o);
      if (pi.target == "xml") Fail(kJunk, o);
      if (keep_nodes_) KeepNode(doc_.after, NodeKind::kProcInst, pi.target, pi.data);
      o = pi.end;
      continue;
    }
    if (b1 == '!') {
      if (o + 2 >= n_) Fail(kUnclosedToken, o);
      if (Byte(o + 2) == '-') {
        const CommentScan c = Comment(o);
        if (keep_nodes_) KeepNode(doc_.after, NodeKind::kComment, c.text);
        o = c.end;
        continue;
      }
      const Char c = CharAt(o + 2);
      if (c.cls == CharClass::kValid && IsNameStart(c.cp)) Fail(kJunk, o);
      Fail(kInvalidToken, o + 2);
    }
    const Char c = CharAt(o + 1);
    if (c.cls == CharClass::kValid && IsNameStart(c.cp)) Fail(kJunk, o);
    Fail(kInvalidToken, o + 1);
  }
}

// ---------------------------------------------------------------------------------------------
// The document element.

size_t Scanner::Content(size_t o) {
  while (doc_.root == nullptr || !open_.empty()) {
    if (o >= n_) Eof(kNoElement);
    const unsigned char b = Byte(o);
    if (kContentPlain[b]) {
      size_t e = o + 1;
      for (;;) {
        while (e < n_ && kContentPlain[Byte(e)]) ++e;
        if (e >= n_ || Byte(e) < 0x80) break;
        const Char c = CharAt(e);
        if (c.cls != CharClass::kValid) break;
        e += c.size;
      }
      AddRun(o, e);
      o = e;
      continue;
    }
    switch (b) {
      case '<':
        if (HasPending() && !open_.empty()) FlushPending();
        o = Markup(o);
        continue;
      case '&': {
        const RefScan r = Reference(o);
        if (r.ended) Fail(kUnclosedToken, o);
        if (r.cut) Fail(kPartialChar, o);
        if (r.error != RefScan::kNoOffset) Fail(kInvalidToken, r.error);
        std::string piece;
        const std::string_view err = ResolveRef(o + 1, r.end - 1, piece);
        if (!err.empty()) Fail(err, o);
        AddPiece(piece);
        o = r.end;
        continue;
      }
      case '\r':
        AddPiece("\n");
        o += o + 1 < n_ && Byte(o + 1) == '\n' ? 2 : 1;
        continue;
      case ']':
        if (o + 2 < n_ && Byte(o + 1) == ']' && Byte(o + 2) == '>') Fail(kInvalidToken, o + 2);
        AddRun(o, o + 1);
        ++o;
        continue;
      default:
        break;
    }
    const Char c = CharAt(o);
    if (c.cls == CharClass::kInvalid) Fail(kInvalidToken, o);
    if (c.cls == CharClass::kCut) Fail(kPartialChar, o);
    AddRun(o, o + c.size);
    o += c.size;
  }
  return o;
}

void Scanner::FlushPending() {
  const std::string_view run = text_.substr(run_begin_, run_end_ - run_begin_);
  AddText(pending_, run);
  pending_.clear();
  run_begin_ = run_end_ = 0;
}

void Scanner::AddText(std::string_view a, std::string_view b) {
  if (handler_ != nullptr) {
    handler_->Text(a);
    if (!b.empty()) handler_->Text(b);
    return;
  }
  Element& e = Innermost();
  if (kids_.size() > open_.back().kids_mark) {
    TreeBuilder::AppendTail(arena_, *kids_.back(), a, b);
  } else {
    TreeBuilder::AppendText(arena_, e, a, b);
  }
  if (!keep_nodes_) return;
  std::vector<Node>& nodes = NodesOf(e);
  if (nodes.empty() || nodes.back().kind != NodeKind::kText) nodes.emplace_back();
  nodes.back().text.append(a).append(b);
}

size_t Scanner::Markup(size_t t) {
  if (t + 1 >= n_) Fail(kUnclosedToken, t);
  const Char c = CharAt(t + 1);
  if (c.cls == CharClass::kCut) Fail(kPartialChar, t);
  switch (c.cp) {
    case '/':
      return EndTag(t);
    case '?': {
      const PIScan pi = PI(t);
      if (pi.target == "xml") Fail(kMisplacedXMLDecl, t);
      if (keep_nodes_) KeepNode(NodesOf(Innermost()), NodeKind::kProcInst, pi.target, pi.data);
      return pi.end;
    }
    case '!': {
      if (t + 2 >= n_) Fail(kUnclosedToken, t);
      const unsigned char b = Byte(t + 2);
      if (b == '-') {
        const CommentScan cm = Comment(t);
        if (keep_nodes_) KeepNode(NodesOf(Innermost()), NodeKind::kComment, cm.text);
        return cm.end;
      }
      if (b == '[') {
        std::string data;
        const size_t end = CData(t, data);
        AddText(data, {});
        return end;
      }
      Fail(kInvalidToken, t + 2);
    }
    default:
      break;
  }
  if (c.cls != CharClass::kValid || !IsNameStart(c.cp)) Fail(kInvalidToken, t + 1);
  const StartTagScan tag = StartTag(t);
  if (handler_ != nullptr) stack_marks_.push_back(arena_.Here());
  Element* elem = MakeElement(t, tag.qname);
  if (open_.size() >= kMaxDepth) Fail(kTooDeep, t);
  if (handler_ != nullptr) {
    if (open_.empty()) doc_.root = elem;  // only ever compared with null from here on
    handler_->Start(*elem);
  } else if (open_.empty()) {
    doc_.root = elem;
  } else {
    kids_.push_back(elem);
    if (keep_nodes_) {
      Node& node = NodesOf(Innermost()).emplace_back();
      node.kind = NodeKind::kElement;
      node.elem = elem;
    }
  }
  if (tag.self_closing) {
    Ended(*elem);
  } else {
    open_.push_back({elem, tag.qname, kids_.size()});
  }
  return tag.end;
}

StartTagScan Scanner::StartTag(size_t t) {
  const NameScan name = Name(t + 1);
  if (name.cut) Fail(kPartialChar, t);
  if (!name.well_formed) Fail(kInvalidToken, name.end);
  const std::string_view qname = text_.substr(t + 1, name.end - t - 1);
  raw_.clear();
  bool space = false;
  size_t i = name.end;
  for (;;) {
    if (i >= n_) Fail(kUnclosedToken, t);
    const unsigned char b = Byte(i);
    if (b == '>') return {i + 1, qname, false};
    if (b == '/') {
      if (i + 1 >= n_) Fail(kUnclosedToken, t);
      if (CharAt(i + 1).cls == CharClass::kCut) Fail(kPartialChar, t);
      if (Byte(i + 1) != '>') Fail(kInvalidToken, i + 1);
      return {i + 2, qname, true};
    }
    if (IsSpace(b)) {
      space = true;
      ++i;
      continue;
    }
    const Char c = CharAt(i);
    if (c.cls == CharClass::kCut) Fail(kPartialChar, t);
    if (c.cls != CharClass::kValid || !space || !IsNameStart(c.cp)) Fail(kInvalidToken, i);
    i = Attribute(t, i);
    if (raw_.size() > max_attributes_) Fail(kTooManyAttrs, t);
    space = false;
  }
}

size_t Scanner::Attribute(size_t t, size_t o) {
  const NameScan name = Name(o);
  if (name.cut) Fail(kPartialChar, t);
  if (!name.well_formed) Fail(kInvalidToken, name.end);
  size_t i = SkipSpace(name.end);
  ExpectByte(t, i, '=');
  i = SkipSpace(i + 1);
  if (i >= n_) Fail(kUnclosedToken, t);
  const unsigned char quote = Byte(i);
  if (quote != '"' && quote != '\'') {
    if (CharAt(i).cls == CharClass::kCut) Fail(kPartialChar, t);
    Fail(kInvalidToken, i);
  }
  const size_t v_start = ++i;
  for (;;) {
    if (i >= n_) Fail(kUnclosedToken, t);
    const unsigned char b = Byte(i);
    if (kValuePlain[b]) {
      ++i;
      continue;
    }
    if (b == quote) break;
    if (b == '<') Fail(kInvalidToken, i);
    if (b == '&') {
      const RefScan r = Reference(i);
      if (r.ended) Fail(kUnclosedToken, t);
      if (r.cut) Fail(kPartialChar, t);
      if (r.error != RefScan::kNoOffset) Fail(kInvalidToken, r.error);
      i = r.end;
      continue;
    }
    if (b == '"' || b == '\'') {
      ++i;
      continue;
    }
    i = Skip(i, t);
  }
  const size_t v_end = i++;
  if (i >= n_) Fail(kUnclosedToken, t);
  const unsigned char behind = Byte(i);
  if (behind != '>' && behind != '/' && !IsSpace(behind)) {
    if (CharAt(i).cls == CharClass::kCut) Fail(kPartialChar, t);
    Fail(kInvalidToken, i);
  }
  raw_.push_back({text_.substr(o, name.end - o), o, v_start, v_end});
  return i;
}

std::string_view Scanner::AttrValue(size_t t, const RawAttr& a, std::string& out) const {
  const std::string_view v = text_.substr(a.v_start, a.v_end - a.v_start);
  size_t k = 0;
  while (k < v.size() && v[k] != '\t' && v[k] != '\n' && v[k] != '\r' && v[k] != '&') ++k;
  if (k == v.size()) return v;
  out.assign(v.substr(0, k));
  for (; k < v.size(); ++k) {
    const char c = v[k];
    switch (c) {
      case '\t':
      case '\n':
        out += ' ';
        break;
      case '\r':
        out += ' ';
        if (k + 1 < v.size() && v[k + 1] == '\n') ++k;
        break;
      case '&': {
        const size_t amp = a.v_start + k;
        const size_t semi = v.find(';', k);
        const std::string_view err = ResolveRef(amp + 1, a.v_start + semi, out);
        if (!err.empty()) Fail(err, err == "undefined entity" ? t : amp);
        k = semi;
        break;
      }
      default:
        out += c;
    }
  }
  return out;
}

RefScan Scanner::Reference(size_t r) const {
  RefScan s;
  const Char c = CharAt(r + 1);
  if (c.cls == CharClass::kEnd) {
    s.ended = true;
  } else if (c.cls == CharClass::kCut) {
    s.cut = true;
  } else if (c.cls == CharClass::kInvalid) {
    s.error = r + 1;
  } else if (c.cp == '#') {
    return CharRefSyntax(r + 2);
  } else if (!IsNameStart(c.cp)) {
    s.error = r + 1;
  } else {
    const NameScan name = Name(r + 1);
    if (name.cut) {
      s.cut = true;
    } else if (!name.well_formed) {
      s.error = name.end;
    } else if (name.end >= n_) {
      s.ended = true;
    } else if (Byte(name.end) != ';') {
      s.error = name.end;
    } else {
      s.end = name.end + 1;
    }
  }
  return s;
}

RefScan Scanner::CharRefSyntax(size_t o) const {
  RefScan s;
  size_t i = o;
  bool hex = false;
  if (i < n_ && Byte(i) == 'x') {
    hex = true;
    ++i;
  } else if (i < n_ && Byte(i) == 'X') {
    s.error = i;
    return s;
  }
  size_t digits = 0;
  for (;; ++i) {
    if (i >= n_) {
      s.ended = true;
      return s;
    }
    const unsigned char b = Byte(i);
    const bool digit =
        (b >= '0' && b <= '9') || (hex && ((b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F')));
    if (digit) {
      ++digits;
      continue;
    }
    if (b == ';' && digits > 0) {
      s.end = i + 1;
    } else if (b >= 0x80 && CharAt(i).cls == CharClass::kCut) {
      s.cut = true;
    } else {
      s.error = i;
    }
    return s;
  }
}

std::string_view Scanner::ResolveRef(size_t start, size_t end, std::string& out) const {
  const std::string_view ref = text_.substr(start, end - start);
  if (!ref.empty() && ref[0] == '#') {
    constexpr std::string_view kBadNumber = "reference to invalid character number";
    const bool hex = ref.size() > 1 && ref[1] == 'x';
    uint32_t value = 0;
    for (size_t i = hex ? 2 : 1; i < ref.size(); ++i) {
      const char c = ref[i];
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else {
        d = c - 'A' + 10;
      }
      value = value * (hex ? 16 : 10) + d;
      if (value > 0x10FFFF) return kBadNumber;
    }
    if (!IsXMLChar(value)) return kBadNumber;
    detail::AppendUTF8(out, value);
    return {};
  }
  if (ref == "lt") {
    out += '<';
  } else if (ref == "gt") {
    out += '>';
  } else if (ref == "amp") {
    out += '&';
  } else if (ref == "apos") {
    out += '\'';
  } else if (ref == "quot") {
    out += '"';
  } else {
    return "undefined entity";
  }
  return {};
}

Element* Scanner::MakeElement(size_t t, std::string_view qname) {
  marks_.push_back(bindings_.size());
  Element* elem = TreeBuilder::Make(arena_, nullptr);
  const size_t count = raw_.size();
  if (buffers_.size() < count) buffers_.resize(count);
  values_.resize(count);
  is_decl_.assign(count, false);

  // Duplicates by qualified name, at the second attribute's name.
  std::unordered_set<std::string_view> seen;
  const bool hashed = count > kLinearAttrLimit;
  size_t decls = 0;
  for (size_t k = 0; k < count; ++k) {
    const RawAttr& a = raw_[k];
    bool duplicate = false;
    if (hashed) {
      duplicate = !seen.insert(a.qname).second;
    } else {
      for (size_t j = 0; j < k && !duplicate; ++j) duplicate = raw_[j].qname == a.qname;
    }
    if (duplicate) Fail(kDuplicateAttr, a.name_at);
    values_[k] = AttrValue(t, a, buffers_[k]);
    const std::string_view v = values_[k];
    std::string_view prefix;
    if (a.qname == "xmlns") {
      prefix = {};
    } else if (a.qname.starts_with("xmlns:")) {
      prefix = a.qname.substr(6);
    } else {
      continue;
    }
    is_decl_[k] = true;
    ++decls;
    if (!v.empty() && prefix == "xmlns") {
      Fail("reserved prefix (xmlns) must not be declared or undeclared", t);
    }
    if (v.empty() && !prefix.empty()) Fail("must not undeclare prefix", t);
    if ((v == kXMLNamespace) != (prefix == "xml")) {
      Fail(prefix == "xml"
               ? "reserved prefix (xml) must not be undeclared or bound to another namespace name"
               : "prefix must not be bound to one of the reserved namespace names",
           t);
    }
    if (v == kXMLNSNamespace)
      Fail("prefix must not be bound to one of the reserved namespace names", t);
    Bind(prefix, v);
    if (handler_ == nullptr) {
      TreeBuilder::ExtraOf(arena_, *elem).ns_decls.push_back({std::string(prefix), std::string(v)});
    }
  }

  Attr* attrs = TreeBuilder::Attrs(arena_, *elem, count - decls);
  size_t n = 0;
  for (size_t k = 0; k < count; ++k) {
    if (is_decl_[k]) continue;
    const auto [prefix, local] = SplitName(raw_[k].qname);
    std::string_view space;
    if (!prefix.empty()) {
      const std::string_view* uri = Lookup(prefix);
      if (uri == nullptr || uri->empty()) Fail(kUnboundPrefix, t);
      space = *uri;
    }
    TreeBuilder::SetAttr(attrs[n++], NameOf(prefix, local, space), arena_.Copy(values_[k]));
  }
  const std::span<const Attr> list = elem->attrs();

  // Duplicates by namespace name and local name, at the tag.
  if (list.size() > kLinearAttrLimit) {
    std::unordered_set<std::string> keys;
    for (const Attr& a : list) {
      if (!a.space().empty() && !keys.insert(a.Key()).second) Fail(kDuplicateAttr, t);
    }
  } else {
    for (size_t k = 0; k < list.size(); ++k) {
      const Attr& a = list[k];
      if (a.space().empty()) continue;
      for (size_t j = 0; j < k; ++j) {
        if (list[j].space() == a.space() && list[j].local() == a.local()) {
          Fail(kDuplicateAttr, t);
        }
      }
    }
  }

  const auto [prefix, local] = SplitName(qname);
  std::string_view space;
  if (!prefix.empty()) {
    const std::string_view* uri = Lookup(prefix);
    if (uri == nullptr || uri->empty()) Fail(kUnboundPrefix, t);
    space = *uri;
  } else if (default_bound_) {
    space = default_uri_;
  }
  TreeBuilder::Rename(*elem, NameOf(prefix, local, space));
  return elem;
}

const xmldoc::Name* Scanner::NameOf(std::string_view prefix, std::string_view local,
                                    std::string_view space) {
  if (handler_ == nullptr) return arena_.Intern(prefix, local, space);
  return new (arena_.Allocate(sizeof(xmldoc::Name), alignof(xmldoc::Name)))
      xmldoc::Name{local, prefix, space};
}

std::string_view Scanner::SpaceOf(std::string_view uri) {
  return handler_ == nullptr ? arena_.Space(uri) : arena_.Copy(uri);
}

void Scanner::Bind(std::string_view prefix, std::string_view uri) {
  const std::string_view kept = SpaceOf(uri);
  if (prefix.empty()) {
    bindings_.push_back({{}, default_uri_, default_bound_});
    default_uri_ = kept;
    default_bound_ = true;
    return;
  }
  std::string key(prefix);
  auto it = prefixes_.find(key);
  if (it == prefixes_.end()) {
    bindings_.push_back({key, {}, false});
    prefixes_.emplace(std::move(key), kept);
  } else {
    bindings_.push_back({std::move(key), it->second, true});
    it->second = kept;
  }
}

const std::string_view* Scanner::Lookup(std::string_view prefix) const {
  // Prefixes are few and short; the temporary key stays in the small-string buffer.
  auto it = prefixes_.find(std::string(prefix));
  return it == prefixes_.end() ? nullptr : &it->second;
}

void Scanner::PopScope() {
  const size_t mark = marks_.back();
  marks_.pop_back();
  while (bindings_.size() > mark) {
    Binding& b = bindings_.back();
    if (b.prefix.empty()) {
      default_uri_ = b.previous;
      default_bound_ = b.had;
    } else if (b.had) {
      prefixes_[b.prefix] = b.previous;
    } else {
      prefixes_.erase(b.prefix);
    }
    bindings_.pop_back();
  }
}

size_t Scanner::EndTag(size_t t) {
  const Char c = CharAt(t + 2);
  if (c.cls == CharClass::kEnd) Fail(kUnclosedToken, t);
  if (c.cls == CharClass::kCut) Fail(kPartialChar, t);
  if (c.cls != CharClass::kValid || !IsNameStart(c.cp)) Fail(kInvalidToken, t + 2);
  const NameScan name = Name(t + 2);
  if (name.cut) Fail(kPartialChar, t);
  if (!name.well_formed) Fail(kInvalidToken, name.end);
  const size_t i = SkipSpace(name.end);
  ExpectByte(t, i, '>');
  const Open& open = open_.back();
  if (text_.substr(t + 2, name.end - t - 2) != open.qname) Fail("mismatched tag", t + 2);
  Element& elem = *open.elem;
  if (handler_ == nullptr) {
    TreeBuilder::SetChildren(arena_, elem,
                             std::span<Element* const>(kids_).subspan(open.kids_mark));
    kids_.resize(open.kids_mark);
  }
  open_.pop_back();
  Ended(elem);
  return i + 1;
}

void Scanner::Ended(Element& elem) {
  if (handler_ != nullptr) handler_->End(elem);
  PopScope();
  if (handler_ == nullptr) return;
  arena_.Release(stack_marks_.back());
  stack_marks_.pop_back();
}

CommentScan Scanner::Comment(size_t t) const {
  for (size_t k = t + 2; k <= t + 3; ++k) {
    if (k >= n_) Fail(kUnclosedToken, t);
    if (CharAt(k).cls == CharClass::kCut) Fail(kPartialChar, t);
    if (Byte(k) != '-') Fail(kInvalidToken, k);
  }
  size_t i = t + 4;
  for (;;) {
    if (i >= n_) Fail(kUnclosedToken, t);
    const unsigned char b = Byte(i);
    if (b == '-' && i + 1 < n_ && Byte(i + 1) == '-') {
      if (i + 2 >= n_) Fail(kUnclosedToken, t);
      if (Byte(i + 2) != '>') Fail(kInvalidToken, i + 2);
      return {i + 3, text_.substr(t + 4, i - t - 4)};
    }
    i = Skip(i, t);
  }
}

PIScan Scanner::PI(size_t t) const {
  const Char c = CharAt(t + 2);
  if (c.cls == CharClass::kEnd) Fail(kUnclosedToken, t);
  if (c.cls == CharClass::kCut) Fail(kPartialChar, t);
  if (c.cls != CharClass::kValid || !IsNameStart(c.cp)) Fail(kInvalidToken, t + 2);
  const NameScan name = Name(t + 2);
  if (name.cut) Fail(kPartialChar, t);
  if (!name.well_formed) Fail(kInvalidToken, name.end);
  const std::string_view target = text_.substr(t + 2, name.end - t - 2);
  if (target.size() == 3 && target != "xml" && (target[0] | 0x20) == 'x' &&
      (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l') {
    Fail(kInvalidToken, name.end);
  }
  PIScan pi = PIEnd(t, name.end);
  pi.target = target;
  if (target == "xml") pi.data = {};
  return pi;
}

PIScan Scanner::PIEnd(size_t t, size_t o) const {
  if (o >= n_) Fail(kUnclosedToken, t);
  const Char c = CharAt(o);
  if (c.cls == CharClass::kCut) Fail(kPartialChar, t);
  const unsigned char b = Byte(o);
  if (b == '?') {
    if (o + 1 >= n_) Fail(kUnclosedToken, t);
    if (Byte(o + 1) != '>') Fail(kInvalidToken, o + 1);
    return {o + 2, {}, {}};
  }
  if (!IsSpace(b)) Fail(kInvalidToken, o);
  size_t i = o + 1;
  for (;;) {
    if (i >= n_) Fail(kUnclosedToken, t);
    const unsigned char d = Byte(i);
    if (d == '?' && i + 1 < n_ && Byte(i + 1) == '>') break;
    i = Skip(i, t);
  }
  size_t data = o;
  while (data < i && IsSpace(Byte(data))) ++data;
  return {i + 2, {}, text_.substr(data, i - data)};
}

size_t Scanner::CData(size_t t, std::string& out) const {
  constexpr std::string_view kOpen = "CDATA[";
  for (size_t k = 0; k < kOpen.size(); ++k) {
    const size_t at = t + 3 + k;
    if (at >= n_) Fail(kUnclosedToken, t);
    if (CharAt(at).cls == CharClass::kCut) Fail(kPartialChar, t);
    if (Byte(at) != static_cast<unsigned char>(kOpen[k])) Fail(kInvalidToken, at);
  }
  const size_t start = t + 9;
  size_t i = start;
  for (;;) {
    if (i >= n_) {
      size_t end = n_;
      for (int k = 0; k < 2 && end > start && Byte(end - 1) == ']'; ++k) --end;
      Fail("unclosed CDATA section", end);
    }
    const unsigned char b = Byte(i);
    if (b == ']' && i + 2 < n_ && Byte(i + 1) == ']' && Byte(i + 2) == '>') break;
    i = Skip(i, i);
  }
  out = NormalizeNewlines(text_.substr(start, i - start));
  return i + 3;
}

}  // namespace

namespace {

void Scan(std::string_view data, bool keep_nodes, Document& doc, Handler* handler,
          size_t max_attributes) {
  detail::Detection detection = detail::Detect(data);
  if (data == "\xEF" || data == "\xEF\xBB") throw Error("unclosed token: line 1, column 0");
  Scanner scanner(data, keep_nodes, detection.odd, doc, handler, max_attributes);
  if (detection.converted) scanner.Own(std::move(detection.converted_text));
  size_t o = scanner.XMLDecl(detection.start, detection.form);
  o = scanner.Prolog(o);
  o = scanner.Content(o);
  scanner.Epilog(o);
}

}  // namespace

Document Parse(std::string_view data, bool keep_nodes) {
  Document doc;
  Scan(data, keep_nodes, doc, nullptr, SIZE_MAX);
  return doc;
}

void Stream(std::string_view data, Handler& handler, size_t max_attributes) {
  Document doc;  // the storage of the open elements; no tree grows in it
  Scan(data, false, doc, &handler, max_attributes);
}

}  // namespace scl::xmldoc

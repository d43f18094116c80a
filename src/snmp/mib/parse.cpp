// Reading MIB modules from tokens. The reader never fails: it records a problem with its line,
// skips to the next definition and keeps what it could read.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "pycompat/unicode.h"
#include "pycompat/utf8.h"
#include "snmp/mib/detail.h"

namespace snmp::mib::detail {
namespace {

struct MacroKind {
  std::string_view macro;
  std::string_view kind;
};
// An OBJECT-TYPE begins as "object" whatever its structure; MacroValue records SEQUENCE OF, INDEX
// and AUGMENTS in separate fields of the Def.
constexpr std::array<MacroKind, 9> kMacroKinds{{
    {"MODULE-IDENTITY", "node"},
    {"OBJECT-IDENTITY", "node"},
    {"OBJECT-TYPE", "object"},
    {"NOTIFICATION-TYPE", "notification"},
    {"TRAP-TYPE", "notification"},
    {"OBJECT-GROUP", "node"},
    {"NOTIFICATION-GROUP", "node"},
    {"MODULE-COMPLIANCE", "node"},
    {"AGENT-CAPABILITIES", "node"},
}};

// Words that IsUnknownStart must not take for macro names. In "OBJECT ifIndex MIN-ACCESS
// read-only" the middle pair has the shape of a definition but is part of a clause.
constexpr std::array<std::string_view, 9> kClauseWords{
    "MIN-ACCESS",   "WRITE-SYNTAX",     "MAX-ACCESS",      "DISPLAY-HINT",      "LAST-UPDATED",
    "CONTACT-INFO", "MANDATORY-GROUPS", "PRODUCT-RELEASE", "CREATION-REQUIRES",
};

std::optional<std::string_view> MacroKindOf(std::string_view word) {
  for (const auto& m : kMacroKinds) {
    if (m.macro == word) return m.kind;
  }
  return std::nullopt;
}

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

bool IsArc(std::string_view s) {
  if (s.empty() || s.size() > 10) return false;
  // Ten digits at most reach this sum, so it cannot overflow 64 bits before the range check.
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v <= 4294967295ULL;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  // std::from_chars accepts a minus sign but not a plus sign, so the plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// What ParseType read. An empty name means that no type was found.
struct TypeResult {
  std::string name;
  std::map<int64_t, std::string> enums;
  bool table = false;
};

// A single forward pass over the tokens with one shared cursor, pos_. Each reading method starts
// at its own construct and leaves pos_ on the next unread token; after an error it leaves pos_
// where Body can pick up the next definition. Results and problems go to the module m_ points to.
class Parser {
 public:
  explicit Parser(const std::vector<Token>& t) : t_(t), n_(t.size()) {}

  std::vector<Module> Run(std::string_view file, bool builtin, size_t max_modules) {
    std::vector<Module> out;
    // The limit is tested with "<=", so one module past it is still read: with a maximum of 100
    // the result can hold 101, which tells the caller that the limit was exceeded.
    while (pos_ < n_ && out.size() <= max_modules) {
      if (!AtHeader(pos_)) {
        ++pos_;
        continue;
      }
      Module mod;
      mod.name = std::string(t_[pos_].text);
      mod.file = std::string(file);
      mod.builtin = builtin;
      m_ = &mod;
      while (pos_ < n_ && t_[pos_].text != "BEGIN") ++pos_;
      if (pos_ < n_) ++pos_;
      Body();
      // This has to follow Body, because the FROM list it searches is filled while the body is
      // read.
      mod.v1 = mod.name == "RFC1155-SMI" || mod.name == "RFC-1212" || mod.name == "RFC-1215" ||
               std::find(mod.from.begin(), mod.from.end(), "RFC1155-SMI") != mod.from.end();
      m_ = nullptr;
      out.push_back(std::move(mod));
    }
    return out;
  }

 private:
  // Keyword text: a token's text, empty for quoted strings and past the end.
  std::string_view Kw(size_t i) const {
    if (i >= n_ || t_[i].kind == kQuoted) return {};
    return t_[i].text;
  }
  // Unlike Kw, this also returns the content of quoted strings, which the UNITS, DESCRIPTION and
  // DISPLAY-HINT values need.
  std::string_view Raw(size_t i) const { return i < n_ ? t_[i].text : std::string_view{}; }
  bool IsWord(size_t i) const { return i < n_ && t_[i].kind == kWord; }
  int LineAt(size_t i) const {
    if (i < n_) return t_[i].line;
    return n_ ? t_[n_ - 1].line : 1;
  }
  void Problem(int line, std::string_view text) { m_->Problem(line, text); }

  // Up to six tokens after DEFINITIONS are searched for "::=", leaving room for a tagging clause
  // or a short OID in between. The first "::=" decides: BEGIN must follow it directly.
  bool AtHeader(size_t i) const {
    if (!IsWord(i) || Kw(i + 1) != "DEFINITIONS") return false;
    for (size_t j = i + 2; j <= i + 7 && j + 1 < n_; ++j) {
      if (Raw(j) == "::=") return Raw(j + 1) == "BEGIN";
    }
    return false;
  }

  // True where a definition begins. Pass inside as true within a macro's clauses or a braced list:
  // an upper-case word just before the macro's own "::=" would otherwise look like a type
  // assignment.
  bool IsStart(size_t i, bool inside) const {
    if (!IsWord(i) || i + 1 >= n_ || t_[i + 1].kind == kQuoted) return false;
    const std::string_view next = Kw(i + 1);
    if (next == "MACRO" || MacroKindOf(next)) return true;
    if (next == "::=" && IsUpper(t_[i].text[0]) && !inside) return true;
    // The "::=" is part of the test so that a clause such as SYNTAX OBJECT IDENTIFIER followed by
    // ACCESS does not count as a definition.
    return i + 3 < n_ && Raw(i + 1) == "OBJECT" && Raw(i + 2) == "IDENTIFIER" &&
           Raw(i + 3) == "::=";
  }

  // Guesses at a macro missing from kMacroKinds: a lower-case name followed by a word without
  // lower-case letters that contains a hyphen, as in "foo NEW-MACRO". Without the hyphen rule,
  // ordinary pairs such as "ifIndex STATUS" would match.
  bool IsUnknownStart(size_t i) const {
    if (!IsWord(i) || !IsLower(t_[i].text[0]) || !IsWord(i + 1)) return false;
    const std::string_view w = t_[i + 1].text;
    if (!IsUpper(w[0])) return false;
    if (std::any_of(w.begin(), w.end(), IsLower)) return false;
    if (w.find('-', 1) == std::string_view::npos) return false;
    return std::find(kClauseWords.begin(), kClauseWords.end(), w) == kClauseWords.end();
  }

  void SkipToStart() {
    // Always moves at least one token. Body calls this while standing on an unknown start, which
    // would stop the scan at once and loop forever. END is left unread so that Body can close the
    // module.
    ++pos_;
    while (pos_ < n_ && Kw(pos_) != "END" && !IsStart(pos_, false) && !IsUnknownStart(pos_)) {
      ++pos_;
    }
  }

  static bool IsOpen(std::string_view k) { return k == "(" || k == "[" || k == "{"; }
  static bool IsClose(std::string_view k) { return k == ")" || k == "]" || k == "}"; }

  // From a position on an opening bracket: past the token at which the count falls below one.
  void SkipGroup() {
    // One count covers all three bracket kinds, so they are not checked for matching. "( SIZE ( 4
    // ) )" counts 1, 2, 1, 0 and stops after the last token; an unclosed group runs to the end of
    // the tokens.
    int depth = 0;
    while (pos_ < n_) {
      const std::string_view k = Kw(pos_);
      ++pos_;
      if (IsOpen(k)) {
        ++depth;
      } else if (IsClose(k) && --depth < 1) {
        return;
      }
    }
  }

  void Body() {
    while (pos_ < n_) {
      const std::string_view k = Kw(pos_);
      if (k == "END") {
        ++pos_;
        return;
      }
      if (k == "IMPORTS") {
        ++pos_;
        Imports();
      } else if (k == "EXPORTS") {
        while (pos_ < n_ && Kw(pos_) != ";") ++pos_;
        if (pos_ < n_) ++pos_;
      } else if (IsStart(pos_, false)) {
        Statement();
      } else if (IsUnknownStart(pos_)) {
        Problem(t_[pos_].line,
                fmt::format("\"{} {}\" is not a construct this reader knows; skipped", Kw(pos_),
                            Kw(pos_ + 1)));
        SkipToStart();
      } else {
        Problem(t_[pos_].line,
                fmt::format("unexpected \"{}\"; skipped to the next definition", Raw(pos_)));
        SkipToStart();
      }
    }
    // Reached only when the tokens run out. The module keeps everything read so far.
    Problem(LineAt(n_), fmt::format("module {} has no END", m_->name));
  }

  // Names collect until a FROM assigns them all to its module. A module named in two FROM clauses
  // appears twice in from, and a name imported twice keeps the later source.
  void Imports() {
    std::vector<std::string> names;
    while (pos_ < n_) {
      if (Raw(pos_) == ";") {
        ++pos_;
        return;
      }
      if (Raw(pos_) == "FROM") {
        const std::string source(Kw(pos_ + 1));
        for (auto& name : names) m_->imports[name] = source;
        m_->from.push_back(source);
        names.clear();
        pos_ += 2;
        // An OID in braces may follow the module name; it is skipped so that its words are not
        // collected as imported names.
        if (Kw(pos_) == "{") SkipGroup();
        continue;
      }
      if (IsStart(pos_, false)) {
        Problem(t_[pos_].line, "IMPORTS has no closing \";\"");
        // The definition is left unread, so a missing ";" does not cost the first definition after
        // the imports.
        return;
      }
      if (IsWord(pos_)) names.emplace_back(t_[pos_].text);
      ++pos_;
    }
  }

  // Expects pos_ where IsStart held, so the word after the name is enough to pick the form.
  void Statement() {
    const std::string name(t_[pos_].text);
    const int line = t_[pos_].line;
    const std::string_view next = Kw(pos_ + 1);
    if (next == "MACRO") {
      pos_ += 2;
      // A macro body contains "::=" lines of its own, so it is skipped by counting BEGIN and END,
      // and nothing is recorded for it.
      int depth = 0;
      while (pos_ < n_) {
        const std::string_view k = Kw(pos_++);
        if (k == "BEGIN") {
          ++depth;
        } else if (k == "END" && --depth <= 0) {
          return;
        }
      }
      return;
    }
    if (next == "::=") {
      TypeAssignment(name, line);
      return;
    }
    if (next == "OBJECT") {
      // IsStart has already matched all four tokens of "name OBJECT IDENTIFIER ::=", so this lands
      // on the value.
      pos_ += 4;
      auto value = ReadOidValue();
      // ReadOidValue has already recorded the problem; the definition is dropped.
      if (!value) return;
      auto d = std::make_unique<Def>();
      d->name = name;
      d->kind = "node";
      d->line = line;
      d->value = std::move(*value);
      m_->AddDef(std::move(d));
      return;
    }
    MacroValue(name, line, next);
  }

  // Collects clauses in whatever order they come until "::=", then reads the value. The definition
  // is added only at the end, so one without a usable value leaves just a problem behind.
  void MacroValue(const std::string& name, int line, std::string_view macro) {
    auto d = std::make_unique<Def>();
    d->name = name;
    // The dereference relies on Statement coming here only for a word that MacroKindOf knows.
    d->kind = std::string(*MacroKindOf(macro));
    d->line = line;
    std::string enterprise;
    bool has_enterprise = false;
    pos_ += 2;
    while (true) {
      // Keeps a macro with no "::=" from swallowing its neighbours: pos_ stays on the next
      // definition or END.
      if (pos_ >= n_ || Kw(pos_) == "END" || IsStart(pos_, true) || IsUnknownStart(pos_)) {
        Problem(line, fmt::format("{} {} has no \"::=\" value; skipped", name, macro));
        return;
      }
      const std::string_view k = Kw(pos_);
      if (k == "::=") break;
      if (IsOpen(k)) {
        // Skips the braces of clauses not read here, such as DEFVAL, so that words inside them are
        // not taken for clause keywords.
        SkipGroup();
      } else if (k == "SYNTAX") {
        ++pos_;
        TypeResult type = ParseType();
        // The first SYNTAX counts; later ones are still parsed, but only to move past them.
        if (!d->has_syntax) {
          d->has_syntax = true;
          d->syntax.name = std::move(type.name);
          d->syntax.enums = std::move(type.enums);
          d->table = type.table;
        }
      } else if (k == "ACCESS" || k == "MAX-ACCESS") {
        if (d->access.empty()) d->access = std::string(Kw(pos_ + 1));
        pos_ += 2;
      } else if (k == "UNITS") {
        d->units = std::string(Raw(pos_ + 1));
        pos_ += 2;
      } else if (k == "DESCRIPTION") {
        // The first non-empty text is kept, because a MODULE-IDENTITY has further DESCRIPTION
        // clauses under its REVISION entries.
        if (d->descr.empty()) d->descr = Collapse(Raw(pos_ + 1));
        pos_ += 2;
      } else if (k == "INDEX") {
        ++pos_;
        d->indexes = NameList();
      } else if (k == "AUGMENTS") {
        ++pos_;
        auto list = NameList();
        if (!list.empty()) d->augments = list.front();
      } else if (k == "OBJECTS" || k == "VARIABLES") {
        ++pos_;
        d->objects = NameList();
      } else if (k == "ENTERPRISE") {
        enterprise = std::string(Kw(pos_ + 1));
        has_enterprise = true;
        pos_ += 2;
      } else {
        ++pos_;
      }
    }
    // A trap's value is a bare number, placed under the enterprise with a 0 between: ENTERPRISE
    // foo with "::= 3" becomes base foo and arcs 0, 3. pos_ is still on "::=" here.
    if (macro == "TRAP-TYPE") {
      const std::string_view number = Kw(pos_ + 1);
      if (!IsArc(number) || !has_enterprise) {
        Problem(line, fmt::format("TRAP-TYPE {} needs an ENTERPRISE and a trap number", name));
        SkipToStart();
        return;
      }
      pos_ += 2;
      d->value.base = enterprise;
      d->value.arcs = {"0", std::string(number)};
    } else {
      ++pos_;
      auto value = ReadOidValue();
      if (!value) return;
      d->value = std::move(*value);
    }
    m_->AddDef(std::move(d));
  }

  // Splits a braced value into an optional base name and number texts: "{ enterprises 7 }" gives
  // base enterprises and arc 7, while "{ iso(1) org(3) }" gives an empty base and arcs 1, 3. Each
  // nullopt comes with a recorded problem.
  std::optional<OidValue> ReadOidValue() {
    if (Kw(pos_) != "{") {
      Problem(
          LineAt(pos_),
          fmt::format("expected an OID value \"{{ parent number }}\" but found \"{}\"", Kw(pos_)));
      SkipToStart();
      return std::nullopt;
    }
    const int open_line = t_[pos_].line;
    ++pos_;
    OidValue v;
    bool first = true;
    while (pos_ < n_ && Kw(pos_) != "}") {
      const Token& tok = t_[pos_];
      if (tok.kind == kNumber) {
        v.arcs.emplace_back(tok.text);
        ++pos_;
      } else if (tok.kind == kWord && Kw(pos_ + 1) == "(" && Kw(pos_ + 3) == ")") {
        v.arcs.emplace_back(Kw(pos_ + 2));
        pos_ += 4;
      } else if (tok.kind == kWord && first) {
        // Only the first part may be a bare name; a later one has no number to use and ends the
        // value as unreadable.
        v.base = std::string(tok.text);
        ++pos_;
      } else {
        Problem(tok.line, fmt::format("cannot read OID value part \"{}\"", tok.text));
        SkipToStart();
        return std::nullopt;
      }
      first = false;
    }
    if (pos_ < n_) ++pos_;
    // Checking afterwards covers plain numbers and those in parentheses alike. The closing brace
    // is already behind pos_, so no skip is needed on failure.
    for (const auto& arc : v.arcs) {
      if (!IsArc(arc)) {
        Problem(open_line, fmt::format("OID arc \"{}\" is not a number from 0 to 4294967295", arc));
        return std::nullopt;
      }
    }
    return v;
  }

  // Reads one type with its named numbers and skips tags, size and range constraints. If no type
  // is found, it records a problem and returns an empty name.
  TypeResult ParseType() {
    TypeResult r;
    while (Kw(pos_) == "[") SkipGroup();
    if (Kw(pos_) == "IMPLICIT" || Kw(pos_) == "EXPLICIT") ++pos_;
    const std::string_view k = Kw(pos_);
    if (k == "SEQUENCE" && Kw(pos_ + 1) == "OF") {
      // For SEQUENCE OF the name is that of the row type, and the table flag is what marks the
      // definition as a table.
      r.name = std::string(Kw(pos_ + 2));
      r.table = true;
      pos_ += 3;
      return r;
    }
    if (k == "SEQUENCE" || k == "CHOICE") {
      r.name = std::string(k);
      ++pos_;
      if (Kw(pos_) == "{") SkipGroup();
      return r;
    }
    if (k == "OCTET" && Kw(pos_ + 1) == "STRING") {
      r.name = "OCTET STRING";
      pos_ += 2;
    } else if (k == "OBJECT" && Kw(pos_ + 1) == "IDENTIFIER") {
      r.name = "OBJECT IDENTIFIER";
      pos_ += 2;
    } else if (IsWord(pos_)) {
      r.name = std::string(k);
      ++pos_;
      if (Kw(pos_) == "." && IsWord(pos_ + 1) && IsUpper(t_[pos_ + 1].text[0])) {
        // In a qualified type, "Module . Type", only the type name is kept.
        r.name = std::string(t_[pos_ + 1].text);
        pos_ += 2;
      }
    } else {
      Problem(LineAt(pos_), fmt::format("expected a type but found \"{}\"", k));
      return r;
    }
    if (Kw(pos_) == "{") r.enums = NamedNumbers();
    while (Kw(pos_) == "(") SkipGroup();
    return r;
  }

  // Starts on the opening brace. "{ up(1), down(2) }" gives 1 to up and 2 to down; a repeated
  // number keeps its last label, and a value that does not fit int64_t is left out without a
  // problem.
  std::map<int64_t, std::string> NamedNumbers() {
    std::map<int64_t, std::string> out;
    ++pos_;
    while (pos_ < n_) {
      if (Kw(pos_) == "}") {
        ++pos_;
        return out;
      }
      if (IsStart(pos_, true)) {
        Problem(t_[pos_].line, "named numbers are not closed with \"}\"");
        // Entries read so far are kept, and the definition that begins here is left for the
        // caller.
        return out;
      }
      if (IsWord(pos_) && Kw(pos_ + 1) == "(" && Kw(pos_ + 3) == ")") {
        if (auto v = ParseInt64(Kw(pos_ + 2))) out[*v] = std::string(t_[pos_].text);
        pos_ += 4;
      } else {
        ++pos_;
      }
    }
    return out;
  }

  // Accepts a braced list or one bare word; anything else gives an empty list and does not move.
  // IMPLIED is a modifier, so "{ a, IMPLIED b }" yields a and b.
  std::vector<std::string> NameList() {
    std::vector<std::string> out;
    if (Kw(pos_) != "{") {
      if (IsWord(pos_)) out.emplace_back(t_[pos_++].text);
      return out;
    }
    ++pos_;
    while (pos_ < n_) {
      if (Kw(pos_) == "}") {
        ++pos_;
        return out;
      }
      if (IsStart(pos_, true)) {
        Problem(t_[pos_].line, "list is not closed with \"}\"");
        return out;
      }
      if (IsWord(pos_) && t_[pos_].text != "IMPLIED") out.emplace_back(t_[pos_].text);
      ++pos_;
    }
    return out;
  }

  void TypeAssignment(const std::string& name, int line) {
    pos_ += 2;
    TypeDef td;
    if (Kw(pos_) == "TEXTUAL-CONVENTION") {
      ++pos_;
      while (true) {
        // IsStart gets false here, unlike in MacroValue: a textual convention has no later "::="
        // of its own, so "Name ::=" means the next type has begun.
        if (pos_ >= n_ || Kw(pos_) == "END" || IsStart(pos_, false)) {
          Problem(line, fmt::format("textual convention {} has no SYNTAX; skipped", name));
          return;
        }
        const std::string_view k = Kw(pos_);
        if (k == "SYNTAX") {
          ++pos_;
          break;
        }
        if (k == "DISPLAY-HINT") {
          td.hint = std::string(Raw(pos_ + 1));
          pos_ += 2;
        } else {
          ++pos_;
        }
      }
    }
    TypeResult type = ParseType();
    if (type.name.empty()) {
      Problem(line, fmt::format("type {} has no readable syntax", name));
      SkipToStart();
      return;
    }
    td.syntax.name = std::move(type.name);
    td.syntax.enums = std::move(type.enums);
    // A type assigned twice keeps the later definition, with no problem recorded, unlike AddDef.
    m_->types[name] = std::move(td);
  }

  // Held by reference, so the token list must outlive the parser.
  const std::vector<Token>& t_;
  const size_t n_;
  size_t pos_ = 0;
  // Set only while Run is reading a module; Problem and the reading methods use it unchecked.
  Module* m_ = nullptr;
};

}  // namespace

void Module::Problem(int line, std::string_view text) {
  problems.push_back(fmt::format("line {}: {}", line, text));
}

// by_name holds plain pointers to the objects defs owns. For a duplicate, the old object is erased
// and its pointer is then overwritten below; the new definition goes to the end of defs.
void Module::AddDef(std::unique_ptr<Def> d) {
  if (auto it = by_name.find(d->name); it != by_name.end()) {
    Problem(d->line, fmt::format("{} is defined twice; the later definition is used", d->name));
    const Def* old = it->second;
    defs.erase(
        std::find_if(defs.begin(), defs.end(), [&](const auto& p) { return p.get() == old; }));
  }
  // Must come before the move, after which d is null.
  by_name[d->name] = d.get();
  defs.push_back(std::move(d));
}

std::vector<Module> ParseModules(std::string_view file, std::string_view text, bool builtin,
                                 size_t max_modules) {
  const Tokens tokens = Lex(text);
  return Parser(tokens.list).Run(file, builtin, max_modules);
}

// Turns each run of white space into one space, drops it at both ends, and limits the result to
// 300 code points, not bytes.
std::string Collapse(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t runes = 0;
  size_t cut = std::string::npos;  // byte length after 297 code points
  bool pending_space = false;
  while (!text.empty()) {
    const pycompat::Rune r = pycompat::DecodeRune(text);
    if (pycompat::IsSpace(r.cp)) {
      // The space is held back until another character follows, so trailing white space is never
      // written.
      pending_space = !out.empty();
    } else {
      if (pending_space) {
        out += ' ';
        // Tested at both increments, since the 297th code point may be a space or a character.
        if (++runes == 297) cut = out.size();
        pending_space = false;
      }
      out.append(text.substr(0, r.size));
      if (++runes == 297) cut = out.size();
    }
    text.remove_prefix(r.size);
  }
  // Exactly 300 code points stay whole; 301 become the first 297 plus three dots. The cut has been
  // set by the time the count gets this far.
  if (runes > 300) {
    out.resize(cut);
    out += "...";
  }
  return out;
}

}  // namespace snmp::mib::detail

// Internals of the MIB compiler, shared by its sources and tests.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "snmp/mib/mib.h"

namespace snmp::mib::detail {

// ---- Lexer -------------------------------------------------------------------------------

enum TokenKind : int { kWord = 0, kNumber = 1, kQuoted = 2, kBinHex = 3, kSymbol = 4 };

struct Token {
  TokenKind kind;
  std::string_view text;  // a view into the lexed text, or into Tokens::strings
  int line;               // 1-based line on which the token begins
};

// The tokens of one text. Texts view the lexed text (which must outlive them), except quoted
// strings with doubled quotes, whose unescaped text lives in `strings`.
struct Tokens {
  std::vector<Token> list;
  std::deque<std::string> strings;
};

Tokens Lex(std::string_view text);

// ---- Parsed modules -------------------------------------------------------------------------

struct OidValue {
  std::string base;  // the parent name; empty for numbers only
  std::vector<std::string> arcs;
};

struct SyntaxRef {
  std::string name;  // "OCTET STRING" and "OBJECT IDENTIFIER" joined by one blank
  std::map<int64_t, std::string> enums;
};

struct TypeDef {
  SyntaxRef syntax;
  std::string hint;
};

struct Def {
  std::string name;
  std::string kind;  // "node", "object" or "notification"
  int line = 0;
  OidValue value;
  bool has_syntax = false;
  SyntaxRef syntax;
  bool table = false;  // the syntax was SEQUENCE OF
  std::string access, units, descr;
  std::vector<std::string> indexes;
  std::string augments;
  std::vector<std::string> objects;
};

struct Module {
  std::string name;
  std::string file;
  bool builtin = false;
  bool v1 = false;
  std::unordered_map<std::string, std::string> imports;  // name -> source module
  std::vector<std::string> from;                         // FROM modules in order, repeats kept
  std::vector<std::unique_ptr<Def>> defs;
  std::unordered_map<std::string, const Def*> by_name;
  std::unordered_map<std::string, TypeDef> types;
  std::vector<std::string> problems;

  // Appends a definition; a name defined before loses its earlier definition, with a problem.
  void AddDef(std::unique_ptr<Def> d);
  void Problem(int line, std::string_view text);
};

// Every module of the text, in order; empty when the text has no module header. Never fails.
// At most max_modules + 1 modules: the reader stops at the one past the cap.
std::vector<Module> ParseModules(std::string_view file, std::string_view text, bool builtin,
                                 size_t max_modules = SIZE_MAX);

// White space runs (Unicode's included) made one blank, the ends trimmed; more than 300 code
// points are cut to 297 and "...".
std::string Collapse(std::string_view text);

// The most sub-identifiers an SNMP OID may have; a longer one is refused while resolving, so a
// chain of definitions cannot build ever longer OID texts, and no node of the index is deeper.
constexpr size_t kMaxArcs = 128;

// ---- Index ----------------------------------------------------------------------------------

struct Index {
  std::vector<std::unique_ptr<Node>> storage;  // every node made, owner or not of its OID
  std::unordered_map<std::string, Node*> nodes;
  std::unordered_map<std::string, int> rank;
  std::unordered_map<std::string, std::string> by_name;
  std::unordered_map<std::string, int> name_rank;
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> by_module;
  std::unordered_map<std::string, std::vector<const Node*>> children;
  std::map<std::string, ModuleInfo> info;
};

using ModuleMap = std::map<std::string, std::shared_ptr<const Module>>;

// Resolves the modules into one index. Never fails; problems go into the ModuleInfo records.
std::shared_ptr<const Index> Build(const ModuleMap& modules);

// ---- OID texts ------------------------------------------------------------------------------

bool NumericArc(std::string_view text);
bool NumericOID(std::string_view text);
// Reads a suffix of instance arcs (numbers, "text" with its length, 'text' without) into a dotted
// text; false when it does not read.
bool InstanceArcs(std::string_view suffix, std::string* out);
std::string_view DropDot(std::string_view text);

}  // namespace snmp::mib::detail

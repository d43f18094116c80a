// Cutting MIB text into tokens.
#include <string>

#include "snmp/mib/detail.h"

namespace snmp::mib::detail {
namespace {

// Cuts MIB text into words, numbers, quoted strings, binary or hex strings and symbols in a single
// pass, dropping blanks and comments. Each branch of the loop in Lex recognises one form by its
// first characters, moves the position past it and keeps the line count right. Malformed input
// never stops the pass: an unclosed string runs to the end of the text, and an unknown printable
// character becomes a symbol of its own.
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Tokens Lex(std::string_view s) {
  Tokens out;
  out.list.reserve(s.size() / 6 + 1);
  const size_t n = s.size();
  size_t i = 0;
  int line = 1;
  auto add = [&](TokenKind kind, size_t from, size_t to, int at) {
    out.list.push_back(Token{kind, s.substr(from, to - from), at});
  };
  while (i < n) {
    const char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    // Where char is signed, bytes from 128 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    if (c < '!' || c > '~') {  // blanks, control bytes and every byte of 128 and above
      ++i;
      continue;
    }
    if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      // A comment ends before the newline or right after the next "--".
      i += 2;
      // The newline is left for the main loop, which counts it. In "a -- x -- b" the comment ends
      // at the second "--", so b is still a token.
      while (i < n && s[i] != '\n') {
        if (s[i] == '-' && i + 1 < n && s[i + 1] == '-') {
          i += 2;
          break;
        }
        ++i;
      }
      continue;
    }
    if (c == '"') {
      const int at = line;
      const size_t start = i + 1;
      size_t j = start;
      bool doubled = false;
      while (j < n) {
        if (s[j] == '"') {
          if (j + 1 < n && s[j + 1] == '"') {
            doubled = true;
            j += 2;
            continue;
          }
          break;
        }
        if (s[j] == '\n') ++line;
        ++j;
      }
      const std::string_view body = s.substr(start, j - start);
      if (doubled) {
        std::string text;
        text.reserve(body.size());
        for (size_t k = 0; k < body.size(); ++k) {
          text += body[k];
          if (body[k] == '"') ++k;  // the second quote of a pair
        }
        out.strings.push_back(std::move(text));
        // The view stays valid as more strings arrive, because a deque does not move its elements
        // on push_back; a vector would.
        out.list.push_back(Token{kQuoted, out.strings.back(), at});
      } else {
        out.list.push_back(Token{kQuoted, body, at});
      }
      i = j < n ? j + 1 : n;
      continue;
    }
    if (c == '\'') {
      const size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) {
        ++i;  // a lone quote is skipped by itself
        continue;
      }
      const int at = line;
      for (size_t k = i + 1; k < close; ++k) {
        if (s[k] == '\n') ++line;
      }
      size_t end = close + 1;
      // The base letter belongs to the token, so 'FF'H is one token of five characters.
      if (end < n && (s[end] == 'H' || s[end] == 'h' || s[end] == 'B' || s[end] == 'b')) ++end;
      add(kBinHex, i, end, at);
      i = end;
      continue;
    }
    if (IsLetter(c)) {
      size_t j = i + 1;
      while (j < n) {
        const char d = s[j];
        if (d == '-') {
          // A single hyphen is part of a word, but a double one starts a comment: "foo--bar"
          // yields only foo.
          if (j + 1 < n && s[j + 1] == '-') break;
        } else if (!IsLetter(d) && !IsDigit(d) && d != '_') {
          break;
        }
        ++j;
      }
      add(kWord, i, j, line);
      i = j;
      continue;
    }
    // The scan takes digits only, so "1..10" gives 1, ".." and 10.
    if (IsDigit(c) || (c == '-' && i + 1 < n && IsDigit(s[i + 1]))) {
      size_t j = i + 1;
      while (j < n && IsDigit(s[j])) ++j;
      add(kNumber, i, j, line);
      i = j;
      continue;
    }
    if (c == ':' && s.substr(i, 3) == "::=") {
      add(kSymbol, i, i + 3, line);
      i += 3;
      continue;
    }
    if (c == '.' && i + 1 < n && s[i + 1] == '.') {
      add(kSymbol, i, i + 2, line);
      i += 2;
      continue;
    }
    add(kSymbol, i, i + 1, line);
    ++i;
  }
  return out;
}

}  // namespace snmp::mib::detail

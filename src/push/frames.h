// Frames of the push channel and the raw JSON scanning they rest on. A topic answer is never
// decoded: its keyed list is found by scanning the bytes, its rows are kept as offsets into the
// answer they were parsed from, and frames are written member by member.
//
// Everything here is a pure function of its arguments and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "push/topic.h"

namespace push::detail {

// The row model of one answer of a keyed-list topic. Offsets refer to the body it was parsed
// from, and hold only for that body: a new body needs a new Parse. The answer is exactly
// head, the row texts joined by ",", and tail.
struct Rows {
  bool valid = false;
  // Length of the head: the answer up to and including the "[" that opens the list.
  size_t head = 0;
  // Offset of the "]" that closes the list; the tail runs from there to the end.
  size_t tail = 0;
  // Row keys in list order, and for each row the offset just after its text.
  std::vector<std::string> order;
  std::vector<size_t> ends;

  Rows() = default;
  Rows(Rows&&) = default;
  Rows& operator=(Rows&&) = default;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // Makes the key index over `order`; false when a key repeats.
  bool Index();
  // The position of the key in `order`, or -1.
  ptrdiff_t Find(std::string_view key) const;

  size_t Start(size_t i) const { return i == 0 ? head : ends[i - 1] + 1; }
  std::string_view Row(std::string_view body, size_t i) const {
    return body.substr(Start(i), ends[i] - Start(i));
  }
  std::string_view Head(std::string_view body) const { return body.substr(0, head); }
  std::string_view Tail(std::string_view body) const { return body.substr(tail); }

 private:
  // Open addressing over the keys: each slot holds a key's hash (high half) and its
  // position + 1 (low half; 0 is an empty slot).
  std::vector<uint64_t> slots_;
};

// The row model of `body` for a kind-1 topic; invalid rows when the answer does not have the
// required shape (no white space inside the list, unique keys of text or integer form). Key
// texts of unchanged positions are taken over from `previous` (parsed from the earlier body).
Rows Parse(const Topic& topic, std::string_view body, const Rows& previous);

// Appends the delta members that turn the old answer into the new one and returns true, or
// returns false (out unchanged) when either row model is invalid, kept rows changed their order
// or a new row appears before a kept one.
bool Delta(std::string_view old_body, const Rows& old_rows, std::string_view new_body,
           const Rows& new_rows, std::string& out);

// The delta members Delta would write, found without parsing the whole new answer, when
// `new_body` is the old answer with only the texts of some rows changed, each row keeping its
// key and place. The two bodies are compared byte for byte and only the rows where they differ
// are parsed, so a large answer with few changes costs one pass of comparison. Appends the
// members to `out`, sets `ends` and `tail` to those of the new body (its row model is old_rows
// with these two replaced) and returns true; returns false (outputs unspecified) for any other
// change, or when old_rows is invalid or empty: Parse and Delta then tell the rest.
bool ChangedRows(const Topic& topic, std::string_view old_body, const Rows& old_rows,
                 std::string_view new_body, std::vector<size_t>& ends, size_t& tail,
                 std::string& out);

// {"t":name,"rev":revision[,"status":status][,"rows":{...}],"full":body|null}; the status only
// when it is not 200, the rows only when valid.
std::string FullFrame(std::string_view name, int64_t revision, int status, std::string_view body,
                      const Rows& rows);
// {"t":name,"rev":revision,"base":base<members>}.
std::string DeltaFrame(std::string_view name, int64_t revision, int64_t base,
                       std::string_view members);

// The body without its top-level members of that name, written "{" k:v "," ... "}" with the
// white space between members dropped; unchanged when the body is not exactly one object.
std::string WithoutMember(std::string_view body, std::string_view name);

// One member of a raw JSON object: the key as written (quotes and escapes included) and the
// value as written.
struct Field {
  std::string_view key;
  std::string_view value;
};

// The end of the value that starts at `pos`, or nullopt.
std::optional<size_t> SkipValue(std::string_view text, size_t pos);
std::optional<std::vector<Field>> ObjectFields(std::string_view text);
std::optional<std::vector<std::string_view>> ArrayItems(std::string_view text);
// The value of the first member whose key as written equals raw_key.
std::optional<std::string_view> MemberValue(std::string_view object, std::string_view raw_key);
// A row key from its value: a text (escapes decoded), or digits and "-" as they stand.
std::optional<std::string> KeyText(std::string_view value);

}  // namespace push::detail

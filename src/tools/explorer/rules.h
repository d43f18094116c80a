// The explorer's pure rules: the address and port check, the node view of an explore reply,
// value texts of read answers, the attributes that must not be read, and the key points that
// make an automatic watch list. No state; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pyjson/value.h"

namespace tools::explorer {

using pyjson::List;
using pyjson::ListPtr;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

// --- Endpoints ---

struct CheckedEndpoint {
  std::string host;  // dotted decimal
  Value port;        // as given
};
// The trimmed host must be four plain decimal numbers (no IPv6, no IPv4-mapped form, no
// leading zeros) and the port an integer (or Boolean) from 1 to 65535. Throws kind-1
// apperr::Errors with the user's messages.
CheckedEndpoint CheckEndpoint(const Value& host, const Value& port);
// Only digits and dots, four parts of one to three digits, no leading zero in a longer part.
bool StrictIPv4(std::string_view text);
// host ":" port (a text as it stands, anything else by its quoted form): the endpoint text and
// the key of the remembered watch lists.
std::string EndpointKey(std::string_view host, const Value& port);

// --- Browsing ---

// The node view {ref, name, objects, datasets, reports, leaf_count} of an explore reply for the
// logical node reference "LD/LN".
ObjectPtr NodeView(std::string_view ref, const Object& reply);
// The MMS type name of a type number, or "type " and the value.
std::string TypeName(const Value& value);
// An integer key of a value: whole floats, integers and Booleans.
std::optional<int64_t> DictKey(const Value& value);

// --- Value texts ---

// {text, status} of one read value under its reference.
ObjectPtr Describe(std::string_view ref, const Value& raw);
// The validity name of q & 3, then ": " and the set detail flags when there are any.
std::string QualityText(int64_t q);
// Milliseconds since 1970 as "YYYY-MM-DD hh:mm:ss.mmm UTC"; "not set" for 0, negatives and
// non-integers.
std::string TimeText(const Value& value);
// The binary digits of |v| padded with zeros to width (a sign counting one), "-" first when
// negative.
std::string Binary(int64_t v, int64_t width);
// The value record {raw, text, status, at} of a read value.
ObjectPtr Described(std::string_view ref, const Value& raw, double at);
// The record of an attribute left unread because reading it would select the control.
ObjectPtr NotRead(double at);

// True for an attribute ...SBO under FC CO (both ignoring case): reading it selects the control.
bool SelectsOnRead(const Value& ref, const Value& fc);
struct Split {
  List read;                         // items to read, unchanged
  std::vector<std::string> skipped;  // references not read
};
Split SplitSBO(const List& items);

// --- Key points ---

// The class of a logical node name ("LLN0", or the four capitals before the trailing digits);
// empty when it has none.
std::string NodeClass(std::string_view name);
// "device/name" of the first 16 names of a key class.
std::vector<std::string> KeyNodes(std::string_view device, const std::vector<std::string>& names);
// The watch items a node view proposes.
List KeyPoints(const Object& view);
// The watch item {ref, fc, type} of a node view attribute.
ObjectPtr WatchItem(const Object& attribute);
// The first of each (ref, fc) pair, at most 40.
List MergeWatch(const List& items);

// A value as text: a text as it stands, anything else by its quoted form.
std::string Text(const Value& v);

}  // namespace tools::explorer

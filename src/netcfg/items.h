// Change items: the small ordered objects ("kind", "action", "owned" and the fields of the
// kind) that stand for one change of the PC's network set-up. Their key in helper results and
// journals, the command that makes or undoes each one, and the line shown for it. Pure
// functions that read an item and never change it.
#pragma once

#include <string>

#include "pyjson/value.h"

namespace netcfg {

// Where the lab-network service keeps its approved real-card addresses.
inline constexpr char kApprovedKey[] =
    "HKLM:\\SYSTEM\\CurrentControlSet\\Services\\TrevalinorLabNet\\Parameters\\Approved";

// Each throws apperr::KeyError naming the first missing field that was read, else a kind-1
// apperr::Error "invalid literal for int() in <field>" for the first field that was to be a
// whole number and is none. An unknown kind is read as an IED firewall rule.

// "alias:<guid>:<ip>", "approval:<guid>:<ip>", "unblock:<name>", "service_repair:<name>", or
// "firewall:<name>" for every other kind.
std::string ItemKey(const pyjson::Object& item);
// The command text that makes the change, and the one that undoes it.
std::string ApplyCommand(const pyjson::Object& item);
std::string RemoveCommand(const pyjson::Object& item);
// The line shown for an item to be made or kept, and for one to be undone.
std::string Describe(const pyjson::Object& item);
std::string DescribeRemoval(const pyjson::Object& item);

// Quoted for the command line of the change: in single quotes, every single quote doubled.
std::string PSString(std::string_view text);

namespace detail {

// Reads the fields of one item and remembers the first missing field and the first field that
// is no whole number.
class ItemFields {
 public:
  explicit ItemFields(const pyjson::Object& item) : item_(item) {}

  const pyjson::Value* Value(const char* field);
  // A text as it is, anything else in its value text; "" when missing.
  std::string Text(const char* field);
  // The decimal text of a whole number ("" and remembered when it is none).
  std::string Integer(const char* field);
  // A list's element texts joined by sep; "" for anything else.
  std::string Joined(const char* field, const char* sep);
  // Throws for what was remembered (a missing field first).
  void Check() const;

 private:
  const pyjson::Object& item_;
  std::string missing_;
  std::string not_integer_;
};

}  // namespace detail

}  // namespace netcfg

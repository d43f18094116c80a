// What the device tools remember between runs, in "tool-settings.json" of the data folder: the
// explorer's last endpoint, poll interval and per-host watch lists (section "explorer") and the
// search's last form (section "find"). Every read goes through Clean, so callers always get
// both sections with every key present and every value inside its limits.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "pyjson/value.h"

namespace tools::memory {

using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

// The cleaned settings of any value: {explorer: {host, port, interval_ms, watch_by_host[,
// card]}, find: {range, port, choice[, network][, specific][, card]}}, every other member
// dropped and every bad value replaced by its default.
ObjectPtr Clean(const Value& value);

class Store {
 public:
  // path: the settings file (the data folder joined with "tool-settings.json").
  explicit Store(std::string path) : path_(std::move(path)) {}

  // The cleaned settings of the file; the defaults when it is missing, unreadable, not UTF-8
  // or not JSON. Never throws; takes no lock (the file is only ever replaced whole).
  ObjectPtr Get() const;
  // Sets the changes into the section ("explorer" or "find"), cleans the whole, writes it as
  // indented JSON with CRLF line ends through "<path>.tmp" and a rename, and returns the
  // cleaned section. A file that exists but cannot be read or decoded is first kept as
  // "<path>.bad". Throws the error of the folder creation, the write or the rename (the file
  // is then unchanged); std::invalid_argument for another section name. Updates are
  // serialised, so concurrent changes never lose each other's members.
  ObjectPtr Update(std::string_view section, const Object& changes);

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::mutex mu_;
};

}  // namespace tools::memory

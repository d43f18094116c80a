// Which program holds a local TCP port, so that the runtime can tell the user who blocks the
// address of a simulated IED. Never fails: what cannot be read counts as not found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tcp_table.h"

namespace portholder {

struct Holder {
  uint32_t pid = 0;
  // The program's file name; empty when unknown.
  std::string program;
  // The local address of the chosen listener ("0.0.0.0": listening on every address).
  std::string address;

  // "<program> (process <pid>)", or "the program with process id <pid>".
  std::string Label() const;
};

// The holder of an IPv4 TCP listener on the port: the one on exactly that address, else one on
// "0.0.0.0". nullopt when there is none or its process cannot be read.
std::optional<Holder> Find(std::string_view address, int port);

namespace detail {
// The listener that Find chooses from a table: the first with the port and exactly the
// address wins; otherwise the first with the port on "0.0.0.0".
std::optional<platform::TcpListener> Pick(const std::vector<platform::TcpListener>& table,
                                          std::string_view address, int port);
}  // namespace detail

}  // namespace portholder

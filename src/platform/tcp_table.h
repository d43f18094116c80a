// The table of IPv4 TCP listeners with their owning processes, and the program of a process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct TcpListener {
  std::string address;  // dotted IPv4 form of the local address ("0.0.0.0": every address)
  int port = 0;
  uint32_t pid = 0;  // 0 when no readable process holds the socket
};

// The IPv4 TCP listeners of the machine in table order, each with the process that holds it.
// A table that cannot be read gives no listeners; a socket whose holder cannot be seen (another
// user's process) gets pid 0.
std::vector<TcpListener> TcpListeners();

// The file name of the process's program; empty when the process cannot be read.
std::string ProgramOf(uint32_t pid);

namespace detail {
struct ProcRow {
  std::string address;
  int port = 0;
  uint64_t inode = 0;
};
// The listening rows (state 0A) of a /proc/net/tcp text, in order; lines that do not parse are
// skipped.
std::vector<ProcRow> ParseProcNetTCP(std::string_view text);
}  // namespace detail

}  // namespace platform

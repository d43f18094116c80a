#include "portholder/portholder.h"

#include <fmt/format.h>

namespace portholder {

std::string Holder::Label() const {
  if (!program.empty()) return fmt::format("{} (process {})", program, pid);
  return fmt::format("the program with process id {}", pid);
}

namespace detail {

std::optional<platform::TcpListener> Pick(const std::vector<platform::TcpListener>& table,
                                          std::string_view address, int port) {
  const platform::TcpListener* any = nullptr;
  for (const auto& row : table) {
    if (row.port != port) continue;
    if (row.address == address) return row;
    if (any == nullptr && row.address == "0.0.0.0") any = &row;
  }
  if (any != nullptr) return *any;
  return std::nullopt;
}

}  // namespace detail

std::optional<Holder> Find(std::string_view address, int port) {
  auto row = detail::Pick(platform::TcpListeners(), address, port);
  if (!row || row->pid == 0) return std::nullopt;
  return Holder{row->pid, platform::ProgramOf(row->pid), row->address};
}

}  // namespace portholder

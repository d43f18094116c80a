// Test helper: runs a python3 script over lines of bytes and hands back its lines of bytes.
// The script gets the paths of an input and an output file; both hold one hex-coded line per
// item, so any bytes travel unchanged.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools::testing {

inline std::string Hex(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

inline std::string Unhex(std::string_view s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The python3 to run, or nullopt when there is none.
inline std::optional<std::string> Python() {
  if (access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  if (std::system("command -v python3 >/dev/null 2>&1") == 0) return "python3";
  return std::nullopt;
}

// Runs the script with the input lines; the output lines, or nullopt when the run failed.
// The script reads lines with bytes.fromhex and writes each result as bytes.hex() + "\n".
inline std::optional<std::vector<std::string>> RunPython(const std::string& python,
                                                         std::string_view script,
                                                         const std::vector<std::string>& input) {
  std::string dir = ::testing::TempDir() + "pyoracle_XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return std::nullopt;
  const std::string py = dir + "/s.py", in = dir + "/in", out = dir + "/out";
  std::ofstream(py) << script;
  {
    std::ofstream f(in);
    for (const auto& line : input) f << Hex(line) << '\n';
  }
  const std::string cmd = python + " " + py + " " + in + " " + out;
  std::optional<std::vector<std::string>> lines;
  if (std::system(cmd.c_str()) == 0) {
    lines.emplace();
    std::ifstream f(out);
    for (std::string line; std::getline(f, line);) lines->push_back(Unhex(line));
  }
  std::filesystem::remove_all(dir);
  return lines;
}

}  // namespace tools::testing

// Small helpers for tests that judge our wire formats with independent tools (tshark,
// text2pcap): finding a tool, running a command, and splitting a verbose dissection per frame.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace peertest {

inline bool HaveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The standard output of a shell command (its standard error goes to the test's). Sets *status
// to the exit status from pclose when given.
inline std::string RunCommand(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int rc = ::pclose(pipe);
  if (status) *status = rc;
  return out;
}

// As RunCommand, but throws when the command cannot run or does not exit with 0.
inline std::string RunCommandChecked(const std::string& command) {
  int status = 0;
  std::string out = RunCommand(command, &status);
  if (status != 0) throw std::runtime_error(command + " failed:\n" + out);
  return out;
}

// The whole text of a file ("" when it cannot be read).
inline std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One packet as text2pcap reads it: an offset, then up to 16 octets a line, and a blank line.
inline void WriteHexDump(std::ostream& out, const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t offset = 0; offset < bytes.size(); offset += 16) {
    char line[32];
    std::snprintf(line, sizeof line, "%06zx", offset);
    out << line;
    for (size_t i = offset; i < bytes.size() && i < offset + 16; ++i) {
      out << ' ' << kDigits[bytes[i] >> 4] << kDigits[bytes[i] & 15];
    }
    out << '\n';
  }
  out << '\n';
}

// A verbose dissection (tshark -V) split per frame; each part starts at its "Frame N:" line.
inline std::vector<std::string> SplitFrames(const std::string& text) {
  std::vector<std::string> frames;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Frame ", 0) == 0) frames.emplace_back();
    if (!frames.empty()) frames.back() += line + '\n';
  }
  return frames;
}

}  // namespace peertest

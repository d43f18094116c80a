#include "netcfg/ipv4.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "apperr/error.h"
#include "netcfg/values.h"
#include "netio/address.h"
#include "netio/udp.h"
#include "platform/netprobe.h"
#include "tools/scan/address.h"

namespace netcfg {

namespace {

bool IsASCIIDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The prefix of a mask: a run of ones then zeros, or else (inverted) a host mask.
std::optional<int> PrefixFromMask(uint32_t mask) {
  for (uint32_t m : {mask, ~mask}) {
    const uint32_t inverted = ~m;
    if ((inverted & (inverted + 1)) == 0) {  // ones followed by zeros
      int ones = 0;
      while (ones < 32 && (m & (0x80000000u >> ones))) ++ones;
      return ones;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint32_t> ParseIPv4(std::string_view text) { return tools::scan::ParseAddress(text); }

std::string FormatIPv4(uint32_t address) { return tools::scan::FormatAddress(address); }

std::optional<int> ParsePrefix(std::string_view text) {
  if (IsASCIIDigits(text)) {
    while (!text.empty() && text.front() == '0') text.remove_prefix(1);
    if (text.size() > 2) return std::nullopt;
    const int value = text.empty() ? 0 : std::stoi(std::string(text));
    return value <= 32 ? std::optional<int>(value) : std::nullopt;
  }
  const std::optional<uint32_t> mask = ParseIPv4(text);
  if (!mask) return std::nullopt;
  return PrefixFromMask(*mask);
}

uint32_t MaskOf(int prefix) {
  return prefix <= 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
}

uint32_t IPv4Iface::Network() const { return ip & MaskOf(prefix); }
uint32_t IPv4Iface::Broadcast() const { return ip | ~MaskOf(prefix); }
bool IPv4Iface::Contains(uint32_t a) const { return (a & MaskOf(prefix)) == Network(); }

void IPv4Iface::EachHost(const std::function<bool(int64_t, uint32_t)>& visit) const {
  uint64_t first = Network(), last = Broadcast();
  if (prefix <= 30) {
    ++first;
    --last;
  }
  int64_t count = 0;
  for (uint64_t h = first; h <= last; ++h) {
    if (!visit(count++, static_cast<uint32_t>(h))) return;
  }
}

std::optional<IPv4Iface> ParseInterface(std::string_view text) {
  const size_t slash = text.find('/');
  const std::string_view address = text.substr(0, slash);
  std::optional<uint32_t> ip = ParseIPv4(address);
  if (!ip) return std::nullopt;
  if (slash == std::string_view::npos) return IPv4Iface{*ip, 32};
  const std::string_view rest = text.substr(slash + 1);
  if (rest.find('/') != std::string_view::npos) return std::nullopt;
  const std::optional<int> prefix = ParsePrefix(rest);
  if (!prefix) return std::nullopt;
  return IPv4Iface{*ip, *prefix};
}

std::optional<uint32_t> IPv4Address(const pyjson::Value& value) {
  if (const bool* b = value.GetBool()) return *b ? 1u : 0u;
  if (value.IsInteger()) {
    if (!PyIntIn(value, 0, 0xFFFFFFFFll)) return std::nullopt;
    return static_cast<uint32_t>(value.AsInt());
  }
  const std::string text = TextOf(value);
  if (text.find('/') != std::string::npos) return std::nullopt;
  return ParseIPv4(text);
}

bool IsLoopback(uint32_t a) { return (a >> 24) == 127; }
bool IsMulticast(uint32_t a) { return (a >> 28) == 0xE; }
bool IsLinkLocal(uint32_t a) { return (a >> 16) == 0xA9FE; }
bool IsUnspecified(uint32_t a) { return a == 0; }

std::set<std::string> ARPProber::InUse(const std::vector<std::string>& addresses) {
  std::vector<std::string> asked;
  for (const std::string& text : addresses) {
    if (text.empty()) continue;
    const std::optional<uint32_t> a = ParseIPv4(text);
    if (!a) throw apperr::ValueError(StringRepr(text) + " does not appear to be an IPv4 address");
    asked.push_back(FormatIPv4(*a));
  }
  if (asked.empty()) return {};
  const auto ask = answers ? answers : std::function<bool(const std::string&)>(SendARP);
  std::vector<char> answered(asked.size(), 0);
  std::mutex mu;
  std::condition_variable freed;
  size_t running = 0;
  const size_t gate = std::min<size_t>(asked.size(), kMaxARPQuestions);
  std::vector<std::jthread> tasks;
  tasks.reserve(asked.size());
  for (size_t i = 0; i < asked.size(); ++i) {
    {
      std::unique_lock lock(mu);
      freed.wait(lock, [&] { return running < gate; });
      ++running;
    }
    tasks.emplace_back([&, i] {
      bool flag = false;
      try {
        flag = ask(asked[i]);
      } catch (...) {
        flag = false;  // a question that fails counts as not answered
      }
      answered[i] = flag;
      if (report) report(asked[i], flag);
      std::lock_guard lock(mu);
      --running;
      freed.notify_all();
    });
  }
  tasks.clear();  // joins every task
  std::set<std::string> out;
  for (size_t i = 0; i < asked.size(); ++i) {
    if (answered[i]) out.insert(asked[i]);
  }
  return out;
}

bool SendARP(const std::string& address) {
  if (!ParseIPv4(address)) return false;
  try {
    netio::UdpSocket socket = netio::UdpSocket::Bind(netio::Endpoint::AnyIPv4(0));
    const uint8_t byte = 0;
    if (!socket.SendTo(std::span<const uint8_t>(&byte, 1), netio::ParseEndpoint(address, 9))) {
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(1);
  while (true) {
    const std::optional<uint16_t> state = platform::NeighbourState(address);
    if (state && platform::NeighbourAnswered(*state)) return true;
    if (state && platform::NeighbourFailed(*state)) return false;
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(25));
  }
}

}  // namespace netcfg

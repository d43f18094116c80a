// IPv4 addresses of the network set-up: one strict text form for addresses and prefixes, the
// arithmetic of an address with its prefix, address classes, and the ARP probe that asks the
// local networks whether addresses are taken. The parsers never throw; they answer nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pyjson/value.h"

namespace netcfg {

// Four decimal parts 0..255 of 1 to 3 ASCII digits, no leading zeros, nothing else.
std::optional<uint32_t> ParseIPv4(std::string_view text);
// The dotted text, most significant byte first.
std::string FormatIPv4(uint32_t address);
// A prefix length (digits, leading zeros dropped, at most 32) or a dotted mask (a run of ones
// then zeros, or a host mask of zeros then ones).
std::optional<int> ParsePrefix(std::string_view text);

// An address together with its prefix; the address keeps its host bits.
struct IPv4Iface {
  uint32_t ip = 0;
  int prefix = 32;

  uint32_t Network() const;
  uint32_t Broadcast() const;
  bool Contains(uint32_t address) const;
  // Calls visit(count, host) for each host in ascending order (network+1..broadcast-1, or the
  // whole network for /31 and /32) until it answers false.
  void EachHost(const std::function<bool(int64_t, uint32_t)>& visit) const;
};

// "a.b.c.d" (prefix 32) or "a.b.c.d/p" with p as ParsePrefix reads it.
std::optional<IPv4Iface> ParseInterface(std::string_view text);
// An address from decoded JSON: a boolean is 0.0.0.1 or 0.0.0.0, an integer must lie in
// 0..2^32-1, anything else is read as its text (one with "/" fails). Callers keep booleans and
// integers as they are, but every command and item takes FormatIPv4 of the result.
std::optional<uint32_t> IPv4Address(const pyjson::Value& value);

uint32_t MaskOf(int prefix);
bool IsLoopback(uint32_t a);
bool IsMulticast(uint32_t a);
bool IsLinkLocal(uint32_t a);
bool IsUnspecified(uint32_t a);

// Asks whether other devices already answer on addresses.
class Prober {
 public:
  virtual ~Prober() = default;
  // The addresses that answered. Throws apperr::Error for an address text that does not parse.
  virtual std::set<std::string> InUse(const std::vector<std::string>& addresses) = 0;
};

// The ARP probe: at most 64 questions at once, each in its own task.
class ARPProber : public Prober {
 public:
  // Asks one address; empty means SendARP. Called from several tasks at once.
  std::function<bool(const std::string&)> answers;
  // Told each answer as soon as it arrives; optional. Called from several tasks at once.
  std::function<void(const std::string&, bool)> report;

  // Empty texts are skipped; the first text that does not parse fails the call before anything
  // is asked (kind-1 apperr::Error "'x' does not appear to be an IPv4 address"). Repeats are
  // asked again. An address that did not answer is absent.
  std::set<std::string> InUse(const std::vector<std::string>& addresses) override;
};

inline constexpr int kMaxARPQuestions = 64;

// Whether a device answered ARP for the address within a second. Without raw sockets: one UDP
// datagram to the discard port makes the kernel resolve the address, whose neighbour entry is
// then read; an address that is not on a local network, or on this PC, never answers.
bool SendARP(const std::string& address);

}  // namespace netcfg

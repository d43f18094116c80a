/*
 * Works out the host and port of each IED, hands out loopback addresses and tests before a start
 * that the endpoints can be listened on. EndpointConflicts compares endpoints as text and returns
 * sentences, whereas Preflight parses them and throws at the first problem. In Preflight an
 * endpoint goes from EffectiveEndpoint through Ipv4Of and PortNumber to BindTest, and a failed
 * bind goes to ListenProblem, which looks up the port's holder and picks the wording.
 * AssignEndpoints has to come before Preflight, which refuses an empty host as no IP address.
 */
#include "runtime/run/endpoints.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "portholder/portholder.h"
#include "runtime/pyval/pyval.h"
#include "runtime/values/ied_model.h"

namespace runtime {
namespace {

using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

constexpr int kDefaultPort = 102;
constexpr int kFirstLoopback = 2;
constexpr int kLastLoopback = 254;

std::string LoopbackAddress(int n) { return fmt::format("127.50.0.{}", n); }

// The IPv4 address of a host text in dotted decimal: IPv4 as it is (inet_pton refuses leading
// zeros), an IPv4 address in IPv6 form as its IPv4 part. nullopt: not an IP address at all;
// "" : an IPv6 address that is no IPv4 one.
std::optional<std::string> Ipv4Of(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return host;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::nullopt;
  if (!IN6_IS_ADDR_V4MAPPED(&v6)) return std::string();
  char text[INET_ADDRSTRLEN] = {};
  std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
  inet_ntop(AF_INET, &v4, text, sizeof text);
  return std::string(text);
}

// The port as a number of 1..65535, 0 for anything else (a failed conversion included).
int PortNumber(const Value& port) {
  try {
    const Value n = pyval::ToInt(port);
    const int64_t* i = n.GetInt();
    if (i != nullptr && *i >= 1 && *i <= 65535) return static_cast<int>(*i);
  } catch (const pyval::ConvError&) {
  }
  return 0;
}

int UnprivilegedPortStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int start = 1024;
  // Returns the literal because a failed read of the number can leave 0 in start.
  if (!(in >> start)) return 1024;
  return start;
}

// Closes the descriptor on every path out of BindTest.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Endpoint EffectiveEndpoint(const Object& ied, const Object* network) {
  Endpoint e;
  const Value* port = ied.Find("port");
  e.port = port != nullptr ? *port : Value(kDefaultPort);
  const Value* lab = ied.Find("lab_ip");
  // An IED without a lab_ip keeps its ip even in lab mode; Preflight still accepts that if it is a
  // loopback address.
  if (pyval::Str(network, "mode") == "lab" && lab != nullptr && pyval::Truthy(*lab)) {
    e.host = pyval::Str(&ied, "lab_ip");
  } else {
    e.host = pyval::Str(&ied, "ip");
  }
  return e;
}

Endpoint RealEndpoint(const Object& ied) {
  ObjectPtr live = pyval::Map(&ied, "live");
  // Port 102 is filled in only when live is missing or empty. A live object that has an ip but no
  // port ends with a null port below.
  if (live == nullptr || live->Len() == 0) live = pyval::Obj({"ip", "", "port", kDefaultPort});
  Endpoint e;
  e.host = pyval::Str(live, "ip");
  if (e.host.empty()) e.host = pyval::Str(pyval::Map(&ied, "scl_address"), "ip");
  const Value* port = live->Find("port");
  e.port = port != nullptr ? *port : Value(nullptr);
  return e;
}

std::vector<std::string> EndpointConflicts(const std::vector<ObjectPtr>& ieds,
                                           const Object* network) {
  std::map<std::string, std::string> seen;
  std::vector<std::string> conflicts;
  for (const ObjectPtr& ied : ieds) {
    if (ied == nullptr) continue;
    const std::string role = RoleOf(*ied);
    Endpoint e;
    if (role == "real") {
      e = RealEndpoint(*ied);
    } else if (role == "simulated") {
      e = EffectiveEndpoint(*ied, network);
    } else {
      continue;
    }
    // Each IED without a host gets an address of its own, so no host is no clash.
    if (e.host.empty()) continue;
    // The port goes in by its Repr text, without conversion or range check; those are left to
    // Preflight.
    const std::string endpoint = e.host + ":" + pyval::Repr(e.port);
    // With the role in the key, a real and a simulated IED on the same endpoint do not clash.
    const std::string key = role + " " + endpoint;
    const std::string& name = pyval::Str(ied, "name");
    auto it = seen.find(key);
    if (it != seen.end() && !it->second.empty()) {
      conflicts.push_back(fmt::format("{} and {} both use {}. Give each IED its own address.",
                                      name, it->second, endpoint));
    }
    // The latest IED replaces the one before, so A, B and C on one endpoint give "B and A" and
    // then "C and B".
    seen[key] = name;
  }
  return conflicts;
}

void AssignEndpoints(const std::vector<ObjectPtr>& ieds,
                     const std::function<void(const std::string&, const std::string&)>& assign) {
  std::set<std::string> taken;
  for (const ObjectPtr& ied : ieds) {
    if (ied == nullptr) continue;
    const std::string& ip = pyval::Str(ied, "ip");
    if (!ip.empty()) taken.insert(ip);
  }
  // Only moves forward: taken never shrinks, so an address once passed over cannot become free
  // again during the call.
  int next = kFirstLoopback;
  for (const ObjectPtr& ied : ieds) {
    if (ied == nullptr) continue;
    const Value* ip = ied->Find("ip");
    if (ip != nullptr && pyval::Truthy(*ip)) continue;
    while (next <= kLastLoopback && taken.count(LoopbackAddress(next)) != 0) ++next;
    // IEDs served before this throw keep their new address, and assign has already been called for
    // them.
    if (next > kLastLoopback) throw apperr::New("No free loopback addresses");
    const std::string address = LoopbackAddress(next);
    ied->Set("ip", address);
    if (assign) assign(pyval::Str(ied, "id"), address);
    taken.insert(address);
  }
}

void Preflight(const std::vector<ObjectPtr>& ieds, const Object* network,
               const std::vector<std::string>& lab_addresses) {
  std::set<std::string> seen;
  for (const ObjectPtr& ied : ieds) {
    if (ied == nullptr) continue;
    const std::string& name = pyval::Str(ied, "name");
    const Endpoint e = EffectiveEndpoint(*ied, network);
    const std::optional<std::string> parsed = Ipv4Of(e.host);
    if (!parsed) {
      throw apperr::ValueError(
          fmt::format("'{}' does not appear to be an IPv4 or IPv6 address", e.host));
    }
    if (parsed->empty()) throw apperr::New(name + ": only IPv4 addresses are supported");
    const std::string& address = *parsed;
    // Loopback addresses need no lab mode and no entry in lab_addresses; the two checks inside are
    // for the others.
    if (address.rfind("127.", 0) != 0) {
      if (pyval::Str(network, "mode") != "lab") {
        throw apperr::New(fmt::format(
            "{} uses {}, but the project is in 'This PC only' mode. Set up the lab network "
            "first (Network tab).",
            name, address));
      }
      bool present = false;
      for (const std::string& a : lab_addresses) present = present || a == address;
      if (!present) {
        std::string adapter = pyval::Str(network, "adapter_label");
        if (adapter.empty()) adapter = "the selected adapter";
        throw apperr::New(fmt::format(
            "{} needs address {}, which is not set up on {}. Open Network > Set up lab network "
            "and apply the address plan.",
            name, address, adapter));
      }
    }
    const int port = PortNumber(e.port);
    if (port == 0) throw apperr::New("MMS port must be between 1 and 65535");
    const std::string endpoint = fmt::format("{}:{}", address, port);
    // Must be checked here, as BindTest closes its listener at once and would succeed again for a
    // second IED on the same endpoint.
    if (!seen.insert(endpoint).second) {
      throw apperr::New(
          fmt::format("Two IEDs use {}; give each IED its own address", endpoint));
    }
    if (const std::error_code err = BindTest(address, port)) {
      throw ListenProblem(name, address, port, err);
    }
  }
}

std::error_code BindTest(const std::string& address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // The cast above would wrap port 65638 to 102, so the range is tested here before a socket is
  // opened.
  if (port < 1 || port > 65535 || inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return {errno, std::system_category()};
  // Leftover TIME_WAIT connections of a quick restart must not fail the check; a listener on
  // the same or the wildcard address still refuses the bind.
  const int one = 1;
  // The chain ends at the first failing call, so errno is that call's. It is copied into the
  // result before the destructor of s closes the socket, which could change it.
  if (::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(s.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(s.fd, 1) != 0) {
    return {errno, std::system_category()};
  }
  const int fd = s.fd;
  // Takes the descriptor away from s, so that the result of close can be reported and the
  // destructor does not close the same number again, which another thread might have been given by
  // then.
  s.fd = -1;
  if (::close(fd) != 0) return {errno, std::system_category()};
  return {};
}

std::string OsErrorText(const std::error_code& err) {
  return fmt::format("[Errno {}] {}", err.value(), std::strerror(err.value()));
}

ListenFailure ListenProblem(const std::string& name, const std::string& address, int port,
                            const std::error_code& err, int unprivileged_start) {
  const std::string system = err ? OsErrorText(err) : err.message();
  const std::string endpoint = fmt::format("{}:{}", address, port);
  const std::optional<portholder::Holder> holder = portholder::Find(address, port);
  const std::string holder_text = holder ? holder->Label() : "another program";
  // The errno constants below are compared only with system errors. Another category, such as the
  // invalid_argument of BindTest, becomes 0 and takes the last sentence.
  const int number = err.category() == std::system_category() ? err.value() : 0;
  std::string message;
  // Comes before the general EACCES case, because a holder on the wildcard address blocks the port
  // for every address and the sentence can say so.
  if (number == EACCES && holder && holder->address == "0.0.0.0") {
    message = fmt::format(
        "{} cannot listen on {} because {} holds port {} on every address of this PC and lets "
        "no other program use it ({}). Close that program or give this IED another port.",
        name, endpoint, holder_text, port, system);
  } else if (number == EACCES) {
    const int start = unprivileged_start >= 0 ? unprivileged_start : UnprivilegedPortStart();
    // Missing rights are blamed only when no holder was found. With a start of 1024 and no holder,
    // port 102 gets this sentence and port 8102 the next one; with a holder, port 102 gets the
    // next one too.
    if (!holder && port < start) {
      message = fmt::format(
          "{} cannot listen on {} because ports below {} need the right to bind privileged "
          "ports ({}). Grant it as the README describes or give this IED a port of {} or above.",
          name, endpoint, start, system, start);
    } else {
      message = fmt::format(
          "{} cannot listen on {} because the system refused it ({}): {} holds port {} for "
          "itself, or security software blocks it. Close that program or give this IED another "
          "port.",
          name, endpoint, system, holder_text, port);
    }
  } else if (number == EADDRNOTAVAIL) {
    message = fmt::format(
        "{} cannot listen on {} because this address is not usable on this PC right now ({}). "
        "If it is on a network card, check that the card is enabled and its cable is plugged "
        "in.",
        name, endpoint, system);
  } else {
    message = fmt::format(
        "{} cannot listen on {} because {} is using it ({}). Close that program or change the "
        "port.",
        name, endpoint, holder_text, system);
  }
  ObjectPtr event = pyval::Obj({"ied", name, "endpoint", endpoint, "error", system});
  // The holder keys are present only when a holder was found, so a reader of the event has to
  // allow for their absence.
  if (holder) {
    event->Set("holder_pid", static_cast<int64_t>(holder->pid));
    event->Set("holder_program", holder->program);
    event->Set("holder_address", holder->address);
  }
  return ListenFailure(std::move(message), std::move(event));
}

}  // namespace runtime

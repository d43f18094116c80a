/*
 * Checks how IEDs are given addresses, which endpoint each one ends up with, and what is said when
 * an endpoint cannot be used. Address assignment, endpoint choice and conflicts are checked on
 * plain objects, while the preflight and bind checks open real sockets on loopback addresses.
 * Listen holds a port for a test, FreePort closes such a listener at once and passes its number
 * on, and PreflightOf turns a thrown error into text that a table of cases can compare. The
 * sentences for refused or busy ports are mostly driven with hand-made error codes, so they need
 * no such state on the machine.
 */
#include "runtime/run/endpoints.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include "runtime/pyval/pyval.h"

namespace runtime {
namespace {

using pyjson::ObjectPtr;
using pyjson::Value;
using pyval::Obj;

// A listener held by the test on address, on a free port the system picks; -1 when none.
std::pair<int, int> Listen(const std::string& address) {
  // On success the caller owns the descriptor and has to close it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  // len goes in as the size of sa and comes back as the size getsockname wrote.
  socklen_t len = sizeof sa;
  // The order matters: each call needs the one before it, and the chain stops at the first
  // failure, so bind is not tried on a bad descriptor.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (fd >= 0) ::close(fd);
    // The port is 0 here, which FreePort passes on; its callers assert a port above 0 to catch
    // this.
    return {-1, 0};
  }
  return {fd, ntohs(sa.sin_port)};
}

// A port that was free a moment ago on address.
int FreePort(const std::string& address) {
  // Nothing reserves the port after the close, so another program could take it before the test
  // binds it.
  auto [fd, port] = Listen(address);
  if (fd >= 0) ::close(fd);
  return port;
}

// What a preflight of the one IED gives: "" on success, else the error's message.
std::string PreflightOf(const ObjectPtr& ied, const ObjectPtr& network,
                        const std::vector<std::string>& lab = {}) {
  // A ListenFailure is caught here too, as an apperr::Error, so refused binds and plain validation
  // errors both come back as text. Other exception types pass through and fail the test.
  try {
    Preflight({ied}, network.get(), lab);
    return "";
  } catch (const apperr::Error& e) {
    return e.message();
  }
}

TEST(Endpoints, AssignmentFillsFreeLoopbackAddressesInOrderAndStoresThem) {
  std::vector<std::pair<std::string, std::string>> stored;
  auto assign = [&](const std::string& id, const std::string& a) { stored.emplace_back(id, a); };
  std::vector<ObjectPtr> ieds = {Obj({"id", "r", "ip", "127.50.0.2"}), Obj({"id", "a"}),
                                 Obj({"id", "b", "ip", ""}), Obj({"id", "c", "ip", nullptr}),
                                 Obj({"id", "k", "ip", "10.0.0.5"})};
  AssignEndpoints(ieds, assign);
  // The callback sees just the new assignments; the IEDs that came with an address, r and k, are
  // not stored again.
  EXPECT_EQ(stored, (std::vector<std::pair<std::string, std::string>>{
                        {"a", "127.50.0.3"}, {"b", "127.50.0.4"}, {"c", "127.50.0.5"}}));
  // The address is also written into the IED object itself, not just handed to the callback.
  EXPECT_EQ(pyval::Str(ieds[1], "ip"), "127.50.0.3");
  EXPECT_EQ(pyval::Str(ieds[4], "ip"), "10.0.0.5");

  std::vector<ObjectPtr> many;
  for (int i = 0; i < 253; ++i) many.push_back(Obj({"id", std::to_string(i)}));
  stored.clear();
  AssignEndpoints(many, assign);
  ASSERT_EQ(stored.size(), 253u);
  EXPECT_EQ(stored.front().second, "127.50.0.2");
  EXPECT_EQ(stored.back().second, "127.50.0.254");
  // The 253 IEDs before this one kept their addresses from the last call, so the pool is full when
  // its turn comes.
  many.push_back(Obj({"id", "last"}));
  try {
    AssignEndpoints(many, assign);
    FAIL() << "the 254th IED got an address";
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.message(), "No free loopback addresses");
    EXPECT_EQ(e.code(), "validation");
  }
}

TEST(Endpoints, EffectiveRealAndConflicts) {
  const ObjectPtr lab = Obj({"mode", "lab"});
  const ObjectPtr pc = Obj({"mode", "pc"});
  // port is the Repr text of the value, which lets one column hold both a number and a null.
  struct Case {
    ObjectPtr ied;
    ObjectPtr network;
    std::string host;
    std::string port;
  } cases[] = {
      {Obj({"ip", "127.50.0.2"}), pc, "127.50.0.2", "102"},
      {Obj({"ip", "127.50.0.2", "lab_ip", "10.1.0.4", "port", "103"}), lab, "10.1.0.4", "103"},
      {Obj({"ip", "127.50.0.2", "lab_ip", "10.1.0.4"}), pc, "127.50.0.2", "102"},
      {Obj({"ip", "127.50.0.2", "lab_ip", ""}), lab, "127.50.0.2", "102"},
      {Obj({"port", nullptr}), pc, "", "None"},
  };
  // The lab address counts in lab mode alone, and an empty lab_ip falls back to ip. A missing port
  // becomes 102, but a port that is present and null stays null.
  for (const Case& c : cases) {
    const Endpoint e = EffectiveEndpoint(*c.ied, c.network.get());
    EXPECT_EQ(e.host, c.host) << c.ied->MarshalJSON();
    EXPECT_EQ(pyval::Repr(e.port), c.port) << c.ied->MarshalJSON();
  }
  // An address from the SCL file gets port 102 when it names none, while a live address without a
  // port keeps a null port.
  const Endpoint scl = RealEndpoint(*Obj({"scl_address", Obj({"ip", "10.1.1.1"})}));
  EXPECT_EQ(scl.host + ":" + pyval::Repr(scl.port), "10.1.1.1:102");
  const Endpoint live = RealEndpoint(*Obj({"live", Obj({"ip", "10.1.1.2"})}));
  EXPECT_EQ(live.host + ":" + pyval::Repr(live.port), "10.1.1.2:None");

  // A has no port and B says 102, yet they clash because the default is filled in before the
  // comparison. R and X share the address too, but their roles are not simulated ones, so they are
  // left out.
  const std::vector<ObjectPtr> ieds = {
      Obj({"name", "A", "ip", "127.50.0.2"}),
      Obj({"name", "R", "role", "real", "live", Obj({"ip", "127.50.0.2", "port", 102})}),
      Obj({"name", "B", "ip", "127.50.0.2", "port", 102}),
      Obj({"name", "C", "ip", "127.50.0.2"}),
      // No host: each of these gets an address of its own later.
      Obj({"name", "E1"}), Obj({"name", "E2"}),
      Obj({"name", "X", "role", "other", "ip", "127.50.0.2"}),
  };
  // Each clash is reported against the latest earlier user of the endpoint: A, B, C give "B and A"
  // and "C and B", with no "C and A".
  EXPECT_EQ(EndpointConflicts(ieds, pc.get()),
            (std::vector<std::string>{
                "B and A both use 127.50.0.2:102. Give each IED its own address.",
                "C and B both use 127.50.0.2:102. Give each IED its own address."}));
}

TEST(Endpoints, PreflightChecks) {
  const std::string host = "127.91.23.7";
  const ObjectPtr pc = Obj({"mode", "pc"});
  const ObjectPtr lab = Obj({"mode", "lab", "adapter_label", "Lab card"});
  // Preflight really binds, so the passing cases need a port that is free on this very address.
  const int port = FreePort(host);
  ASSERT_GT(port, 0);
  const int mapped = FreePort("127.50.0.9");
  ASSERT_GT(mapped, 0);
  struct Case {
    ObjectPtr ied;
    ObjectPtr network;
    std::string want;
  } cases[] = {
      {Obj({"name", "F", "ip", host, "port", port}), pc, ""},
      {Obj({"name", "F", "ip", host, "port", std::to_string(port)}), pc, ""},
      {Obj({"name", "F", "ip", "::ffff:127.50.0.9", "port", mapped}), pc, ""},
      {Obj({"name", "F", "ip", host, "port", 0}), pc, "MMS port must be between 1 and 65535"},
      {Obj({"name", "F", "ip", host, "port", 70000}), pc, "MMS port must be between 1 and 65535"},
      {Obj({"name", "F", "ip", host, "port", "abc"}), pc, "MMS port must be between 1 and 65535"},
      {Obj({"name", "F", "ip", "::1"}), pc, "F: only IPv4 addresses are supported"},
      {Obj({"name", "F", "ip", "127.050.0.1"}), pc,
       "'127.050.0.1' does not appear to be an IPv4 or IPv6 address"},
      {Obj({"name", "F", "ip", "fe80::1%lo"}), pc,
       "'fe80::1%lo' does not appear to be an IPv4 or IPv6 address"},
      {Obj({"name", "F", "ip", ""}), pc, "'' does not appear to be an IPv4 or IPv6 address"},
      {Obj({"name", "F", "ip", "10.0.0.5"}), pc,
       "F uses 10.0.0.5, but the project is in 'This PC only' mode. Set up the lab network "
       "first (Network tab)."},
      {Obj({"name", "F", "ip", "127.0.0.1", "lab_ip", "10.0.0.6"}), lab,
       "F needs address 10.0.0.6, which is not set up on Lab card. Open Network > Set up lab "
       "network and apply the address plan."},
  };
  // An empty want means the preflight passed; the IED's JSON in the output tells which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(PreflightOf(c.ied, c.network), c.want) << c.ied->MarshalJSON();
  }
  // A lab address the card reports is taken and tried; no card of this PC has this one.
  EXPECT_EQ(PreflightOf(Obj({"name", "F", "ip", "127.0.0.1", "lab_ip", "10.255.255.254"}), lab,
                        {"10.255.255.254"}),
            "F cannot listen on 10.255.255.254:102 because this address is not usable on this PC "
            "right now ([Errno 99] Cannot assign requested address). If it is on a network "
            "card, check that the card is enabled and its cable is plugged in.");
  // The same bind again, this time to see the exception's own type: the event with endpoint and
  // error comes with ListenFailure, and PreflightOf keeps just the message.
  try {
    Preflight({Obj({"name", "F", "ip", "127.0.0.1", "lab_ip", "10.255.255.254"})}, lab.get(),
              {"10.255.255.254"});
    FAIL() << "a bind on no card passed";
  } catch (const ListenFailure& f) {
    EXPECT_EQ(pyval::Str(f.event(), "endpoint"), "10.255.255.254:102");
    EXPECT_EQ(pyval::Str(f.event(), "error"), "[Errno 99] Cannot assign requested address");
  }
  // The port given as the text "102" is taken as 102 (a bind below 1024 needs the right, which
  // CI has as root).
  const std::string got = PreflightOf(Obj({"name", "F", "ip", host, "port", "102"}), pc);
  if (geteuid() == 0) {
    EXPECT_EQ(got, "");
  } else {
    // The exact reason depends on the machine, so just the endpoint is checked; it shows that the
    // text was read as port 102 and that a bind was tried.
    EXPECT_NE(got.find("127.91.23.7:102 because"), std::string::npos) << got;
  }

  // Either IED alone would pass on this free port, so the error has to come from comparing the
  // two.
  const std::vector<ObjectPtr> twice = {Obj({"name", "A", "ip", host, "port", port}),
                                        Obj({"name", "B", "ip", host, "port", port})};
  try {
    Preflight(twice, pc.get(), {});
    FAIL() << "two IEDs on one endpoint passed";
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.message(), "Two IEDs use " + host + ":" + std::to_string(port) +
                               "; give each IED its own address");
    EXPECT_EQ(e.code(), "validation");
  }
}

TEST(Endpoints, ListenProblemSentences) {
  const std::string host = "127.91.23.8";
  const int port = FreePort(host);  // nobody holds it
  ASSERT_GT(port, 0);
  // The codes are made by hand and no bind fails here, so the port stays unheld and the sentences
  // for an unknown holder are reached.
  const std::error_code eacces(EACCES, std::system_category());
  const std::string access = OsErrorText(eacces);
  EXPECT_EQ(access, "[Errno 13] Permission denied");
  const std::string ep = host + ":" + std::to_string(port);
  // start is the lowest port that needs no special right. With start = port + 1 the port lies
  // below it and the privileged-port sentence is used; with start = port it does not, and the
  // refusal is put down to another program or security software.
  struct Case {
    std::error_code err;
    int start;
    std::string want;
  } cases[] = {
      {eacces, port + 1,
       "F cannot listen on " + ep + " because ports below " + std::to_string(port + 1) +
           " need the right to bind privileged ports (" + access +
           "). Grant it as the README describes or give this IED a port of " +
           std::to_string(port + 1) + " or above."},
      {eacces, port,
       "F cannot listen on " + ep + " because the system refused it (" + access +
           "): another program holds port " + std::to_string(port) +
           " for itself, or security software blocks it. Close that program or give this IED "
           "another port."},
      {std::error_code(EADDRNOTAVAIL, std::system_category()), 1024,
       "F cannot listen on " + ep +
           " because this address is not usable on this PC right now ([Errno 99] Cannot assign "
           "requested address). If it is on a network card, check that the card is enabled "
           "and its cable is plugged in."},
      {std::error_code(EADDRINUSE, std::system_category()), 1024,
       "F cannot listen on " + ep +
           " because another program is using it ([Errno 98] Address already in use). Close "
           "that program or change the port."},
  };
  for (const Case& c : cases) {
    const ListenFailure f = ListenProblem("F", host, port, c.err, c.start);
    EXPECT_EQ(f.message(), c.want);
    EXPECT_EQ(f.code(), "validation");
    // Comparing the whole JSON also proves that no holder_ keys are present when no holder was
    // found.
    EXPECT_EQ(f.event()->MarshalJSON(),
              Obj({"ied", "F", "endpoint", ep, "error", OsErrorText(c.err)})->MarshalJSON());
  }
}

TEST(Endpoints, AccessRefusedWithAHolderOnEveryAddress) {
  auto [fd, port] = Listen("0.0.0.0");
  ASSERT_GE(fd, 0);
  const std::error_code eacces(EACCES, std::system_category());
  const ListenFailure f = ListenProblem("F", "127.91.23.10", port, eacces, 1024);
  // The program name is taken from the event because the test binary may be called anything; the
  // last check makes sure that it was not empty.
  const std::string label = pyval::Str(f.event(), "holder_program") + " (process " +
                            std::to_string(::getpid()) + ")";
  EXPECT_EQ(f.message(), "F cannot listen on 127.91.23.10:" + std::to_string(port) + " because " +
                             label + " holds port " + std::to_string(port) +
                             " on every address of this PC and lets no other program use it "
                             "([Errno 13] Permission denied). Close that program or give this "
                             "IED another port.");
  EXPECT_EQ(pyval::Str(f.event(), "holder_address"), "0.0.0.0");
  EXPECT_EQ(f.event()->Get("holder_pid")->AsInt(), ::getpid());
  EXPECT_FALSE(pyval::Str(f.event(), "holder_program").empty());
  ::close(fd);
}

TEST(Endpoints, BindTestLeavesThePortFreeAndNoSocketBehind) {
  const std::string host = "127.91.23.9";
  const int port = FreePort(host);
  ASSERT_GT(port, 0);
  auto open_fds = [] {
    int n = 0;
    // F_GETFD gives -1 for a number that is not open, so this counts the open descriptors below
    // 1024.
    for (int fd = 0; fd < 1024; ++fd) n += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return n;
  };
  const int before = open_fds();
  EXPECT_FALSE(BindTest(host, port));
  EXPECT_FALSE(BindTest(host, port));  // free again at once
  // The failing calls belong in the count as well: a socket left open on an error path would make
  // the total at the end differ from before.
  EXPECT_TRUE(BindTest("10.255.255.254", port));  // an address of no card of this PC
  EXPECT_TRUE(BindTest("not an address", port));
  EXPECT_EQ(open_fds(), before);
}

}  // namespace
}  // namespace runtime

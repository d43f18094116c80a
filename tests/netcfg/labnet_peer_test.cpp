// The lab network end to end over a real kernel, in network and mount namespaces of the test's
// own (tmpfs over /run, /usr/local/lib and /var/lib, so nothing of the PC's is touched): the
// real installer makes the lab bridge and starts the real service, the main program's client
// adds and removes addresses through it (`ip -j` judges), a real card with an approval refuses
// the address a device on its network already holds (tshark sees the who-has), a lab address
// answers a ping, a user outside the permitted ones is refused, and the uninstall leaves
// nothing. Needs root; skips otherwise.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "labnet/client.h"
#include "labnet/handler.h"
#include "labnet/manager.h"
#include "labnet/params.h"
#include "labnet/rules.h"
#include "labnet/server.h"
#include "netcfg/firewall.h"
#include "netcfg/items.h"
#include "netcfg/journal.h"
#include "peertest/arp_watch.h"
#include "peertest/tools.h"
#include "pyjson/value.h"

namespace labnet_peer_test {
namespace {

using namespace std::chrono_literals;
using peertest::RunCommand;
using peertest::RunCommandChecked;

constexpr char kInNamespace[] = "TRV_LABNET_NETNS";
const std::string kNative = std::string(TRV_BIN_DIR) + "/native";

// The IPv4 addresses of a link as "address/prefix", with "-" after a deprecated one.
std::set<std::string> Addresses(const std::string& link) {
  std::set<std::string> out;
  const pyjson::Value ip = pyjson::Decode(RunCommand("ip -j -4 addr show dev " + link));
  for (const pyjson::Value& info : *(*ip.AsList())[0].AsObject()->Find("addr_info")->AsList()) {
    const pyjson::Object& a = *info.AsObject();
    const pyjson::Value* deprecated = a.Find("deprecated");
    out.insert(a.Find("local")->AsString() + "/" + std::to_string(a.Find("prefixlen")->AsInt()) +
               (deprecated && deprecated->AsBool() ? "-" : ""));
  }
  return out;
}

int Installer(const std::string& command, const std::string& result) {
  int status = 0;
  RunCommand(kNative + "/trevalinor_labnet " + command + " --result " + result + " 2>&1", &status);
  return status;
}

labnet::Request Make(const std::string& op, std::vector<std::string> ips,
                     const std::string& card = "") {
  labnet::Request r;
  r.op = op;
  r.ips_present = true;
  r.ips = std::move(ips);
  r.card = card;
  return r;
}

// A call made by a process of another user, whose reply message comes back.
std::string CallAs(uid_t uid, const labnet::Client& client) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string text;
    if (setresgid(uid, uid, uid) != 0 || setgroups(0, nullptr) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      text = "setresuid failed";
    } else {
      try {
        const labnet::Reply r = client.Call(labnet::StatusRequest());
        text = (r.ok ? "ok " : "refused ") + r.message;
      } catch (const std::exception& e) {
        text = std::string("error ") + e.what();
      }
    }
    (void)!write(fds[1], text.data(), text.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return out;
}

TEST(LabnetInNamespace, InstallServeAndUninstall) {
  if (!std::getenv(kInNamespace)) GTEST_SKIP() << "runs inside LabnetPeer.InANamespaceOfItsOwn";
  // card0 is a real card whose network holds a device at 10.40.0.21 (far0, in a namespace of
  // its own held by a sleeping child).
  const std::string far_pid_file = std::getenv(kInNamespace);
  RunCommandChecked(
      "ip link set lo up && echo '0 2147483647' > /proc/sys/net/ipv4/ping_group_range"
      " && ip link add card0 type veth peer name far0 && ip addr add 10.40.0.1/24 dev card0"
      " && ip link set card0 up 2>&1");
  RunCommandChecked("unshare -n sleep 600 >/dev/null 2>&1 & echo $! > " + far_pid_file);
  std::this_thread::sleep_for(200ms);
  const std::string held = RunCommand("cat " + far_pid_file);
  const std::string far = held.substr(0, held.find('\n'));
  RunCommandChecked("ip link set far0 netns " + far + " && nsenter -t " + far +
                    " -n sh -c 'ip link set lo up && ip addr add 10.40.0.21/24 dev far0 && ip "
                    "addr add 10.41.0.5/24 dev far0 && ip link set far0 up' 2>&1");
  for (int k = 0; k < 50 && RunCommand("cat /sys/class/net/card0/carrier") != "1\n"; ++k) {
    std::this_thread::sleep_for(100ms);
  }

  // Install: the bridge with its alias, the program in place, the service running.
  const std::string user_dir = "/run/user-folder";
  std::filesystem::create_directories(user_dir);
  chmod(user_dir.c_str(), 0700);
  const std::string result = user_dir + "/result.json";
  ASSERT_EQ(Installer("install", result), 0) << peertest::ReadFileText(result);
  EXPECT_NE(peertest::ReadFileText(result).find("\"ok\":true"), std::string::npos);
  const pyjson::Value link = pyjson::Decode(RunCommand("ip -j -d link show trevalinor-lab"));
  const pyjson::Object& l = *(*link.AsList())[0].AsObject();
  EXPECT_EQ(l.Find("ifalias")->AsString(), "Trevalinor Lab");
  EXPECT_EQ(l.Find("linkinfo")->AsObject()->Find("info_kind")->AsString(), "bridge");
  const labnet::Layout layout;
  struct stat st {};
  ASSERT_EQ(stat(layout.Program().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  auto manager = labnet::SystemServiceManager(layout);
  EXPECT_TRUE(manager->Query().running);

  labnet::Client::Options o;
  o.manager = manager.get();
  const labnet::Client client(o);
  const std::string card = client.InstalledCard();
  EXPECT_TRUE(labnet::IsGUID(card)) << card;

  // Lab addresses through the service.
  labnet::Reply r = client.Call(labnet::StatusRequest());
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.card, card);
  r = client.Call(Make("add", {"10.50.0.1", "10.50.0.2"}));
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.addresses, (std::vector<std::string>{"10.50.0.1", "10.50.0.2"}));
  EXPECT_EQ(Addresses("trevalinor-lab"), (std::set<std::string>{"10.50.0.1/32", "10.50.0.2/32"}));
  const labnet::Pinged ping = labnet::Ping("10.50.0.1", 1000);
  EXPECT_TRUE(ping.ok);
  EXPECT_EQ(ping.ttl, 64);
  const labnet::Pinged none = labnet::Ping("10.40.0.99", 300);  // nobody there
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.ms, 0u);
  EXPECT_EQ(none.ttl, 0);
  r = client.Call(Make("remove", {"10.50.0.2"}));
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(Addresses("trevalinor-lab"), std::set<std::string>{"10.50.0.1/32"});

  // A real card: an approved address a device already answers at is refused; a free one goes
  // on with its prefix, never chosen as a source.
  const std::string card0 = "{63617264-3000-0000-0000-000000000000}";  // "card0"
  labnet::ParamStore params(layout.param_dir);
  params.Approve(labnet::ParamStore::Key(card0, "10.40.0.21"), 24);
  params.Approve(labnet::ParamStore::Key(card0, "10.40.0.30"), 24);
  std::optional<peertest::ArpWatch> arp;
  if (peertest::HaveTool("tshark")) {
    arp.emplace("card0", far_pid_file + ".arp", [](int i) {
      const std::string probe = "10.40.0." + std::to_string(200 + i);
      labnet::Ping(probe, 200);
      return probe;
    });
    ASSERT_TRUE(arp->live()) << arp->seen();
  }
  r = client.Call(Make("add", {"10.40.0.21", "10.40.0.30"}, card0));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message,
            "A device on \u201ccard0\u201d already answers at 10.40.0.21; nothing was changed");
  EXPECT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(Addresses("card0"), (std::set<std::string>{"10.40.0.1/24", "10.40.0.30/24-"}));
  if (arp) {
    EXPECT_TRUE(arp->Saw("10.40.0.21", 20s)) << arp->seen();
  }
  r = client.Call(Make("remove", {"10.40.0.30"}, card0));
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(Addresses("card0"), std::set<std::string>{"10.40.0.1/24"});
  // Outside every network of the card nothing can be asked first: the address goes on, the
  // probe from 0.0.0.0 finds the far end using it, and it comes off again.
  params.Approve(labnet::ParamStore::Key(card0, "10.41.0.5"), 24);
  r = client.Call(Make("add", {"10.41.0.5"}, card0));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message,
            "Another device on \u201ccard0\u201d already uses 10.41.0.5; Trevalinor "
            "took it off again");
  EXPECT_EQ(Addresses("card0"), std::set<std::string>{"10.40.0.1/24"});

  // Another user is refused by the service (the client's check passes for any user).
  EXPECT_EQ(CallAs(12345, client), "refused this user may not change the lab network");

  // After a "reboot" (service stopped, bridge gone) a start brings both back.
  manager->Stop(std::chrono::seconds(10));
  EXPECT_FALSE(manager->Query().running);
  RunCommandChecked("ip link del trevalinor-lab 2>&1");
  ASSERT_EQ(Installer("start", result), 0) << peertest::ReadFileText(result);
  EXPECT_TRUE(manager->Query().running);
  EXPECT_TRUE(std::filesystem::exists("/sys/class/net/trevalinor-lab/bridge"));
  r = client.Call(labnet::StatusRequest());
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.card, card);

  // Uninstall: the service, its program and the bridge are gone.
  ASSERT_EQ(Installer("uninstall", result), 0) << peertest::ReadFileText(result);
  EXPECT_FALSE(std::filesystem::exists(layout.program_dir));
  EXPECT_FALSE(std::filesystem::exists("/sys/class/net/trevalinor-lab"));
  EXPECT_FALSE(manager->Query().running);
  EXPECT_THROW(client.Call(labnet::StatusRequest()), labnet::Error);
}

// One connection as the user of this process: whether the service refused it.
bool RefusedOnce(const std::string& socket) {
  const std::string status = "{\"op\":\"status\"}\n";
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket.c_str(), sizeof(a.sun_path) - 1);
  bool refused = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    (void)send(fd, status.data(), status.size(), MSG_NOSIGNAL);
    char reply[512];
    const ssize_t n = recv(fd, reply, sizeof(reply), 0);
    refused =
        n > 0 && std::string_view(reply, static_cast<size_t>(n)).find(labnet::kNotPermitted) !=
                     std::string_view::npos;
  }
  close(fd);
  return refused;
}

// Children that connect in a tight loop until `until` and are refused: `nobodies` processes of
// the user nobody, and with `many_uids` one root process that takes another effective uid
// (the peer's uid the service sees) for every connection, 10,000 uids round and round.
struct Flood {
  std::vector<pid_t> children;
  int counts = -1;  // each child's refusals, a line each

  Flood(int nobodies, bool many_uids, std::chrono::steady_clock::time_point until,
        const std::string& socket) {
    int fds[2];
    if (pipe(fds) != 0) return;
    for (int k = 0; k < nobodies + (many_uids ? 1 : 0); ++k) {
      const pid_t child = fork();
      if (child != 0) {
        children.push_back(child);
        continue;
      }
      close(fds[0]);
      long refused = -1;
      if (k < nobodies) {
        if (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
            setresuid(65534, 65534, 65534) == 0) {
          for (refused = 0; std::chrono::steady_clock::now() < until;) {
            refused += RefusedOnce(socket);
          }
        }
      } else if (setgroups(0, nullptr) == 0) {
        refused = 0;
        for (uid_t k = 0; std::chrono::steady_clock::now() < until; k = (k + 1) % 10000) {
          if (seteuid(20000 + k) != 0) break;
          refused += RefusedOnce(socket);
          if (seteuid(0) != 0) break;
        }
      }
      const std::string line = std::to_string(refused) + "\n";
      (void)!write(fds[1], line.data(), line.size());
      _exit(0);
    }
    close(fds[1]);
    counts = fds[0];
  }
  // The refusals of all children once they have ended.
  long Wait() {
    for (const pid_t c : children) waitpid(c, nullptr, 0);
    std::string text;
    char buf[64];
    for (ssize_t n; (n = read(counts, buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<size_t>(n));
    }
    close(counts);
    long total = 0;
    std::istringstream in(text);
    for (long n; in >> n;) total += n < 0 ? -1000000 : n;  // a child that could not start
    return total;
  }
};

// The installed service program, started as the service manager starts it, its log (stderr)
// in `log`, with at most `nofile` descriptors when that is not 0.
pid_t StartService(const labnet::Layout& layout, const std::string& log, rlim_t nofile = 0) {
  std::filesystem::create_directories(layout.program_dir);
  std::filesystem::copy_file(kNative + "/trevalinor_labsvc", layout.Program(),
                             std::filesystem::copy_options::overwrite_existing);
  const pid_t service = fork();
  if (service == 0) {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (out < 0 || null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(out, 2) < 0) {
      _exit(127);
    }
    const rlimit limit{nofile, nofile};
    if (nofile > 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
    execl(layout.Program().c_str(), layout.Program().c_str(), "service", nullptr);
    _exit(127);
  }
  return service;
}

// Whether the manager names `service` as the running service within 5 s.
bool Started(labnet::ServiceManager& manager, pid_t service) {
  for (int k = 0; k < 100 && manager.MainPID() != static_cast<uint32_t>(service); ++k) {
    std::this_thread::sleep_for(50ms);
  }
  return manager.MainPID() == static_cast<uint32_t>(service);
}

TEST(LabnetInNamespace, RefusedUsersFloodNeitherTheLogNorTheService) {
  if (!std::getenv(kInNamespace)) GTEST_SKIP() << "runs inside LabnetPeer.InANamespaceOfItsOwn";
  const labnet::Layout layout;
  const std::string log = "/run/labsvc-flood.log";
  const pid_t service = StartService(layout, log);
  auto manager = labnet::SystemServiceManager(layout);
  ASSERT_TRUE(Started(*manager, service));
  labnet::Client::Options o;
  o.manager = manager.get();
  const labnet::Client client(o);

  // Root's calls while the flood lasts: each answered by the handler, none refused.
  const auto served_until = [&client](std::chrono::steady_clock::time_point until) {
    int served = 0, calls = 0;
    std::chrono::steady_clock::duration slowest{};
    while (calls == 0 || std::chrono::steady_clock::now() < until) {
      const auto started = std::chrono::steady_clock::now();
      try {
        const labnet::Reply r = client.Call(labnet::StatusRequest());
        served += r.version == "3" && r.message != labnet::kNotPermitted;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
      ++calls;
      std::this_thread::sleep_for(100ms);
    }
    std::cerr << calls << " calls of root during the flood, the slowest "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
    EXPECT_EQ(served, calls);
  };
  const auto lines = [&log](const std::string& of) {
    size_t n = 0;
    std::istringstream in(peertest::ReadFileText(log));
    for (std::string line; std::getline(in, line);) n += line.find(of) != std::string::npos;
    return n;
  };

  // Two processes of the user nobody, connecting in a tight loop: a line for the first
  // refusal, the count only a minute on.
  auto until = std::chrono::steady_clock::now() + 2500ms;
  Flood nobody(2, false, until, layout.Socket());
  served_until(until);
  const long refused = nobody.Wait();
  EXPECT_GT(refused, 200) << "no flood to speak of";
  EXPECT_EQ(lines("Refused"), 1u) << peertest::ReadFileText(log);
  EXPECT_EQ(lines("Refused a request of user 65534 ("), 1u) << peertest::ReadFileText(log);

  // One process taking another uid for every connection: the users followed one by one, and
  // a shared line for those beyond them.
  until = std::chrono::steady_clock::now() + 1500ms;
  Flood many(0, true, until, layout.Socket());
  served_until(until);
  const long refused_many = many.Wait();
  EXPECT_GT(refused_many, 100) << "no flood to speak of";
  EXPECT_LE(lines("Refused"), labnet::kRefusedUsers + 2) << peertest::ReadFileText(log);

  // Stopped, the service tells the counts still untold: a line for nobody's refusals, the
  // uids followed and the shared line at most.
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
  EXPECT_EQ(lines("more request(s) of user 65534"), 1u) << peertest::ReadFileText(log);
  EXPECT_LE(lines("Refused"), 2 * labnet::kRefusedUsers + 3) << peertest::ReadFileText(log);
  EXPECT_LT(std::filesystem::file_size(log), 16384u);
  std::cerr << refused << " refusals of nobody, " << refused_many << " of changing uids, "
            << std::filesystem::file_size(log) << " bytes of log\n";
}

// Children of the user nobody that connect to the service in a tight loop until `until`:
// kDial ones connect and close at once, leaving the service a queue of connections nobody waits
// on; kSpin ones do the same without ever waiting for a place in a full queue; kHold ones send
// a request on every connection and keep up to 200 of them open unread.
struct Crowd {
  enum Style { kDial, kSpin, kHold };
  std::vector<pid_t> children;
  Crowd(int n, Style style, std::chrono::steady_clock::time_point until,
        const std::string& socket) {
    for (int k = 0; k < n; ++k) {
      const pid_t child = fork();
      if (child != 0) {
        children.push_back(child);
        continue;
      }
      if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
          setresuid(65534, 65534, 65534) != 0) {
        _exit(1);
      }
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, socket.c_str(), sizeof(a.sun_path) - 1);
      const std::string status = "{\"op\":\"status\"}\n";
      std::vector<int> held;
      size_t next = 0;
      while (std::chrono::steady_clock::now() < until) {
        const int fd = ::socket(
            AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (style == kSpin ? SOCK_NONBLOCK : 0), 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || style != kHold) {
          close(fd);
          continue;
        }
        (void)send(fd, status.data(), status.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (held.size() < 200) {
          held.push_back(fd);
        } else {
          close(held[next]);
          held[next] = fd;
          next = (next + 1) % held.size();
        }
      }
      _exit(0);
    }
  }
  ~Crowd() {
    for (const pid_t c : children) {
      kill(c, SIGKILL);
      waitpid(c, nullptr, 0);
    }
  }
};

// The durations of calls made one after another until `until`, each through `call`, which
// says whether the call was served.
struct Timed {
  std::vector<std::chrono::milliseconds> took;
  int served = 0;
  std::chrono::milliseconds Median() {
    std::sort(took.begin(), took.end());
    return took.empty() ? std::chrono::milliseconds{} : took[took.size() / 2];
  }
  std::chrono::milliseconds Worst() {
    return took.empty() ? std::chrono::milliseconds{} : *std::max_element(took.begin(), took.end());
  }
};
Timed TimeCalls(std::chrono::steady_clock::time_point until, const std::function<bool()>& call) {
  Timed t;
  while (t.took.empty() || std::chrono::steady_clock::now() < until) {
    const auto started = std::chrono::steady_clock::now();
    t.served += call();
    t.took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started));
    std::this_thread::sleep_for(20ms);
  }
  return t;
}

// The calls of the desktop user (uid 1000) from a child, one after another until `until`: a
// line "<served 0/1> <milliseconds>" each, read by Wait.
struct DesktopCalls {
  pid_t child = -1;
  int lines = -1;
  DesktopCalls(const labnet::Client& client, std::chrono::steady_clock::time_point until) {
    int fds[2];
    if (pipe(fds) != 0) return;
    child = fork();
    if (child == 0) {
      close(fds[0]);
      if (setgroups(0, nullptr) != 0 || setresgid(1000, 1000, 1000) != 0 ||
          setresuid(1000, 1000, 1000) != 0) {
        _exit(1);
      }
      const Timed t = TimeCalls(until, [&client] {
        try {
          const labnet::Reply r = client.Call(labnet::StatusRequest());
          return r.version == "3" && r.message != labnet::kNotPermitted;
        } catch (const std::exception&) {
          return false;
        }
      });
      std::string text;
      for (size_t k = 0; k < t.took.size(); ++k) {
        text += std::to_string(k < static_cast<size_t>(t.served) ? 1 : 0) + " " +
                std::to_string(t.took[k].count()) + "\n";
      }
      (void)!write(fds[1], text.data(), text.size());
      _exit(0);
    }
    close(fds[1]);
    lines = fds[0];
  }
  Timed Wait() {
    Timed t;
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(lines, buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<size_t>(n));
    close(lines);
    waitpid(child, nullptr, 0);
    std::istringstream in(text);
    for (long served, ms; in >> served >> ms;) {
      t.served += static_cast<int>(served);
      t.took.emplace_back(ms);
    }
    return t;
  }
};

TEST(LabnetInNamespace, RootAndTheDesktopUserAreServedWhileAnotherUserFloods) {
  if (!std::getenv(kInNamespace)) GTEST_SKIP() << "runs inside LabnetPeer.InANamespaceOfItsOwn";
  const labnet::Layout layout;
  labnet::ParamStore params(layout.param_dir);
  params.SetOwnerUID(1000);  // the desktop user
  const pid_t service = StartService(layout, "/dev/null");
  auto manager = labnet::SystemServiceManager(layout);
  ASSERT_TRUE(Started(*manager, service));
  labnet::Client::Options o;
  o.manager = manager.get();
  const labnet::Client client(o);
  const auto root_call = [&client] {
    try {
      const labnet::Reply r = client.Call(labnet::StatusRequest());
      return r.version == "3" && r.message != labnet::kNotPermitted;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return false;
    }
  };

  // Eight processes of the user nobody, refused or (as the lab network's owner) permitted,
  // that connect in a tight loop: root's calls and the desktop user's are all served, and
  // quickly (the bounds are far above what an unloaded machine takes, for loaded sanitizer
  // builds; the figures are printed).
  const struct {
    const char* name;
    bool nobody_permitted;
    Crowd::Style style;
  } floods[] = {
      {"refused, connecting and closing", false, Crowd::kDial},
      {"refused, connecting and closing without waiting", false, Crowd::kSpin},
      {"refused, holding its connections", false, Crowd::kHold},
      {"permitted, connecting and closing", true, Crowd::kDial},
      {"permitted, holding its connections", true, Crowd::kHold},
  };
  for (const auto& f : floods) {
    params.SetOwnerUID(f.nobody_permitted ? 65534 : 1000);
    const auto until = std::chrono::steady_clock::now() + 3s;
    Crowd crowd(8, f.style, until, layout.Socket());
    std::this_thread::sleep_for(300ms);  // the flood under way
    std::optional<DesktopCalls> desktop;
    if (!f.nobody_permitted) desktop.emplace(client, until);
    Timed root = TimeCalls(until, root_call);
    std::cerr << f.name << ": " << root.took.size() << " calls of root, median "
              << root.Median().count() << " ms, slowest " << root.Worst().count() << " ms\n";
    EXPECT_EQ(root.served, static_cast<int>(root.took.size())) << f.name;
    EXPECT_LT(root.Median(), 250ms) << f.name;
    EXPECT_LT(root.Worst(), 2s) << f.name;
    if (desktop) {
      Timed user = desktop->Wait();
      std::cerr << f.name << ": " << user.took.size() << " calls of the desktop user, median "
                << user.Median().count() << " ms, slowest " << user.Worst().count() << " ms\n";
      EXPECT_GT(user.took.size(), 0u) << f.name;
      EXPECT_EQ(user.served, static_cast<int>(user.took.size())) << f.name;
      EXPECT_LT(user.Median(), 250ms) << f.name;
      EXPECT_LT(user.Worst(), 2s) << f.name;
    }
  }
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
}

// What `call` gives in a child running as the desktop user (uid 1000), and how long it took.
std::pair<std::string, std::chrono::milliseconds> AsDesktopUser(
    const std::function<std::string()>& call) {
  int fds[2];
  if (pipe(fds) != 0) return {"pipe", {}};
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string text = "setresuid failed";
    if (setgroups(0, nullptr) == 0 && setresgid(1000, 1000, 1000) == 0 &&
        setresuid(1000, 1000, 1000) == 0) {
      text = call();
    }
    (void)!write(fds[1], text.data(), text.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return {out, std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)};
}

// card1, a real card of own address 10.70.0.1/24, whose far end (far1, in a namespace of its own
// held by a sleeping child) uses 10.71.0.8/16; the 256 addresses 10.71.0.1... approved on it.
struct FarEnd {
  const std::string card = "{63617264-3100-0000-0000-000000000000}";  // "card1"
  std::vector<std::string> ips;
  std::string pid_file = std::string(std::getenv(kInNamespace)) + ".far1";
  std::string far;

  explicit FarEnd(labnet::ParamStore& params) {
    RunCommandChecked(
        "ip link set lo up && ip link add card1 type veth peer name far1"
        " && ip addr add 10.70.0.1/24 dev card1 && ip link set card1 up 2>&1");
    RunCommandChecked("unshare -n sleep 600 >/dev/null 2>&1 & echo $! > " + pid_file);
    std::this_thread::sleep_for(200ms);
    const std::string held = RunCommand("cat " + pid_file);
    far = held.substr(0, held.find('\n'));
    RunCommandChecked("ip link set far1 netns " + far + " && nsenter -t " + far +
                      " -n sh -c 'ip link set lo up && ip addr add 10.71.0.8/16 dev far1 && ip "
                      "link set far1 up' 2>&1");
    for (int k = 0; k < 50 && RunCommand("cat /sys/class/net/card1/carrier") != "1\n"; ++k) {
      std::this_thread::sleep_for(100ms);
    }
    for (int k = 0; k < 256; ++k) {
      ips.push_back("10.71." + std::to_string(k / 200) + "." + std::to_string(1 + k % 200));
      params.Approve(labnet::ParamStore::Key(card, ips.back()), 16);
    }
  }
  ~FarEnd() {
    RunCommand("kill " + far + " 2>/dev/null; ip link del card1 2>/dev/null; rm -f " + pid_file);
  }
};

// The desktop user adds a whole station's addresses to a real card whose own address is in
// another network, so that each is probed from 0.0.0.0 once it is on (300 ms each): root is
// answered within 2 s meanwhile, the addition within the settle wait, and every address is on
// the card or reported (the far end uses one). Then additions and removals in a loop, one of
// them given up at once, leave nothing on the card.
TEST(LabnetInNamespace, TheDesktopUsersLargeRealCardAdditionKeepsRootServed) {
  if (!std::getenv(kInNamespace)) GTEST_SKIP() << "runs inside LabnetPeer.InANamespaceOfItsOwn";
  const labnet::Layout layout;
  labnet::ParamStore params(layout.param_dir);
  params.SetOwnerUID(1000);  // the desktop user
  const FarEnd far_end(params);
  const std::string& card1 = far_end.card;
  const std::vector<std::string>& ips = far_end.ips;
  const pid_t service = StartService(layout, "/run/labsvc-card1.log");
  auto manager = labnet::SystemServiceManager(layout);
  ASSERT_TRUE(Started(*manager, service));
  labnet::Client::Options o;
  o.manager = manager.get();
  const labnet::Client client(o);
  const auto call = [&client](const labnet::Request& r) {
    return [&client, r] {
      try {
        return labnet::EncodeReply(client.Call(r));
      } catch (const std::exception& e) {
        return std::string("error ") + e.what();
      }
    };
  };

  // The addition in a child of the desktop user; root asks for the card meanwhile.
  std::future<std::pair<std::string, std::chrono::milliseconds>> adding =
      std::async(std::launch::async, AsDesktopUser, call(Make("add", ips, card1)));
  std::this_thread::sleep_for(100ms);
  std::chrono::milliseconds slowest{};
  int calls = 0;
  do {
    const auto started = std::chrono::steady_clock::now();
    labnet::Reply r;
    try {
      r = client.Call(Make("status", {}, card1));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_TRUE(r.ok) << r.message;
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started));
    ++calls;
  } while (adding.wait_for(20ms) != std::future_status::ready);
  const auto [text, took] = adding.get();
  std::cerr << "256 real-card addresses: answered after " << took.count() << " ms; " << calls
            << " calls of root meanwhile, the slowest " << slowest.count() << " ms\n";
  EXPECT_LT(slowest, 2s);
  EXPECT_LT(took, labnet::kSettleWait);
  ASSERT_EQ(text.rfind("{", 0), 0u) << text;
  const labnet::Reply added = labnet::DecodeReply(text);
  EXPECT_EQ(added.failed.size(), 1u) << text;
  EXPECT_NE(added.message.find("already uses 10.71.0.8"), std::string::npos) << added.message;
  std::set<std::string> on = {"10.70.0.1/24"};
  for (const std::string& ip : ips) {
    if (ip != "10.71.0.8") on.insert(ip + "/16-");
  }
  EXPECT_EQ(Addresses("card1"), on);
  EXPECT_EQ(added.addresses.size(), on.size());

  // Additions and removals in a loop, and an addition whose client leaves at once.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(AsDesktopUser(call(Make("remove", ips, card1))).first.find("\"ok\":true"), 1u);
    EXPECT_EQ(Addresses("card1"), std::set<std::string>{"10.70.0.1/24"});
    AsDesktopUser([&] {
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, labnet::UsersSocket(layout.Socket()).c_str(),
                   sizeof(a.sun_path) - 1);
      const std::string request = labnet::EncodeRequest(Make("add", ips, card1)) + "\n";
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      }
      close(fd);
      return std::string();
    });
    EXPECT_NE(AsDesktopUser(call(Make("add", ips, card1))).first.find("already uses"),
              std::string::npos);
  }
  EXPECT_EQ(AsDesktopUser(call(Make("remove", ips, card1))).first.find("\"ok\":true"), 1u);
  // Whatever was still being handled has ended when a later status is answered after a pause.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(client.Call(Make("status", {}, card1)).ok);
  EXPECT_EQ(Addresses("card1"), std::set<std::string>{"10.70.0.1/24"});

  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
}

// Several large additions at once probe side by side, yet the service keeps within its
// descriptors (here 400): each request still finds the address the far end uses. A probe
// whose socket the system refused would read as nobody there.
TEST(LabnetInNamespace, AdditionsSideBySideKeepWithinTheServicesDescriptors) {
  if (!std::getenv(kInNamespace)) GTEST_SKIP() << "runs inside LabnetPeer.InANamespaceOfItsOwn";
  const labnet::Layout layout;
  labnet::ParamStore params(layout.param_dir);
  const FarEnd far_end(params);
  const pid_t service = StartService(layout, "/run/labsvc-nofile.log", 400);
  auto manager = labnet::SystemServiceManager(layout);
  ASSERT_TRUE(Started(*manager, service));
  labnet::Client::Options o;
  o.manager = manager.get();
  const labnet::Client client(o);
  std::vector<std::future<labnet::Reply>> adding;
  for (int k = 0; k < 4; ++k) {
    adding.push_back(std::async(
        std::launch::async, [&] { return client.Call(Make("add", far_end.ips, far_end.card)); }));
  }
  for (auto& a : adding) {
    const labnet::Reply r = a.get();
    EXPECT_EQ(r.failed.size(), 1u) << labnet::EncodeReply(r);
    EXPECT_NE(r.message.find("already uses 10.71.0.8"), std::string::npos) << r.message;
  }
  EXPECT_EQ(Addresses("card1").size(), 256u);  // its own and 255
  EXPECT_TRUE(client.Call(Make("remove", far_end.ips, far_end.card)).ok);
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
}

// An accept rule of the simulated IEDs as the journal records it.
std::string RuleItem(const std::string& name) {
  return R"({"kind": "firewall", "name": ")" + name +
         R"(", "group": "Quorveland Haugen", "addresses": ["10.77.0.5"], "ports": [102], )"
         R"("program": ")" +
         kNative + R"(/tavrin_ied", "owned": true, "action": "add"})";
}

// Owner, mode and, for a file, the content of every path under (and including) `root`, links
// not followed: what a clean-up must leave as it found.
std::map<std::string, std::string> States(const std::string& root) {
  std::map<std::string, std::string> out;
  auto one = [&out](const std::filesystem::path& p) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return;
    std::string state = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) state += " " + peertest::ReadFileText(p);
    out[p.string()] = state;
  };
  one(root);
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    one(it->path());
  }
  return out;
}

TEST(LabnetInNamespace, TheFirewallCleanUpWorksOnlyInTheAskingUsersFolder) {
  if (!std::getenv(kInNamespace)) GTEST_SKIP() << "runs inside LabnetPeer.InANamespaceOfItsOwn";
  if (!peertest::HaveTool("nft")) GTEST_SKIP() << "nft is not installed";
  namespace fs = std::filesystem;
  // Root's rule and the user nobody's rule, each in its owner's journal.
  const std::string root_rule = "Quorvelandhaugen-MMS-000000000001";
  const std::string own_rule = "Quorvelandhaugen-MMS-0000000000aa";
  RunCommandChecked(
      "nft add table inet trevalinor && nft 'add chain inet trevalinor input { type filter hook "
      "input priority 0 ; policy accept ; }' && nft 'add rule inet trevalinor input tcp dport "
      "102 accept comment \"" +
      root_rule + "\"' && nft 'add rule inet trevalinor input tcp dport 103 accept comment \"" +
      own_rule + "\"' 2>&1");
  const auto rules = [] {
    const std::vector<std::string> listed =
        netcfg::RuleComments(RunCommand("nft -j list table inet trevalinor 2>/dev/null"));
    return std::set<std::string>(listed.begin(), listed.end());
  };
  // A data folder as the main program makes it, its journal holding the rule.
  const auto data_folder = [](const std::string& dir, uid_t owner, const char* mode,
                              const std::string& rule) {
    fs::create_directories(dir + "/network/requests");
    netcfg::Journal(dir + "/network/journal.jsonl", [] {
      return std::chrono::system_clock::now();
    }).Append("applied", pyjson::Decode(RuleItem(rule)).AsObject(), "x", nullptr);
    RunCommandChecked("chown -R " + std::to_string(owner) + " '" + dir + "' && chmod 0700 '" + dir +
                      "/network' '" + dir + "/network/requests' && chmod " + mode + " '" + dir +
                      "' 2>&1");
  };
  const std::string base = "/run/cleanup";
  data_folder(base + "/root", 0, "0755", root_rule);
  data_folder(base + "/other", 1000, "0700", root_rule);
  fs::create_symlink(base + "/root", base + "/link");
  RunCommandChecked("chown -h 65534 " + base + "/link");
  // Folders of nobody's own whose network folder or journal is a link to root's.
  data_folder(base + "/network-link", 65534, "0700", own_rule);
  fs::remove_all(base + "/network-link/network");
  fs::create_symlink(base + "/root/network", base + "/network-link/network");
  data_folder(base + "/journal-link", 65534, "0700", own_rule);
  fs::remove(base + "/journal-link/network/journal.jsonl");
  fs::create_symlink(base + "/root/network/journal.jsonl",
                     base + "/journal-link/network/journal.jsonl");
  RunCommandChecked("chown -h 65534 " + base + "/*-link/network " + base +
                    "/journal-link/network/journal.jsonl");
  // nobody's own folder inside a folder of user 1000.
  fs::create_directories(base + "/u1000");
  data_folder(base + "/u1000/own", 65534, "0700", own_rule);
  RunCommandChecked("chown 1000 " + base + "/u1000 && chmod 0755 " + base + "/u1000");

  // Folders of nobody's own whose journal is a second name of root's 0600 file or of user
  // 1000's journal, with a finished helper run that nobody wrote itself. Where hard links are
  // not protected nobody could make those links; this system protects them, and the setting is
  // the machine's rather than the namespace's, so root makes them as nobody's stand-in.
  RunCommandChecked("printf '{\"root\": \"secret\"}\\n' > " + base + "/secret && chmod 0600 " +
                    base + "/secret");
  ASSERT_EQ(fs::file_size(base + "/secret"), 19u);
  const std::string item = RuleItem("Quorvelandhaugen-MMS-0000000000cc");
  const std::string key = netcfg::ItemKey(*pyjson::Decode(item).AsObject());
  RunCommandChecked("printf '%s' '{\"action\": \"apply\", \"fingerprint\": \"f1\", \"items\": [" +
                    item +
                    "]}' > /run/pair.json && printf '%s' '{\"refused\": false, "
                    "\"results\": [{\"key\": \"" +
                    key +
                    "\", \"ok\": true, \"message\": "
                    "\"\"}]}' > /run/pair.result.json && chmod 0644 /run/pair*.json");
  for (const auto& [name, target] :
       {std::pair{"hardlink-root", base + "/secret"},
        std::pair{"hardlink-other", base + "/other/network/journal.jsonl"}}) {
    const std::string dir = base + "/" + name;
    data_folder(dir, 65534, "0700", own_rule);
    fs::remove(dir + "/network/journal.jsonl");
    ASSERT_EQ(link(target.c_str(), (dir + "/network/journal.jsonl").c_str()), 0) << name;
    RunCommandChecked(
        "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'cp /run/pair.json " + dir +
        "/network/requests/apply-1.json && cp /run/pair.result.json " + dir +
        "/network/requests/apply-1.result.json' 2>&1");
  }

  const std::string result_dir = "/run/cleanup-result";
  fs::create_directories(result_dir);
  RunCommandChecked("chown 65534 " + result_dir + " && chmod 0700 " + result_dir);
  const std::string result = result_dir + "/result.json";
  // The clean-up as pkexec starts it for the user nobody.
  const auto cleanup = [&result](const std::string& data) {
    int status = 0;
    RunCommand("env PKEXEC_UID=65534 " + kNative + "/trevalinor_labnet firewall --result " +
                   result + " --data '" + data + "' 2>&1",
               &status);
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                          peertest::ReadFileText(result));
  };

  const auto before = States(base);
  const struct {
    std::string data;
    std::string said;
  } refused[] = {
      {base + "/other", "the data folder is not the folder of the user who asked"},
      {base + "/root", "the data folder is not the folder of the user who asked"},
      {base + "/link", "the data folder is a link or no folder"},
      {base + "/network-link", "the data folder's network is a link or no folder"},
      {base + "/journal-link", "could not read its record of firewall changes"},
      {base + "/hardlink-root", base + "/hardlink-root/network/journal.jsonl is not a plain "
                                       "file of its user's own with a single name"},
      {base + "/hardlink-other", base + "/hardlink-other/network/journal.jsonl is not a plain "
                                        "file of its user's own with a single name"},
  };
  for (const auto& c : refused) {
    const auto [code, text] = cleanup(c.data);
    EXPECT_EQ(code, 1) << c.data << ": " << text;
    EXPECT_NE(text.find(c.said), std::string::npos) << c.data << ": " << text;
    EXPECT_EQ(text.find("/proc/self"), std::string::npos) << c.data << ": " << text;
    EXPECT_EQ(rules(), (std::set<std::string>{root_rule, own_rule})) << c.data;
    EXPECT_TRUE(States(base) == before) << c.data;
  }

  // nobody's own folder, in whoever's folder it lies: the rule its journal holds is undone,
  // the journal says so and stays nobody's; root's folder is as it was.
  const auto root_before = States(base + "/root");
  const auto [code, text] = cleanup(base + "/u1000/own");
  EXPECT_EQ(code, 0) << text;
  EXPECT_NE(text.find("1 firewall change(s) Trevalinor made were undone."), std::string::npos)
      << text;
  EXPECT_EQ(rules(), std::set<std::string>{root_rule});
  const std::string journal = base + "/u1000/own/network/journal.jsonl";
  EXPECT_NE(peertest::ReadFileText(journal).find("\"removed\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_TRUE(States(base + "/root") == root_before);

  // Races: nobody swaps its network folder and its journal for links to root's while the
  // clean-up runs again and again; root's rule and folder stay as they are. nobody's own
  // journal holds a rule that is gone already.
  const std::string racy = base + "/racy";
  data_folder(racy, 65534, "0700", "Quorvelandhaugen-MMS-0000000000bb");
  const pid_t swapper = fork();
  if (swapper == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      _exit(1);
    }
    const std::string net = racy + "/network", real = racy + "/real";
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (int k = 0; std::chrono::steady_clock::now() < until; ++k) {
      if (k % 2 == 0) {
        (void)!rename(net.c_str(), real.c_str());
        (void)!symlink((base + "/root/network").c_str(), net.c_str());
        (void)!unlink(net.c_str());
        (void)!rename(real.c_str(), net.c_str());
      } else {
        const std::string j = net + "/journal.jsonl", kept = net + "/kept";
        (void)!rename(j.c_str(), kept.c_str());
        (void)!symlink((base + "/root/network/journal.jsonl").c_str(), j.c_str());
        (void)!unlink(j.c_str());
        (void)!rename(kept.c_str(), j.c_str());
      }
    }
    _exit(0);
  }
  int undone = 0;
  for (int run = 0; run < 20; ++run) {
    const auto [run_code, run_text] = cleanup(racy);
    undone += run_text.find("were undone") != std::string::npos;
  }
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);
  EXPECT_EQ(undone, 0);
  EXPECT_EQ(rules(), std::set<std::string>{root_rule});
  EXPECT_TRUE(States(base + "/root") == root_before);
  RunCommandChecked("nft delete table inet trevalinor");
}

TEST(LabnetPeer, InANamespaceOfItsOwn) {
  if (std::getenv(kInNamespace)) GTEST_SKIP() << "the outer run";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_ADMIN) for a network namespace";
  for (const char* tool : {"unshare", "ip", "nsenter"}) {
    if (!peertest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (std::system("unshare -n -m sh -c 'mount -t sysfs none /sys && mount -t tmpfs none /run && "
                  "ip link add t0 type veth peer name t1 && ip link add tb0 type bridge' "
                  ">/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "namespaces with veth and bridge links are not available here";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string pid_file =
      (std::filesystem::temp_directory_path() / ("trv-labnet-" + std::to_string(::getpid())))
          .string();
  int status = 0;
  const std::string out = RunCommand(
      std::string("unshare -n -m sh -c 'mount -t sysfs none /sys && mount -t tmpfs none /run && "
                  "mount -t tmpfs none /usr/local/lib && mount -t tmpfs none /var/lib && ") +
          kInNamespace + "=" + pid_file +
          " \"$0\" --gtest_filter=LabnetInNamespace.*; r=$?; kill $(cat " + pid_file +
          ") $(cat /run/trevalinor/labsvc.pid) 2>/dev/null; rm -f " + pid_file + " " + pid_file +
          ".arp; exit $r' '" + self + "' 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 6 tests"), std::string::npos) << out;
}

}  // namespace
}  // namespace labnet_peer_test

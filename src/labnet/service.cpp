#include "labnet/service.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "labnet/card.h"
#include "labnet/handler.h"
#include "labnet/linux_ops.h"
#include "labnet/params.h"
#include "labnet/server.h"
#include "platform/paths.h"
#include "store/fileio/fileio.h"

namespace labnet {
namespace {

void Log(const std::string& line) { std::cerr << line << std::endl; }

std::optional<gid_t> Group() {
  std::vector<char> buffer(16384);
  group g{};
  group* found = nullptr;
  if (getgrnam_r(kGroupName, &g, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return found->gr_gid;
}

}  // namespace

int ServiceMain(const std::vector<std::string>& args, const ServiceOptions& options) {
  if (args.size() != 1 || args[0] != "service") return 2;
  const Layout& l = options.layout;

  // Block the stop signals before any thread starts, so that only the waiting thread takes them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    platform::MakeFolders(l.run_dir, 0755);
  } catch (const std::exception& e) {
    Log(std::string("The lab network service cannot make its folder: ") + e.what());
    return 1;
  }

  // A reboot takes the bridge away; the recorded card is made again.
  ParamStore params(l.param_dir);
  CardOptions card;
  card.sys_class_net = options.sys_class_net;
  if (params.CardGUID() == CardGUID() && !IsCard(kCardLink, options.sys_class_net)) {
    try {
      CreateCard(card);
      ConfigureCard(card);
      Log("Made the lab card again");
    } catch (const std::exception& e) {
      Log(std::string("The lab card could not be made again: ") + e.what());
    }
  }

  LinuxOptions ops_options;
  ops_options.layout = l;
  ops_options.sys_class_net = options.sys_class_net;
  LinuxOps ops(ops_options);
  Server::Options so;
  so.socket = l.Socket();
  so.handle = [&ops](const Request& r, Turn& turn) { return Handle(ops, kVersion, r, turn); };
  so.permitted = [&params](const Peer& peer) {
    return Permitted(peer, params.OwnerUID(), Group());
  };
  so.logf = Log;
  // The permitted users' own socket is theirs as the service starts; an install that changes
  // the owner starts the service again.
  so.users_owner = params.OwnerUID();
  so.users_group = Group();
  Server server(so);
  try {
    server.Listen();
  } catch (const std::exception& e) {
    Log(std::string("The lab network service cannot listen: ") + e.what());
    return 1;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  try {
    store::fileio::ReplaceSynced(l.PIDFile(), l.PIDFile() + ".tmp", pid);
    chmod(l.PIDFile().c_str(), 0644);
  } catch (const std::exception& e) {
    Log(std::string("The lab network service cannot write its pidfile: ") + e.what());
    return 1;
  }

  std::stop_source stop;
  std::thread waiter([&stops, &stop] {
    int sig = 0;
    sigwait(&stops, &sig);
    stop.request_stop();
  });
  int code = 0;
  try {
    server.Serve(stop.get_token());
  } catch (const std::exception& e) {
    Log(std::string("The lab network service stopped: ") + e.what());
    code = 1;
  }
  // The pidfile goes when it is still ours, so a newer service's stays.
  if (store::fileio::ReadIfExists(l.PIDFile()).value_or("") == pid) {
    std::error_code ec;
    std::filesystem::remove(l.PIDFile(), ec);
  }
  std::error_code ec;
  for (const std::string& socket : {l.Socket(), RootSocket(l.Socket()), UsersSocket(l.Socket())}) {
    std::filesystem::remove(socket, ec);
  }
  std::fflush(nullptr);
  // A request still being answered is not waited for.
  _exit(code);
}

}  // namespace labnet

#include "labnet/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <thread>

#include "labnet/linux_ops.h"
#include "labnet/params.h"
#include "labnet/protocol.h"
#include "labnet/rules.h"
#include "platform/paths.h"
#include "platform/userfile.h"
#include "store/fileio/fileio.h"

namespace labnet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kFirst[] = "The lab network program started but did not finish.";

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Waits until the service runs (or stops); "" when it did.
std::string WaitState(const InstallerOptions& o, bool running) {
  const auto deadline = std::chrono::steady_clock::now() + o.state_wait;
  for (;;) {
    if (o.manager->Query().running == running) return "";
    if (std::chrono::steady_clock::now() >= deadline) {
      return "the lab network service did not reach the expected state in 15 seconds";
    }
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace

void CopyProgram(const std::string& source, const std::string& target, const std::string& digest) {
  const std::optional<std::string> bytes = store::fileio::ReadIfExists(source);
  if (!bytes) throw std::runtime_error(source + " is missing");
  // Code that runs as root is only ever the service program this installer was built with.
  if (store::fileio::Sha256Hex(*bytes) != digest) {
    throw std::runtime_error(source + " is not the service program of this installation");
  }
  const std::string folder = fs::path(target).parent_path().string();
  platform::MakeFolders(folder, 0755);
  const std::string tmp = folder + "/." + fs::path(target).filename().string() + "." +
                          std::to_string(std::random_device{}()) + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(Errno(tmp));
  bool ok = true;
  std::string why;
  for (size_t at = 0; ok && at < bytes->size();) {
    const ssize_t n = write(fd, bytes->data() + at, bytes->size() - at);
    if (n <= 0) {
      ok = false;
      why = Errno("write " + tmp);
    } else {
      at += static_cast<size_t>(n);
    }
  }
  if (ok && (fchown(fd, 0, 0) != 0 || fchmod(fd, 0755) != 0 || fsync(fd) != 0)) {
    ok = false;
    why = Errno(tmp);
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    why = Errno("close " + tmp);
  }
  if (ok && rename(tmp.c_str(), target.c_str()) != 0) {
    ok = false;
    why = Errno("rename " + target);
  }
  if (!ok) {
    unlink(tmp.c_str());
    throw std::runtime_error(why);
  }
}

namespace {

bool Write(const std::string& path, const Outcome& outcome, long uid) {
  return platform::WriteUserFile(path, OutcomeJSON(outcome), uid, true);
}

Outcome Command(const std::string& command, const std::string& data_dir, long uid,
                const InstallerOptions& o) {
  Outcome out;
  if (command == "start") {
    const std::string error = TurnOn(o);
    out.ok = error.empty();
    out.message = out.ok ? "The Trevalinor network service is running again." : error;
  } else if (command == "install") {
    const std::string source =
        (fs::path(o.self).parent_path() / platform::ProgramFile(kServiceProgram)).string();
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) {
      out.message =
          "The lab network service program (trevalinor_labsvc) is missing from this "
          "installation. Reinstall Trevalinor.";
      return out;
    }
    Installed record;
    const std::string error = Install(source, o, record);
    out.ok = error.empty();
    out.message = out.ok ? "The lab network card is ready." : error;
    out.installed = record;
  } else if (command == "firewall") {
    // The user the result file is written for, read once: the clean-up works for no other.
    out = o.firewall ? o.firewall(data_dir, uid) : Outcome{false, "no firewall clean-up", {}};
  } else if (command == "uninstall") {
    const std::string error = Uninstall(o);
    out.ok = error.empty();
    out.message = out.ok ? "The lab network card and its service were removed." : error;
  }
  return out;
}

}  // namespace

std::string OutcomeJSON(const Outcome& outcome) {
  std::string out = "{\"ok\":";
  out += outcome.ok ? "true" : "false";
  out += ",\"message\":" + JSONString(outcome.message);
  if (outcome.installed) {
    const Installed& i = *outcome.installed;
    out += ",\"installed\":{\"card\":" + JSONString(i.card) +
           ",\"created\":" + (i.created ? "true" : "false") +
           ",\"program\":" + JSONString(i.program) + "}";
  }
  return out + "}";
}

std::string Install(const std::string& source, const InstallerOptions& o, Installed& record) {
  record.program = o.layout.Program();
  ParamStore params(o.layout.param_dir);
  // 2. Find the card, or make it. Only a missing card is made: anything else in the way of
  // our bridge's name fails the install instead of making a second card.
  try {
    record.card = FindCard(params.CardGUID(), o.card);
  } catch (const Error&) {
    if (IsCard(kCardLink, o.card.sys_class_net)) {
      record.card = CardGUID();
    } else {
      try {
        record.card = CreateCard(o.card);
        record.created = true;
      } catch (const std::exception& e) {
        record.card.clear();
        return std::string("The loopback card could not be created: ") + e.what();
      }
    }
  }
  // 3. Its settings.
  try {
    ConfigureCard(o.card);
  } catch (const std::exception& e) {
    return e.what();
  }
  // 4-6. The program, with the old service stopped around the copy.
  const bool existed = o.manager->Query().installed;
  if (existed) o.manager->Stop(10s);
  std::string copy_error;
  for (int attempt = 0; attempt < 20; ++attempt) {
    try {
      CopyProgram(source, record.program, o.digest);
      copy_error.clear();
      break;
    } catch (const std::exception& e) {
      copy_error = e.what();
      std::this_thread::sleep_for(o.copy_pause);
    }
  }
  if (!copy_error.empty()) {
    if (existed) {
      try {
        o.manager->Start();
      } catch (const std::exception&) {
      }
    }
    return "the service program could not be copied: " + copy_error;
  }
  // 7. The service itself, pointed at the installed program.
  try {
    o.manager->Install(record.program);
  } catch (const std::exception& e) {
    return std::string("the lab network service could not be pointed at its program: ") + e.what();
  }
  // 9. The card and the installing user for the service.
  try {
    params.SetCardGUID(record.card);
    params.SetOwnerUID(static_cast<uint32_t>(platform::InvokingUser(o.uid)));
  } catch (const std::exception& e) {
    return e.what();
  }
  // 10-11. Started, and running.
  try {
    o.manager->Start();
  } catch (const std::exception& e) {
    if (!o.manager->Query().running) {
      return std::string("the lab network service did not start: ") + e.what();
    }
  }
  return WaitState(o, true);
}

std::string Uninstall(const InstallerOptions& o) {
  std::string card;
  try {
    card = ParamStore(o.layout.param_dir).CardGUID();
  } catch (const std::exception&) {
  }
  try {
    o.manager->Remove();
  } catch (const std::exception&) {
  }
  std::error_code ec;
  fs::remove_all(o.layout.program_dir, ec);
  if (card.empty()) return "";
  try {
    RemoveCard(card, o.card);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::string TurnOn(const InstallerOptions& o) {
  if (!o.manager->Query().installed) {
    return "the Trevalinor network service is not installed; use Create on the lab network page";
  }
  try {
    o.manager->Start();
  } catch (const std::exception& e) {
    if (!o.manager->Query().running) {
      return std::string("the Trevalinor network service did not start: ") + e.what();
    }
  }
  return WaitState(o, true);
}

int RunInstaller(const std::vector<std::string>& args, const InstallerOptions& o) {
  // 1-2. The command line's shape.
  std::vector<std::string> counted = args;
  std::string data_dir;
  if (args.size() == 5 && args[0] == "firewall" && args[3] == "--data") {
    data_dir = args[4];
    if (!data_dir.empty()) counted.resize(3);
  }
  if (counted.size() != 3 || counted[1] != "--result" || counted[2].empty() ||
      (counted[0] == "firewall") != !data_dir.empty()) {
    return 2;
  }
  const std::string& command = counted[0];
  const std::string& file = counted[2];
  const long uid = platform::InvokingUser(o.uid);

  // 3. The first outcome.
  Write(file, {false, kFirst, std::nullopt}, uid);
  struct stat st {};
  if (lstat(file.c_str(), &st) != 0) return 3;
  if (command != "start" && command != "install" && command != "firewall" &&
      command != "uninstall") {
    return 2;
  }
  // 4-6. The command, guarded.
  Outcome outcome;
  try {
    outcome = Command(command, data_dir, uid, o);
  } catch (const std::exception& e) {
    outcome = {false, std::string("The lab network program stopped unexpectedly: ") + e.what(),
               std::nullopt};
  } catch (...) {
    outcome = {false, "The lab network program stopped unexpectedly: unknown failure",
               std::nullopt};
  }
  if (!Write(file, outcome, uid)) return 1;
  return outcome.ok ? 0 : 1;
}

}  // namespace labnet

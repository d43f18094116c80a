#include "portable/launcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>

#include "desktop/console.h"
#include "platform/exec.h"
#include "platform/paths.h"
#include "portable/zip_payload.h"

namespace portable {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";
constexpr size_t kMaxKeyFile = 4096;

std::string Parent(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether a payload path stays inside the folder it is copied into.
bool SafeName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  for (;;) {
    size_t end = name.find('/', start);
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::string ContentKey(const Payload& payload) {
  std::string text;
  try {
    auto reader = payload.Open(std::string(kKeyEntry));
    std::array<char, 512> buffer;
    while (size_t n = reader->Read(buffer.data(), buffer.size())) {
      text.append(buffer.data(), n);
      if (text.size() > kMaxKeyFile) throw Error(std::string(kNoFiles));
    }
  } catch (const std::exception&) {
    throw Error(std::string(kNoFiles));
  }
  auto first = text.find_first_not_of(kWhiteSpace);
  auto last = text.find_last_not_of(kWhiteSpace);
  std::string key = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  if (key.size() != 16 || key.find_first_not_of("0123456789abcdef") != std::string::npos) {
    throw Error(std::string(kNoFiles));
  }
  return key;
}

std::vector<PayloadFile> ListPayload(const Payload& payload) {
  std::vector<PayloadFile> list;
  for (const auto& entry : payload.Walk()) {
    if (entry.folder) continue;
    if (entry.path == kKeyEntry) continue;
    if (!SafeName(entry.path) || entry.size < 0) throw Error(std::string(kNoFiles));
    list.push_back({entry.path, entry.size});
  }
  std::sort(list.begin(), list.end(),
            [](const PayloadFile& a, const PayloadFile& b) { return a.name < b.name; });
  return list;
}

bool Complete(Files& files, const std::string& folder, const std::vector<PayloadFile>& list) {
  if (list.empty()) return false;
  uint32_t uid = files.UserID();
  for (const auto& entry : list) {
    Files::Status st = files.Lstat(folder + "/" + entry.name);
    if (st.type != Files::Type::kRegular || st.size != entry.size) return false;
    // A file that someone else could have put or changed there must not be run.
    if (st.uid != uid || (st.mode & 022) != 0) return false;
  }
  return true;
}

void CopyOne(const Payload& payload, const std::string& name, const std::string& destination,
             Files& files) {
  std::unique_ptr<Reader> in = payload.Open(name);
  std::unique_ptr<Writer> out = files.Create(destination);
  std::vector<char> buffer(1 << 20);
  while (size_t n = in->Read(buffer.data(), buffer.size())) out->Write(buffer.data(), n);
  out->Close();
}

void CopyPayload(const Payload& payload, const std::vector<PayloadFile>& list,
                 const std::string& folder, Files& files) {
  for (const auto& entry : list) {
    std::string destination = folder + "/" + entry.name;
    files.MakeFolders(Parent(destination));
    try {
      CopyOne(payload, entry.name, destination, files);
    } catch (const std::exception& e) {
      throw Error(fmt::format("copy {}: {}", BaseName(entry.name), e.what()));
    }
  }
}

void RenameWhenFree(Files& files, const std::string& from, const std::string& to,
                    const std::function<bool()>& taken) {
  std::exception_ptr last;
  for (int i = 0; i < kRenameTries; i++) {
    try {
      files.Rename(from, to);
      return;
    } catch (const std::system_error&) {
      last = std::current_exception();
    }
    if (taken && taken()) break;
    files.Sleep(kRenamePause);
  }
  std::rethrow_exception(last);
}

std::string Stage(const Payload& payload, const std::string& data_dir, Files& files) {
  std::string key = ContentKey(payload);
  std::vector<PayloadFile> list = ListPayload(payload);
  std::string target = data_dir + "/app/" + key;
  if (Complete(files, target, list)) return target;

  std::string staging = fmt::format("{}.partial-{}", target, files.ProcessID());
  files.RemoveAll(staging);
  try {
    CopyPayload(payload, list, staging, files);
  } catch (...) {
    files.RemoveAll(staging);
    throw;
  }
  auto done = [&] { return Complete(files, target, list); };
  // Another launcher of the same payload may have finished while this one copied; its main
  // program may already run from the target, which must then stay. Launchers put their copies
  // in place one at a time and look again once they hold the folder, so none removes a copy
  // that another has just put there.
  std::unique_ptr<Files::Hold> hold = files.HoldFolder(Parent(target));
  if (done()) {
    files.RemoveAll(staging);
    return target;
  }
  files.RemoveAll(target);
  try {
    RenameWhenFree(files, staging, target, done);
  } catch (const std::exception& e) {
    files.RemoveAll(staging);
    // Another launcher may have finished the same copy meanwhile.
    if (Complete(files, target, list)) return target;
    throw Error(fmt::format("Trevalinor could not prepare {}: {}", target, e.what()));
  }
  return target;
}

std::vector<std::string> MainArguments(const std::vector<std::string>& args,
                                       const std::string& data_dir) {
  bool pass = !args.empty() && (args[0] == "--network-helper" || args[0] == "--fold-journal");
  for (const auto& a : args) {
    if (a == "--data-dir" || a.rfind("--data-dir=", 0) == 0) pass = true;
  }
  if (pass) return args;
  std::vector<std::string> out = {"--data-dir", data_dir};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

int Fail(const Host& host, std::string_view message) {
  host.tell_user(std::string(kStartFailed) + std::string(message), true);
  return 1;
}

int Run(const std::vector<std::string>& args, const Host& host) {
  host.attach_terminal();
  std::string data_dir, target;
  try {
    std::string launcher = host.executable_path();
    data_dir = Parent(launcher) + "/" + std::string(kDataFolder);
    // The payload is closed again before the main program takes over the process.
    std::unique_ptr<Payload> payload = host.open_payload(launcher);
    target = Stage(*payload, data_dir, *host.files);
  } catch (const std::exception& e) {
    return Fail(host, e.what());
  }
  std::string program = target + "/" + platform::ProgramFile(kMainProgram);
  try {
    return host.start(program, MainArguments(args, data_dir), target);
  } catch (const std::exception& e) {
    return Fail(host, e.what());
  }
}

Host SystemHost() {
  Host host;
  host.attach_terminal = [] { desktop::AttachParentTerminal(); };
  host.executable_path = [] { return platform::ExecutablePath(); };
  host.open_payload = [](const std::string& launcher) { return OpenZipPayload(launcher); };
  host.files = &SystemFiles();
  host.start = [](const std::string& program, const std::vector<std::string>& args,
                  const std::string& folder) {
    return platform::RunInPlace(program, args, folder);
  };
  host.tell_user = [](std::string_view text, bool is_error) { desktop::TellUser(text, is_error); };
  return host;
}

}  // namespace portable

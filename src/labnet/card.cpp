#include "labnet/card.h"

#include <filesystem>
#include <fstream>

#include "capture/adapter_id.h"
#include "labnet/linux_ops.h"
#include "labnet/rules.h"

namespace labnet {
namespace {

namespace fs = std::filesystem;

// Runs `ip` with the arguments; throws the last line of its error output.
void IP(const CardOptions& o, std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  platform::Executor& executor = o.executor ? *o.executor : platform::DefaultExecutor();
  const platform::Output out = executor.Run({args, std::chrono::seconds(20)});
  if (out.exit_code == 0) return;
  std::string text = out.stderr_text.empty() ? out.stdout_text : out.stderr_text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (const size_t nl = text.rfind('\n'); nl != std::string::npos) text.erase(0, nl + 1);
  throw std::runtime_error(text.empty() ? "ip exited with " + std::to_string(out.exit_code) : text);
}

bool Exists(const CardOptions& o, const std::string& link) {
  std::error_code ec;
  return fs::exists(fs::path(o.sys_class_net) / link, ec);
}

}  // namespace

std::string CardGUID() { return Upper(capture::AdapterId(kCardLink)); }

std::string FindCard(const std::string& recorded, const CardOptions& options) {
  if (recorded.empty() || Upper(recorded) != CardGUID() ||
      !IsCard(kCardLink, options.sys_class_net)) {
    throw Error(kErrNoCard);
  }
  return CardGUID();
}

std::string CreateCard(const CardOptions& options) {
  IP(options, {"link", "add", "name", kCardLink, "type", "bridge"});
  return CardGUID();
}

void ConfigureCard(const CardOptions& options) {
  try {
    IP(options, {"link", "set", "dev", kCardLink, "alias", kCardAlias});
    // A lab card speaks IPv4 only, as the simulated IEDs do.
    if (!options.ipv6_conf.empty()) {
      const std::string path = options.ipv6_conf + "/" + kCardLink + "/disable_ipv6";
      std::ofstream out(path);
      out << "1\n";
      out.close();
      if (!out) throw std::runtime_error("cannot write " + path);
    }
    IP(options, {"link", "set", "dev", kCardLink, "up"});
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("the card's settings could not be set: ") + e.what());
  }
}

void RemoveCard(const std::string& guid, const CardOptions& options) {
  // Only the interface the GUID names; the bridge of our name is deleted only when it has
  // no ports, so a bridge the user made and filled is never taken.
  std::string link;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(options.sys_class_net, ec)) {
    const std::string name = entry.path().filename().string();
    if (Upper(capture::AdapterId(name)) == Upper(guid)) link = name;
  }
  if (link.empty()) return;
  if (!IsCard(link, options.sys_class_net)) {
    throw std::runtime_error("that adapter is not a loopback card; it was not removed");
  }
  if (Exists(options, link)) IP(options, {"link", "del", "dev", link});
}

}  // namespace labnet

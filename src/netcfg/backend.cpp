#include "netcfg/backend.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "capture/adapter_id.h"
#include "labnet/linux_ops.h"
#include "labnet/params.h"
#include "netcfg/firewall.h"
#include "netcfg/ipv4.h"
#include "netcfg/items.h"
#include "netcfg/journal.h"
#include "netcfg/values.h"
#include "platform/paths.h"
#include "platform/userfile.h"
#include "store/fileio/fileio.h"

namespace netcfg {
namespace {

using namespace std::chrono_literals;

constexpr char kRepairFailed[] = "The Trevalinor network service could not be set up.";
constexpr char kInstallerNotOurs[] =
    "The Trevalinor network service program is not owned by the administrator or can be changed "
    "by other users, so it was not run";

std::string Kind(const pyjson::Object& item) { return Field(item, "kind"); }

std::string IPText(const pyjson::Object& item) {
  const pyjson::Value* ip = item.Find("ip");
  const std::optional<uint32_t> a = ip ? IPv4Address(*ip) : std::nullopt;
  if (!a) throw std::runtime_error("The change has no IPv4 address");
  return FormatIPv4(*a);
}

std::string Failure(const platform::Output& out) {
  std::string line = LastLine(out.stderr_text, "");
  if (line.empty()) line = LastLine(out.stdout_text, "");
  return line;
}

std::string Joined(const pyjson::Object& item, const char* field, bool addresses) {
  std::string out;
  const pyjson::Value* list = item.Find(field);
  if (!list || !list->IsList()) throw std::runtime_error(std::string("The rule has no ") + field);
  for (const pyjson::Value& v : *list->AsList()) {
    if (!out.empty()) out += ", ";
    if (addresses) {
      const std::optional<uint32_t> a = IPv4Address(v);
      if (!a) throw std::runtime_error("The rule has an address that is no IPv4 address");
      out += FormatIPv4(*a);
    } else {
      if (!PyIntIn(v, 1, 65535)) throw std::runtime_error("The rule has an invalid port");
      out += TextOf(v);
    }
  }
  return out;
}

// One address of a card as `ip -j addr` shows it.
struct CardAddress {
  std::string ip;
  int64_t prefix = 0;
  bool deprecated = false;  // our mark: never picked as a source
  bool dynamic = false;     // from DHCP
};

std::vector<CardAddress> CardAddresses(platform::Executor& executor, const std::string& dev) {
  const platform::Output out = executor.Run({{"ip", "-j", "-4", "addr", "show", "dev", dev}, 20s});
  std::vector<CardAddress> list;
  if (out.exit_code != 0) return list;
  pyjson::Value v;
  try {
    v = pyjson::Decode(out.stdout_text);
  } catch (const pyjson::Error&) {
    return list;  // what cannot be read is not taken off
  }
  if (!v.IsList()) return list;
  for (const pyjson::Value& link : *v.AsList()) {
    const pyjson::Object* l = link.GetObject();
    const pyjson::Value* infos = l ? l->Find("addr_info") : nullptr;
    if (!infos || !infos->IsList()) continue;
    for (const pyjson::Value& info : *infos->AsList()) {
      const pyjson::Object* i = info.GetObject();
      if (!i) continue;
      CardAddress a;
      a.ip = Field(*i, "local");
      a.prefix = IntField(*i, "prefixlen").value_or(0);
      const pyjson::Value* deprecated = i->Find("deprecated");
      a.deprecated = deprecated && Truthy(*deprecated);
      const pyjson::Value* dynamic = i->Find("dynamic");
      a.dynamic = dynamic && Truthy(*dynamic);
      list.push_back(std::move(a));
    }
  }
  return list;
}

// The kernel's name of an interface index, or "".
std::string KernelCardName(int64_t index) {
  char name[IF_NAMESIZE] = {};
  if (index < 1 || index > INT32_MAX ||
      if_indextoname(static_cast<unsigned>(index), name) == nullptr) {
    return "";
  }
  return name;
}

bool IsLoopback(const std::string& sys_class_net, const std::string& dev) {
  if (dev == "lo") return true;
  std::ifstream in(sys_class_net + "/" + dev + "/type");
  int type = 0;
  return in >> type && type == 772;  // ARPHRD_LOOPBACK
}

// The refusal of any change to a loopback card's addresses, which are the system's own.
BatchOutcome LoopbackRefused(const std::string& ip, const std::string& loopback) {
  return {false, "Trevalinor never changes the addresses of the loopback card '" + loopback +
                     "', so " + ip + " was left as it is; nothing was changed"};
}

// The loopback card an approval names, by its index (the card whose addresses its removal
// changes) or by its GUID (the card it approves addresses for); "" for none.
std::string LoopbackOf(const std::string& sys_class_net, const std::string& dev,
                       const std::string& guid) {
  if (!dev.empty() && IsLoopback(sys_class_net, dev)) return dev;
  const std::string wanted = AsciiUpper(guid);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(sys_class_net, ec)) {
    const std::string name = e.path().filename().string();
    if (AsciiUpper(capture::AdapterId(name)) == wanted && IsLoopback(sys_class_net, name)) {
      return name;
    }
  }
  return wanted == AsciiUpper(capture::AdapterId("lo")) ? "lo" : "";
}

// What `ip` says (in its older and newer words) when an address is already there or gone.
bool Exists(const std::string& why) {
  return why.find("File exists") != std::string::npos ||
         why.find("Address already assigned") != std::string::npos;
}
bool Absent(const std::string& why) {
  return why.find("Cannot assign requested address") != std::string::npos ||
         why.find("Address not found") != std::string::npos;
}

// Taking off the first address of a subnet takes every later address of that subnet with it,
// the user's own included, unless the card promotes them: switch that on before removing.
void KeepSecondaries(const std::string& conf_dir, const std::string& dev) {
  if (conf_dir.empty()) return;
  std::ofstream(conf_dir + "/" + dev + "/promote_secondaries") << "1\n";
}

BatchOutcome NoCard(const pyjson::Object& item) {
  return {false, "No network adapter has the index " + Field(item, "adapter_index")};
}

}  // namespace

std::string LinuxChangeBackend::CardName(const pyjson::Object& item) const {
  const std::optional<int64_t> index = IntField(item, "adapter_index");
  if (!index) return "";
  return options_.card_name ? options_.card_name(*index) : KernelCardName(*index);
}

void LinuxChangeBackend::Snapshot() {
  if (approved_) return;
  try {
    approved_ =
        StoredApprovals(options_.param_dir.empty() ? labnet::kParamDir : options_.param_dir);
  } catch (const std::exception&) {
    approved_ = Approved{};  // a damaged store approves nothing
  }
}

std::string LinuxChangeBackend::Refusal(const std::string& dev, const std::string& ip,
                                        int64_t prefix) {
  const std::string no = ip +
                         " may only go on the Trevalinor Lab card or on a card it was "
                         "approved for, and '" +
                         dev + "' is neither; nothing was changed";
  if (IsLoopback(options_.sys_class_net, dev)) return no;
  if (labnet::IsCard(dev, options_.sys_class_net)) return "";
  Snapshot();
  auto card = approved_->find(AsciiUpper(capture::AdapterId(dev)));
  if (card == approved_->end()) return no;
  auto at = card->second.find(ip);
  return at != card->second.end() && at->second == prefix ? "" : no;
}

bool LinuxChangeBackend::Journaled(const pyjson::Object& item) {
  if (!journaled_) {
    journaled_.emplace();
    // The journal is the user's own file: opened by descriptor, never through a link, only
    // when it is a regular file of that user with a single name in a folder of theirs.
    const long uid = platform::InvokingUser(options_.uid);
    const int fd = options_.journal.empty() ? -1 : platform::OpenUserFile(options_.journal, uid);
    if (fd >= 0) {
      try {
        const Journal journal(
            "/proc/self/fd/" + std::to_string(fd), [] { return std::chrono::system_clock::now(); },
            uid);
        for (const pyjson::ObjectPtr& applied : journal.Outstanding()) {
          journaled_->insert(ItemKey(*applied));
        }
      } catch (const std::exception&) {
        journaled_->clear();  // a journal that does not read vouches for nothing
      }
      close(fd);
    }
  }
  return journaled_->count(ItemKey(item)) > 0;
}

bool IsRuleKind(const pyjson::Object& item) {
  const std::string kind = Kind(item);
  return kind == "firewall" || kind == "snmp_firewall" || kind == "gateway_firewall";
}

std::string RuleStatement(const pyjson::Object& item) {
  const std::string name = Field(item, "name");
  for (char c : name) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!plain) throw std::runtime_error("The rule name holds a character rules cannot carry");
  }
  const std::string comment = " accept comment \"" + name + "\"";
  if (Kind(item) == "gateway_firewall") return "meta l4proto tcp" + comment;
  const char* proto = Kind(item) == "snmp_firewall" ? "udp" : "tcp";
  return "ip daddr { " + Joined(item, "addresses", true) + " } " + proto + " dport { " +
         Joined(item, "ports", false) + " }" + comment;
}

std::map<std::string, std::vector<int64_t>> RuleHandles(std::string_view listing) {
  std::map<std::string, std::vector<int64_t>> out;
  const pyjson::Value v = pyjson::Decode(listing);
  const pyjson::Object* top = v.GetObject();
  const pyjson::Value* all = top ? top->Find("nftables") : nullptr;
  if (!all || !all->IsList()) return out;
  for (const pyjson::Value& entry : *all->AsList()) {
    const pyjson::Object* e = entry.GetObject();
    const pyjson::Value* rule = e ? e->Find("rule") : nullptr;
    const pyjson::Object* r = rule ? rule->GetObject() : nullptr;
    if (!r) continue;
    const std::optional<int64_t> handle = IntField(*r, "handle");
    const pyjson::Value* comment = r->Find("comment");
    if (handle && comment && comment->IsString()) out[comment->AsString()].push_back(*handle);
  }
  return out;
}

std::map<size_t, BatchOutcome> LinuxChangeBackend::RunBatch(
    const std::vector<const pyjson::Object*>& items, bool apply) {
  Snapshot();
  std::map<size_t, BatchOutcome> outcomes;
  std::vector<size_t> rules;
  try {
    for (size_t i = 0; i < items.size(); ++i) {
      if (IsRuleKind(*items[i])) {
        rules.push_back(i);
      } else {
        outcomes[i] = RunChange(*items[i], apply);
      }
    }
    if (!rules.empty()) outcomes.merge(Rules(items, rules, apply));
  } catch (const platform::RunError&) {
    // Outcomes reached so far stay: those changes are made and must not be reported failed.
  }
  return outcomes;
}

BatchOutcome LinuxChangeBackend::RunChange(const pyjson::Object& item, bool apply) {
  Snapshot();
  const std::string kind = Kind(item);
  try {
    if (kind == "alias") return Address(item, apply);
    if (kind == "approval") return Approval(item, apply);
    if (kind == "service_repair") return Repair(item);
    if (kind == "unblock") return {false, kNoBlockRules};
    std::map<size_t, BatchOutcome> one = Rules({&item}, {0}, apply);
    if (one.count(0)) return one[0];
    return {false, "The firewall rule could not be changed"};
  } catch (const platform::RunError&) {
    throw;
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

BatchOutcome LinuxChangeBackend::Address(const pyjson::Object& item, bool apply) {
  const std::string dev = CardName(item);
  if (dev.empty()) return NoCard(item);
  const std::string ip = IPText(item);
  std::string cidr = ip + "/" + Field(item, "prefix");
  if (apply) {
    const std::optional<int64_t> prefix = IntField(item, "prefix");
    if (std::string no = Refusal(dev, ip, prefix.value_or(0)); !no.empty()) return {false, no};
  } else {
    // None of ours ever went on a loopback card, whatever the user's journal says.
    if (IsLoopback(options_.sys_class_net, dev)) return LoopbackRefused(ip, dev);
    // Only our own address comes off: one that still carries our mark and that the user's
    // journal holds as put on by us. One that is not there is gone already.
    const std::vector<CardAddress> on = CardAddresses(executor_, dev);
    auto found =
        std::find_if(on.begin(), on.end(), [&](const CardAddress& a) { return a.ip == ip; });
    if (found == on.end()) return {true, ""};
    if (!found->deprecated || !Journaled(item)) {
      return {false,
              ip + " on '" + dev + "' was not put there by Trevalinor, so it was left on the card"};
    }
    cidr = ip + "/" + std::to_string(found->prefix);
    KeepSecondaries(options_.conf_dir, dev);
  }
  std::vector<std::string> argv = {"ip", "-4", "addr", apply ? "add" : "del", cidr, "dev", dev};
  // Deprecated at once: the address answers for the IEDs but is never picked as a source.
  if (apply) argv.insert(argv.end(), {"preferred_lft", "0"});
  const platform::Output out = executor_.Run({argv, 60s});
  if (out.exit_code == 0) return {true, ""};
  const std::string why = Failure(out);
  if (apply ? Exists(why) : Absent(why)) return {true, ""};
  return {false, why};
}

BatchOutcome LinuxChangeBackend::Approval(const pyjson::Object& item, bool apply) {
  labnet::ParamStore store(options_.param_dir.empty() ? labnet::kParamDir : options_.param_dir);
  const std::string ip = IPText(item);
  const std::string guid = Field(item, "adapter_guid");
  const std::string key = labnet::ParamStore::Key(guid, ip);
  const std::string dev = CardName(item);
  // An approval neither lets an address onto a loopback card (as an alias never goes on one)
  // nor takes one off, whatever mark it carries.
  if (const std::string loopback = LoopbackOf(options_.sys_class_net, dev, guid);
      !loopback.empty()) {
    return LoopbackRefused(ip, loopback);
  }
  if (apply) {
    const std::optional<int64_t> prefix = IntField(item, "prefix");
    if (!prefix) return {false, "The approval has no prefix length"};
    store.Approve(key, *prefix);
    return {true, ""};
  }
  store.Revoke(key);
  // The address comes off only while it still carries our mark (deprecated, never a source)
  // and the card has no address of its own from DHCP: otherwise it is not ours to take.
  if (dev.empty()) return {true, ""};
  const std::vector<CardAddress> addresses = CardAddresses(executor_, dev);
  bool dynamic = false;
  const CardAddress* ours = nullptr;
  for (const CardAddress& a : addresses) {
    dynamic = dynamic || a.dynamic;
    if (a.ip == ip && a.deprecated) ours = &a;
  }
  if (!ours || dynamic) return {true, ""};
  KeepSecondaries(options_.conf_dir, dev);
  const platform::Output out = executor_.Run(
      {{"ip", "-4", "addr", "del", ip + "/" + std::to_string(ours->prefix), "dev", dev}, 60s});
  if (out.exit_code == 0 || Absent(Failure(out))) return {true, ""};
  return {false, Failure(out)};
}

BatchOutcome LinuxChangeBackend::Repair(const pyjson::Object& item) {
  // Only the installer beside the helper's own worker runs, whatever path the item spells.
  const std::string program =
      options_.installer.empty() ? Field(item, "program") : options_.installer;
  if (!options_.installer.empty() && !SamePath(Field(item, "program"), program)) {
    return {false, kRepairFailed};
  }
  // Opened once, never through a link, judged on that descriptor and run from it: nothing can
  // be swapped in between the check and the start.
  const int fd = open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {false, kRepairFailed};
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {false, kRepairFailed};
  if (options_.require_root_installer && (st.st_uid != 0 || (st.st_mode & 022) != 0)) {
    return {false, kInstallerNotOurs};
  }
  // The installer writes its result only into a folder of the user it works for (the one who
  // asked for the elevation): that folder sits in one of root's own, so nobody else reaches it.
  const std::string dir = platform::MakeTempDir("trevalinor-labnet-");
  struct Remover {
    std::string dir;
    ~Remover() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remover{dir};
  const std::string out_dir = dir + "/out";
  const long uid = platform::InvokingUser(options_.uid);
  if (mkdir(out_dir.c_str(), 0700) != 0 ||
      (static_cast<uid_t>(uid) != geteuid() &&
       chown(out_dir.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(-1)) != 0)) {
    return {false, kRepairFailed};
  }
  const std::string result = out_dir + "/result.json";
  // This process's own descriptor as a path: the kernel starts exactly the opened file.
  const std::string opened = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
  const platform::Output out = executor_.Run({{opened, "install", "--result", result}, 120s});
  std::string answer = kRepairFailed;
  if (std::optional<std::string> text = store::fileio::ReadIfExists(result)) {
    try {
      const pyjson::Value v = pyjson::Decode(*text);
      if (const pyjson::Object* o = v.GetObject(); o && o->Has("message")) {
        answer = Field(*o, "message");
      }
    } catch (const pyjson::Error&) {
    }
  }
  if (out.exit_code != 0) return {false, answer};
  return {true, ""};
}

std::map<size_t, BatchOutcome> LinuxChangeBackend::Rules(
    const std::vector<const pyjson::Object*>& items, const std::vector<size_t>& positions,
    bool apply) {
  const std::string table = std::string("inet ") + kFirewallTable;
  std::map<std::string, std::vector<int64_t>> handles;
  const platform::Output listing =
      executor_.Run({{"nft", "-a", "-j", "list", "table", "inet", kFirewallTable}, 20s});
  if (listing.exit_code == 0) {
    handles = RuleHandles(listing.stdout_text);
  } else if (listing.stderr_text.find("No such file or directory") == std::string::npos) {
    return {};
  }
  std::map<size_t, BatchOutcome> done;
  std::string script;
  if (apply) {
    script = "add table " + table + "\nadd chain " + table + " " + kFirewallChain +
             " { type filter hook input priority 0 ; policy accept ; }\n";
  }
  size_t changes = 0;
  for (size_t i : positions) {
    const pyjson::Object& item = *items[i];
    auto found = handles.find(Field(item, "name"));
    if (apply) {
      if (found != handles.end()) continue;  // exists: done
      script += "add rule " + table + " " + kFirewallChain + " " + RuleStatement(item) + "\n";
    } else {
      if (found == handles.end()) continue;  // absent: done
      for (int64_t h : found->second) {
        script +=
            "delete rule " + table + " " + kFirewallChain + " handle " + std::to_string(h) + "\n";
      }
    }
    ++changes;
  }
  if (changes > 0) {
    const std::string dir = platform::MakeTempDir("trevalinor-nft-");
    const std::string file = dir + "/rules.nft";
    platform::Output out;
    try {
      std::ofstream(file) << script;
      out =
          executor_.Run({{"nft", "-f", file}, std::chrono::milliseconds(60000 + 15000 * changes)});
    } catch (...) {
      std::filesystem::remove_all(dir);
      throw;
    }
    std::filesystem::remove_all(dir);
    // One transaction: all made, or nothing (each rule then goes alone for its own reason).
    if (out.exit_code != 0) {
      if (positions.size() > 1) return {};
      return {{positions[0], {false, Failure(out)}}};
    }
  }
  for (size_t i : positions) done[i] = {true, ""};
  return done;
}

}  // namespace netcfg

namespace netcfg {

int HelperMain(const std::vector<std::string>& args, const std::vector<std::string>& ied_workers) {
  platform::SystemExecutor executor;
  BackendOptions backend_options;
  // The installer beside the worker the request was checked against; "" (no worker of ours)
  // is refused before anything runs.
  if (args.size() >= 3 && !ied_workers.empty()) {
    const std::string worker = OwnWorker(args[2], ied_workers);
    if (!worker.empty()) backend_options.installer = LabnetProgram(worker);
  }
  // Requests are written to <data>/network/requests, beside the journal of <data>/network.
  if (!args.empty()) {
    backend_options.journal =
        (std::filesystem::path(args[0]).parent_path().parent_path() / "journal.jsonl").string();
  }
  LinuxChangeBackend backend(executor, std::move(backend_options));
  HelperOptions options;
  options.ied_workers = ied_workers;
  options.runner = [&backend](const pyjson::Object& request) {
    return ExecuteBatch(request, backend);
  };
  return RunHelper(args, options);
}

}  // namespace netcfg

namespace netcfg {

Approved StoredApprovals(const std::string& param_dir) {
  Approved out;
  for (const auto& [key, prefix] : labnet::ParamStore(param_dir).Approved()) {
    const size_t space = key.find(' ');
    if (space == std::string::npos) continue;
    out[key.substr(0, space)][key.substr(space + 1)] = prefix;
  }
  return out;
}

}  // namespace netcfg

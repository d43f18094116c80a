/*
 * Checks a batch of network changes handed over as a request file, has it carried out and writes
 * the outcome beside that file. RunHelper settles the worker path and the user, reads the file,
 * passes its bytes through ValidateRequest and gives the request to the runner from its options. A
 * HelperRefused from the checks still produces a result file; other errors end the run without
 * one. ExecuteBatch drives a backend in chunks, and BatchScript and ParseBatchOutput are the two
 * ends of one marker-line format.
 */
#include "netcfg/helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "labnet/rules.h"
#include "netcfg/changeplan.h"
#include "netcfg/firewall.h"
#include "netcfg/ipv4.h"
#include "netcfg/items.h"
#include "netcfg/values.h"
#include "platform/paths.h"
#include "platform/userfile.h"
#include "pycompat/pycompat.h"
#include "pycompat/utf8.h"
#include "store/fileio/fileio.h"

namespace netcfg {
namespace {

namespace fs = std::filesystem;

constexpr char kChangedReason[] = "Request file changed after Trevalinor prepared it";
constexpr char kNotJSON[] = "Request file is not valid JSON";
// Thrown as a plain runtime_error and not as a refusal, so RunHelper ends with 1 and writes no
// result.
constexpr char kUnreadable[] = "network helper request could not be read";
// Written by BatchScript and looked for by ParseBatchOutput. The space at the end is part of it
// and keeps the position number apart.
constexpr char kMarker[] = "#trevalinor-change ";

[[noreturn]] void Refuse(const std::string& reason) { throw HelperRefused(reason); }

// The text a whole-text form check looks at: one final line feed is allowed.
std::string_view FormText(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

// Wants exactly n digits in one letter case; text that mixes cases fails.
bool HexRun(std::string_view text, size_t n, bool upper) {
  if (text.size() != n) return false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f');
    if (!digit && !letter) return false;
  }
  return true;
}

// Accepts only the braced upper-case form. The 38 characters are two braces and 36 inside, made of
// 32 digits in runs of 8, 4, 4, 4 and 12 with four hyphens, so text[at] stays within the text.
bool IsAdapterGUID(std::string_view text) {
  text = FormText(text);
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  text = text.substr(1, 36);
  constexpr size_t kRuns[] = {8, 4, 4, 4, 12};
  size_t at = 0;
  for (size_t i = 0; i < 5; ++i) {
    if (!HexRun(text.substr(at, kRuns[i]), kRuns[i], true)) return false;
    at += kRuns[i];
    if (i < 4) {
      if (text[at] != '-') return false;
      ++at;
    }
  }
  return true;
}

// Both marks must fit: a name of the family with its 12 digits, and exactly this group as a
// string.
bool IsRule(const pyjson::Object& item, const char* prefix, const char* group) {
  if (!IsFamilyName(FormText(Field(item, "name")), prefix)) return false;
  const pyjson::Value* g = item.Find("group");
  return g && g->IsString() && g->AsString() == group;
}

bool ValidPorts(const pyjson::Object& item) {
  const pyjson::Value* ports = item.Find("ports");
  if (!ports || !ports->IsList() || ports->AsList()->empty()) return false;
  for (const pyjson::Value& p : *ports->AsList()) {
    if (!PyIntIn(p, 1, 65535)) return false;
  }
  return true;
}

// The given text is the refusal for a list that is absent, empty or no list; a bad entry gets
// LabAddress's own reason.
void CheckAddresses(const pyjson::Object& item, const char* none) {
  const pyjson::Value* addresses = item.Find("addresses");
  if (!addresses || !addresses->IsList() || addresses->AsList()->empty()) Refuse(none);
  for (const pyjson::Value& a : *addresses->AsList()) LabAddress(a);
}

void ValidateAlias(const pyjson::Object& item) {
  if (!IsAdapterGUID(Field(item, "adapter_guid"))) Refuse("Alias item has no valid adapter GUID");
  const pyjson::Value* index = item.Find("adapter_index");
  if (!index || !PyInt(*index) || *PyInt(*index) < 1) {
    Refuse("Alias item has no valid adapter index");
  }
  // A prefix of 24 passes; 31 and 7 are refused, as is a value that is not a whole number.
  const pyjson::Value* prefix = item.Find("prefix");
  if (!prefix || !PyIntIn(*prefix, 8, 30)) Refuse("Alias prefix must be between 8 and 30");
  const pyjson::Value* ip = item.Find("ip");
  LabAddress(ip ? *ip : pyjson::Value());
}

void ValidateFirewall(const pyjson::Object& item, const std::string& ied_worker) {
  if (!IsRule(item, kMMSRulePrefix, kIEDRuleGroup))
    Refuse("Firewall item is not a Trevalinor rule");
  if (!ValidPorts(item)) Refuse("Firewall ports are invalid");
  CheckAddresses(item, "Firewall rule needs at least one address");
  // The paths are compared after links are resolved, so another spelling of the worker's path
  // still passes.
  if (!SamePath(Field(item, "program"), ied_worker)) {
    Refuse("Firewall rule must name the Trevalinor IED worker");
  }
}

void ValidateGatewayProgram(const pyjson::Object& item, const std::string& ied_worker) {
  if (!SamePath(Field(item, "program"), GatewayWorker(ied_worker))) {
    Refuse("Gateway firewall changes must name the Trevalinor gateway worker");
  }
}

// Counts characters and not bytes, so 400 accented letters pass although they take more than 400
// bytes. Letters and digits of any script are allowed, besides a few punctuation marks; an empty
// name is not.
bool IsUnblockName(std::string_view text) {
  text = FormText(text);
  size_t count = 0;
  while (!text.empty()) {
    const pycompat::Rune r = pycompat::DecodeRune(text);
    text.remove_prefix(r.size);
    if (++count > 400) return false;
    const auto c = static_cast<UChar32>(r.cp);
    if (u_isalpha(c) || u_isdigit(c)) continue;
    if (std::u32string_view(U"_ {}-.:\\()").find(r.cp) == std::u32string_view::npos) return false;
  }
  return count > 0;
}

std::string Beside(const std::string& ied_worker, const char* name) {
  return (fs::path(ied_worker).parent_path() / name).string();
}

// A request file holds at most 64 changes: far less than this.
constexpr size_t kRequestLimit = 1 << 20;

// The request when it is a regular file of the user's own, in the user's own folder (see
// platform::OpenUserFile), of at most kRequestLimit bytes; false otherwise. A FIFO or a device
// is never read.
bool ReadRequest(const std::string& path, long user, std::string& bytes) {
  const int fd = platform::OpenUserFile(path, user);
  if (fd < 0) return false;
  // One byte more than the limit is asked for, so a file that is too long shows as have above
  // 1048576 instead of being cut off without notice.
  bytes.assign(kRequestLimit + 1, '\0');
  size_t have = 0;
  bool ok = true;
  while (have < bytes.size()) {
    // One read may return only a part, so the loop goes on until the end of the file or a full
    // buffer; a read broken off by a signal is repeated.
    const ssize_t n = read(fd, bytes.data() + have, bytes.size() - have);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    have += static_cast<size_t>(n);
  }
  close(fd);
  bytes.resize(have);
  return ok && have <= kRequestLimit;
}

}  // namespace

void LabAddress(const pyjson::Value& value) {
  const std::optional<uint32_t> a = IPv4Address(value);
  if (!a) Refuse("Not an IPv4 address: " + PyRepr(value));
  // The lab service's own rules: what it would refuse on its cards is refused here too.
  const std::string dotted = FormatIPv4(*a);
  try {
    labnet::ParseAddress(dotted);
  } catch (const labnet::Error&) {
    Refuse("Address " + dotted + " cannot be used for the lab network");
  }
}

void ValidateSNMPFirewall(const pyjson::Object& item, const std::string& ied_worker) {
  if (!IsRule(item, kSNMPRulePrefix, kIEDRuleGroup)) {
    Refuse("SNMP firewall item is not a Trevalinor rule");
  }
  if (!ValidPorts(item)) Refuse("SNMP firewall ports are invalid");
  CheckAddresses(item, "SNMP firewall rule needs at least one address");
  if (!SamePath(Field(item, "program"), SNMPWorker(ied_worker))) {
    Refuse("SNMP firewall rule must name the Trevalinor SNMP engine");
  }
}

// Chooses the rules by kind and throws HelperRefused at the first one broken. ied_worker is the
// base for the other program paths, which are expected in the same folder.
void ValidateItem(const pyjson::Object& item, const std::string& ied_worker) {
  const pyjson::Value* kind_value = item.Find("kind");
  // A kind that is missing or no string becomes empty text, matches no branch and ends in the
  // refusal at the bottom.
  const std::string kind = kind_value && kind_value->IsString() ? kind_value->AsString() : "";
  // Both kinds name an adapter and an address, so they share one set of rules.
  if (kind == "alias" || kind == "approval") {
    ValidateAlias(item);
  } else if (kind == "firewall") {
    ValidateFirewall(item, ied_worker);
  } else if (kind == "snmp_firewall") {
    ValidateSNMPFirewall(item, ied_worker);
  } else if (kind == "service_repair") {
    const pyjson::Value* name = item.Find("name");
    if (!name || !name->IsString() || name->AsString() != "TrevalinorLabNet" ||
        !SamePath(Field(item, "program"), LabnetProgram(ied_worker))) {
      Refuse("Only Trevalinor's own network service program can be run");
    }
  } else if (kind == "gateway_firewall") {
    if (!IsRule(item, kGatewayRulePrefix, "Trevalinor")) {
      Refuse("Gateway firewall item is not a Trevalinor rule");
    }
    ValidateGatewayProgram(item, ied_worker);
  } else if (kind == "unblock") {
    // An unblock has no name family to match, so only the length and characters of its name are
    // checked, besides the gateway program.
    if (!IsUnblockName(Field(item, "name"))) Refuse("Not a firewall rule name");
    ValidateGatewayProgram(item, ied_worker);
  } else {
    Refuse("Unknown change kind " + (kind_value ? PyRepr(*kind_value) : std::string("None")));
  }
}

// Turns raw bytes into a request whose entries have each passed ValidateItem. One bad entry
// refuses the whole request, so nothing is carried out in part because of a form error.
pyjson::ObjectPtr ValidateRequest(std::string_view bytes, const std::string& hash,
                                  const std::string& ied_worker) {
  // The hash covers the bytes as read, byte order mark included, so it has to be compared before
  // anything is stripped or parsed.
  if (store::fileio::Sha256Hex(bytes) != hash) Refuse(kChangedReason);
  std::string_view text = bytes;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (!pycompat::IsValidUTF8(text)) Refuse(kNotJSON);
  pyjson::Value v;
  try {
    v = pyjson::Decode(text);
  } catch (const pyjson::Error&) {
    Refuse(kNotJSON);
  }
  if (!v.IsObject()) throw std::runtime_error(kUnreadable);
  const pyjson::ObjectPtr request = v.AsObject();
  const pyjson::Value* action = request->Find("action");
  // A list or object as action ends the run without a result, while a missing or unknown one is
  // refused below with a reason.
  if (action && (action->IsList() || action->IsObject())) throw std::runtime_error(kUnreadable);
  const pyjson::Value* items = request->Find("items");
  if (!action || !action->IsString() ||
      (action->AsString() != "apply" && action->AsString() != "remove") || !items ||
      !items->IsList()) {
    Refuse("Unknown helper action");
  }
  const pyjson::List& list = *items->AsList();
  if (list.empty() || list.size() > 64) Refuse("Request must contain between 1 and 64 changes");
  for (const pyjson::Value& entry : list) {
    // An entry that is no object has no "owned" and is refused here, which is why AsObject can be
    // used on it afterwards.
    const pyjson::Value* owned = entry.IsObject() ? entry.AsObject()->Find("owned") : nullptr;
    if (!owned || !Truthy(*owned)) {
      Refuse("Only changes owned by Trevalinor can be applied or removed");
    }
    ValidateItem(*entry.AsObject(), ied_worker);
  }
  return request;
}

// Runs in two passes: first all commands and keys are built, then the changes are made chunk by
// chunk. The results follow the order of the items, one for each; a request without an item list
// gives an empty list.
pyjson::ListPtr ExecuteBatch(const pyjson::Object& request, ChangeBackend& backend) {
  const pyjson::Value* action = request.Find("action");
  const bool apply = action && action->IsString() && action->AsString() == "apply";
  std::vector<const pyjson::Object*> items;
  std::vector<std::string> keys;
  if (const pyjson::Value* list = request.Find("items"); list && list->IsList()) {
    for (const pyjson::Value& entry : *list->AsList()) {
      if (!entry.IsObject()) throw std::runtime_error(kUnreadable);
      const pyjson::Object& item = *entry.AsObject();
      // The command texts read every field a change needs: a missing one fails here, before
      // anything is changed.
      (void)(apply ? ApplyCommand(item) : RemoveCommand(item));
      keys.push_back(ItemKey(item));
      // These pointers lead into the request, which must stay unchanged until the last chunk is
      // done.
      items.push_back(&item);
    }
  }
  auto results = std::make_shared<pyjson::List>();
  for (size_t start = 0; start < items.size(); start += kBatchChunk) {
    const size_t end = std::min(items.size(), start + kBatchChunk);
    const std::vector<const pyjson::Object*> chunk(items.begin() + start, items.begin() + end);
    const std::map<size_t, BatchOutcome> outcomes = backend.RunBatch(chunk, apply);
    // Outcomes are numbered within the chunk, so keys needs start + i. With start at 10, outcome 2
    // belongs to item 12.
    for (size_t i = 0; i < chunk.size(); ++i) {
      auto found = outcomes.find(i);
      // A position the batch did not report on is run on its own, so no item is left without a
      // result.
      const BatchOutcome outcome =
          found != outcomes.end() ? found->second : backend.RunChange(*chunk[i], apply);
      pyjson::ObjectPtr entry = pyjson::NewObjectSize(3);
      entry->Set("key", keys[start + i]);
      entry->Set("ok", outcome.ok);
      entry->Set("message", CutRunes(outcome.message, kMessageLimit));
      results->push_back(entry);
    }
  }
  return results;
}

// The arguments are the request path, the hash of its bytes and the worker path. Returns 0 when a
// result was written, 2 when the written result is a refusal, and 1 when the run could not be
// finished.
int RunHelper(const std::vector<std::string>& args, const HelperOptions& options) {
  if (args.size() < 3) return 1;
  const std::string& path = args[0];
  // The worker path decides which programs the rules may name: it must be our own worker, and
  // from then on only our own worker's path counts, never the folder the argument names.
  std::string ied_worker = args[2];
  if (!options.ied_workers.empty()) {
    ied_worker = OwnWorker(args[2], options.ied_workers);
    if (ied_worker.empty()) return 1;
  }
  // Before anything is changed: the request must be the asking user's own, and the result
  // must be writable for that user, or the changes would be made with no result to show.
  const long user = platform::InvokingUser(options.owner_uid);
  // For a request "/tmp/req.json" the result goes to "/tmp/req.result.json".
  const std::string result_path = WithSuffix(path, ".result.json");
  std::string bytes;
  if (!ReadRequest(path, user, bytes) || !platform::UserFileAbsent(result_path, user)) return 1;
  pyjson::ObjectPtr result = pyjson::NewObjectSize(3);
  result->Set("refused", false);
  bool refused = false;
  try {
    const pyjson::ObjectPtr request = ValidateRequest(bytes, args[1], ied_worker);
    // HelperRefused must be caught before the general handler, or a refusal would end with 1 and
    // its reason would be lost.
    result->Set("results", options.runner(*request));
  } catch (const HelperRefused& e) {
    refused = true;
    result->Set("refused", true);
    result->Set("reason", e.Reason());
    result->Set("results", std::make_shared<pyjson::List>());
  } catch (const std::exception&) {
    return 1;
  }
  std::string text;
  try {
    text = pyjson::Dumps(result);
  } catch (const std::exception&) {
    return 1;
  }
  if (!platform::WriteUserFile(result_path, text, user, false)) return 1;
  return refused ? 2 : 0;
}

// Works for paths that do not exist yet: climbs to the nearest existing folder, resolves the links
// in that part and puts the remaining names back. If /opt/app links to /srv/app, then /opt/app/new
// becomes /srv/app/new.
std::string ResolvePath(const std::string& path) {
  fs::path full = platform::Abspath(path);
  std::vector<fs::path> tail;
  fs::path head = full;
  std::error_code ec;
  while (!fs::exists(head, ec)) {
    // The root is its own parent, so without this check the climb would never end.
    if (head == head.parent_path()) break;
    tail.push_back(head.filename());
    head = head.parent_path();
  }
  if (!fs::exists(head, ec)) return full.string();
  fs::path real = fs::canonical(head, ec);
  if (ec) real = head;
  // The names were collected from last to first, so they are put back in reverse.
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) real /= *it;
  return real.string();
}

// Returns the resolved path of the matching worker from our own list, or empty text when none
// matches, which RunHelper takes as the end.
std::string OwnWorker(const std::string& given, const std::vector<std::string>& ours) {
  const std::string resolved = ResolvePath(given);
  for (const std::string& w : ours) {
    const std::string own = ResolvePath(w);
    if (own == resolved) return own;
  }
  return "";
}

bool SamePath(const std::string& a, const std::string& b) {
  return ResolvePath(a) == ResolvePath(b);
}

std::string GatewayWorker(const std::string& ied_worker) {
  return Beside(ied_worker, "tavrin_gateway");
}
std::string SNMPWorker(const std::string& ied_worker) { return Beside(ied_worker, "tavrin_snmp"); }
std::string LabnetProgram(const std::string& ied_worker) {
  return Beside(ied_worker, "trevalinor_labnet");
}

// Replaces what follows the last dot of the file name; dots in folder names do not count.
// "req.json" becomes "req" plus the suffix, while "req" and ".json" have no ending to replace and
// keep their whole name before it.
std::string WithSuffix(const std::string& path, const std::string& suffix) {
  const size_t slash = path.find_last_of('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view name = std::string_view(path).substr(base);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    if (name.find('.') == dot) return path + suffix;  // only dot first or last, or none
  }
  return path.substr(0, base + dot) + suffix;
}

std::string CutRunes(std::string_view text, size_t n) {
  size_t at = 0;
  for (size_t count = 0; at < text.size() && count < n; ++count) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(text.substr(0, at));
}

// Wraps each command in its own try, so one failure does not stop the rest, and lets it print one
// marker line such as "#trevalinor-change 0 ok". The commands' own output is dropped, and the
// white space in an error message is folded so that it stays on one line.
std::string BatchScript(const std::vector<std::string>& commands) {
  // Without Stop, many PowerShell errors would not reach the catch, and the command would be
  // reported as ok.
  std::string script = "$ErrorActionPreference='Stop'; ";
  for (size_t i = 0; i < commands.size(); ++i) {
    const std::string pos = std::to_string(i);
    script += "try { " + commands[i] + " | Out-Null; '" + kMarker + pos + " ok' } catch { '" +
              kMarker + pos + " fail ' + ($_.Exception.Message -replace '\\s+', ' ') }; ";
  }
  return script;
}

// Reads the marker lines back and ignores the other output. "#trevalinor-change 3 fail Access
// denied" gives position 3, not ok, with the message "Access denied". Positions without a line are
// absent from the map, and a later line for the same position replaces the earlier one.
std::map<size_t, BatchOutcome> ParseBatchOutput(std::string_view output, size_t count) {
  std::map<size_t, BatchOutcome> outcomes;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string line = PyStrip(output.substr(start, end - start));
    start = end + 1;
    if (line.rfind(kMarker, 0) != 0) continue;
    std::string_view rest = std::string_view(line).substr(sizeof(kMarker) - 1);
    const size_t sp1 = rest.find(' ');
    const std::string_view pos = rest.substr(0, sp1);
    // At most nine digits are taken, so the conversion below cannot overflow or throw.
    if (sp1 == std::string_view::npos || pos.empty() || pos.size() > 9 ||
        pos.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    const size_t index = std::stoul(std::string(pos));
    // A number beyond the batch belongs to no change and must not enter the map.
    if (index >= count) continue;
    rest = rest.substr(sp1 + 1);
    const size_t sp2 = rest.find(' ');
    const std::string_view word = rest.substr(0, sp2);
    if (word.empty()) continue;
    const std::string message =
        sp2 == std::string_view::npos ? std::string() : PyStrip(rest.substr(sp2 + 1));
    outcomes[index] = {word == "ok", message};
  }
  return outcomes;
}

}  // namespace netcfg

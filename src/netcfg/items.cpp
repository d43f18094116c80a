/*
 * Turns one change item into text: its key, the PowerShell command that makes or undoes the
 * change, or the sentence shown for it. The item functions pass a lambda to Read, which wraps the
 * item in an ItemFields, lets the lambda branch on "kind" and build the text, and then calls
 * Check. A missing field or a bad whole number does not throw where it is read: it is noted and
 * read as an empty text, so the lambda runs on and the unfinished text is dropped when Check
 * throws. No command is run here and no state outlives a call.
 */
#include "netcfg/items.h"

#include <cmath>
#include <optional>

#include "apperr/error.h"
#include "netcfg/values.h"

namespace netcfg {

namespace detail {

// A field that is present but null counts as found: a null "prefix" fails later as no whole
// number, not as missing.
const pyjson::Value* ItemFields::Value(const char* field) {
  const pyjson::Value* v = item_.Find(field);
  // Later misses do not overwrite the name, so the error depends on the order in which a branch
  // reads its fields.
  if (!v && missing_.empty()) missing_ = field;
  return v;
}

std::string ItemFields::Text(const char* field) {
  const pyjson::Value* v = Value(field);
  // The empty text is a placeholder that lets the caller go on building; Check turns the miss into
  // an error afterwards.
  return v ? TextOf(*v) : std::string();
}

namespace {

// A base-10 whole number text inside 64 signed bits, after the strip and without "_".
std::optional<std::string> IntegerText(const std::string& raw) {
  std::string t;
  for (char c : PyStrip(raw)) {
    if (c != '_') t += c;
  }
  // Index of the first digit. A lone sign or an empty text has nothing from there on and is
  // refused.
  size_t at = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (at == t.size()) return std::nullopt;
  // The digits are checked before stoll, which would stop at the first other character and take
  // "1.5" as 1.
  for (size_t k = at; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
  }
  try {
    // Going through the number normalises the text: "+5" becomes "5" and "007" becomes "7".
    return std::to_string(std::stoll(t));
  } catch (const std::exception&) {
    return std::nullopt;  // beyond 64 bits
  }
}

}  // namespace

// Accepts a bool, an integer of any size, a finite float or a numeric text. A null, a list or an
// object matches no branch and is noted as no whole number.
std::string ItemFields::Integer(const char* field) {
  const pyjson::Value* v = Value(field);
  std::optional<std::string> out;
  if (v) {
    if (const bool* b = v->GetBool()) {
      out = *b ? "1" : "0";
    } else if (const int64_t* i = v->GetInt()) {
      out = std::to_string(*i);
    } else if (const pyjson::BigInt* big = v->GetBigInt()) {
      // Not held to 64 bits, unlike a number given as text: 1 << 70 is written out as
      // 1180591620717411303424.
      out = big->str();
    } else if (const double* d = v->GetFloat()) {
      // Rounds toward zero, so 7.9 gives 7 and -3.9 gives -3. NaN and the infinities leave out
      // unset. BigInt keeps floats beyond the 64-bit range exact.
      if (std::isfinite(*d)) out = pyjson::BigInt(std::trunc(*d)).str();
    } else if (const std::string* s = v->GetString()) {
      out = IntegerText(*s);
    }
  }
  if (out) return *out;
  // A missing field ends up here too and is then noted in both members; Check settles which one is
  // reported.
  if (not_integer_.empty()) not_integer_ = field;
  return "";
}

// Only a missing field is noted for Check. A value that is no list gives an empty text without an
// error, and an empty list does the same.
std::string ItemFields::Joined(const char* field, const char* sep) {
  const pyjson::Value* v = Value(field);
  const pyjson::List* list = v ? v->GetList() : nullptr;
  std::string out;
  if (!list) return out;
  for (size_t k = 0; k < list->size(); ++k) {
    if (k > 0) out += sep;
    out += TextOf((*list)[k]);
  }
  return out;
}

void ItemFields::Check() const {
  // Comes first because a missing field read through Integer is also noted as no whole number, and
  // its absence is the real cause.
  if (!missing_.empty()) throw apperr::KeyError(missing_);
  if (!not_integer_.empty())
    throw apperr::ValueError("invalid literal for int() in " + not_integer_);
}

}  // namespace detail

using detail::ItemFields;

namespace {

// The pieces joined in order; the braces make the field reads happen left to right, so the
// first missing field is the first one the text names.
std::string J(std::initializer_list<std::string> pieces) {
  std::string out;
  for (const std::string& p : pieces) out += p;
  return out;
}

}  // namespace

// PowerShell expands no $ variable inside single quotes and reads a doubled quote as one: It's
// becomes 'It''s'.
std::string PSString(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

namespace {

std::string ApprovalName(ItemFields& f) {
  const std::string guid = AsciiUpper(f.Text("adapter_guid"));
  return J({guid, " ", f.Text("ip")});
}

// The guard before a block rule is switched: the rule must still be what the test says, for
// the gateway program, or the command throws the refusal and changes nothing.
std::string RuleGuard(ItemFields& f, const char* test, const char* refusal) {
  // The program comparison follows test directly, so test must end in "-or ". The refusal is set
  // between single quotes as it is and must hold none itself. The throw ends the command before
  // whatever the caller appends.
  return J({"$rule = Get-NetFirewallRule -Name ", PSString(f.Text("name")), "; ", "if (", test,
            "(($rule | Get-NetFirewallApplicationFilter).Program -ne ", PSString(f.Text("program")),
            ")) ", "{ throw '", refusal, "' }; "});
}

std::string BlockingCheck(ItemFields& f) {
  return RuleGuard(f, "$rule.Action -ne 'Block' -or $rule.Direction -ne 'Inbound' -or ",
                   "This rule is not a firewall block rule for the Trevalinor gateway; nothing was "
                   "changed");
}

// Looks at direction and program but not at the action, which BlockingCheck also tests.
std::string RestoreCheck(ItemFields& f) {
  return RuleGuard(f, "$rule.Direction -ne 'Inbound' -or ",
                   "This rule no longer belongs to the Trevalinor gateway; nothing was changed");
}

// The inbound allow rule of the IED simulators (TCP) or the SNMP devices (UDP).
std::string AllowRule(ItemFields& f, const char* display, const char* protocol) {
  // Ports and addresses are joined by bare commas, which PowerShell reads as an array: 102,8102 is
  // two ports. Quoting the joined text would make it one string.
  return J({"New-NetFirewallRule -Name ", PSString(f.Text("name")), " -DisplayName ",
            PSString(display), " -Group ", PSString(f.Text("group")), " ",
            "-Direction Inbound -Action Allow -Protocol ", protocol, " -LocalPort ",
            f.Joined("ports", ","), " ", "-LocalAddress ", f.Joined("addresses", ","), " -Program ",
            PSString(f.Text("program")), " -Profile Any"});
}

template <typename Build>
std::string Read(const pyjson::Object& item, Build build) {
  ItemFields f(item);
  std::string out = build(f);
  // Must follow build, since the fields are noted while it runs. Without this call a missing field
  // would leave a gap in the returned command.
  f.Check();
  return out;
}

}  // namespace

// The journal matches helper results and pairs "applied" with "removed" by this key, so an item
// must give the same key when it is made and when it is undone. The GUID therefore keeps the
// item's own case here, unlike in ApprovalName.
std::string ItemKey(const pyjson::Object& item) {
  return Read(item, [](ItemFields& f) -> std::string {
    // A missing kind reads as "" and falls through to the last branch; as the first field read, it
    // is still the one reported.
    const std::string kind = f.Text("kind");
    if (kind == "alias" || kind == "approval") {
      const std::string guid = f.Text("adapter_guid");
      return J({kind, ":", guid, ":", f.Text("ip")});
    }
    if (kind == "unblock" || kind == "service_repair") return J({kind, ":", f.Text("name")});
    // The allow rules share one prefix, so two of them with the same name have the same key
    // whatever their kinds.
    return J({"firewall:", f.Text("name")});
  });
}

std::string ApplyCommand(const pyjson::Object& item) {
  return Read(item, [](ItemFields& f) -> std::string {
    const std::string kind = f.Text("kind");
    if (kind == "alias") {
      const std::string index = f.Integer("adapter_index");
      const std::string ip = f.Text("ip");
      // ActiveStore holds the address only until the next restart. SkipAsSource keeps Windows from
      // choosing it as the source of outgoing traffic by itself.
      return J({"New-NetIPAddress -InterfaceIndex ", index, " -IPAddress ", ip, " -PrefixLength ",
                f.Integer("prefix"), " -AddressFamily IPv4 -SkipAsSource $true ",
                "-PolicyStore ActiveStore"});
    }
    if (kind == "approval") {
      const std::string key = PSString(kApprovedKey);
      const std::string name = PSString(ApprovalName(f));
      // The key is made only when absent, because New-Item -Force on an existing registry key
      // would wipe the approvals already in it. The later -Force lets the same approval be written
      // again.
      return J({"if (-not (Test-Path ", key, ")) { New-Item -Path ", key,
                " -Force | Out-Null }; New-ItemProperty -Path ", key, " -Name ", name, " -Value ",
                f.Integer("prefix"), " -PropertyType DWord -Force"});
    }
    if (kind == "snmp_firewall") return AllowRule(f, "Trevalinor simulated SNMP devices", "UDP");
    if (kind == "gateway_firewall") {
      // Sets no port or address limit, so the rule covers whichever TCP port the program listens
      // on, and "ports" and "addresses" are not needed in the item.
      return J({"New-NetFirewallRule -Name ", PSString(f.Text("name")), " -DisplayName ",
                PSString("Trevalinor station gateway"), " -Group ", PSString(f.Text("group")),
                " -Direction Inbound ", "-Action Allow -Protocol TCP -Program ",
                PSString(f.Text("program")), " -Profile Any"});
    }
    if (kind == "unblock") {
      const std::string guard = BlockingCheck(f);
      return J({guard, "Disable-NetFirewallRule -Name ", PSString(f.Text("name"))});
    }
    if (kind == "service_repair") {
      // The installer reports through a temporary file with a fresh GUID in its name. Its message
      // is read, the file is deleted and only then is a non-zero exit code thrown, so a failure
      // leaves no file behind. A fixed sentence stands in when no file was written. The script
      // block keeps the variables out of the caller's scope.
      return J(
          {"& { $result = Join-Path $env:TEMP ('trevalinor-labnet-' + "
           "[guid]::NewGuid().ToString('N') + '.json'); & ",
           PSString(f.Text("program")), " install --result $result; $code = $LASTEXITCODE; ",
           "$answer = if (Test-Path $result) { (Get-Content -Raw $result | ConvertFrom-Json)"
           ".message } ",
           "else { 'The Trevalinor network service could not be set up.' }; ",
           "Remove-Item $result -ErrorAction SilentlyContinue; if ($code -ne 0) { throw "
           "$answer } }"});
    }
    return AllowRule(f, "Trevalinor simulated IEDs (MMS)", "TCP");
  });
}

std::string RemoveCommand(const pyjson::Object& item) {
  return Read(item, [](ItemFields& f) -> std::string {
    const std::string kind = f.Text("kind");
    if (kind == "alias") {
      const std::string index = f.Integer("adapter_index");
      // Without -Confirm:$false the cmdlet would stop and wait for an answer.
      return J({"Remove-NetIPAddress -InterfaceIndex ", index, " -IPAddress ", f.Text("ip"),
                " -PolicyStore ActiveStore -Confirm:$false"});
    }
    if (kind == "approval") {
      const std::string name = PSString(ApprovalName(f));
      const std::string index = f.Integer("adapter_index");
      const std::string ip = f.Text("ip");
      // Drops the approval first, then the live address, but the address only if it is manual and
      // SkipAsSource, has no copy in the persistent store and the card is not on DHCP. An address
      // that was set up on the card permanently thus stays.
      return "Remove-ItemProperty -Path " + PSString(kApprovedKey) + " -Name " + name +
             " -ErrorAction SilentlyContinue; $dhcp = (Get-NetIPInterface -InterfaceIndex " +
             index +
             " -AddressFamily IPv4 -ErrorAction SilentlyContinue).Dhcp; $kept = "
             "Get-NetIPAddress -InterfaceIndex " +
             index + " -IPAddress " + ip +
             " -PolicyStore PersistentStore -ErrorAction SilentlyContinue; " +
             "Get-NetIPAddress -InterfaceIndex " + index + " -IPAddress " + ip +
             " -PolicyStore ActiveStore " +
             "-ErrorAction SilentlyContinue | Where-Object { $_.SkipAsSource -and "
             "$_.PrefixOrigin -eq 'Manual' " +
             "-and -not $kept -and $dhcp -ne 'Enabled' } | Remove-NetIPAddress -Confirm:$false";
    }
    if (kind == "unblock") {
      const std::string guard = RestoreCheck(f);
      return J({guard, "Enable-NetFirewallRule -Name ", PSString(f.Text("name"))});
    }
    if (kind == "service_repair") {
      // Undoing a repair changes nothing; the command only prints a line, so that the item still
      // has one to run.
      return "Write-Output 'The Trevalinor network service stays installed'";
    }
    return J({"Remove-NetFirewallRule -Name ", PSString(f.Text("name"))});
  });
}

std::string Describe(const pyjson::Object& item) {
  return Read(item, [](ItemFields& f) -> std::string {
    const std::string kind = f.Text("kind");
    // Read before the branches, so an item without "action" fails even for the kinds whose
    // sentence ignores it.
    const bool keep = f.Text("action") == "keep";
    if (kind == "alias") {
      if (keep) {
        return J({"Use address ", f.Text("ip"), " that is already on '", f.Text("adapter_name"),
                  "' for ", f.Text("for")});
      }
      const std::string ip = f.Text("ip");
      // Read as text, not through Integer: the sentence shows the value as given, and one that is
      // no whole number fails only in ApplyCommand.
      const std::string prefix = f.Text("prefix");
      return J({"Add address ", ip, "/", prefix, " to '", f.Text("adapter_name"), "' for ",
                f.Text("for")});
    }
    if (kind == "approval") {
      if (keep) {
        return J({"Trevalinor already puts ", f.Text("ip"), " on '", f.Text("adapter_name"),
                  "' while ", f.Text("for"), " runs"});
      }
      const std::string ip = f.Text("ip");
      const std::string prefix = f.Text("prefix");
      return J({"Let Trevalinor put ", ip, "/", prefix, " on '", f.Text("adapter_name"), "' while ",
                f.Text("for"), " runs (added at Start, removed at Stop)"});
    }
    if (kind == "snmp_firewall") {
      if (keep) return "The firewall rule for the simulated SNMP devices already exists";
      // The ports are spaced for reading here, "102, 8102", while the command needs "102,8102".
      return J({"Allow other devices to reach the simulated SNMP devices on UDP port ",
                f.Joined("ports", ", "), " through the firewall"});
    }
    if (kind == "gateway_firewall") {
      if (keep) return "The firewall rule for the Trevalinor gateway already exists";
      return "Allow other computers to reach the Trevalinor gateway (IEC 104, DNP3 or Modbus TCP) "
             "through the firewall";
    }
    if (kind == "unblock") {
      return "Switch off a firewall rule that blocks the Trevalinor gateway (this PC made it when "
             "its 'allow access?' question was closed); clean-up switches it on again";
    }
    if (kind == "service_repair") {
      return "Set up the Trevalinor network service, which puts these addresses on at Start and "
             "takes them off at Stop (it was missing, switched off or out of date)";
    }
    if (keep) return "The firewall rule for Trevalinor already exists";
    return J({"Allow other devices to reach the simulated IEDs on TCP port ",
              f.Joined("ports", ", "), " through the firewall"});
  });
}

// Does not read "action", so an item without one can still be described for its removal.
std::string DescribeRemoval(const pyjson::Object& item) {
  return Read(item, [](ItemFields& f) -> std::string {
    const std::string kind = f.Text("kind");
    if (kind == "alias") {
      const std::string ip = f.Text("ip");
      return J({"Remove address ", ip, " that Trevalinor added to '", f.Text("adapter_name"), "'"});
    }
    if (kind == "approval") {
      const std::string ip = f.Text("ip");
      return J({"Stop Trevalinor putting ", ip, " on '", f.Text("adapter_name"), "'"});
    }
    if (kind == "unblock") {
      return "Switch the firewall rule that blocked the gateway on again, as it was before";
    }
    if (kind == "snmp_firewall") {
      return "Remove the firewall rule that Trevalinor added for the simulated SNMP devices";
    }
    if (kind == "gateway_firewall") {
      return "Remove the firewall rule that Trevalinor added for its gateway";
    }
    if (kind == "service_repair") return "Leave the Trevalinor network service installed";
    return "Remove the firewall rule that Trevalinor added for the simulated IEDs";
  });
}

}  // namespace netcfg

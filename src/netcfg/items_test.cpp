/*
 * Pins the exact wording of keys, commands and descriptions, since the command text is what
 * PowerShell will run. Two builders, Alias and Rule, make complete items, and the tests change or
 * delete single fields to reach a branch or an error. Whole texts are compared where the full
 * command matters, and substrings where one part of it is in question.
 */
#include "netcfg/items.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apperr/error.h"

namespace netcfg {
namespace {

using pyjson::Value;
using ::testing::HasSubstr;

// An address item with its fields filled in. It is built anew on each call, so a test may change
// its copy freely; setting "kind" to "approval" turns it into an approval item.
pyjson::ObjectPtr Alias() {
  auto o = pyjson::NewObject();
  o->Set("kind", "alias")
      .Set("adapter_guid", "{ABC}")
      .Set("adapter_index", 7)
      .Set("adapter_name", "Lab")
      .Set("ip", "192.168.10.5")
      .Set("prefix", 24)
      .Set("for", "IED1")
      .Set("owned", true)
      .Set("action", "add");
  return o;
}

// A firewall, unblock or repair item, depending on kind. The addresses stand out of order to show
// that they are not sorted, and the program path holds a single quote so that the quoting is
// exercised.
pyjson::ObjectPtr Rule(const char* kind, const char* name) {
  auto o = pyjson::NewObject();
  o->Set("kind", kind)
      .Set("name", name)
      .Set("group", "Quorveland Haugen")
      .Set("addresses", pyjson::NewList({Value("10.0.0.2"), Value("10.0.0.1")}))
      .Set("ports", pyjson::NewList({Value(102), Value(8102)}))
      .Set("program", "/opt/o'x/tavrin_ied")
      .Set("owned", true)
      .Set("action", "add");
  return o;
}

TEST(ItemsTest, AliasCommandsReadWholeNumbers) {
  auto item = Alias();
  EXPECT_EQ(ApplyCommand(*item),
            "New-NetIPAddress -InterfaceIndex 7 -IPAddress 192.168.10.5 -PrefixLength 24 "
            "-AddressFamily IPv4 -SkipAsSource $true -PolicyStore ActiveStore");
  EXPECT_EQ(RemoveCommand(*item),
            "Remove-NetIPAddress -InterfaceIndex 7 -IPAddress 192.168.10.5 -PolicyStore "
            "ActiveStore -Confirm:$false");
  // One case for each form Integer accepts: floats cut toward zero, a text with blanks and an
  // underscore, a bool, a signed text and a number beyond 64 bits.
  const struct {
    Value index;
    const char* text;
  } cases[] = {{Value(7.9), "7"},
               {Value(-3.9), "-3"},
               {Value(" 1_2 "), "12"},
               {Value(true), "1"},
               {Value("+5"), "5"},
               {Value::FromBigInt(pyjson::BigInt(1) << 70), "1180591620717411303424"}};
  for (const auto& c : cases) {
    item->Set("adapter_index", c.index);
    // The space after the number closes the match; without it an expected "1" would also be found
    // in "12".
    EXPECT_THAT(ApplyCommand(*item), HasSubstr(std::string("-InterfaceIndex ") + c.text + " "))
        << c.text;
  }
}

TEST(ItemsTest, FieldErrors) {
  // Checks both the kind and the text of the error. ApplyCommand must throw; if it returns, the
  // next line records the failure.
  auto expect_error = [](const pyjson::Object& item, apperr::Kind kind, const char* message) {
    try {
      ApplyCommand(item);
      ADD_FAILURE() << "no error for " << message;
    } catch (const apperr::Error& e) {
      EXPECT_EQ(e.kind(), kind);
      EXPECT_STREQ(e.what(), message);
    }
  };
  auto item = Alias();
  // Null is a value that is there, so it fails as no whole number and not as missing.
  item->Set("prefix", nullptr);
  expect_error(*item, apperr::Kind::kInvalid, "invalid literal for int() in prefix");
  // "prefix" is still null here, so both errors are noted in one run and the test shows which of
  // them is thrown.
  item->Delete("ip");
  expect_error(*item, apperr::Kind::kMissingKey, "'ip'");  // a missing field wins
  item = Alias();
  // In turn: not finite, a dot among the digits, one above the largest signed 64-bit number, and
  // no digits at all.
  for (Value bad : {Value(NAN), Value("1.5"), Value("9223372036854775808"), Value("")}) {
    item->Set("adapter_index", bad);
    expect_error(*item, apperr::Kind::kInvalid, "invalid literal for int() in adapter_index");
  }
  auto no_kind = Alias();
  // Without a kind the key is built as for a firewall rule, and this item has no "name" either.
  // The error must still be about "kind", which was read first.
  no_kind->Delete("kind");
  EXPECT_THROW(ItemKey(*no_kind), apperr::Error);
  try {
    // Reads the message only; that an error is thrown at all is settled by the EXPECT_THROW above.
    ItemKey(*no_kind);
  } catch (const apperr::Error& e) {
    EXPECT_STREQ(e.what(), "'kind'");
  }
}

TEST(ItemsTest, Keys) {
  EXPECT_EQ(ItemKey(*Alias()), "alias:{ABC}:192.168.10.5");
  auto approval = Alias();
  approval->Set("kind", "approval").Set("adapter_guid", "{abc}");
  EXPECT_EQ(ItemKey(*approval), "approval:{abc}:192.168.10.5");  // the item's own case
  EXPECT_EQ(ItemKey(*Rule("gateway_firewall", "G")), "firewall:G");
  EXPECT_EQ(ItemKey(*Rule("snmp_firewall", "S")), "firewall:S");
  // An unknown kind falls back to the firewall prefix.
  EXPECT_EQ(ItemKey(*Rule("something", "X")), "firewall:X");
  EXPECT_EQ(ItemKey(*Rule("unblock", "U")), "unblock:U");
  EXPECT_EQ(ItemKey(*Rule("service_repair", "TrevalinorLabNet")),
            "service_repair:TrevalinorLabNet");
}

TEST(ItemsTest, RuleCommandsQuoteNamesAndPaths) {
  auto rule = Rule("firewall", "Quorvelandhaugen-MMS-0123456789ab");
  EXPECT_EQ(ApplyCommand(*rule),
            "New-NetFirewallRule -Name 'Quorvelandhaugen-MMS-0123456789ab' -DisplayName "
            "'Trevalinor simulated IEDs (MMS)' -Group 'Quorveland Haugen' -Direction Inbound "
            "-Action Allow -Protocol TCP -LocalPort 102,8102 -LocalAddress 10.0.0.2,10.0.0.1 "
            "-Program '/opt/o''x/tavrin_ied' -Profile Any");
  EXPECT_EQ(RemoveCommand(*rule),
            "Remove-NetFirewallRule -Name 'Quorvelandhaugen-MMS-0123456789ab'");
  // The same two ports as in the command, but with a space after the comma.
  EXPECT_EQ(Describe(*rule),
            "Allow other devices to reach the simulated IEDs on TCP port 102, 8102 through the "
            "firewall");
  // A text in place of a list joins to nothing and raises no error, hence the two spaces in a row
  // in both expected texts.
  rule->Set("ports", "102");
  EXPECT_THAT(ApplyCommand(*rule), HasSubstr("-LocalPort  -LocalAddress"));
  EXPECT_EQ(Describe(*rule),
            "Allow other devices to reach the simulated IEDs on TCP port  through the firewall");

  auto snmp = Rule("snmp_firewall", "Trevalinor-SNMP-0123456789ab");
  EXPECT_THAT(ApplyCommand(*snmp), HasSubstr("'Trevalinor simulated SNMP devices'"));
  EXPECT_THAT(ApplyCommand(*snmp), HasSubstr("-Protocol UDP -LocalPort 102,8102 "));

  auto unblock = Rule("unblock", "It's");
  EXPECT_THAT(ApplyCommand(*unblock), HasSubstr("Disable-NetFirewallRule -Name 'It''s'"));
  // The guard has to open the command, so that its throw comes before the rule is switched.
  EXPECT_THAT(ApplyCommand(*unblock),
              ::testing::StartsWith("$rule = Get-NetFirewallRule -Name 'It''s'; "));
  // The whole guard is spelled out here: the direction test, the program comparison with its quote
  // doubled, the refusal, and only then the switch.
  EXPECT_EQ(RemoveCommand(*unblock),
            "$rule = Get-NetFirewallRule -Name 'It''s'; if ($rule.Direction -ne 'Inbound' -or "
            "(($rule | Get-NetFirewallApplicationFilter).Program -ne '/opt/o''x/tavrin_ied')) "
            "{ throw 'This rule no longer belongs to the Trevalinor gateway; nothing was changed' "
            "}; Enable-NetFirewallRule -Name 'It''s'");

  auto repair = Rule("service_repair", "TrevalinorLabNet");
  // The item's name does not appear, as removing a repair only prints this line.
  EXPECT_EQ(RemoveCommand(*repair),
            "Write-Output 'The Trevalinor network service stays installed'");
  EXPECT_THAT(ApplyCommand(*repair),
              HasSubstr("& '/opt/o''x/tavrin_ied' install --result $result"));
}

TEST(ItemsTest, ApprovalCommandsNameTheRegistryValue) {
  auto item = Alias();
  // A lower-case GUID, so that the upper-casing in the value name shows in the expected command.
  item->Set("kind", "approval").Set("adapter_guid", "{ab-cd}");
  EXPECT_EQ(ApplyCommand(*item),
            "if (-not (Test-Path '" + std::string(kApprovedKey) + "')) { New-Item -Path '" +
                kApprovedKey + "' -Force | Out-Null }; New-ItemProperty -Path '" + kApprovedKey +
                "' -Name '{AB-CD} 192.168.10.5' -Value 24 -PropertyType DWord -Force");
  // Covers the lookup that spares an address which is also in the persistent store.
  EXPECT_THAT(RemoveCommand(*item),
              HasSubstr("Get-NetIPAddress -InterfaceIndex 7 -IPAddress 192.168.10.5 -PolicyStore "
                        "PersistentStore"));
}

TEST(ItemsTest, Descriptions) {
  auto alias = Alias();
  EXPECT_EQ(Describe(*alias), "Add address 192.168.10.5/24 to 'Lab' for IED1");
  EXPECT_EQ(DescribeRemoval(*alias), "Remove address 192.168.10.5 that Trevalinor added to 'Lab'");
  // The same item is changed step by step from here on, so each expectation builds on the fields
  // set before it.
  alias->Set("action", "keep");
  EXPECT_EQ(Describe(*alias), "Use address 192.168.10.5 that is already on 'Lab' for IED1");
  alias->Set("kind", "approval");
  EXPECT_EQ(Describe(*alias), "Trevalinor already puts 192.168.10.5 on 'Lab' while IED1 runs");
  alias->Set("action", "add");
  EXPECT_EQ(Describe(*alias),
            "Let Trevalinor put 192.168.10.5/24 on 'Lab' while IED1 runs (added at Start, "
            "removed at Stop)");
  // These two kinds ignore "action", so a kept item and an added one must read the same.
  for (const char* kind : {"service_repair", "unblock"}) {
    auto keep = Rule(kind, "n"), add = Rule(kind, "n");
    keep->Set("action", "keep");
    EXPECT_EQ(Describe(*keep), Describe(*add)) << kind;
  }
  auto gateway = Rule("gateway_firewall", "g");
  gateway->Set("action", "keep");
  EXPECT_EQ(Describe(*gateway), "The firewall rule for the Trevalinor gateway already exists");
  EXPECT_EQ(DescribeRemoval(*gateway),
            "Remove the firewall rule that Trevalinor added for its gateway");
}

}  // namespace
}  // namespace netcfg

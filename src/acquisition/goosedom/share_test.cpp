/*
 * Checks the choice of uplink and the sharing rules with tables of small JSON inputs and their
 * expected results. The uplink tests run PickUplink and AdvancedChoices over one adapter list and
 * compare PyLower with fixed cases and with Python itself. The rule tests feed hand-written
 * uplinks to Shares, Confirmed, Hold, Risk and Status, so they don't depend on how an uplink was
 * picked. The comparison with Python is skipped when python3 gives no output; the rest needs no
 * outside program.
 */
#include "acquisition/goosedom/share.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace acquisition::goosedom {
namespace {

Value J(std::string_view text) { return pyjson::Decode(text); }
std::string C(const Value& v) { return pyjson::Compact(v); }

// Each adapter stands for one rule. The first two are the only candidates for the automatic wired
// choice; the fourth would beat them by its default route if it weren't the loopback adapter. The
// fifth has an empty name, so its label must come from the description, and the third and eighth
// aren't connected.
constexpr const char* kAdapters = R"([
 {"guid":"{AAAAAAAA-0000-0000-0000-000000000001}","name":"Ethernet 2","status":"Up","kind":"ethernet"},
 {"guid":"{AAAAAAAA-0000-0000-0000-000000000002}","name":"ethernet","status":"Up","kind":"ethernet"},
 {"guid":"{AAAAAAAA-0000-0000-0000-000000000003}","name":"Lab","status":"Down","kind":"virtual_lab"},
 {"guid":"{AAAAAAAA-0000-0000-0000-000000000004}","name":"Loop","description":"NPCAP LoopBack Adapter","status":"Up","kind":"ethernet","default_route":true},
 {"guid":"{AAAAAAAA-0000-0000-0000-000000000005}","name":"","description":"Wireless","status":"Up","kind":"wifi"},
 {"guid":"{AAAAAAAA-0000-0000-0000-000000000006}","name":"tun0","status":"Up","kind":"vpn"},
 {"guid":"{AAAAAAAA-0000-0000-0000-000000000007}","name":"bt","status":"Up","kind":"bluetooth"},
 {"guid":"{AAAAAAAA-0000-0000-0000-000000000008}","name":"Cable","status":"Disconnected","kind":"ethernet"}
])";

TEST(GooseUplink, PickUplinkTable) {
  // Shared by two cases: a guid that differs from an adapter's just in letter case, and an empty
  // adapter list. Both must report the lost choice, not pick something else.
  const char* vanished =
      R"({"guid":"","label":"","kind":"","connected":false,"auto":false,"why":"chosen","reason":"The adapter chosen under Advanced is not on this PC any more, so GOOSE stays inside."})";
  // The expected text is the whole choice as compact JSON, so a new or reordered key in the choice
  // breaks every row.
  struct Case {
    const char* adapters;
    const char* network;
    const char* want;
  } cases[] = {
      // Equal lower-cased names: the shorter first; the loopback adapter's route never counts.
      {kAdapters, "null",
       R"({"guid":"{AAAAAAAA-0000-0000-0000-000000000002}","label":"ethernet","kind":"ethernet","connected":true,"auto":true,"why":"wired","reason":""})"},
      {R"([{"guid":"g1","name":"Ethernet 2","status":"Up","kind":"ethernet","default_route":true},
           {"guid":"g2","name":"ethernet","status":"Up","kind":"ethernet"}])",
       "{}",
       R"({"guid":"g1","label":"Ethernet 2","kind":"ethernet","connected":true,"auto":true,"why":"wired","reason":""})"},
      // A disconnected chosen adapter is still the uplink.
      {kAdapters, R"({"goose_uplink_guid":"{AAAAAAAA-0000-0000-0000-000000000008}"})",
       R"({"guid":"{AAAAAAAA-0000-0000-0000-000000000008}","label":"Cable","kind":"ethernet","connected":false,"auto":false,"why":"chosen","reason":""})"},
      {kAdapters, R"({"goose_uplink_guid":"{aaaaaaaa-0000-0000-0000-000000000001}"})", vanished},
      {"[]", R"({"goose_uplink_guid":"x"})", vanished},
      {kAdapters, R"({"mode":"lab","adapter_guid":"{AAAAAAAA-0000-0000-0000-000000000003}"})",
       R"({"guid":"{AAAAAAAA-0000-0000-0000-000000000003}","label":"Lab","kind":"virtual_lab","connected":false,"auto":true,"why":"lab","reason":""})"},
      {kAdapters, R"({"mode":"loopback","adapter_guid":"{AAAAAAAA-0000-0000-0000-000000000003}"})",
       R"({"guid":"{AAAAAAAA-0000-0000-0000-000000000002}","label":"ethernet","kind":"ethernet","connected":true,"auto":true,"why":"wired","reason":""})"},
      // The label falls back to the description, then to the guid value.
      {R"([{"guid":7,"status":"Up"}])", R"({"goose_uplink_guid":7.0})",
       R"({"guid":7,"label":7,"kind":"","connected":true,"auto":false,"why":"chosen","reason":""})"},
      {"[]", "null",
       R"({"guid":"","label":"","kind":"","connected":false,"auto":true,"why":"","reason":"No connected wired network adapter was found, so GOOSE stays inside Trevalinor. Plug in a network cable, or choose an adapter under Advanced."})"},
  };
  for (const Case& c : cases) {
    // GetObject gives a plain pointer into this value, so the value is held in a local during the
    // call. For the text "null" the pointer is null, which is how the missing network section is
    // tested.
    Value net = J(c.network);
    EXPECT_EQ(C(PickUplink(*J(c.adapters).AsList(), net.GetObject())), c.want)
        << c.adapters << " " << c.network;
  }
}

TEST(GooseUplink, AdvancedChoicesAndLoopback) {
  std::string out;
  for (const ObjectPtr& c : AdvancedChoices(*J(kAdapters).AsList())) {
    out += TextOf(*c->Find("label")) + "|" + TextOf(*c->Find("warning")) + "\n";
  }
  // The loopback, vpn and bluetooth adapters are gone, while Lab and Cable remain although neither
  // is up. The list order is kept, and the warning appears for Wi-Fi alone.
  EXPECT_EQ(out,
            "Ethernet 2|\nethernet|\nLab|\nWireless|Wi-Fi usually drops GOOSE from simulated "
            "IEDs; use a cable when you can.\nCable|\n");
  // Both words are needed, in any case and in either field. The last row is a JSON string, not an
  // object, so it has no fields to search and gives false.
  struct Case {
    const char* adapter;
    bool loopback;
  } cases[] = {
      {R"({"description":"Npcap Loopback Adapter"})", true},
      {R"({"name":"LOOPBACK via npcap"})", true},
      {R"({"name":"npcap","description":"loopback"})", true},
      {R"({"name":"Npcap"})", false},
      {R"({"name":"Loopback"})", false},
      {R"("npcap loopback")", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNpcapLoopback(J(c.adapter)), c.loopback) << c.adapter;
}

TEST(GooseUplink, PyLowerTable) {
  // The sigma rows cover each way out of the search: a word end, a word start, a lone sigma, a
  // full stop or mark passed over, and a digit, which isn't cased and so leaves the sigma normal.
  // The last two rows hold broken UTF-8, where each undecodable byte gives its own U+FFFD: the
  // three bytes of an encoded surrogate give three.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ABC xyz 09", "abc xyz 09"},
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // ΟΔΟΣ -> final sigma
      {"\u03A3\u0391", "\u03C3\u03B1"},
      {"\u03A3", "\u03C3"},
      {"\u0391\u03A3.", "\u03B1\u03C2."},
      {"\u0391\u03A3\u0301\u0391", "\u03B1\u03C3\u0301\u03B1"},  // a mark is passed over
      {"1\u03A3", "1\u03C3"},
      {"\u0130X", "i\u0307x"},
      {"\xC3\x84\xFF\xC3", "\u00E4\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(PyLower(c.in), c.out) << c.in;
}

// python3's str.lower on random texts of characters its Unicode tables assign, with capital
// sigma placed among cased letters, marks and punctuation so that both sigma rules are hit.
TEST(GooseUplink, PyLowerMatchesPython) {
  // The fixed seed repeats the same texts on the same Python. Characters its tables don't assign
  // are left out because Python returns them unchanged, while ICU may already know a lower-case
  // form. Half of the characters come from the short list around sigma, as a free draw would
  // hardly ever hit the sigma rules. json.dumps escapes everything outside ASCII and line breaks
  // too, so each pair arrives as one plain line.
  const char* script = R"PY(
import json, random, sys, unicodedata
rng = random.Random(40)
assigned = [c for c in range(0x110000)
            if unicodedata.category(chr(c)) not in ("Cn", "Cs", "Co")]
near = "\u03a3\u0391\u03b1AZ .'\u0301\u00ad\u02b0\u00b7\u2019\u05f4-1"
for _ in range(3000):
    n = rng.randint(1, 8)
    s = "".join(rng.choice(near) if rng.random() < 0.5 else chr(rng.choice(assigned))
                for _ in range(n))
    sys.stdout.write(json.dumps([s, s.lower()]) + "\n")
)PY";
  // The script travels in an environment variable, so its quotes and backslashes need no escaping
  // for the shell. Error output is dropped, and a missing python3 shows up as no output.
  std::string cmd = "python3 -c \"$GOOSE_PY\" 2>/dev/null";
  // Has to come before popen, because the child process takes its copy of the environment when it
  // starts.
  setenv("GOOSE_PY", script, 1);
  // The deleter closes the pipe on every way out, including the early return inside GTEST_SKIP.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  // popen starts a shell, so it succeeds even without python3. This catches a failed pipe or
  // process; the count after the loop catches the missing interpreter.
  if (!p) GTEST_SKIP() << "python3 not available";
  std::string line;
  int compared = 0;
  char buf[4096];
  while (fgets(buf, sizeof buf, p.get())) {
    line += buf;
    // fgets returns at most one buffer, so a longer line comes in pieces. They are gathered until
    // the newline, since half a pair can't be decoded.
    if (line.empty() || line.back() != '\n') continue;
    Value pair = J(line);
    line.clear();
    const List& l = *pair.AsList();
    EXPECT_EQ(PyLower(l[0].AsString()), l[1].AsString()) << C(pair);
    ++compared;
  }
  // No pair at all means Python didn't run, which is a reason to skip, not a failure.
  if (compared == 0) GTEST_SKIP() << "python3 not available";
  // A script that stops partway would otherwise pass on the few pairs it managed to write.
  EXPECT_EQ(compared, 3000);
}

TEST(GooseShareRules, ReachSharesConfirmed) {
  Value up = J(R"({"guid":"{G}","label":"Eth","kind":"ethernet"})");
  Value none = J(R"({"guid":"","label":""})");
  // The rows show that the comparison is exact: "Outside" is returned as it stands but doesn't
  // share, and a confirmation for {g} doesn't cover {G}. A null goose_reach comes back as the text
  // None.
  struct Case {
    const char* network;
    const char* reach;
    bool shares, confirmed;
  } cases[] = {
      {"{}", "inside", false, false},
      {R"({"goose_reach":"Outside"})", "Outside", false, false},
      {R"({"goose_reach":null})", "None", false, false},
      {R"({"goose_reach":"outside"})", "outside", true, false},
      {R"({"goose_reach":"outside","goose_share_guid":"{G}"})", "outside", true, true},
      {R"({"goose_reach":"outside","goose_share_guid":"{g}"})", "outside", true, false},
  };
  for (const Case& c : cases) {
    Value net = J(c.network);
    EXPECT_EQ(Reach(net.GetObject()), c.reach) << c.network;
    EXPECT_EQ(Shares(net.GetObject(), *up.AsObject()), c.shares) << c.network;
    EXPECT_EQ(Confirmed(net.GetObject(), *up.AsObject()), c.confirmed) << c.network;
    // Without a guid there is no adapter to share on, so every row must give false here, even
    // those that say "outside".
    EXPECT_FALSE(Shares(net.GetObject(), *none.AsObject()));
  }
  EXPECT_EQ(Reach(nullptr), "inside");
}

TEST(GooseShareRules, HoldTable) {
  Value up = J(R"({"guid":"{G}","label":"Eth"})");
  // Has another guid than the confirmed one and a null label, so one row checks both the renewed
  // question and the fallback wording.
  Value other = J(R"({"guid":"{H}","label":null})");
  Value real = J(R"([{"role":"simulated"},{"role":"real"}])");
  // An IED without a role must not count as real.
  Value sim = J(R"([{"role":"simulated"},{}])");
  std::string confirm =
      "This project has real IEDs. Confirm before Trevalinor sends GOOSE next to them on ";
  // The rows follow the order of the tests in Hold. The first would be held for two reasons but
  // isn't shared, so nothing is reported. The third lacks the library and has a real IED, and the
  // library message wins. After that, the stored guid decides whether the question is asked.
  struct Case {
    const char* network;
    const Value* uplink;
    bool npcap;
    const Value* ieds;
    StateMessage want;
  } cases[] = {
      {"{}", &up, false, &real, {"", ""}},
      {R"({"goose_reach":"outside"})", &up, false, &sim,
       {"share_held", "libpcap isn't installed, so GOOSE can't leave this PC."}},
      {R"({"goose_reach":"outside"})", &up, false, &real,
       {"share_held", "libpcap isn't installed, so GOOSE can't leave this PC."}},
      {R"({"goose_reach":"outside"})", &up, true, &real, {"confirm", confirm + "Eth."}},
      {R"({"goose_reach":"outside","goose_share_guid":"{G}"})", &up, true, &real, {"", ""}},
      {R"({"goose_reach":"outside","goose_share_guid":"{G}"})", &other, true, &real,
       {"confirm", confirm + "the network adapter."}},
      {R"({"goose_reach":"outside"})", &up, true, &sim, {"", ""}},
  };
  for (const Case& c : cases) {
    Value net = J(c.network);
    EXPECT_EQ(Hold(net.GetObject(), *c.uplink->AsObject(), c.npcap, *c.ieds->AsList()), c.want)
        << c.network;
  }
}

TEST(GooseShareRules, RiskTable) {
  Value wired = J(R"({"kind":"ethernet"})"), wifi = J(R"({"kind":"wifi"})");
  Value real = J(R"([{"role":"real"}])"), sim = J("[]");
  // Wi-Fi adds a reason without raising the level, while a real IED or received real GOOSE raises
  // it to "high". The third row also fixes the order of the reasons, with Wi-Fi last.
  struct Case {
    const Value* uplink;
    const Value* ieds;
    bool heard;
    const char* want;
  } cases[] = {
      {&wired, &sim, false, R"({"level":"warning","reasons":[]})"},
      {&wifi, &sim, false,
       R"({"level":"warning","reasons":["Wi-Fi usually drops GOOSE from simulated IEDs."]})"},
      {&wifi, &real, false,
       R"({"level":"high","reasons":["This project has real IEDs; a real IED may act on the GOOSE or already send the same GOOSE.","Wi-Fi usually drops GOOSE from simulated IEDs."]})"},
      {&wired, &sim, true,
       R"({"level":"high","reasons":["GOOSE from real devices is being received on this adapter."]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(C(Risk(*c.uplink->AsObject(), *c.ieds->AsList(), c.heard)), c.want);
  }
}

TEST(GooseShareRules, StatusTable) {
  Value up = J(R"({"label":"Eth"})"), bare = J("{}");
  // The first row sets a hold against a snapshot that says "sharing", and the hold must win. The
  // others have no hold, so the snapshot decides; an uplink in "error" and a null snapshot both
  // end in "inside".
  struct Case {
    const Value* uplink;
    const char* hold_state;
    const char* snapshot;
    StateMessage want;
  } cases[] = {
      {&up, "share_held", R"({"share":"sharing"})", {"share_held", "held"}},
      {&up, "", R"({"share":"real_hold"})",
       {"confirm",
        "A real device is sending GOOSE on Eth. Confirm before Trevalinor sends GOOSE next to it."}},
      {&up, "", R"({"share":"sharing"})", {"sharing", "GOOSE is shared on Eth. Protection is on."}},
      {&bare, "", R"({"share":"checking"})",
       {"checking", "Checking the network adapter for real devices before sending GOOSE\u2026"}},
      {&up, "", R"({"share":"off","uplink":"open"})",
       {"listening", "GOOSE stays inside Trevalinor. Real GOOSE on Eth is heard. Nothing is sent."}},
      {&up, "", R"({"uplink":"error"})",
       {"inside", "GOOSE stays inside Trevalinor. Nothing is sent to the network."}},
      {&up, "", "null", {"inside", "GOOSE stays inside Trevalinor. Nothing is sent to the network."}},
  };
  for (const Case& c : cases) {
    Value snap = J(c.snapshot);
    // "held" is passed in every row, so the rows with an empty hold state also prove that the
    // message is ignored without a state.
    EXPECT_EQ(Status(*c.uplink->AsObject(), c.hold_state, "held", snap.GetObject()), c.want)
        << c.snapshot;
  }
}

}  // namespace
}  // namespace acquisition::goosedom

/*
 * Checks the lab set-up service from its refusal texts up to whole user operations, using fakes
 * for the network cards, the lab service, the project, the run and the elevated helper. A typical
 * case sets up the fakes through a Bench, calls the service, and then compares three traces: the
 * requests sent to the lab service, the records in the lab journal and the addresses left on the
 * card. The journal links the operations, because what an addition records decides what a later
 * release or removal takes off. Some cases bind the run's start and stop hooks to the service,
 * since the lock order and the restart of an IED show only then. Refusals are compared as whole
 * sentences, so a changed wording in the service has to be changed here too.
 */
#include "labsetup/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "labsetup/detail.h"
#include "labsetup/test_fakes.h"

namespace labsetup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace labsetup::testing;

// Turns the outcome of a call into one text: empty when it returned, "code: message" for the
// service's own refusal, "other: ..." for another standard exception. Comparing against
// "validation: ..." therefore checks the error code as well as the words, and comparing against ""
// proves that nothing was thrown.
std::string Refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const apperr::Error& e) {
    return e.code() + ": " + e.message();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

// ---- Texts ----

TEST(LabTexts, SentencesOfRefusedRunsAndReleases) {
  // Outer blanks go first and trailing stops second, once each: "  the card is gone.. " becomes
  // "the card is gone.." and then "the card is gone". Stops inside or at the front are kept.
  EXPECT_EQ(Sentence("  the card is gone.. "), "the card is gone");
  EXPECT_EQ(Sentence(" . . "), ". ");  // a blank uncovered by the stops stays
  // A text of nothing but stops ends up empty, which the longer sentences below treat as having no
  // reason to give.
  EXPECT_EQ(Sentence("  ..."), "");

  EXPECT_EQ(Listed({{"10.0.0.1", "A"}}), "10.0.0.1 (A)");
  EXPECT_EQ(Listed({{"10.0.0.1", "A"}, {"10.0.0.2", ""}}), "10.0.0.1 (A) and 10.0.0.2");
  EXPECT_EQ(Listed({{"10.0.0.1", ""}, {"10.0.0.2", "B"}, {"10.0.0.3", "C"}}),
            "10.0.0.1, 10.0.0.2 (B) and 10.0.0.3 (C)");

  // One sentence per failure, then closing advice chosen from the reasons. "busy" leads to Start
  // again and Repair, while "already belongs" or "already used" leads to stopping the other
  // device. Two reasons that both say "Start again" get no further advice unless one of them is
  // about an address in use. With one failure the advice names the IED; with two it says "that
  // IED".
  const struct {
    std::vector<Failure> failures;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{{"10.0.0.1", "A", "", "The system did not add 10.0.0.1: busy."}},
       "A cannot start on 10.0.0.1: The system did not add 10.0.0.1: busy. Press Start again. If "
       "it keeps failing, press Repair on Network > This PC lab network."},
      {{{"10.0.0.1", "A", "", "10.0.0.1 already belongs to another card of this PC"}},
       "A cannot start on 10.0.0.1: 10.0.0.1 already belongs to another card of this PC. Stop the "
       "other device that uses this address, or give A another address in Network > Set up lab "
       "network."},
      {{{"10.0.0.1", "A", "", "x. Press Start again"}, {"10.0.0.2", "B", "", " .. "}},
       "A cannot start on 10.0.0.1: x. Press Start again. B cannot start on 10.0.0.2. Press Start "
       "again. If it keeps failing, press Repair on Network > This PC lab network."},
      {{{"10.0.0.1", "A", "", "then press Start again"}, {"10.0.0.2", "B", "", "Start again."}},
       "A cannot start on 10.0.0.1: then press Start again. B cannot start on 10.0.0.2: Start "
       "again."},
      {{{"10.0.0.1", "A", "", "Start again"}, {"10.0.0.2", "B", "", "already used; Start again"}},
       "A cannot start on 10.0.0.1: Start again. B cannot start on 10.0.0.2: already used; Start "
       "again. Stop the other device that uses an address, or give that IED another address in "
       "Network > Set up lab network."},
  };
  for (const auto& c : cases) EXPECT_EQ(RunRefused(c.failures), c.text);

  // No wanted addresses means no refusal even though the service is off: a run whose addresses are
  // already on the card can start without the service.
  EXPECT_EQ(ServiceDownForRun({}, "is off"), "");
  EXPECT_EQ(
      ServiceDownForRun({{"10.0.0.1", "A"}, {"10.0.0.2", "B"}}, "does not answer"),
      "The lab network service does not answer, so Trevalinor could not put 10.0.0.1 (A) and "
      "10.0.0.2 (B) on the Trevalinor Lab card. Press Repair on Network > This PC lab network "
      "(this PC asks once), then press Start again.");

  EXPECT_EQ(ReleaseLeft({}), "");
  // The second reason, " . ", holds no words, so its brackets are left out entirely. Unlike a
  // refused run, the entries name the card and are separated by semicolons, because one release
  // can cover several cards.
  EXPECT_EQ(ReleaseLeft({{"10.0.0.1", "", "Trevalinor Lab", "the lab network service is off"},
                         {"192.168.1.50", "", "Ethernet", " . "}}),
            "Trevalinor could not take these addresses off their network card: 10.0.0.1 on "
            "Trevalinor Lab (the lab network service is off); 192.168.1.50 on Ethernet. It tries "
            "again at the next Stop and when Trevalinor closes; a restart of this PC also removes "
            "them. If this keeps happening, press Repair on Network > This PC lab network.");
}

// ---- Rows and status ----

TEST(LabRows, JudgementOfEachAddress) {
  Bench b;
  b.win.adapters.push_back(Card(kWifi, "Wi-Fi", "wifi", {"10.20.0.5/16"}));
  b.win.adapters.push_back(Card("{DDDDDDDD-0000-1111-2222-333344445555}", "Dock", "ethernet",
                                {"172.16.0.1/24"}, "Disconnected"));
  // An address on the lab card itself must not count as another card's address, which row 6
  // checks.
  b.win.Put(kLab, "10.9.0.7");
  // The second argument is the address the ARP question starts from, here the Ethernet card's own.
  // An answer is found again only for the same pair of address and source.
  b.Known("192.168.1.60", "192.168.1.10", true);   // a real device answers
  b.Known("192.168.1.130", "192.168.1.10", true);  // the first candidate is taken too
  b.Known("192.168.1.131", "192.168.1.10", false);
  b.Known("192.168.1.61", "192.168.1.10", false);
  b.projects->reserved = {{"10.9.0.50", "SNMP \u00b7 Switch"}};
  b.projects->ieds = {
      {"a", "A", "10.9.0.1", ""},          // ok
      {"b", "B", "10.9.0.2", "10.9.0.3"},  // typed twice below: duplicates of each other
      {"c", "C", "10.9.0.4", ""},          // typed empty: missing despite its SCL address
      {"d", "D", "", ""},                  // trimmed
      {"e", "E", "300.1.1.1", ""},         // invalid
      {"f", "F", "10.20.0.5", ""},         // the Wi-Fi card's own address
      {"g", "G", "10.9.0.7", ""},          // only on the lab card itself
      {"h", "H", "172.16.0.9", ""},        // range of a disconnected card
      {"i", "I", "192.168.1.99", ""},      // connected card, no answer yet
      {"j", "J", "192.168.1.60", ""},      // a real device, with a free alternative
      {"k", "K", "192.168.1.61", ""},      // asked: nobody
      {"l", "L", "10.9.0.50", ""},         // reserved by an SNMP device
  };
  const Status s = b.s.GetStatus(std::map<std::string, std::string>{
      {"a", "10.9.0.1"},
      {"b", "10.9.0.9"},
      {"c", ""},
      {"d", " 192.168.5.20 "},
      {"k", "192.168.1.61"},
      {"l", "10.9.0.50"},
      {"h", "172.16.0.9"},
      {"e", "300.1.1.1"},
      {"f", "10.20.0.5"},
      {"g", "10.9.0.7"},
      {"i", "192.168.1.99"},
      {"j", "192.168.1.60"},
  });
  // b and a second IED on the same address.
  b.projects->ieds.push_back({"m", "M", "10.9.0.9", ""});
  const Status dup = b.s.GetStatus(std::map<std::string, std::string>{{"b", "10.9.0.9"}});

  ASSERT_EQ(s.rows.size(), 12u);
  // Row 1 has no entry because it is judged in the second status below. A null hint means that
  // only the address and the verdict are compared for that row.
  const struct {
    size_t row;
    const char* ip;
    const char* status;
    const char* hint;
  } want[] = {
      {0, "10.9.0.1", "ok",
       "Only on this PC. Ping, MMS and GOOSE work here like on a real network."},
      {2, "", "missing",
       "This IED has no address in its file. Type the address it should answer at."},
      {3, "192.168.5.20", "ok", nullptr},
      {4, "300.1.1.1", "invalid", nullptr},
      {5, "10.20.0.5", "other_card",
       "10.20.0.5 is the address of \u201cWi-Fi\u201d on this PC. Pick another address."},
      {6, "10.9.0.7", "ok", nullptr},
      {7, "172.16.0.9", "same_range",
       "In the same range as Dock (172.16.0.1/24). That's fine: it stays on this PC."},
      {8, "192.168.1.99", "checking",
       "Asking Ethernet whether a real device uses 192.168.1.99\u2026"},
      {9, "192.168.1.60", "real_device",
       "A real device on Ethernet uses 192.168.1.60. While Trevalinor uses it, this PC reaches the "
       "simulator, not that device."},
      {10, "192.168.1.61", "same_range",
       "In the same range as Ethernet (192.168.1.10/24); no real device answered there. It stays "
       "on this PC."},
      {11, "10.9.0.50", "duplicate",
       "SNMP \u00b7 Switch uses 10.9.0.50. Each IED needs its own address."},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.row);
    const Row& r = s.rows[w.row];
    EXPECT_EQ(r.ip, w.ip);
    EXPECT_EQ(r.status, w.status);
    if (w.hint) {
      EXPECT_EQ(r.hint, w.hint);
    }
  }
  // Compared outside the table because the text is put together from the shared address rule,
  // which a plain character pointer in the table cannot hold.
  EXPECT_EQ(s.rows[4].hint,
            std::string("Not an address Trevalinor can use: ") + kAddressText + ".");
  EXPECT_TRUE(s.rows[3].yours);
  EXPECT_FALSE(s.rows[0].yours);
  EXPECT_TRUE(s.rows[6].on_card);
  EXPECT_EQ(s.rows[7].card, "Dock");
  EXPECT_EQ(s.rows[9].alternative, "192.168.1.131");
  // One row without an ARP answer, row 8, is enough to mark the whole page as still checking.
  EXPECT_TRUE(s.checking);
  EXPECT_TRUE(s.ready);
  EXPECT_TRUE(s.active == false);
  EXPECT_THAT(s.card_ips, ElementsAre("10.9.0.7"));
  // The questions: each row in a connected card's network (whatever its verdict), and the
  // candidates of the used one.
  std::vector<std::string> asked;
  for (const Question& q : Questions(s.rows, s.reals, *b.asker)) asked.push_back(q.address);
  EXPECT_THAT(asked, ElementsAre("10.20.0.5", "192.168.1.130", "192.168.1.131", "192.168.1.132",
                                 "192.168.1.133", "192.168.1.60", "192.168.1.61", "192.168.1.99"));

  ASSERT_EQ(dup.rows.size(), 13u);
  // Both sides of a clash are marked and each hint names the other IED, so the user can correct
  // either one.
  EXPECT_EQ(dup.rows[1].status, "duplicate");
  EXPECT_EQ(dup.rows[1].hint, "M also uses 10.9.0.9. Each IED needs its own address.");
  EXPECT_EQ(dup.rows[12].hint, "B also uses 10.9.0.9. Each IED needs its own address.");
}

TEST(LabStatus, ProblemsAndServiceUpdate) {
  // The card recorded but gone: its address counts among the other cards'.
  {
    Bench b;
    // The first adapter of the bench is the lab card. Its recorded GUID stays, which makes the
    // card "missing" rather than "not created yet".
    b.win.adapters.erase(b.win.adapters.begin());
    b.projects->ieds = {{"a", "A", "192.168.1.10", ""}};
    const Status s = b.s.GetStatus();
    EXPECT_FALSE(s.card_present);
    EXPECT_FALSE(s.ready);
    EXPECT_EQ(s.problem,
              "The Trevalinor Lab card is missing (removed from the system?). Press Repair.");
    EXPECT_EQ(s.rows[0].status, "other_card");
  }
  // The service off while addresses this program added are still on the card.
  {
    Bench b;
    b.win.running = false;
    b.win.Put(kLab, "10.9.0.1");
    b.win.Put(kLab, "10.9.0.2");
    b.win.Put(kLab, "10.9.0.3");
    b.Record("applied", "lab_address", "10.9.0.1");
    b.Record("applied", "lab_address", "10.9.0.3");
    b.projects->in_use = {{"10.9.0.3", "Station gateway"}};
    // The recorded GUID's letter case does not matter.
    for (char& c : b.win.lab_card) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(b.s.GetStatus().problem,
              "The lab network service is off, so Trevalinor cannot take 10.9.0.1 off the card. "
              "Run turns the service back on (this PC asks once), or press Repair.");
    // As soon as something runs, the leftover address is no longer named and the shorter sentence
    // appears, although the card and the journal are unchanged.
    b.runtime->running = {"x"};
    EXPECT_EQ(b.s.GetStatus().problem,
              "The lab network service is off. Run turns it back on (this PC asks once), or press "
              "Repair.");
  }
  // service_update by the version the service gave last.
  const struct {
    // The version is compared as a number: "10" is newer than "3", which a comparison of texts
    // would get wrong. A text that is no number counts as old, while an empty one means that no
    // version was given and asks for no update.
    std::string version;
    bool update;
  } versions[] = {{"2", true}, {"x", true}, {"3", false}, {"10", false}, {"", false}};
  for (const auto& v : versions) {
    SCOPED_TRACE(v.version);
    Bench b;
    b.win.version = v.version;
    b.Lab({{"a", "A", "", "10.9.0.1"}});
    // The service keeps the version from the replies it gets, so a run has to talk to the lab
    // service before the status can judge it.
    b.s.EnsureForRun(kLab, {"a"});
    EXPECT_EQ(b.s.GetStatus().service_update, v.update);
  }
}

TEST(LabStatus, SettledBuildsAtMostFourTimes) {
  Bench b;
  // No ARP answer is prepared for this address in the Ethernet card's network, so its row cannot
  // get beyond "checking" however long the service waits.
  b.projects->ieds = {{"a", "A", "192.168.1.50", ""}};
  const int reads = b.win.adapter_reads;
  b.s.Use({});  // the row stays "checking": not blocking, but waited for three times
  // Each build of the status reads the adapters once, which makes the read count a measure of the
  // builds. The limit matters because a silent network would otherwise keep the user's Use waiting
  // without end.
  EXPECT_EQ(b.win.adapter_reads - reads, 5);  // four builds, then the answer's status

  Bench quick;
  quick.projects->ieds = {{"a", "A", "192.168.1.50", ""}};
  // This answer is given when the question is asked, not known beforehand, so the first build
  // still finds the row checking and the second finds it settled. The third read belongs to the
  // status that Use returns.
  quick.arp.Set("192.168.1.50", "192.168.1.10", false);
  const int quick_reads = quick.win.adapter_reads;
  quick.s.Use({});
  EXPECT_EQ(quick.win.adapter_reads - quick_reads, 3);  // checking, then answered
  // Nothing was typed, yet the address from the file is now stored as the lab address: Use writes
  // the judged address of the row into the project.
  EXPECT_EQ(quick.projects->ieds[0].lab_ip, "192.168.1.50");
}

TEST(LabStatus, PingChecksTheAddressFirst) {
  Bench b;
  // Loopback and empty addresses are refused with the bare address rule, before an echo is tried.
  EXPECT_EQ(Refusal([&] { b.s.Ping("127.0.0.1"); }), std::string("validation: ") + kAddressText);
  EXPECT_EQ(Refusal([&] { b.s.Ping(""); }), std::string("validation: ") + kAddressText);
  // The leading blank is removed before the address is checked and used.
  EXPECT_TRUE(b.s.Ping(" 10.9.0.1").ok);
  // Silence is a normal result and not a refusal: the call returns with ok false and zero time and
  // TTL.
  const Pinged silent = b.s.Ping("10.9.0.2");
  EXPECT_FALSE(silent.ok);
  EXPECT_EQ(silent.ms, 0u);
  EXPECT_EQ(silent.ttl, 0u);
}

// ---- Changes through the lab-network service ----

TEST(LabChanges, OneAtATimeUntilTheServiceSaysItTakesBatches) {
  Bench b;
  b.win.version = "";  // an old service that gives no version
  b.Lab({{"a", "A", "", "10.9.0.1"}, {"b", "B", "", "10.9.0.2"}, {"c", "C", "", "10.9.0.3"}});
  // Without a version the service cannot be known to take a list, so each address travels in its
  // own request after the status question.
  b.s.EnsureForRun(kLab, {"a", "b"});
  EXPECT_THAT(b.win.Ops(), ElementsAre("status", "add ip=10.9.0.1", "add ip=10.9.0.2"));

  b.win.version = "2";
  b.win.requests.clear();
  // The addresses of a and b are already on the card and are not sent again. A single remaining
  // address uses the "ip" form even though batches are now possible.
  b.s.EnsureForRun(kLab, {"a", "b", "c"});  // the status learns version 2: one request for c
  EXPECT_THAT(b.win.Ops(), ElementsAre("status", "add ip=10.9.0.3"));
  // The run's list is empty because EnsureForRun was called directly, not through a start. None of
  // the three addresses is needed any more, so all of them may come off.
  b.s.Release();  // nothing runs: all three come off in one batch
  EXPECT_THAT(b.win.Ops().back(), "remove ips=10.9.0.1,10.9.0.2,10.9.0.3");
  EXPECT_THAT(b.win.On(kLab), IsEmpty());
  // A batch is one request but still leaves one record per address, so that each address can be
  // followed separately. Removal records carry no IED name.
  EXPECT_THAT(b.Records(),
              ElementsAre("applied lab_address 10.9.0.1 [A]", "applied lab_address 10.9.0.2 [B]",
                          "applied lab_address 10.9.0.3 [C]", "removed lab_address 10.9.0.1",
                          "removed lab_address 10.9.0.2", "removed lab_address 10.9.0.3"));
}

TEST(LabChanges, PartialBatches) {
  Bench b;
  // With the bench's own version three missing addresses go out as one "ips" request, unlike the
  // case above.
  b.Lab({{"a", "A", "", "10.9.0.1"}, {"b", "B", "", "10.9.0.2"}, {"c", "C", "", "10.9.0.3"}});
  b.win.refuse = {{"10.9.0.2", "10.9.0.2 already belongs to \u201cEthernet\u201d on this PC"}};
  // ok true but one address missing from the reply: it fails with the reply's message.
  b.win.after = [](const Request& r, Reply& reply) {
    if (r.op != "add") return;
    reply.addresses.erase(std::remove(reply.addresses.begin(), reply.addresses.end(), "10.9.0.3"),
                          reply.addresses.end());
  };
  const std::string refused = Refusal([&] { b.s.EnsureForRun(kLab, {"a", "b", "c"}); });
  EXPECT_THAT(b.win.Ops(), ElementsAre("status", "add ips=10.9.0.1,10.9.0.2,10.9.0.3"));
  EXPECT_EQ(
      refused,
      "validation: B cannot start on 10.9.0.2: 10.9.0.2 already belongs to \u201cEthernet\u201d "
      "on this PC. C cannot start on 10.9.0.3: 10.9.0.2 already belongs to "
      "\u201cEthernet\u201d on this PC. Stop the other device that uses an address, or give "
      "that IED another address in Network > Set up lab network.");
  EXPECT_THAT(b.Records(),
              ElementsAre("applied lab_address 10.9.0.1 [A]",
                          "failed lab_address 10.9.0.2 [B] 10.9.0.2 already belongs to "
                          "\u201cEthernet\u201d on this PC",
                          "failed lab_address 10.9.0.3 [C] 10.9.0.2 already belongs to "
                          "\u201cEthernet\u201d on this PC"));

  // Batch removals: ok false with a failed map removes the others; without one, none.
  b.win.after = nullptr;
  b.win.refuse.clear();
  b.projects->mode = "loopback";
  b.Record("applied", "lab_address", "10.9.0.3");  // the service had added it after all
  b.win.refuse = {{"10.9.0.3", "The system did not remove 10.9.0.3: busy"}};
  EXPECT_THAT(Refusal([&] { b.s.Release(); }),
              HasSubstr("10.9.0.3 on Trevalinor Lab (The system did not remove 10.9.0.3: busy)"));
  EXPECT_THAT(b.win.On(kLab), ElementsAre("10.9.0.3"));
  b.win.refuse.clear();
  b.win.Put(kLab, "10.9.0.1");
  b.Record("applied", "lab_address", "10.9.0.1");
  b.win.after = [](const Request& r, Reply& reply) {
    if (r.op != "remove") return;
    reply.ok = false;
    reply.message = "the request is not valid";
  };
  EXPECT_THAT(Refusal([&] { b.s.Release(); }),
              HasSubstr("10.9.0.1 on Trevalinor Lab (the request is not valid); 10.9.0.3 on "
                        "Trevalinor Lab (the request is not valid)"));
}

TEST(LabChanges, LostAnswersAreReconciledWithTheCard) {
  // A single addition whose answer was lost while the card shows the address: applied.
  {
    Bench b;
    b.win.version = "";
    b.Lab({{"a", "A", "", "10.9.0.1"}});
    // The hook puts the address on the card and then loses the answer. It clears itself first, so
    // that the questions asked afterwards to find out what happened are answered normally.
    b.win.before = [&](const Request& r) {
      if (r.op == "add") {
        b.win.Put(kLab, "10.9.0.1");
        b.win.before = nullptr;
        throw std::runtime_error("the lab network service did not answer");
      }
    };
    b.s.EnsureForRun(kLab, {"a"});
    // The card decides when the answer is lost. It shows the address, so the run goes ahead and
    // the journal says applied without any trace of the lost reply.
    EXPECT_THAT(b.Records(), ElementsAre("applied lab_address 10.9.0.1 [A]"));
  }
  // Lost with a silent service and nothing shown: not sure, so "requested" stays outstanding.
  {
    Bench b;
    b.win.version = "";
    b.Lab({{"a", "A", "", "10.9.0.1"}});
    // The first status passes and everything after it throws, including the questions asked to
    // settle the lost addition. The service is thus known to run when the addition is sent and
    // silent when its outcome is checked.
    b.win.before = [&](const Request& r) {
      if (r.op != "status" || b.win.requests.size() > 1)
        throw std::runtime_error("the lab network service did not answer");
    };
    EXPECT_EQ(Refusal([&] { b.s.EnsureForRun(kLab, {"a"}); }),
              "validation: A cannot start on 10.9.0.1: the lab network service did not answer. "
              "Press Start again. If it keeps failing, press Repair on Network > This PC lab "
              "network.");
    // The addition may still take effect later, so it is neither applied nor failed. The
    // "requested" record keeps the address outstanding, and the next release looks for it on the
    // card.
    EXPECT_THAT(b.Records(), ElementsAre("requested lab_address 10.9.0.1 [A] the lab network "
                                         "service did not answer; the next release checks the "
                                         "card again"));
    // A single removal lost while the service is silent and the card no longer shows it:
    // journaled failed with the note, no failure reported.
    b.runtime->running.clear();
    b.projects->mode = "loopback";
    b.win.before = nullptr;
    b.win.Put(kLab, "10.9.0.1");
    // The removal takes effect, its answer is lost, and the hook then swaps itself for one that
    // refuses everything. Just the card can tell that the address is gone.
    b.win.before = [&](const Request& r) {
      if (r.op == "remove") {
        b.win.Find(kLab)->addresses.clear();
        b.win.before = [](const Request&) { throw std::runtime_error("no answer"); };
        throw std::runtime_error("no answer");
      }
    };
    // This works because of the "requested" record left by the lost addition; without an
    // outstanding record RemoveOwn sends nothing. The caller hears no failure since the address is
    // off the card.
    EXPECT_EQ(Refusal([&] { b.s.RemoveOwn("10.9.0.1", "Station gateway"); }), "");
    EXPECT_EQ(b.Records().back(),
              "failed lab_address 10.9.0.1 no answer; the next release checks the card again");
  }
}

TEST(LabChanges, OutstandingFoldsTheJournal) {
  Bench b;
  b.win.Put(kLab, "10.9.0.1");
  b.win.Put(kLab, "10.9.0.2");
  b.win.Put(kLab, "10.9.0.3");
  for (const char* e : {"requested", "applied", "failed", "removed"})
    b.Record(e, "lab_address", "10.9.0.1");
  b.Record("requested", "lab_address", "10.9.0.2");
  b.Record("failed", "lab_address", "10.9.0.2");
  b.Record("applied", "real_address", "10.9.0.3");  // another kind
  b.s.RemoveOwn("10.9.0.1", "SCADA master");
  b.s.RemoveOwn("10.9.0.3", "SCADA master");
  // Without an outstanding lab record nothing is sent at all, not even a status question.
  EXPECT_THAT(b.win.Ops(), IsEmpty());
  b.s.RemoveOwn("10.9.0.2", "SCADA master");
  EXPECT_THAT(b.win.Ops(), ElementsAre("remove ip=10.9.0.2"));
}

TEST(LabChanges, OutstandingFollowsTheFileAsItGrowsOrIsReplaced) {
  Bench b;
  for (const char* ip : {"10.9.0.1", "10.9.0.2", "10.9.0.3", "10.9.0.4"}) b.win.Put(kLab, ip);
  // Keeps just the removals, so the status questions that may come between them do not matter to
  // the comparison.
  auto removes = [&] {
    std::vector<std::string> out;
    for (const std::string& op : b.win.Ops()) {
      if (op.rfind("remove", 0) == 0) out.push_back(op);
    }
    return out;
  };
  b.Record("applied", "lab_address", "10.9.0.1");
  b.s.RemoveOwn("10.9.0.1", "SCADA master");
  // Another program (the elevated helper) appends to the same file; half a line waits for
  // its end.
  netcfg::Journal other(b.journal->Path(), [] { return std::chrono::system_clock::now(); });
  auto item = pyjson::NewObject();
  item->Set("kind", "lab_address").Set("card", kLab).Set("ip", "10.9.0.2");
  other.Append("applied", item, "", pyjson::Value(""));
  b.s.RemoveOwn("10.9.0.2", "SCADA master");
  // The line has no end yet. It must be neither taken as a record nor reported as unreadable, and
  // reading must resume at its start once the rest arrives.
  std::ofstream(b.journal->Path(), std::ios::app) << "{\"event\": \"applied\", \"item\": {";
  b.s.RemoveOwn("10.9.0.3", "SCADA master");
  std::ofstream(b.journal->Path(), std::ios::app)
      << "\"kind\": \"lab_address\", \"card\": \"" << kLab << "\", \"ip\": \"10.9.0.3\"}}\r\n";
  // The same call that sent nothing before now sends a removal. The list below has exactly three
  // entries, which also proves that the call with the half line sent none.
  b.s.RemoveOwn("10.9.0.3", "SCADA master");
  EXPECT_THAT(removes(),
              ElementsAre("remove ip=10.9.0.1", "remove ip=10.9.0.2", "remove ip=10.9.0.3"));
  // A journal put in its place is read from its start.
  const std::string fresh = b.dir.path() + "/fresh.jsonl";
  netcfg::Journal replaced(fresh, [] { return std::chrono::system_clock::now(); });
  item->Set("ip", "10.9.0.4");
  replaced.Append("applied", item, "", pyjson::Value(""));
  // The rename puts a different file under the same path. What was folded from the old file, along
  // with the offset reached in it, no longer applies.
  std::filesystem::rename(fresh, b.journal->Path());
  b.win.Put(kLab, "10.9.0.1");
  b.s.RemoveOwn("10.9.0.1", "SCADA master");  // its removal was in the old file only
  b.s.RemoveOwn("10.9.0.4", "SCADA master");
  EXPECT_EQ(removes().size(), 4u);
  EXPECT_EQ(removes().back(), "remove ip=10.9.0.4");
}

// ---- Real cards ----

TEST(LabRealCards, EnsureRealOwnAndTheRequestedRecordBeforeTheCall) {
  Bench b;
  b.win.has_approved = true;
  b.win.approved = {{kEth, {{"192.168.1.50", 24}, {"192.168.1.51", 0}}}};
  b.Wire();
  const struct {
    std::string address;
    std::string refusal;
  } cases[] = {
      {"192.168.1.10", ""},  // already on the card: nothing to do
      {"192.168.1.51",
       "validation: SNMP \u00b7 Switch: 192.168.1.51 is not approved for this "
       "card. Open Network setup and apply the address plan."},
      {"192.168.1.52",
       "validation: SNMP \u00b7 Switch: 192.168.1.52 is not approved for this "
       "card. Open Network setup and apply the address plan."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Refusal([&] { b.s.EnsureRealOwn(kEth, c.address, "SNMP \u00b7 Switch"); }),
              c.refusal);
  }
  // Both the address that is already there and the unapproved ones are decided from the card and
  // the approvals, before the lab service is asked anything.
  EXPECT_THAT(b.win.Ops(), IsEmpty());

  // Version 2 can change several addresses on the lab card, but the real cards need version 3. A
  // service that is too old gets the same refusal as one that does not run.
  b.win.version = "2";
  EXPECT_EQ(Refusal([&] { b.s.EnsureRealOwn(kEth, "192.168.1.50", "SNMP \u00b7 Switch"); }),
            "validation: The Trevalinor network helper is not running, so 192.168.1.50 cannot be "
            "used. Open Network \u203a This PC lab network and press Repair.");
  b.win.version = "3";
  // Takes a copy of the journal at the moment the request goes out. The "requested" record has to
  // be there already: if the program ended during the call, an address on a real card would
  // otherwise be left with no trace.
  std::vector<std::string> at_call;
  b.win.before = [&](const Request& r) {
    if (r.op == "add") at_call = b.Records();
  };
  EXPECT_EQ(Refusal([&] { b.s.EnsureRealOwn(kEth, "192.168.1.50", "SNMP \u00b7 Switch"); }), "");
  EXPECT_THAT(at_call, ElementsAre("requested real_address 192.168.1.50 [SNMP \u00b7 Switch]"));
  EXPECT_EQ(b.Records().back(), "applied real_address 192.168.1.50 [SNMP \u00b7 Switch]");
  // The first status belongs to the attempt under version 2 and the second to this one, so the
  // version is asked afresh for each attempt. No "add" was sent to the older service.
  EXPECT_THAT(b.win.Ops(), ElementsAre("status", "status", "add ips=192.168.1.50 card"));
  // The lab card is not a real card, whatever the letter case of the GUID it is asked with.
  EXPECT_FALSE(b.s.RealCardsReady(kLab));
  std::string lower = kLab;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_FALSE(b.s.RealCardsReady(lower));
  EXPECT_TRUE(b.s.RealCardsReady(kEth));

  // The release takes it off (the service marked it), but never a hand-made approved address.
  b.win.Put(kEth, "192.168.1.60");
  // Approval alone gives no right to remove: this address is approved and on the card, but no
  // request for it was recorded, so the release leaves it there.
  b.win.approved[kEth]["192.168.1.60"] = 24;
  b.s.Release();
  EXPECT_THAT(b.win.On(kEth), ElementsAre("192.168.1.10", "192.168.1.60"));
  EXPECT_EQ(b.Records().back(), "removed real_address 192.168.1.50");
}

// A run's real-card addition of a station's 40 addresses whose answer was lost: the lab
// service puts nothing on after its client gave up, so what the card shows then is all it
// will hold. That is recorded, and the stop takes it off again, whether the service had put
// all of them on or only some.
TEST(LabRealCards, WhatALostAdditionPutOnIsTakenOffAtTheStop) {
  // With all 40 addresses on the card the run may start despite the lost answer. With 10 or none
  // of them some IEDs have no address, so the run is refused.
  const struct {
    const char* name;
    size_t put_on;  // addresses on the card when the client gave up
    bool refused;
  } cases[] = {{"all on", 40, false}, {"some on", 10, true}, {"none on", 0, true}};
  for (const auto& c : cases) {
    Bench b;
    b.win.has_approved = true;
    std::vector<IED> ieds;
    std::vector<std::string> ids;
    for (int k = 1; k <= 40; ++k) {
      const std::string ip = "10.60.0." + std::to_string(k);
      b.win.approved[kEth][ip] = 16;
      ieds.push_back({"ied" + std::to_string(k), "IED " + std::to_string(k), "", ip});
      ids.push_back(ieds.back().id);
    }
    b.Wire();
    b.projects->ieds = ieds;
    b.projects->mode = "lab";
    b.projects->guid = kEth;
    b.win.before = [&](const Request& r) {
      if (r.op != "add") return;
      std::lock_guard lock(b.win.mu);
      // Puts on the first addresses in the order of the request and marks them as the service's
      // own. Using at(k) up to 40 also depends on a single request carrying the whole station; a
      // split request would break the "all on" case.
      for (size_t k = 0; k < c.put_on; ++k) b.win.Put(kEth, r.ips.at(k), true);
      throw std::runtime_error("the lab network service did not answer");
    };
    EXPECT_EQ(Refusal([&] { b.s.EnsureForRun(kEth, ids); }).empty(), !c.refused) << c.name;
    b.win.before = nullptr;
    b.runtime->running.clear();
    // Ending the session succeeds in each case, including the one where 30 of the 40 addresses
    // never reached the card: those have nothing to take off and are not failures.
    EXPECT_EQ(Refusal([&] { b.s.EndSession(); }), "") << c.name;
    // The card is back to the PC's own address, so even the 10 addresses of a refused run are
    // removed.
    EXPECT_THAT(b.win.On(kEth), ElementsAre("192.168.1.10")) << c.name;
    // Nothing is outstanding: another release only looks at the lab card.
    b.win.requests.clear();
    b.s.Release();
    EXPECT_THAT(b.win.Ops(), ElementsAre("status")) << c.name;
  }
}

// ---- Release ----

TEST(LabRelease, KeepsWhatIsUsedAndSettlesWhatVanished) {
  Bench b;
  b.Lab({{"a", "A", "", "10.9.0.1"}, {"b", "B", "", "10.9.0.2"}});
  for (const char* ip : {"10.9.0.1", "10.9.0.2", "10.9.0.5"}) {
    b.win.Put(kLab, ip);
    b.Record("applied", "lab_address", ip);
  }
  b.win.Put(kLab, "10.9.0.6");  // put on by hand: never taken off
  b.runtime->running = {"a"};
  b.projects->in_use = {{"10.9.0.5", "Station gateway"}};
  b.s.Release();
  EXPECT_THAT(b.win.On(kLab), ElementsAre("10.9.0.1", "10.9.0.5", "10.9.0.6"));

  // With the service stopped nothing is sent; what would come off is failed and reported.
  b.runtime->running.clear();
  b.projects->in_use.clear();
  b.win.running = false;
  b.win.requests.clear();
  EXPECT_EQ(Refusal([&] { b.s.Release(); }),
            "validation: Trevalinor could not take these addresses off their network card: "
            "10.9.0.1 on Trevalinor Lab (the lab network service is off); 10.9.0.5 on Trevalinor "
            "Lab (the lab network service is off). It tries again at the next Stop and when "
            "Trevalinor closes; a restart of this PC also removes them. If this keeps happening, "
            "press Repair on Network > This PC lab network.");
  EXPECT_THAT(b.win.Ops(), IsEmpty());
  // The failed record leaves the address outstanding, which is what lets the next release settle
  // it.
  EXPECT_EQ(b.Records().back(), "failed lab_address 10.9.0.5 the lab network service is off");

  // After a restart the card is empty: settled as skipped in ascending order, nothing sent.
  b.win.running = true;
  b.win.Find(kLab)->addresses.clear();
  b.Record("applied", "lab_address", "10.9.0.10");
  b.s.EndSession();
  // One look at the card is enough. Removing addresses it does not show would produce failures for
  // something that is already done.
  EXPECT_THAT(b.win.Ops(), ElementsAre("status"));
  const auto records = b.Records();
  const std::string gone =
      " Not on the card (this PC restarted, the card was repaired or another program took it "
      "off); nothing to take off.";
  EXPECT_THAT(
      std::vector<std::string>(records.end() - 3, records.end()),
      ElementsAre("skipped lab_address 10.9.0.1" + gone, "skipped lab_address 10.9.0.10" + gone,
                  "skipped lab_address 10.9.0.5" + gone));
  // Nothing recorded and no approvals: nothing to do.
  Bench quiet;
  quiet.win.lab_card.clear();
  EXPECT_EQ(Refusal([&] { quiet.s.Release(); }), "");
  EXPECT_THAT(quiet.win.Ops(), IsEmpty());
}

TEST(LabRelease, AnUnreadableJournalIsNoSuccess) {
  Bench b;
  b.win.Put(kLab, "10.9.0.1");
  b.Record("applied", "lab_address", "10.9.0.1");
  // This line is complete, so it cannot be waiting for its end like a half-written one: the whole
  // journal counts as unreadable.
  std::ofstream(b.journal->Path(), std::ios::app) << "not json\r\n";
  EXPECT_THAT(Refusal([&] { b.s.Release(); }),
              HasSubstr("validation: Trevalinor could not read its lab journal, so it did not "
                        "take lab addresses off: "));
  // Asking again gives the same refusal. The failed read must not be remembered as an empty
  // journal, or the second release would report success with the address still on the card.
  EXPECT_THAT(Refusal([&] { b.s.EndSession(); }), HasSubstr("could not read its lab journal"));
  EXPECT_THAT(b.win.On(kLab), ElementsAre("10.9.0.1"));
  // The page still shows, treating the journal as empty.
  b.win.running = false;
  // The address is still on the card with the service off, the situation in which the problem
  // normally names it. It is missing here because the page reads the unreadable journal as holding
  // nothing.
  EXPECT_EQ(b.s.GetStatus().problem,
            "The lab network service is off. Run turns it back on (this PC asks once), or press "
            "Repair.");
}

// ---- The elevated lab helper ----

TEST(LabHelper, InstallRemoveAndTheirResults) {
  Bench b;
  // The returned text becomes the helper's result file, so each case below decides what the
  // service finds after the helper has ended. An exit of the helper alone tells the service
  // nothing.
  b.elevator->result = [](const std::string& command) -> std::string {
    if (command == "install")
      return R"({"ok": true, "message": "The card is ready.", "installed": {"card": "{AB}", "created": false}})";
    return R"({"ok": false, "message": "The card could not be removed."})";
  };
  const Status s = b.s.Install();
  EXPECT_TRUE(s.ready);
  EXPECT_THAT(b.win.Ops(), ElementsAre("status"));
  ASSERT_EQ(b.elevator->runs.size(), 1u);
  const std::string result = b.elevator->runs[0][2];
  EXPECT_EQ(b.elevator->runs[0][0], "install");
  EXPECT_EQ(b.elevator->runs[0][1], "--result");
  // The name is built from the command and a fresh id, so that the result of one run of the helper
  // cannot be taken for that of another.
  EXPECT_EQ(result, b.dir.path() + "/network/requests/lab-install-id1.result.json");
  // The result is read once and then deleted.
  EXPECT_FALSE(std::filesystem::exists(result));
  struct stat st;
  ASSERT_EQ(stat((b.dir.path() + "/network/requests").c_str(), &st), 0);
  // Masking with 0777 drops the file type bits that stat also reports. The request folder and the
  // journal must be open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(b.journal->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Remove while the project uses the card: leave first; a failed leave stops it.
  b.projects->mode = "lab";
  b.projects->guid = kLab;
  // The project has to leave the card before the card goes. When leaving fails, its refusal is
  // passed on and the helper is not run, which the unchanged count of one run proves.
  EXPECT_EQ(Refusal([&] { b.s.Remove([] { throw apperr::New("cannot leave"); }); }),
            "validation: cannot leave");
  EXPECT_EQ(b.elevator->runs.size(), 1u);
  int left = 0;
  EXPECT_EQ(Refusal([&] { b.s.Remove([&] { ++left; }); }),
            "validation: The card could not be removed.");
  EXPECT_EQ(left, 1);
  // Without a recorded lab card the project's GUID no longer matches it, so leave is not called
  // again, but the helper still runs.
  b.win.lab_card.clear();
  EXPECT_EQ(Refusal([&] { b.s.Remove([&] { ++left; }); }),
            "validation: The card could not be removed.");
  EXPECT_EQ(left, 1);
  // The card was already there ("created": false), so the installation is recorded as skipped and
  // not as applied. The attempt that stopped in leave has no record, since the helper changed
  // nothing then.
  EXPECT_THAT(b.Records(), ElementsAre("skipped lab_card  The card is ready.",
                                       "failed lab_card  The card could not be removed.",
                                       "failed lab_card  The card could not be removed."));
  EXPECT_EQ(b.journal->Records()[2]->Find("item")->AsObject()->Find("card")->AsString(), "");

  // Refusals before and around the helper.
  b.runtime->running = {"a"};
  // The running simulation is refused before leave is needed, so a null function does no harm
  // here.
  EXPECT_EQ(Refusal([&] { b.s.Remove(nullptr); }),
            "validation: Stop the simulation before removing the lab network card.");
  b.runtime->running.clear();
  b.elevator->refuse = true;
  EXPECT_EQ(Refusal([&] { b.s.Install(); }),
            "validation: Permission was not given, so nothing was changed.");
  b.elevator->refuse = false;
  b.elevator->result = [](const std::string&) { return std::string(); };
  EXPECT_EQ(Refusal([&] { b.s.Install(); }),
            "validation: The lab network program finished without a result; nothing was recorded "
            "as changed.");
  // "ok" must be a JSON boolean. The number 1 is not accepted as true, and the result counts as
  // unreadable instead of as a success.
  b.elevator->result = [](const std::string&) { return std::string("{\"ok\": 1}"); };
  EXPECT_EQ(Refusal([&] { b.s.Install(); }),
            "validation: The lab network program's result could not be read.");
  b.elevator->result = [](const std::string&) {
    return std::string(
        R"({"ok": false, "message": "The lab network program started but did not finish."})");
  };
  EXPECT_EQ(Refusal([&] { b.s.Install(); }),
            "validation: The lab network program started but did not finish.");
  // The count is still three after the declined prompt, the empty result, the unreadable one and
  // the one without an "installed" part.
  EXPECT_EQ(b.Records().size(), 3u);  // no installed record: nothing journaled
  // Takes the helper's file away, so this refusal is about the installation and not about the
  // prompt or a result.
  std::filesystem::remove(b.s.program);
  EXPECT_EQ(Refusal([&] { b.s.Install(); }),
            "validation: The lab network program (trevalinor_labnet) is missing from this "
            "installation.");
}

TEST(LabHelper, TurnOnBeforeARunOnlyWhenTheCardNeedsTheService) {
  Bench b;
  b.win.running = false;
  // The fake helper really switches the service on. Without that the address could not go on
  // afterwards, however good the message is.
  b.elevator->result = [&](const std::string&) {
    b.win.running = true;
    return std::string(R"({"ok": true, "message": "The service runs."})");
  };
  b.Lab({{"a", "A", "", "10.9.0.1"}});
  b.s.EnsureForRun(kLab, {"a"});
  ASSERT_EQ(b.elevator->runs.size(), 1u);
  EXPECT_EQ(b.elevator->runs[0][0], "start");
  // The service's own change is recorded too, and before the addresses, in the order in which
  // things happened.
  EXPECT_THAT(b.Records(), ElementsAre("applied lab_service  The service runs.",
                                       "applied lab_address 10.9.0.1 [A]"));
  // A real card without approvals needs no service: no prompt.
  b.win.running = false;
  b.s.EnsureForRun(kEth, {"a"});
  EXPECT_EQ(b.elevator->runs.size(), 1u);
  // Not installed: no prompt either.
  b.win.installed = false;
  b.s.EnsureForRun(kLab, {"a"});
  EXPECT_EQ(b.elevator->runs.size(), 1u);
}

// ---- User operations ----

TEST(LabUse, RefusalsAndTheFirstBlockingRow) {
  Bench b;
  b.projects->ieds = {{"a", "A", "10.9.0.1", ""}, {"b", "B", "", ""}, {"c", "C", "300.0.0.1", ""}};
  b.runtime->running = {"x"};
  // The run is checked before the rows, so this is the refusal even though B and C would each stop
  // Use as well.
  EXPECT_EQ(Refusal([&] { b.s.Use({}); }),
            "validation: Stop the simulation before switching the network.");
  b.runtime->running.clear();
  // C's address is invalid too, but the first blocking row in project order is reported, with the
  // IED's name in front of its hint.
  EXPECT_EQ(Refusal([&] { b.s.Use({}); }),
            "validation: B: This IED has no address in its file. Type the address it should "
            "answer at.");
  // A refused Use leaves the project untouched, since the edit comes after the checks.
  EXPECT_THAT(b.projects->log, IsEmpty());
  b.projects->ieds.clear();
  EXPECT_EQ(Refusal([&] { b.s.Use({}); }),
            "validation: No IED is set to 'Simulate', so there is nothing to put on the lab "
            "network.");
  // The faults are added without removing the earlier ones, which shows their rank: a service that
  // is off is reported before a project without IEDs, and a card that was not created before both.
  b.win.running = false;
  EXPECT_EQ(Refusal([&] { b.s.Use({}); }),
            "validation: The lab network service is off. Run turns it back on (this PC asks "
            "once), or press Repair.");
  b.win.installed = false;
  EXPECT_EQ(Refusal([&] { b.s.Use({}); }), "validation: Create the lab network card first.");
}

TEST(LabUse, PutsTheProjectOnTheCardAndFreesOurAddressesElsewhere) {
  Bench b;
  b.win.Put(kEth, "192.168.1.70");
  // Tells the service that the network set-up itself put this address on Ethernet. Without this
  // entry it would be just another card's address and would block Use.
  b.win.ours = {{"192.168.1.70", {kEth}}};
  b.projects->ieds = {{"a", "A", "10.9.0.1", ""}, {"b", "B", "192.168.1.70", ""}};
  b.Known("192.168.1.70", "192.168.1.10", false);
  const Status before = b.s.GetStatus();
  EXPECT_EQ(before.rows[1].status, "ours_elsewhere");
  EXPECT_EQ(before.rows[1].hint,
            "Trevalinor put 192.168.1.70 on \u201cEthernet\u201d earlier. Use takes it off "
            "Ethernet (one permission prompt) and puts it on the lab card.");
  const Status s = b.s.Use({{"a", "10.9.0.11"}});
  EXPECT_TRUE(s.active);
  ASSERT_EQ(b.win.freed.size(), 1u);
  EXPECT_THAT(b.win.freed[0], ElementsAre("192.168.1.70"));
  // The addresses and the network section are changed in a single project edit, so no state in
  // between can be seen.
  EXPECT_THAT(b.projects->log, ElementsAre(std::string("UseCard ") + kLab + " Trevalinor Lab"));
  EXPECT_EQ(b.projects->ieds[0].lab_ip, "10.9.0.11");
  // The addresses go on at the next Run; the release only looks at the card.
  EXPECT_THAT(b.win.Ops(), ElementsAre("status"));
}

TEST(LabSetAddress, MovesOneIEDAndRestartsIt) {
  Bench b;
  b.Lab({{"a", "A", "", "10.9.0.1"}, {"b", "B", "", "10.9.0.2"}});
  // The runtime's hooks as the shell binds them.
  b.runtime->on_start = [&](const std::vector<std::string>& ids) { b.s.EnsureForRun(kLab, ids); };
  b.runtime->on_stop = [&] { b.s.Release(); };
  b.runtime->Start({"a"});
  EXPECT_THAT(b.win.On(kLab), ElementsAre("10.9.0.1"));

  b.runtime->log.clear();
  b.s.SetAddress("a", " 10.9.0.1 ");  // the same: nothing changes, nothing restarts
  EXPECT_THAT(b.runtime->log, IsEmpty());
  // An unknown id has its own code, "not_found", unlike the refusals about addresses.
  EXPECT_EQ(Refusal([&] { b.s.SetAddress("zz", "10.9.0.5"); }), "not_found: Unknown IED");
  EXPECT_EQ(Refusal([&] { b.s.SetAddress("a", "10.9.0.2"); }),
            "validation: B also uses 10.9.0.2. Each IED needs its own address.");

  b.s.SetAddress("a", "10.9.0.5");
  // The log was cleared before the two refusals above, so it also proves that a refused address
  // does not stop the running IED.
  EXPECT_THAT(b.runtime->log, ElementsAre("Stop a", "Start a"));
  EXPECT_THAT(b.win.On(kLab), ElementsAre("10.9.0.5"));
  EXPECT_THAT(b.runtime->Running(), ElementsAre("a"));

  // The project refuses: the IED runs again on its old address.
  b.projects->fail_set = "project refused";
  b.runtime->log.clear();
  EXPECT_EQ(Refusal([&] { b.s.SetAddress("a", "10.9.0.6"); }), "validation: project refused");
  EXPECT_THAT(b.runtime->log, ElementsAre("Stop a", "Start a"));
  EXPECT_THAT(b.win.On(kLab), ElementsAre("10.9.0.5"));
  // It does not start again: the project keeps the new address and the text says so.
  b.projects->fail_set.clear();
  b.runtime->fail_start = "no worker";
  // The text has to say both things, because the move is kept: a plain failure would suggest that
  // the old address still holds.
  EXPECT_EQ(Refusal([&] { b.s.SetAddress("a", "10.9.0.7"); }),
            "validation: A moved to 10.9.0.7 but did not start again: no worker");
  EXPECT_EQ(b.projects->ieds[0].lab_ip, "10.9.0.7");
  // A stopped IED only changes the project.
  b.runtime->fail_start.clear();
  b.win.requests.clear();
  b.s.SetAddress("b", "10.9.0.8");
  EXPECT_EQ(b.projects->ieds[1].lab_ip, "10.9.0.8");
  EXPECT_THAT(b.win.Ops(), ElementsAre("status"));  // only the release's look at the card
  // Not on the lab network: refused.
  b.projects->mode = "loopback";
  EXPECT_EQ(Refusal([&] { b.s.SetAddress("b", "10.9.0.9"); }),
            "validation: Put the IEDs on the lab network first (Use the lab network).");
}

TEST(LabEnsureForRun, ServiceOffSilentOrReady) {
  const struct {
    bool running;
    bool silent;
    std::vector<std::string> on_card;
    std::string refusal;
    std::vector<std::string> ops;
  } cases[] = {
      {false,
       false,
       {},
       "validation: The lab network service is off, so Trevalinor could not put "
       "10.9.0.1 (A) and 10.9.0.2 (B) on the Trevalinor Lab card. Press Repair on "
       "Network > This PC lab network (this PC asks once), then press Start again.",
       {}},
      {false, false, {"10.9.0.1", "10.9.0.2"}, "", {}},
      {true,
       true,
       {"10.9.0.1"},
       "validation: The lab network service does not answer, so "
       "Trevalinor could not put 10.9.0.2 (B) on the Trevalinor Lab card. "
       "Press Repair on Network > This PC lab network (this PC asks "
       "once), then press Start again.",
       {"status"}},
      {true, false, {"10.9.0.1", "10.9.0.2"}, "", {"status"}},
      {true, false, {"10.9.0.2"}, "", {"status", "add ip=10.9.0.1"}},
  };
  for (const auto& c : cases) {
    Bench b;
    b.elevator->refuse = true;  // the prompt is refused: the service stays as it is
    b.win.installed = c.running;
    b.win.running = c.running;
    // Here the service does reply, but not with ok, and that counts as not answering too.
    if (c.silent) b.win.after = [](const Request&, Reply& r) { r.ok = false; };
    for (const auto& ip : c.on_card) b.win.Put(kLab, ip);
    // IED c has no address at all. It neither stops the others nor appears in a refusal or a
    // request.
    b.Lab({{"a", "A", "", "10.9.0.1"}, {"b", "B", "", "10.9.0.2"}, {"c", "C", "", ""}});
    EXPECT_EQ(Refusal([&] { b.s.EnsureForRun(kLab, {"a", "b", "c"}); }), c.refusal);
    EXPECT_EQ(b.win.Ops(), c.ops);
  }
  // IEDs without a lab address: nothing over the pipe.
  Bench b;
  b.Lab({{"c", "C", "", ""}});
  b.s.EnsureForRun(kLab, {"c"});
  EXPECT_THAT(b.win.Ops(), IsEmpty());
}

TEST(LabCleanUp, UnderTheStoppedRunWithoutDeadlock) {
  Bench b;
  b.Lab({{"a", "A", "", "10.9.0.1"}});
  b.runtime->on_start = [&](const std::vector<std::string>& ids) { b.s.EnsureForRun(kLab, ids); };
  b.runtime->on_stop = [&] { b.s.Release(); };
  b.runtime->Start({"a"});
  // The clean-up runs inside the runtime's stopped section, so an active run is refused before any
  // address is touched.
  EXPECT_EQ(Refusal([&] { b.s.CleanUp(); }),
            "validation: Stop the simulation first. The addresses of running IEDs stay on the "
            "card.");
  b.runtime->Stop({"a"});
  EXPECT_THAT(b.win.On(kLab), IsEmpty());

  // A start (life lock, then card) while clean-ups run (change, life lock, card): both finish.
  b.win.Put(kLab, "10.9.0.1");
  b.Record("applied", "lab_address", "10.9.0.1");
  // The launch policy matters: the loop must run on its own thread, and wait_for on a deferred
  // task would not report it as ready.
  auto starts = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) {
      b.runtime->Start({"a"});
      b.runtime->Stop({"a"});
    }
  });
  auto cleanups = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) {
      // Whether a clean-up meets an active run depends on timing, so a refusal is expected here.
      // The case is about both loops coming to an end.
      try {
        b.s.CleanUp();
      } catch (const apperr::Error&) {
        // Refused while the run is on.
      }
    }
  });
  ASSERT_EQ(starts.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(cleanups.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // With the run stopped this clean-up may not be refused, and the card must end up empty however
  // the two loops were interleaved.
  b.s.CleanUp();
  EXPECT_THAT(b.win.On(kLab), IsEmpty());
}

// ---- Own addresses of other features ----

TEST(LabOwn, CheckOwnClashes) {
  Bench b;
  b.win.adapters.push_back(Card(kWifi, "Wi-Fi", "wifi", {"10.20.0.5/16"}));
  b.win.Put(kLab, "10.9.0.40");
  // Two IEDs share one address; the refusal below names A, the first in project order.
  b.projects->ieds = {{"a", "A", "10.9.0.1", ""}, {"b", "B", "10.9.0.1", ""}};
  b.projects->reserved = {{"10.9.0.50", "SNMP \u00b7 Switch"}};
  b.Known("192.168.1.77", "192.168.1.10", true);
  b.Known("192.168.1.78", "192.168.1.10", false);
  const struct {
    std::string address, owner, result;
  } cases[] = {
      {"10.9.0.50", "SNMP \u00b7 Switch", "10.9.0.50"},
      {"10.9.0.50", "Station gateway",
       "validation: SNMP \u00b7 Switch uses 10.9.0.50. Type another address."},
      {"10.9.0.1", "Station gateway", "validation: IED A uses 10.9.0.1. Type another address."},
      {" 10.9.0.40", "Station gateway", "10.9.0.40"},  // on the lab card itself
      {"10.20.0.5", "SCADA master",
       "validation: 10.20.0.5 is the address of \u201cWi-Fi\u201d on this PC. Choose it in the "
       "list instead."},
      {"192.168.1.77", "SCADA master",
       "validation: A real device on Ethernet uses 192.168.1.77. Type another address."},
      {"192.168.1.78", "SCADA master", "192.168.1.78"},
      {"127.0.0.2", "SCADA master",
       std::string("validation: Not an address Trevalinor can use: ") + kAddressText + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + c.owner);
    std::string got;
    try {
      got = b.s.CheckOwn(c.address, c.owner);
    } catch (const apperr::Error& e) {
      got = e.code() + ": " + e.message();
    }
    EXPECT_EQ(got, c.result);
  }
  b.win.running = false;
  // The address clashes with nothing, but it could not be put on the card while the service is
  // off, so it is refused already at this check.
  EXPECT_EQ(Refusal([&] { b.s.CheckOwn("10.9.0.60", "SCADA master"); }),
            "validation: The lab network service is off. Run turns it back on (this PC asks "
            "once), or press Repair.");
}

TEST(LabOwn, EnsureAndRemoveOwn) {
  Bench b;
  b.win.Put(kLab, "10.9.0.40");
  b.s.EnsureOwn("10.9.0.40", "Station gateway");  // already there: nothing journaled or added
  EXPECT_THAT(b.win.Ops(), ElementsAre("status"));
  EXPECT_THAT(b.Records(), IsEmpty());
  b.s.EnsureOwn("10.9.0.41", "Station gateway");
  EXPECT_EQ(b.Records().back(), "applied lab_address 10.9.0.41 [Station gateway]");
  b.win.refuse = {{"10.9.0.42", "The system did not add 10.9.0.42: busy"}};
  // The reason is passed on alone, without the "cannot start on" sentence and its advice, which
  // belong to a run.
  EXPECT_EQ(Refusal([&] { b.s.EnsureOwn("10.9.0.42", "SCADA master"); }),
            "validation: The system did not add 10.9.0.42: busy");
  // EnsureOwn found this address on the card and recorded nothing, so RemoveOwn does not regard it
  // as this program's and leaves it.
  b.s.RemoveOwn("10.9.0.40", "Station gateway");  // added by hand: stays
  b.s.RemoveOwn("10.9.0.41", "Station gateway");
  EXPECT_THAT(b.win.On(kLab), ElementsAre("10.9.0.40"));
  b.win.before = [](const Request&) { throw std::runtime_error("x"); };
  EXPECT_EQ(Refusal([&] { b.s.EnsureOwn("10.9.0.43", "SCADA master"); }),
            "validation: The lab network service does not answer, so 10.9.0.43 cannot be used. "
            "Press Repair on the lab network page, or choose another network.");
  // The service is still silent at this point, yet the text speaks of the missing card: the card
  // is checked first, since Repair on the service would not help without it.
  b.win.lab_card.clear();
  EXPECT_EQ(Refusal([&] { b.s.EnsureOwn("10.9.0.43", "SCADA master"); }),
            "validation: The Trevalinor Lab card is missing, so 10.9.0.43 cannot be used. Create "
            "it on the lab network page, or choose another network.");
  EXPECT_FALSE(b.s.Ready());
}

}  // namespace
}  // namespace labsetup

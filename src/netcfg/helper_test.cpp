/*
 * Exercises the helper from the text of a request down to the commands that change the PC.
 * Requests are built as JSON text, hashed and given to the validator, or written to a temporary
 * folder and run through RunHelper, where exit code and result file are compared. Batches run
 * against a backend that only records. The Linux backend runs over a scripted executor, so nft, ip
 * and the installer are answered in memory while the journal, the approval store and a made-up
 * sysfs are real files. Runs that share a result name or a command record must clear it in
 * between, or the earlier run decides the outcome.
 */
#include "netcfg/helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "labnet/params.h"
#include "netcfg/backend.h"
#include "netcfg/journal.h"
#include "netcfg/values.h"
#include "platform/test_util.h"
#include "store/fileio/fileio.h"

namespace netcfg {
namespace {

using platform::testing::ReadFile;
using platform::testing::TempFolder;

// The hex letters are upper case on purpose: the same GUID in lower case is one of the refused
// cases below.
constexpr char kGUID[] = "{AB12CD34-0000-1111-2222-333344445555}";
// The tail is twelve lower-case hex digits. The table below shows that the same name ending in
// 89AB is refused.
constexpr char kMMS[] = "Quorvelandhaugen-MMS-0123456789ab";

// The stream is a temporary, so the file is written and closed when the statement ends. The single
// byte has no meaning; the tests need the file to exist.
void Touch(const std::string& path) { std::ofstream(path) << "x"; }

// A worker folder with the programs the rules may name.
class HelperTest : public ::testing::Test {
 protected:
  // The three sibling programs must lie in the same folder as the IED worker, because the rules
  // find the gateway, SNMP and network service programs from the worker's path alone.
  void SetUp() override {
    for (const char* name : {"tavrin_ied", "tavrin_gateway", "tavrin_snmp", "trevalinor_labnet"}) {
      Touch(dir_ / name);
    }
    ied_ = dir_ / "tavrin_ied";
  }

  // The extra text follows the complete item, so a field repeated there overrides the default: the
  // later of two equal keys wins when the JSON is decoded. Alias with an extra prefix of 31
  // therefore tests 31 and not 24.
  std::string Alias(const std::string& extra) const {
    return std::string(R"({"kind": "alias", "adapter_guid": ")") + kGUID +
           R"(", "adapter_index": 7, "ip": "192.168.10.5", "prefix": 24, "owned": true)" + extra +
           "}";
  }
  // Ports and addresses are left out, so each caller must add them. As with Alias, a program or
  // name given again in the fields replaces the one set here.
  std::string Firewall(const std::string& fields) const {
    return std::string(R"({"kind": "firewall", "name": ")") + kMMS +
           R"(", "group": "Quorveland Haugen", "owned": true, "program": ")" + ied_ + "\"" +
           fields + "}";
  }
  // Items go in as raw text, which lets a test pass an empty list or something that is no object,
  // such as 7.
  std::string Request(const std::string& items, const std::string& action = "apply") const {
    return R"({"action": ")" + action + R"(", "fingerprint": "f", "items": [)" + items + "]}";
  }
  // The refusal reason, or "" when the request passes.
  std::string Refusal(const std::string& text) const {
    // The hash is taken from the very text under test, so the hash check passes and a later check
    // decides. Only HelperRefused is caught; the plain runtime_error for JSON of the wrong shape
    // goes on to the caller, which the EXPECT_THROW lines rely on.
    try {
      ValidateRequest(text, store::fileio::Sha256Hex(text), ied_);
      return "";
    } catch (const HelperRefused& e) {
      return e.Reason();
    }
  }

  TempFolder dir_;
  std::string ied_;
};

TEST_F(HelperTest, RefusalsComeWordForWordAndTheFirstFailureWins) {
  const std::string ports = R"(, "ports": [102], "addresses": ["10.0.0.5"])";
  // Stops just before the value of the group, so each case supplies that value and the closing
  // brace. The number 1 for owned is accepted as true, as the passing case shows.
  const std::string gw = std::string(R"({"kind": "gateway_firewall", "owned": 1, "name": ")") +
                         "Trevalinor-Gateway-0123456789ab\", \"program\": \"" +
                         (dir_ / "tavrin_gateway") + "\", \"group\": ";
  // Ends after a comma: a case adds ports, addresses and the closing brace, and may name another
  // program to override this one.
  const std::string snmp = std::string(R"({"kind": "snmp_firewall", "owned": true, "name": )") +
                           "\"Trevalinor-SNMP-0123456789ab\", \"group\": \"Quorveland Haugen\", "
                           "\"program\": \"" +
                           (dir_ / "tavrin_snmp") + "\", ";
  const struct {
    std::string items;
    std::string reason;
  } cases[] = {
      {Alias(""), ""},
      {"", "Request must contain between 1 and 64 changes"},
      {Alias(R"(, "owned": false)"), "Only changes owned by Trevalinor can be applied or removed"},
      {"7", "Only changes owned by Trevalinor can be applied or removed"},
      {Alias(R"(, "prefix": 31)"), "Alias prefix must be between 8 and 30"},
      {Alias(R"(, "prefix": 24.0)"), "Alias prefix must be between 8 and 30"},
      {Alias(R"(, "adapter_index": true)"), "Alias item has no valid adapter index"},
      {Alias(R"(, "adapter_guid": "{ab12cd34-0000-1111-2222-333344445555}")"),
       "Alias item has no valid adapter GUID"},
      {Alias(std::string(R"(, "adapter_guid": ")") + kGUID + "\\n\""), ""},
      {Alias(R"(, "ip": "127.0.0.5")"), "Address 127.0.0.5 cannot be used for the lab network"},
      {Alias(R"(, "ip": "169.254.1.1")"), "Address 169.254.1.1 cannot be used for the lab network"},
      {Alias(R"(, "ip": "192.168.010.5")"), "Not an IPv4 address: '192.168.010.5'"},
      // The lab service's own rules: 0/8, 240/4 and the broadcast address are no lab address;
      // any other unicast address is (which card may carry it is the change's own check).
      {Alias(R"(, "ip": "255.255.255.255")"),
       "Address 255.255.255.255 cannot be used for the lab network"},
      {Alias(R"(, "ip": "0.1.2.3")"), "Address 0.1.2.3 cannot be used for the lab network"},
      {Alias(R"(, "ip": "240.0.0.1")"), "Address 240.0.0.1 cannot be used for the lab network"},
      {Alias(R"(, "ip": 4026531841)"), "Address 240.0.0.1 cannot be used for the lab network"},
      {Alias(R"(, "ip": "8.8.8.8")"), ""},
      {Firewall(R"(, "ports": [102], "addresses": ["10.0.0.5", "0.0.0.9"])"),
       "Address 0.0.0.9 cannot be used for the lab network"},
      {Alias(R"(, "ip": 3232238085)"), ""},
      {Firewall(ports), ""},
      {Firewall(R"(, "ports": [0], "addresses": ["10.0.0.5"])"), "Firewall ports are invalid"},
      {Firewall(R"(, "ports": [true], "addresses": ["10.0.0.5"])"), "Firewall ports are invalid"},
      {Firewall(R"(, "ports": [102], "addresses": [])"),
       "Firewall rule needs at least one address"},
      {Firewall(ports + R"(, "program": "/usr/bin/tavrin_ied")"),
       "Firewall rule must name the Trevalinor IED worker"},
      {Firewall(ports + ", \"program\": \"" + dir_.path() + "/x/../tavrin_ied\""), ""},
      {Firewall(ports + R"(, "name": "Quorvelandhaugen-MMS-0123456789AB")"),
       "Firewall item is not a Trevalinor rule"},
      {gw + "\"Trevalinor\"}", ""},
      {gw + "\"Quorveland Haugen\"}", "Gateway firewall item is not a Trevalinor rule"},
      {snmp + R"("ports": [161], "addresses": ["10.0.0.9"]})", ""},
      {snmp + R"("ports": [65536], "addresses": ["10.0.0.9"]})", "SNMP firewall ports are invalid"},
      {snmp + R"("ports": [161], "addresses": []})",
       "SNMP firewall rule needs at least one address"},
      {snmp + R"("ports": [161], "addresses": ["10.0.0.9"], "program": ")" + ied_ + "\"}",
       "SNMP firewall rule must name the Trevalinor SNMP engine"},
      {R"({"kind": "unblock", "owned": true, "name": "a;b", "program": "x"})",
       "Not a firewall rule name"},
      {R"({"kind": "service_repair", "owned": true, "name": "TrevalinorLabNet", "program": "/bin/sh"})",
       "Only Trevalinor's own network service program can be run"},
      {R"({"kind": "route", "owned": true})", "Unknown change kind 'route'"},
      {R"({"owned": true})", "Unknown change kind None"},
      // An earlier item's refusal comes before a later item's ownership refusal.
      {Alias(R"(, "prefix": 7)") + ", {}", "Alias prefix must be between 8 and 30"},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(Request(c.items)), c.reason) << c.items;

  std::string many;
  // 65 items are one more than the limit of 64. Each is valid alone, so only the count can be
  // refused.
  for (int i = 0; i < 65; ++i) many += (i ? ", " : "") + Alias("");
  EXPECT_EQ(Refusal(Request(many)), "Request must contain between 1 and 64 changes");
  EXPECT_EQ(Refusal(Request(Alias(""), "rename")), "Unknown helper action");
  // The items are missing here, yet the reason names the action.
  EXPECT_EQ(Refusal(R"({"action": "apply"})"), "Unknown helper action");
  // A UTF-8 byte order mark before the JSON is accepted. It is part of the hashed bytes, since
  // Refusal hashes the whole text.
  EXPECT_EQ(Refusal("\xEF\xBB\xBF" + Request(Alias(""))), "");
  // The byte 0xFF never occurs in UTF-8, so the text fails as JSON before the action is looked at.
  EXPECT_EQ(Refusal("{\"action\": \"\xff\"}"), "Request file is not valid JSON");
  EXPECT_EQ(Refusal("{"), "Request file is not valid JSON");
  const std::string good = Request(Alias(""));
  try {
    // The added space leaves the JSON valid and its meaning the same, so nothing but the
    // comparison with the hash can refuse it.
    ValidateRequest(good + " ", store::fileio::Sha256Hex(good), ied_);
    ADD_FAILURE() << "a changed byte passed";
  } catch (const HelperRefused& e) {
    EXPECT_EQ(e.Reason(), "Request file changed after Trevalinor prepared it");
  }
  // HelperRefused is itself a runtime_error, but Refusal catches it and returns its reason. What
  // arrives here is therefore the other error, the one that leads to exit code 1 without a result
  // file.
  EXPECT_THROW(Refusal("[1]"), std::runtime_error);
  EXPECT_THROW(Refusal(R"({"action": ["apply"], "items": []})"), std::runtime_error);
}

// Records every chunk and answers from a script of outcomes.
class RecordingBackend : public ChangeBackend {
 public:
  // The size of each chunk in the order received. It stays empty when a failure comes before the
  // first batch, which one test uses as its proof that nothing ran.
  std::vector<size_t> chunks;
  // The addresses of the items run one at a time, in call order.
  std::vector<std::string> alone;
  // The default lets every position through. With 2, positions 0 and 1 get an outcome and the rest
  // are missing from the map, which is how a backend reports a chunk that could not go on.
  size_t drop_from = SIZE_MAX;  // positions from here on get no outcome in a batch
  std::map<size_t, BatchOutcome> RunBatch(const std::vector<const pyjson::Object*>& items,
                                          bool apply) override {
    EXPECT_TRUE(apply);
    chunks.push_back(items.size());
    std::map<size_t, BatchOutcome> out;
    for (size_t i = 0; i < items.size() && i < drop_from; ++i) out[i] = Outcome(*items[i]);
    return out;
  }
  BatchOutcome RunChange(const pyjson::Object& item, bool) override {
    alone.push_back(Field(item, "ip"));
    return Outcome(item);
  }
  // Batch and single runs share this rule, so an item ends the same way on either path. The
  // failing address is the third one made by Items, and its message of 600 characters is longer
  // than kMessageLimit.
  static BatchOutcome Outcome(const pyjson::Object& item) {
    if (Field(item, "ip") == "10.0.0.3") return {false, std::string(600, 'x')};
    return {true, ""};
  }
};

pyjson::ObjectPtr Items(int n) {
  auto list = std::make_shared<pyjson::List>();
  for (int i = 1; i <= n; ++i) {
    list->push_back(pyjson::Decode(std::string(R"({"kind": "alias", "adapter_guid": "{G}", )") +
                                   R"("adapter_index": 7, "prefix": 24, "ip": "10.0.0.)" +
                                   std::to_string(i) + "\"}")
                        .AsObject());
  }
  pyjson::ObjectPtr req = pyjson::NewObject();
  req->Set("action", "apply");
  req->Set("items", list);
  return req;
}

TEST(ExecuteBatchTest, ChunksOfTwentyOutcomesInOrderAndMessagesCut) {
  RecordingBackend backend;
  // 25 items split into one full chunk of 20 and a rest of 5.
  const pyjson::ListPtr results = ExecuteBatch(*Items(25), backend);
  EXPECT_EQ(backend.chunks, (std::vector<size_t>{20, 5}));
  EXPECT_TRUE(backend.alone.empty());
  ASSERT_EQ(results->size(), 25u);
  const pyjson::Object& third = *(*results)[2].AsObject();
  // The text form also fixes the order of the fields and the shape of the key: kind, adapter GUID
  // and address joined by colons.
  EXPECT_EQ(pyjson::Dumps((*results)[0]),
            R"({"key": "alias:{G}:10.0.0.1", "ok": true, "message": ""})");
  EXPECT_FALSE(third.Find("ok")->AsBool());
  // The 600 characters of the scripted failure are cut to kMessageLimit.
  EXPECT_EQ(third.Find("message")->AsString().size(), 500u);
  // Item 24 was position 4 of the second chunk, so this fails if positions within a chunk are not
  // moved back to their place in the whole list.
  EXPECT_EQ(Field(*(*results)[24].AsObject(), "key"), "alias:{G}:10.0.0.25");
}

TEST(ExecuteBatchTest, PositionsWithoutOutcomeRunAloneAndMissingFieldsFailFirst) {
  RecordingBackend backend;
  backend.drop_from = 2;  // the chunk timed out after its second change
  const pyjson::ListPtr results = ExecuteBatch(*Items(4), backend);
  // Positions 0 and 1 had outcomes and are not run again; only 2 and 3, the addresses ending in .3
  // and .4, go through RunChange.
  EXPECT_EQ(backend.alone, (std::vector<std::string>{"10.0.0.3", "10.0.0.4"}));
  EXPECT_TRUE((*results)[1].AsObject()->Find("ok")->AsBool());

  // The second item loses its prefix while the first stays complete. The empty chunk list
  // afterwards shows that all items are examined before the first one runs, so a bad item cannot
  // leave half a batch made.
  pyjson::ObjectPtr req = Items(2);
  (*req->Find("items")->AsList())[1].AsObject()->Delete("prefix");
  RecordingBackend untouched;
  EXPECT_ANY_THROW(ExecuteBatch(*req, untouched));
  EXPECT_TRUE(untouched.chunks.empty());
}

TEST(BatchScriptTest, MarkersReadBack) {
  const std::string script = BatchScript({"A", "B"});
  // Every command has a try block of its own, so a failure of A still lets B run. The Stop
  // preference turns errors that PowerShell would only print into exceptions the catch sees, and
  // folding white space keeps a message of several lines on its one marker line.
  EXPECT_EQ(script,
            "$ErrorActionPreference='Stop'; try { A | Out-Null; '#trevalinor-change 0 ok' } catch "
            "{ '#trevalinor-change 0 fail ' + ($_.Exception.Message -replace '\\s+', ' ') }; try { "
            "B | Out-Null; '#trevalinor-change 1 ok' } catch { '#trevalinor-change 1 fail ' + "
            "($_.Exception.Message -replace '\\s+', ' ') }; ");
  // With a count of 2 only positions 0 and 1 are kept. Position 0 fails first and is then replaced
  // by its later ok. Marker 2 is out of range, x is no number, and the last marker has no ok or
  // fail word, so it does not disturb the failure already read for position 1. Leading blanks and
  // carriage returns are tolerated.
  const auto out = ParseBatchOutput(
      "noise\r\n  #trevalinor-change 0 fail  first try \n#trevalinor-change 0 ok\n"
      "#trevalinor-change 1 fail Access denied\n#trevalinor-change 2 ok\n#trevalinor-change x ok\n"
      "#trevalinor-change 1\n",
      2);
  EXPECT_EQ(out, (std::map<size_t, BatchOutcome>{{0, {true, ""}}, {1, {false, "Access denied"}}}));
}

TEST(PathHelpersTest, SuffixAndSamePath) {
  // Only a dot inside the base name counts. The dot in the folder /r.d is ignored, a leading or
  // final dot does not start an extension, and a.b.c loses just its last part.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"/r/apply-1.json", "/r/apply-1.result.json"},
               {"/r.d/name", "/r.d/name.result.json"},
               {"/r/.hidden", "/r/.hidden.result.json"},
               {"/r/name.", "/r/name..result.json"},
               {"/r/a.b.c", "/r/a.b.result.json"}};
  for (const auto& c : cases) EXPECT_EQ(WithSuffix(c.in, ".result.json"), c.out) << c.in;

  TempFolder dir;
  Touch(dir / "real");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  // The folder sub does not exist, yet the ".." after it is still worked out and the link is
  // followed, so both sides end at the file real.
  EXPECT_TRUE(SamePath(dir / "link", dir.path() + "/sub/../real"));
  EXPECT_TRUE(SamePath(dir / "missing/x", dir.path() + "//missing/x"));
  EXPECT_FALSE(SamePath(dir / "REAL", dir / "real"));  // no letter-case folding here
  // The four code points take 1, 2, 3 and 4 bytes, so a cut by bytes would end within the second
  // character.
  EXPECT_EQ(CutRunes("aé€😀b", 4), "aé€😀");
}

TEST_F(HelperTest, ExitCodesAndTheResultFile) {
  const std::string path = dir_ / "apply-0123.json";
  // Deletes the last result first, because a result name that is taken ends in exit code 1
  // whatever the request says. An empty worker list skips the comparison of the third argument.
  auto run = [&](const std::string& text, std::vector<std::string> workers = {}) {
    std::filesystem::remove(dir_ / "apply-0123.result.json");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    HelperOptions options;
    options.ied_workers = std::move(workers);
    options.runner = [](const pyjson::Object&) {
      auto list = std::make_shared<pyjson::List>();
      list->push_back(pyjson::Decode(R"({"key": "k", "ok": true, "message": ""})"));
      return list;
    };
    return RunHelper({path, store::fileio::Sha256Hex(text), ied_}, options);
  };
  const std::string result = dir_ / "apply-0123.result.json";
  EXPECT_EQ(run(Request(Alias("")), {ied_}), 0);
  EXPECT_EQ(ReadFile(result),
            R"({"refused": false, "results": [{"key": "k", "ok": true, "message": ""}]})");
  // The result file must be readable and writable by its owner alone.
  struct stat st {};
  ASSERT_EQ(stat(result.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A refused request still gives a result file, with the reason and an empty result list, so the
  // asking program can tell it from a helper that died.
  EXPECT_EQ(run(Request("")), 2);
  EXPECT_EQ(ReadFile(result),
            R"({"refused": true, "reason": "Request must contain between 1 and 64 changes", )"
            R"("results": []})");

  // The hash matches, but the JSON is a list and not an object. That is no refusal with a reason,
  // so the code is 1 and no file is left.
  EXPECT_EQ(run("[]"), 1);
  EXPECT_FALSE(std::filesystem::exists(result));
  // A worker path that is not our own worker: nothing is read or written.
  EXPECT_EQ(run(Request(Alias("")), {dir_ / "tavrin_gateway"}), 1);
  EXPECT_FALSE(std::filesystem::exists(result));
  // The options hold no runner here or in the next call. Both calls end before one would be
  // needed: this request does not exist, and the next call gives two arguments instead of three.
  EXPECT_EQ(RunHelper({dir_ / "none.json", "h", ied_}, {}), 1);
  EXPECT_EQ(RunHelper({path, "h"}, {}), 1);

  // A folder others may write in is no place for a file made with administrator rights.
  chmod(dir_.path().c_str(), 0777);
  EXPECT_EQ(run(Request(Alias(""))), 1);
  // Takes the write right back from others; with it left in place the link case below would end in
  // 1 because of the folder and prove nothing about the taken name.
  chmod(dir_.path().c_str(), 0700);
  EXPECT_FALSE(std::filesystem::exists(result));
  // An existing result (or a planted link) is never written through.
  std::filesystem::create_symlink("/etc/passwd-trevalinor-test", result);
  // Writes the request directly and not through run, which would delete the planted link before
  // the helper could meet it.
  std::ofstream(path, std::ios::trunc) << Request(Alias(""));
  HelperOptions options;
  // A working runner is supplied, so the exit code of 1 cannot come from an empty one.
  options.runner = [](const pyjson::Object&) { return std::make_shared<pyjson::List>(); };
  const std::string text = Request(Alias(""));
  EXPECT_EQ(RunHelper({path, store::fileio::Sha256Hex(text), ied_}, options), 1);
  // The link points at a file that does not exist. Opening the result name with plain creation
  // would follow the link and make that file, so its absence shows the link was not followed.
  EXPECT_FALSE(std::filesystem::exists("/etc/passwd-trevalinor-test"));
}

TEST_F(HelperTest, OnlyOurOwnWorkerFolderNamesTheRepairProgram) {
  // The user's folder: a link to our worker, and a repair program of the user's choosing.
  TempFolder user;
  // The link resolves to our worker and so passes the worker check. The point of the test is which
  // folder the helper looks in afterwards.
  std::filesystem::create_symlink(ied_, user / "tavrin_ied");
  Touch(user / "trevalinor_labnet");
  const std::string path = dir_ / "apply-0123.json";
  for (const std::string& program :
       {user / "trevalinor_labnet", std::string(dir_ / "trevalinor_labnet")}) {
    const std::string text = Request(
        R"({"kind": "service_repair", "owned": true, "name": "TrevalinorLabNet", "program": ")" +
        program + R"("})");
    // Both passes use the same request name, so the result of the first would block the second.
    std::filesystem::remove(dir_ / "apply-0123.result.json");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    bool ran = false;
    HelperOptions options;
    options.ied_workers = {ied_};
    options.runner = [&ran](const pyjson::Object&) {
      ran = true;
      return std::make_shared<pyjson::List>();
    };
    // Only the program in the real worker's folder may run, although the third argument names the
    // user's folder in both passes.
    const bool ours = program == dir_ / "trevalinor_labnet";
    // The resolved own worker replaces the argument before the items are checked. The expected
    // service program is then the one in dir_, and the one beside the link is refused with code 2
    // before the runner is called.
    EXPECT_EQ(RunHelper({path, store::fileio::Sha256Hex(text), user / "tavrin_ied"}, options),
              ours ? 0 : 2)
        << program;
    EXPECT_EQ(ran, ours) << program;
    if (!ours) {
      EXPECT_NE(ReadFile(dir_ / "apply-0123.result.json")
                    .find("Only Trevalinor's own network service program can be run"),
                std::string::npos);
    }
  }
  // The answer is the resolved path of the worker, not the link that was given.
  EXPECT_EQ(OwnWorker(user / "tavrin_ied", {ied_}), ResolvePath(ied_));
  // An existing file that resolves to none of our workers gives the empty string.
  EXPECT_EQ(OwnWorker(user / "trevalinor_labnet", {ied_}), "");
}

TEST_F(HelperTest, NothingRunsUnlessTheRequestAndItsResultAreTheUsers) {
  const std::string text = Request(Alias(""));
  const std::string hash = store::fileio::Sha256Hex(text);
  const std::string path = dir_ / "apply-1.json";
  const std::string result = dir_ / "apply-1.result.json";
  std::ofstream(path, std::ios::binary) << text;
  const long me = static_cast<long>(getuid());
  int runs = 0;
  // Unlike the run helper of the exit code test, this one leaves the result file alone, so the
  // taken name at the end can be tested. The hash is that of the good text in every case.
  auto run = [&](const std::string& request, long user) {
    HelperOptions options;
    options.owner_uid = user;
    options.runner = [&runs](const pyjson::Object&) {
      ++runs;
      return std::make_shared<pyjson::List>();
    };
    return RunHelper({request, hash, ied_}, options);
  };
  // The request of this folder's user goes through: the checks below are what refuse.
  ASSERT_EQ(run(path, me), 0);
  ASSERT_EQ(runs, 1);
  // The successful run left its result here; kept, it would be the cause of the next refusal in
  // place of the wrong owner.
  std::filesystem::remove(result);

  // The link and the hard-linked copy below carry the good text and match the hash, so only the
  // kind of file can stop them.
  std::filesystem::create_symlink(path, dir_ / "linked.json");
  mkfifo((dir_ / "fifo.json").c_str(), 0600);
  // 2^20 + 1 bytes is one byte over the limit of 1 MiB.
  std::ofstream(dir_ / "big.json") << std::string((1 << 20) + 1, ' ');
  std::ofstream(dir_ / "twice.json", std::ios::binary) << text;
  // A second name raises the link count of the file to 2, and that alone must keep it from being
  // accepted as a request.
  ASSERT_EQ(link((dir_ / "twice.json").c_str(), (dir_ / "other-name").c_str()), 0);
  // The user is the owner the helper is told to expect. The first row uses a different uid on a
  // good file; the device row uses 0, the usual owner of /dev/zero, so that ownership is not what
  // refuses it.
  const struct {
    std::string what, request;
    long user;
  } cases[] = {
      {"another user's folder", path, me + 1},
      {"a request through a link", dir_ / "linked.json", me},
      {"a request with a second name (a hard link)", dir_ / "twice.json", me},
      {"a FIFO", dir_ / "fifo.json", me},
      {"a device", "/dev/zero", 0},
      {"a request over 1 MiB", dir_ / "big.json", me},
  };
  for (const auto& c : cases) {
    // A writer for the FIFO while the helper runs, so that a helper that waited on it would
    // read nothing and refuse instead of hanging.
    std::atomic<bool> done{false};
    // Opening a FIFO for writing with O_NONBLOCK fails until a reader has it open, so the thread
    // tries again every 10 ms, up to 500 times or about five seconds. After it succeeds it holds
    // the FIFO for 200 ms and closes it, which gives a waiting reader the end of the file.
    std::thread writer([&] {
      for (int i = 0; i < 500 && !done; ++i) {
        const int fd = open((dir_ / "fifo.json").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          close(fd);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    EXPECT_EQ(run(c.request, c.user), 1) << c.what;
    // Ends the retries early. The join must come before the loop body ends, since the thread uses
    // done by reference and destroying a thread that is still joinable ends the program.
    done = true;
    writer.join();
    // The count is still the 1 of the good run before the loop, so no runner was called in any
    // case. Exit code 1 also tells these from a wrong hash, which would be a refusal with code 2.
    EXPECT_EQ(runs, 1) << c.what;
    EXPECT_FALSE(std::filesystem::exists(WithSuffix(c.request, ".result.json"))) << c.what;
  }
  // A result name that is taken (a planted link): nothing runs, nothing is written.
  std::filesystem::create_symlink(dir_ / "elsewhere.json", result);
  EXPECT_EQ(run(path, me), 1);
  EXPECT_EQ(runs, 1);
  // Following the link would have created its target.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere.json"));
}

// Answers nft and ip by their arguments and records every command.
class ScriptedExecutor : public platform::Executor {
 public:
  // The argument list of every command in order, including the ones that only read. Tests clear it
  // or count selectively.
  std::vector<std::vector<std::string>> ran;
  // The text of each nft script file that was run; listings are not in it.
  std::vector<std::string> scripts;
  std::string listing = R"({"nftables": []})";
  // Applies to nft scripts only. The listing still succeeds, so a test can let the backend find a
  // rule and then fail to change it.
  int nft_exit = 0;
  // When set, every ip command that changes something fails with this text, while the address
  // listing goes on working.
  std::string ip_error;
  // The file behind the link the installer was started through.
  std::string started;
  uid_t result_owner = 0;
  std::string addresses = "[]";  // what `ip -j addr show` answers
  // The order of the branches matters: the nft listing is picked out before other nft commands,
  // and the ip listing before ip changes, so the scripted failures hit only the changes. An
  // unknown command succeeds with empty output.
  platform::Output Run(const platform::Command& c) override {
    ran.push_back(c.argv);
    platform::Output out;
    if (c.argv[0] == "nft" && c.argv[1] == "-a") {
      out.stdout_text = listing;
    } else if (c.argv[0] == "nft") {
      // Keeps the text and not the path, so a test can read the script after the backend is done
      // with its file.
      scripts.push_back(ReadFile(c.argv[2]));
      out.exit_code = nft_exit;
      if (nft_exit) out.stderr_text = "Error: Could not process rule\n";
    } else if (c.argv.size() == 4 && c.argv[1] == "install") {
      // The installer: what it was started from, and who owns its result folder.
      started = std::filesystem::read_symlink(c.argv[0]).string();
      struct stat st {};
      stat(std::filesystem::path(c.argv[3]).parent_path().c_str(), &st);
      result_owner = st.st_uid;
      // The installer reports failure both ways, by its result file and by its exit code. The
      // repair test expects the message from the file.
      std::ofstream(c.argv[3]) << R"({"ok": false, "message": "no card"})";
      out.exit_code = 1;
    } else if (c.argv[0] == "ip" && c.argv[1] == "-j") {
      out.stdout_text = addresses;
    } else if (c.argv[0] == "ip" && !ip_error.empty()) {
      out.exit_code = 2;
      out.stderr_text = ip_error + "\n";
    }
    return out;
  }
};

TEST(LinuxBackendTest, RulesAreOneIdempotentTransaction) {
  ScriptedExecutor exec;
  // One SNMP rule is already there under handle 4. The backend knows its own rules by the comment,
  // which holds the rule's name.
  exec.listing =
      R"({"nftables": [{"rule": {"family": "inet", "handle": 4, "comment": "Trevalinor-SNMP-0123456789ab"}}]})";
  LinuxChangeBackend backend(exec, {});
  // The second address is given as a number: 167772166 is 10 * 2^24 + 6, and must appear in the
  // script as 10.0.0.6.
  const pyjson::Value mms =
      pyjson::Decode(std::string(R"({"kind": "firewall", "name": ")") + kMMS +
                     R"(", "ports": [102, 8102], "addresses": ["10.0.0.5", 167772166]})");
  const pyjson::Value snmp = pyjson::Decode(
      R"({"kind": "snmp_firewall", "name": "Trevalinor-SNMP-0123456789ab", "ports": [161], "addresses": ["10.0.0.9"]})");
  const pyjson::Value unblock = pyjson::Decode(R"({"kind": "unblock", "name": "r"})");
  // Three items are sent, but only the first needs a command: the SNMP rule is listed already and
  // unblock has no counterpart here.
  auto out = backend.RunBatch(
      {mms.AsObject().get(), snmp.AsObject().get(), unblock.AsObject().get()}, true);
  // The rules of a batch go into one script, so nft takes all of them or none.
  ASSERT_EQ(exec.scripts.size(), 1u);
  EXPECT_NE(exec.scripts[0].find("add rule inet trevalinor input ip daddr { 10.0.0.5, 10.0.0.6 } "
                                 "tcp dport { 102, 8102 } accept comment \"" +
                                 std::string(kMMS) + "\""),
            std::string::npos);
  EXPECT_EQ(exec.scripts[0].find("SNMP"), std::string::npos);  // it exists: not added twice
  EXPECT_EQ(out, (std::map<size_t, BatchOutcome>{
                     {0, {true, ""}}, {1, {true, ""}}, {2, {false, kNoBlockRules}}}));

  // Removal deletes by handle; a transaction that fails leaves each rule to be tried alone.
  exec.nft_exit = 1;
  out = backend.RunBatch({mms.AsObject().get(), snmp.AsObject().get()}, false);
  // The empty map means that no position was reached, which by the contract of RunBatch has each
  // rule run alone afterwards.
  EXPECT_TRUE(out.empty());
  // The MMS rule is not in the listing and so counts as removed already; only handle 4 appears in
  // the script.
  EXPECT_EQ(exec.scripts.back(), "delete rule inet trevalinor input handle 4\n");
  // Run alone, the same failure becomes the outcome of that one rule, with the text of nft without
  // its final line break.
  EXPECT_EQ(backend.RunChange(*snmp.AsObject(), false),
            (BatchOutcome{false, "Error: Could not process rule"}));
  exec.nft_exit = 0;
  EXPECT_EQ(backend.RunChange(*mms.AsObject(), false), (BatchOutcome{true, ""}));  // absent
}

// The identifier of the interface name "eth9".
constexpr char kEth9[] = "{65746839-0000-0000-0000-000000000000}";

// A sysfs of one card: the lab card (a bridge without ports) or a plain one.
void FakeCard(const std::string& sys, const std::string& dev, bool bridge) {
  std::filesystem::create_directories(sys + "/" + dev);
  std::ofstream(sys + "/" + dev + "/type") << "1\n";
  // In sysfs the bridge folder marks a bridge and brif has one entry for each port, so an empty
  // brif stands for a bridge with nothing attached.
  if (bridge) {
    std::filesystem::create_directories(sys + "/" + dev + "/bridge");
    std::filesystem::create_directories(sys + "/" + dev + "/brif");
  }
}

// The `ip -j addr show` answer for one address.
std::string Listed(const char* ip, bool deprecated) {
  // The deprecated field is present only for a marked address; an unmarked one leaves it out
  // instead of saying false.
  return std::string(R"([{"addr_info": [{"local": ")") + ip + R"(", "prefixlen": 24)" +
         (deprecated ? R"(, "deprecated": true)" : "") + "}]}]";
}

// A backend over scripted commands whose interface 1 is the lab card, 2 is "lo" and 3 is a
// plain card "eth9"; the user's journal holds the alias of 10.9.0.5 on the lab card.
struct BackendFixture {
  // The order of the members is needed: backend is built from Options(), which uses dir and
  // journal, and it works on exec, so those three must be declared before it.
  TempFolder dir;
  ScriptedExecutor exec;
  std::string journal = dir.path() + "/network/journal.jsonl";
  LinuxChangeBackend backend{exec, Options()};
  // Runs while backend is being built and writes the sysfs cards and the journal entry first, so
  // the backend finds them from the start.
  BackendOptions Options() {
    FakeCard(dir / "sys", "trevalinor-lab", true);
    FakeCard(dir / "sys", "eth9", false);
    Journal(journal, [] {
      return std::chrono::system_clock::now();
    }).Append("applied", Alias(1, "10.9.0.5").AsObject(), "f", nullptr);
    BackendOptions o;
    o.param_dir = dir / "labnet";
    o.conf_dir = "";
    o.sys_class_net = dir / "sys";
    o.journal = journal;
    o.uid = static_cast<long>(getuid());
    // Replaces the lookup of real interfaces with a fixed table. An index outside 1 to 3 gives "",
    // which the backend reports as no such adapter.
    o.card_name = [](int64_t index) -> std::string {
      const char* names[] = {"", "trevalinor-lab", "lo", "eth9"};
      return index >= 1 && index <= 3 ? names[index] : "";
    };
    return o;
  }
  static pyjson::Value Alias(int index, const char* ip) {
    return pyjson::Decode(std::string(R"({"kind": "alias", "adapter_guid": "{G}", )") +
                          R"("adapter_index": )" + std::to_string(index) + R"(, "ip": ")" + ip +
                          R"(", "prefix": 24, "owned": true, "action": "add"})");
  }
  // The `ip addr add` and `ip addr del` commands run.
  size_t Changes() const {
    // Changes are run as "ip -4" and listings as "ip -j", so reading the addresses is not counted.
    size_t n = 0;
    for (const auto& argv : exec.ran) n += argv[0] == "ip" && argv[1] == "-4";
    return n;
  }
};

TEST(LinuxBackendTest, AddressesAreIdempotentAndDeprecated) {
  BackendFixture f;
  ScriptedExecutor& exec = f.exec;
  LinuxChangeBackend& backend = f.backend;
  const pyjson::Value alias = BackendFixture::Alias(1, "10.9.0.5");
  EXPECT_EQ(backend.RunChange(*alias.AsObject(), true), (BatchOutcome{true, ""}));
  ASSERT_EQ(exec.ran.size(), 1u);
  // A preferred lifetime of 0 makes Linux show the address as deprecated. That is the mark a
  // removal later looks for, and it keeps the system from choosing the address as the source of
  // its own connections while others exist.
  EXPECT_EQ(exec.ran[0], (std::vector<std::string>{"ip", "-4", "addr", "add", "10.9.0.5/24", "dev",
                                                   "trevalinor-lab", "preferred_lft", "0"}));
  // The next two texts are different wordings for an address that is already there; both must
  // count as done.
  exec.ip_error = "RTNETLINK answers: File exists";
  EXPECT_TRUE(backend.RunChange(*alias.AsObject(), true).ok);
  exec.ip_error = "Error: ipv4: Address already assigned.";
  EXPECT_TRUE(backend.RunChange(*alias.AsObject(), true).ok);
  // From here the card lists the address with its mark. Without this the removals below would end
  // early as already gone and never reach the ip errors.
  exec.addresses = Listed("10.9.0.5", true);
  for (const char* absent :
       {"RTNETLINK answers: Cannot assign requested address", "Error: ipv4: Address not found."}) {
    exec.ip_error = absent;
    EXPECT_TRUE(backend.RunChange(*alias.AsObject(), false).ok) << absent;
  }
  // An error that does not mean "absent" must come back as a failure with its own text.
  exec.ip_error = "RTNETLINK answers: Operation not permitted";
  EXPECT_EQ(backend.RunChange(*alias.AsObject(), false),
            (BatchOutcome{false, "RTNETLINK answers: Operation not permitted"}));
  EXPECT_EQ(exec.ran.back(), (std::vector<std::string>{"ip", "-4", "addr", "del", "10.9.0.5/24",
                                                       "dev", "trevalinor-lab"}));
  // Not on the card any more: gone already, nothing to run.
  exec.addresses = "[]";
  // The earlier calls left commands in the record, so the test compares the count before and after
  // instead of expecting zero.
  const size_t before = f.Changes();
  EXPECT_TRUE(backend.RunChange(*alias.AsObject(), false).ok);
  EXPECT_EQ(f.Changes(), before);
  // Index 99 has no name in the fixture's table.
  const pyjson::Value gone = BackendFixture::Alias(99, "10.9.0.5");
  EXPECT_EQ(backend.RunChange(*gone.AsObject(), true),
            (BatchOutcome{false, "No network adapter has the index 99"}));
}

TEST(LinuxBackendTest, OnlyTrevalinorsAddressesAreChanged) {
  const std::string on_lo =
      "10.66.0.1 may only go on the Trevalinor Lab card or on a card it was approved for, and "
      "'lo' is neither; nothing was changed";
  const std::string on_eth9 =
      "10.66.0.1 may only go on the Trevalinor Lab card or on a card it was approved for, and "
      "'eth9' is neither; nothing was changed";
  const std::string not_ours = " was not put there by Trevalinor, so it was left on the card";
  const std::string lo_kept =
      "Trevalinor never changes the addresses of the loopback card 'lo', so 10.20.0.5 was left "
      "as it is; nothing was changed";
  const std::string lo_guid = "{6C6F0000-0000-0000-0000-000000000000}";  // "lo"
  const struct {
    std::string what;
    int index;
    const char* ip;
    bool apply;
    std::string listed;   // what the card holds
    int64_t approved;     // the prefix approved for eth9 (0: none)
    // A third value, "-", stands for a removal that succeeds without a change because the address
    // on the card is not ours.
    std::string outcome;  // the refusal; "" when the change is made
    std::string kind = "alias";
    std::string guid = "";  // the item's adapter GUID when not the fixture's
  } cases[] = {
      // On lo nothing changes, whatever the item, its mark or the user's journal say.
      {"our marked address off lo", 2, "10.20.0.5", false, Listed("10.20.0.5", true), 0, lo_kept,
       "alias", "{G}"},
      {"an approval's marked address off lo", 2, "10.20.0.5", false, Listed("10.20.0.5", true), 0,
       lo_kept, "approval", lo_guid},
      {"an approval on lo", 2, "10.20.0.5", true, "[]", 0, lo_kept, "approval", lo_guid},
      {"an approval naming lo's GUID", 3, "10.20.0.5", true, "[]", 0, lo_kept, "approval", lo_guid},
      {"an approval naming lo's index", 2, "10.20.0.5", false, Listed("10.20.0.5", true), 0,
       lo_kept, "approval", kEth9},
      // An approval removal elsewhere takes off only its marked address.
      {"an approval's marked address off eth9", 3, "10.20.0.5", false, Listed("10.20.0.5", true), 0,
       "", "approval", kEth9},
      {"an approval's unmarked address on eth9", 3, "10.20.0.5", false, Listed("10.20.0.5", false),
       0, "-", "approval", kEth9},
      {"an address on the lab card", 1, "10.66.0.1", true, "[]", 0, ""},
      {"an address on lo", 2, "10.66.0.1", true, "[]", 24, on_lo},
      {"an address on a card without approvals", 3, "10.66.0.1", true, "[]", 0, on_eth9},
      {"an approval with another prefix", 3, "10.66.0.1", true, "[]", 16, on_eth9},
      {"an approved address", 3, "10.66.0.1", true, "[]", 24, ""},
      {"our marked and journaled address off", 1, "10.9.0.5", false, Listed("10.9.0.5", true), 0,
       ""},
      {"the card's own address off", 1, "10.9.0.5", false, Listed("10.9.0.5", false), 0,
       "10.9.0.5 on 'trevalinor-lab'" + not_ours},
      {"a marked address the journal does not hold off", 3, "10.9.0.5", false,
       Listed("10.9.0.5", true), 0, "10.9.0.5 on 'eth9'" + not_ours},
  };
  // Each row gets a fixture of its own, so approvals and recorded commands do not carry over.
  for (const auto& c : cases) {
    BackendFixture f;
    f.exec.addresses = c.listed;
    // The item asks for prefix 24. An approval stored with 16 for the same card and address does
    // not cover it, and one with 24 does.
    if (c.approved) {
      labnet::ParamStore(f.dir / "labnet")
          .Approve(labnet::ParamStore::Key(kEth9, c.ip), c.approved);
    }
    pyjson::Value item = BackendFixture::Alias(c.index, c.ip);
    item.AsObject()->Set("kind", c.kind);
    // The journal holds the lab card's alias only: this one has a key of its own.
    if (c.index == 3 && !c.apply) item.AsObject()->Set("adapter_guid", "{H}");
    // Comes after the GUID "{H}" is set, so a GUID given in the table wins.
    if (!c.guid.empty()) item.AsObject()->Set("adapter_guid", c.guid);
    // The approval store as it was before: a refusal leaves it so.
    labnet::ParamStore(f.dir / "labnet").Approve(labnet::ParamStore::Key(lo_guid, c.ip), 16);
    // Taken after the approvals above are stored, so the comparison at the end covers those too.
    const Approved approvals = StoredApprovals(f.dir / "labnet");
    const BatchOutcome out = f.backend.RunChange(*item.AsObject(), c.apply);
    if (c.outcome == "-") {  // a removal with nothing of ours to take off
      EXPECT_EQ(out, (BatchOutcome{true, ""})) << c.what;
      EXPECT_EQ(f.Changes(), 0u) << c.what;
      continue;
    }
    EXPECT_EQ(out, (BatchOutcome{c.outcome.empty(), c.outcome})) << c.what;
    // An alias runs one ip command whether it is put on or taken off. An approval only writes to
    // the store when applied, and needs ip when its marked address is removed; "an approval's
    // marked address off eth9" therefore expects one change.
    const bool changes = c.outcome.empty() && (c.kind == "alias" || !c.apply);
    EXPECT_EQ(f.Changes(), changes ? 1u : 0u) << c.what;
    if (!c.outcome.empty()) {
      // A refused approval must not touch the store either: the entry for lo with prefix 16 is
      // still there after an attempt to remove it.
      EXPECT_EQ(StoredApprovals(f.dir / "labnet"), approvals) << c.what;
    }
  }

  // A journal the user does not own, one reached through a link, or one with a second name (a
  // hard link to another's file, where those are not protected), vouches for nothing.
  for (const std::string how : {"owner", "link", "second name"}) {
    BackendFixture f;
    // The address is marked and the journal holds its key, which is enough for a removal in the
    // table above. Only the state of the journal file can make the difference here.
    f.exec.addresses = Listed("10.9.0.5", true);
    const std::string elsewhere = f.dir.path() + "/network/elsewhere";
    if (how == "link") {
      std::filesystem::rename(f.journal, elsewhere);
      std::filesystem::create_symlink(elsewhere, f.journal);
    } else if (how == "second name") {
      // The journal stays where it was and keeps its content; only its link count rises to 2.
      ASSERT_EQ(link(f.journal.c_str(), elsewhere.c_str()), 0);
    } else if (getuid() != 0 || chown(f.journal.c_str(), 4242, static_cast<gid_t>(-1)) != 0) {
      continue;  // only root can give the journal to another user
    }
    EXPECT_FALSE(f.backend.RunChange(*BackendFixture::Alias(1, "10.9.0.5").AsObject(), false).ok)
        << how;
    EXPECT_EQ(f.Changes(), 0u) << how;
  }
}

TEST(StoredApprovalsTest, ParamStoreKeysBecomeCardsAndAddresses) {
  TempFolder dir;
  labnet::ParamStore store(dir / "labnet");
  store.Approve(labnet::ParamStore::Key(kGUID, "10.0.0.5"), 24);
  store.Approve(labnet::ParamStore::Key(kGUID, "10.0.0.6"), 16);
  // Two keys of one card come back as one card entry with two addresses, each with its own prefix.
  EXPECT_EQ(StoredApprovals(dir / "labnet"),
            (Approved{{kGUID, {{"10.0.0.5", 24}, {"10.0.0.6", 16}}}}));
  // A folder that does not exist gives no approvals and no error.
  EXPECT_TRUE(StoredApprovals(dir / "none").empty());
}

TEST(LinuxBackendTest, ApprovalsGoToTheParamStoreAndOurMarkedAddressComesOff) {
  TempFolder dir;
  ScriptedExecutor exec;
  BackendOptions options;
  options.param_dir = dir / "labnet";
  options.conf_dir = "";
  options.sys_class_net = dir / "sys";
  options.card_name = [](int64_t index) { return index == 1 ? "eth9" : ""; };
  LinuxChangeBackend backend(exec, options);
  // The GUID is not the one of "eth9". The approval is still accepted for that card and is stored
  // under the GUID as given, which the lookup below depends on.
  const pyjson::Value item =
      pyjson::Decode(std::string(R"({"kind": "approval", "adapter_guid": ")") + kGUID +
                     R"(", "adapter_index": 1, "ip": "10.9.0.5", "prefix": 24})");
  EXPECT_EQ(backend.RunChange(*item.AsObject(), true), (BatchOutcome{true, ""}));
  EXPECT_EQ(StoredApprovals(dir / "labnet").at(kGUID).at("10.9.0.5"), 24);
  // Clears the record so that the count below covers the removal alone.
  exec.ran.clear();
  EXPECT_EQ(backend.RunChange(*item.AsObject(), false), (BatchOutcome{true, ""}));
  EXPECT_TRUE(StoredApprovals(dir / "labnet").empty());
  // The address listing says nothing is marked: only the listing runs, nothing is deleted.
  ASSERT_EQ(exec.ran.size(), 1u);
  EXPECT_EQ(exec.ran[0][1], "-j");
}

TEST(LinuxBackendTest, RepairRunsTheOpenedInstallerForTheInvokingUser) {
  TempFolder dir;
  const std::string installer = dir / "trevalinor_labnet";
  Touch(installer);
  chmod(installer.c_str(), 0755);
  std::filesystem::create_symlink(installer, dir / "link");
  // Run as root, the test picks another uid, since a result folder left with root would otherwise
  // look right. Without root a folder cannot be given away, so the current user has to do.
  const uid_t user = geteuid() == 0 ? 65534 : geteuid();
  ScriptedExecutor exec;
  const auto repair = [](const std::string& program) {
    return pyjson::Decode(R"({"kind": "service_repair", "name": "TrevalinorLabNet", "program": ")" +
                          program + R"("})");
  };
  BackendOptions options;
  // The installer made by this test belongs to whoever runs it, so asking for root as its owner
  // can work only when that is root.
  options.require_root_installer = geteuid() == 0;
  options.installer = installer;
  options.uid = static_cast<long>(user);
  LinuxChangeBackend backend(exec, options);
  // The installer's own message comes back; it ran from the opened file, and its result
  // folder belongs to the user it works for.
  EXPECT_EQ(backend.RunChange(*repair(installer).AsObject(), true),
            (BatchOutcome{false, "no card"}));
  // The executor reads the link it was started through, and this shows that it leads to the
  // checked installer file.
  EXPECT_EQ(exec.started, installer);
  EXPECT_EQ(exec.result_owner, user);
  // A program beside no worker of ours, or a link, is never started.
  exec.ran.clear();
  // The two programs go to different backends: /usr/bin/env to the one set up with our installer,
  // and the link to one that does not ask for root as the owner, so the link is not refused on
  // that ground.
  for (const std::string& other : {std::string("/usr/bin/env"), std::string(dir / "link")}) {
    BackendOptions loose;
    loose.require_root_installer = false;
    LinuxChangeBackend any(exec, loose);
    const BatchOutcome refused =
        (other == "/usr/bin/env" ? backend : any).RunChange(*repair(other).AsObject(), true);
    EXPECT_FALSE(refused.ok) << other;
  }
  // Covers both programs at once: the refusals came before any command was started.
  EXPECT_TRUE(exec.ran.empty());
}

}  // namespace
}  // namespace netcfg

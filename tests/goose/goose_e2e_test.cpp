// The GOOSE engine worker as a program: its envelope, exit codes, the bus and the inbox.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture/adapter_id.h"
#include "goose/frame.h"
#include "goose_worker.h"
#include "peertest/tools.h"
#include "tavrin_goose/test_frames.h"
#include "tavrin_xsd/test_child.h"

namespace goose_test {
namespace {

using tavrin_xsd::test::Child;
using tavrin_xsd::test::Frame;

// Compares whole reply texts, so key order and spacing are part of the contract. One child serves
// all the requests: an error reply must not end it, and only "stop" does.
TEST(GooseEngineProgram, AnswersCompactlyWithSortedKeys) {
  Child child({kEngine});
  child.Send(Frame(R"({"op":"hello","id":"h1","version":1,"extra":[1]})"));
  EXPECT_EQ(
      child.ReadReply(),
      R"({"id":"h1","ok":true,"result":{"capabilities":["goose_engine_v1","goose_engine_v2"],"version":"2"}})");
  // The request's version is that of the envelope and must be 1, although the engine reports "2"
  // as its own version in the hello result.
  child.Send(Frame(R"({"op":"hello","id":"h2","version":2})"));
  EXPECT_EQ(child.ReadReply(), R"({"error":"protocol version must be 1","id":"h2","ok":false})");
  child.Send(Frame(R"({"op":"shutdown","id":"h3","version":1})"));
  EXPECT_EQ(child.ReadReply(), R"({"error":"unknown operation shutdown","id":"h3","ok":false})");
  // Arguments under "params" are not arguments.
  child.Send(Frame(R"({"op":"deliver","id":"h4","version":1,"params":{"port":5000}})"));
  EXPECT_EQ(child.ReadReply(),
            R"({"error":"open the engine before setting the inbox","id":"h4","ok":false})");
  child.Send(Frame(R"({"op":"deliver","id":"h5","version":1,"port":"5000"})"));
  // The engine is still not open here, yet the type error is what comes back: argument types are
  // checked before the engine's state.
  EXPECT_EQ(child.ReadReply(),
            R"({"error":"\"port\" must be an integer, not a text","id":"h5","ok":false})");
  child.Send(Frame(R"({"op":"stats","id":"h6","version":1})"));
  // Stats are answered before any open. The uplink state is empty until an uplink has been asked
  // for; after one is taken away it reads "closed" instead.
  const json stats = json::parse(*child.ReadReply());
  EXPECT_EQ(stats["result"]["link"],
            (json{{"adapter_guid", ""}, {"message", ""}, {"share", "off"}, {"uplink", ""}}));
  child.Send(Frame(R"({"op":"stop","id":"s"})"));  // no version needed
  EXPECT_EQ(child.ReadReply(), R"({"id":"s","ok":true})");
  EXPECT_EQ(child.Wait(), 0);
}

// Input that breaks the framing or the envelope ends the program with status 1 and no reply,
// unlike a bad operation, which gets an error reply. A plain end of input is a normal end with
// status 0. Each case needs a child of its own because each one ends it.
TEST(GooseEngineProgram, EndsAsItsInputTellsIt) {
  struct Case {
    std::string name;
    std::string input;
    int status;
    std::string log;  // a text that standard error must hold
  };
  const Case cases[] = {
      {"end of input", "", 0, ""},
      {"length 0", std::string(4, '\0'), 1, "invalid frame length"},
      {"numeric id", Frame(R"({"version":1,"id":7,"op":"hello"})"), 1, ""},
      {"a list", Frame("[1]"), 1, ""},
      {"cut body", Frame("{}", 10), 1, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Child child({kEngine});
    child.Send(c.input);
    // Must come before the reads below: the first and last cases depend on end of input, and a
    // child still waiting for bytes would keep its output open.
    child.CloseInput();
    EXPECT_EQ(child.ReadAllOutput(), "") << c.name << ": no reply";
    const std::string errors = child.ReadAllErrors();
    EXPECT_EQ(child.Wait(), c.status) << c.name << "\n" << errors;
    // An empty log text is found at position 0, so those cases rest on the status and the missing
    // reply alone.
    EXPECT_NE(errors.find(c.log), std::string::npos) << c.name << "\n" << errors;
  }
}

TEST(GooseEngineProgram, CarriesBusFramesToTheInbox) {
  IedWorker engine(kEngine);
  EXPECT_EQ(engine.Call("deliver", {{"port", 4000}})["error"],
            "open the engine before setting the inbox");
  const json first = engine.Ok("open", {{"ieds", {{{"id", "A"}, {"gocb_refs", {"A/LLN0$GO$g"}}}}}});
  // Opening again keeps A's source address, even with the key spelled "ID", and gives B a
  // different one. The bus port taken from the first reply is still the one used below.
  const json again = engine.Ok("open", {{"ieds", {{{"ID", "A"}}, {{"id", "B"}}}}});
  EXPECT_EQ(again["sources"]["A"], first["sources"]["A"]);
  EXPECT_NE(again["sources"]["B"], first["sources"]["A"]);
  const auto bus_port = first["port"].get<uint16_t>();

  netio::UdpSocket inbox = LoopbackSocket();
  // 65536 is one above the largest UDP port.
  EXPECT_EQ(engine.Call("deliver", {{"port", 65536}})["error"], "inbox port is out of range");
  EXPECT_EQ(engine.Ok("deliver", {{"port", inbox.port()}}), true);

  netio::UdpSocket ied = LoopbackSocket();
  const auto frame =
      tavrin_goose::test::GooseFrame(MacOf(first["sources"]["A"]), "A/LLN0$GO$g", 100);
  SendTo(ied, frame, bus_port);
  const std::vector<uint8_t> datagram = ReceiveOne(inbox);
  // The inbox datagram is the 100-byte frame behind one leading byte, so 101 in all. This has to
  // be an ASSERT because the bytes are indexed next.
  ASSERT_EQ(datagram.size(), 101u);
  EXPECT_EQ(datagram[0], 0x00);
  EXPECT_EQ(std::vector<uint8_t>(datagram.begin() + 1, datagram.end()), frame);

  // A source that no open handed out never reaches the inbox.
  SendTo(ied, tavrin_goose::test::GooseFrame({0x02, 1, 2, 3, 4, 5}, "A/LLN0$GO$g"), bus_port);
  // Neither does a datagram from another user's socket.
  bool other_user = false;
  if (::geteuid() == 0) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The group goes first: once the user id is dropped, the process may no longer change its
      // groups. The socket is opened only afterwards, so that it belongs to the other user. The
      // child leaves through _exit so that it doesn't run the test program's exit handlers.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
      netio::UdpSocket stranger = LoopbackSocket();
      SendTo(stranger, frame, bus_port);
      _exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Stays false if the child could not switch user, and the counts below then expect one frame
    // fewer.
    other_user = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  EXPECT_TRUE(ReceiveOne(inbox, 500).empty());
  json stats;
  // The counters may lag behind the sends, so this polls for up to about 5 s. bus_frames includes
  // rejected frames: with the other user 3 arrive, 2 are rejected and 1 is delivered; without, 2
  // arrive and 1 is rejected.
  for (int k = 0; k < 100; ++k) {
    stats = engine.Ok("stats");
    if (stats["bus_frames"] == (other_user ? 3 : 2)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(stats["bus_rejected"], other_user ? 2 : 1);
  EXPECT_EQ(stats["delivered_app"], 1);
  EXPECT_EQ(stats["gates"], (json{{"A", "open"}, {"B", "open"}}));
  if (!other_user) std::cerr << "another user's socket was not tried (needs root)\n";

  EXPECT_EQ(engine.Call("gate", {{"ied_id", "Z"}, {"choice", "stop"}})["error"],
            "IED Z is not sending GOOSE");
  EXPECT_EQ(engine.Ok("gate", {{"ied_id", "A"}, {"choice", "stop"}}),
            (json{{"gate", "blocked"}, {"ied_id", "A"}}));
}

// The run's path: the IED simulator worker publishes on the engine's bus with the address the
// engine handed out, and the engine hands its frames to the inbox.
TEST(GooseEngineProgram, CarriesTheIedWorkersGooseToTheInbox) {
  IedWorker engine(kEngine);
  const json opened = engine.Ok("open", {{"ieds", {{{"id", "IED1"}}}}});
  std::string mac = opened["sources"]["IED1"];
  std::erase(mac, '-');
  netio::UdpSocket inbox = LoopbackSocket();
  // The inbox is set before the simulator starts, so its first frames already have somewhere to
  // go.
  engine.Ok("deliver", {{"port", inbox.port()}});

  IedWorker ied(std::string(TRV_BIN_DIR) + "/native/tavrin_ied");
  const std::string cfg =
      std::string(TRV_SOURCE_DIR) + "/native/lib/iec61850/goosepub/testdata/two_blocks.cfg";
  // The interface text is "udp:<bus port>:<source address>", with the address written without its
  // dashes.
  const std::string interface = "udp:" + std::to_string(opened["port"].get<int>()) + ":" + mac;
  ied.Ok("start", {{"cfg", cfg},
                   {"ip", "127.0.0.1"},
                   {"port", 0},
                   {"goose", {{"publish", true}, {"interface", interface}}}});
  const std::vector<uint8_t> datagram = ReceiveOne(inbox);
  ASSERT_GT(datagram.size(), 1u);
  EXPECT_EQ(datagram[0], 0x00);
  // Skips the leading byte that the engine puts before the Ethernet frame; the size check above
  // guarantees that something follows it.
  const goose::Frame frame = goose::DecodeFrame(std::span<const uint8_t>(datagram).subspan(1));
  EXPECT_EQ(frame.source, MacOf(opened["sources"]["IED1"]));
  EXPECT_NE(frame.pdu.gocb_ref.find("gcb0"), std::string::npos) << frame.pdu.gocb_ref;
  // Zero rejections show that the simulator's frames so far all carried the address handed out by
  // open.
  EXPECT_EQ(engine.Ok("stats")["bus_rejected"], 0);
  ied.Ok("stop");
}

TEST(GooseEngineProgram, OnlyAnEthernetAdapterIdentifierReachesTheCaptureLibrary) {
  IedWorker engine(kEngine);
  const std::string missing = capture::AdapterId("nosuchif0");
  // Covers an identifier in the proper form for an interface that does not exist, two bare
  // interface names, and the loopback's identifier in the proper form. All four must fail with the
  // same message.
  for (const std::string& guid :
       {missing, std::string("any"), std::string("lo"), capture::AdapterId("lo")}) {
    // Without this, the wait below could return the event of the previous identifier.
    engine.ClearEvents();
    // The request itself succeeds and echoes the identifier; the failure to open arrives later as
    // a goose_uplink event.
    const json reply = engine.Ok("uplink", {{"adapter_guid", guid}, {"share", true}});
    EXPECT_EQ(reply["adapter_guid"], guid);
    const auto event = engine.WaitEvent("goose_uplink", std::chrono::seconds(10));
    ASSERT_TRUE(event) << guid;
    EXPECT_EQ((*event)["state"], "error") << guid;
    EXPECT_EQ(
        (*event)["message"],
        "could not open the adapter for GOOSE: no Ethernet adapter has the identifier " + guid);
  }
  // Sharing stays wanted while the adapter cannot be opened.
  EXPECT_EQ(engine.Ok("stats")["link"]["share"], "checking");
  // An empty identifier closes the uplink and also ends the sharing asked for above.
  EXPECT_EQ(engine.Ok("uplink", {{"adapter_guid", ""}}),
            (json{{"adapter_guid", ""}, {"message", ""}, {"share", "off"}, {"uplink", "closed"}}));
}

TEST(GooseEngineProgram, NoProgramLinksTheCaptureLibrary) {
  if (!peertest::HaveTool("readelf")) GTEST_SKIP() << "readelf is not installed";
  for (const char* program : {"tavrin_goose", "tavrin_ied"}) {
    const std::string dynamic = peertest::RunCommandChecked(
        "readelf -d '" + std::string(TRV_BIN_DIR) + "/native/" + program + "'");
    // Shows that readelf really listed dependencies; otherwise empty output would pass the libpcap
    // check. Only libraries linked at build time are listed, so one loaded through dlopen would
    // not appear here.
    EXPECT_NE(dynamic.find("NEEDED"), std::string::npos) << program;
    EXPECT_EQ(dynamic.find("libpcap"), std::string::npos) << program << "\n" << dynamic;
  }
}

}  // namespace
}  // namespace goose_test

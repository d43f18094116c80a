// tshark as an independent judge of a live server session: it captures a scripted client
// session on the loopback interface, and every frame must decode as MMS without malformed or
// error marks, showing the invoke ids, names and values that were sent. Needs tshark and the
// right to capture (root); skips otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "mms/server/server.h"
#include "mms/server/testing/server_runner.h"
#include "mms/server/testing/test_client.h"
#include "mms/server/testing/test_vmd.h"
#include "netio/socket.h"

namespace mms::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A tshark capture on lo for one TCP port, as a child process of the test.
class Capture {
 public:
  Capture(const fs::path& dir, uint16_t port) : file_(dir / "server.pcapng"), log_(dir / "log") {
    pid_ = fork();
    if (pid_ == 0) {
      FILE* err = fopen(log_.c_str(), "w");
      if (err) {
        dup2(fileno(err), 1);
        dup2(fileno(err), 2);
      }
      const std::string filter = "tcp port " + std::to_string(port);
      // -P -l: a summary line per packet, flushed at once, beside the capture file.
      execlp("tshark", "tshark", "-n", "-l", "-P", "-i", "lo", "-f", filter.c_str(), "-w",
             file_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // tshark says so on standard error once it captures.
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      if (ReadFile(log_).find("Capturing on") != std::string::npos) {
        capturing_ = true;
        break;
      }
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  ~Capture() { Stop(); }

  bool capturing() const { return capturing_; }

  // tshark reports that it captures a little before it does: knocks at `server` until a
  // packet shows in its log. Returns false when none does within 5 s.
  bool SeesTraffic(const netio::Endpoint& server) const {
    for (int i = 0; i < 100; ++i) {
      { netio::TcpSocket knock = netio::TcpSocket::Connect(server, 2s); }
      std::this_thread::sleep_for(50ms);
      if (log().find(" TCP ") != std::string::npos) return true;
    }
    return false;
  }
  std::string log() const { return ReadFile(log_); }
  const fs::path& file() const { return file_; }

  // Lets tshark write what it has and waits for it.
  void Stop() {
    if (pid_ <= 0) return;
    std::this_thread::sleep_for(300ms);  // the last frames reach the capture
    kill(pid_, SIGINT);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  fs::path file_, log_;
  pid_t pid_ = -1;
  bool capturing_ = false;
};

TEST(ServerTshark, ASessionDecodesCleanly) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark not installed";
  const fs::path dir =
      fs::temp_directory_path() / ("trv_mms_server_tshark_" + std::to_string(getpid()));
  fs::create_directories(dir);

  auto vmd = testing::SampleVmd();
  testing::ServerRunner runner(*vmd);
  const uint16_t port = runner.endpoint().port();
  Capture capture(dir, port);
  if (capture.capturing() && !capture.SeesTraffic(runner.endpoint())) {
    FAIL() << "tshark captures nothing on lo: " << capture.log();
  }
  if (!capture.capturing()) {
    fs::remove_all(dir);
    GTEST_SKIP() << "cannot capture on lo: " << capture.log();
  }
  {
    testing::TestClient client;
    client.Connect(runner.endpoint());
    client.Call<IdentifyResponse>(IdentifyRequest{});
    client.Call<GetNameListResponse>(
        GetNameListRequest{ObjectClass::kDomain, Scope::kVmd, "", std::nullopt});
    client.Call<GetNameListResponse>(
        GetNameListRequest{ObjectClass::kNamedVariable, Scope::kDomain, "LD0", "Int8"});
    client.Call<GetVariableAccessAttributesResponse>(
        GetVariableAccessAttributesRequest{ObjectName::Domain("LD0", "Struct")});
    std::vector<ObjectName> every;
    for (const auto& [item, var] : vmd->domains.at("LD0")) {
      every.push_back(ObjectName::Domain("LD0", item));
    }
    every.push_back(ObjectName::Domain("LD0", "Missing"));
    client.Call<ReadResponse>(ReadRequest{false, VariableAccess::Variables(every)});
    client.Call<ReadResponse>(
        ReadRequest{true, VariableAccess::List(ObjectName::Domain("LD0", "DataSet"))});
    client.Call<GetNamedVariableListAttributesResponse>(
        GetNamedVariableListAttributesRequest{ObjectName::Domain("LD0", "DataSet")});
    client.Call<WriteResponse>(
        WriteRequest{VariableAccess::Variables({ObjectName::Domain("LD0", "Float"),
                                                ObjectName::Domain("LD0", "ReadOnly")}),
                     {Value::Float(12.5f), Value::Integer(1, 32)}});
    client.Request(GetVariableAccessAttributesRequest{ObjectName::Domain("LD0", "Missing")});
    const uint8_t status[] = {0xa0, 0x06, 0x02, 0x01, 0x63, 0x80, 0x01, 0x00};  // invoke id 99
    client.SendBytes(status);
    client.AwaitAnswer(99);
    const ConnectionId id = runner.Call([](Server& s) { return s.Connections().at(0).id; });
    runner.Call([&](Server& s) {
      return s.SendInformationReport(
          id, InformationReport{VariableAccess::List(ObjectName::Vmd("RPT")),
                                {Value::VisibleString("rptFromServer"), Value::Boolean(true)}});
    });
    client.NextPdu();
    client.ConcludeAndRelease();
  }
  capture.Stop();

  const std::string tshark = "tshark -n -r " + capture.file().string() +
                             " -d tcp.port==" + std::to_string(port) + ",tpkt ";
  const std::string verbose = RunCommand(tshark + "-V 2>&1");
  ASSERT_NE(verbose.find("MMS"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos) << verbose;

  const std::string summary = RunCommand(tshark + "2>&1");
  for (const char* pdu : {"initiate-RequestPDU", "initiate-ResponsePDU", "confirmed-ErrorPDU",
                          "rejectPDU", "unconfirmed-PDU", "conclude-ResponsePDU"}) {
    EXPECT_NE(summary.find(pdu), std::string::npos) << pdu << "\n" << summary;
  }
  const std::string fields = RunCommand(
      tshark +
      "-Y mms -T fields -E separator=';' -e mms.invokeID -e mms.vendorName "
      "-e mms.itemId -e mms.moreFollows -e mms.floating_point -e mms.data.visible-string "
      "2>&1");
  for (const char* text : {"Trevalinor", "Struct", "DataSet", "rptFromServer", "hello"}) {
    EXPECT_NE(fields.find(text), std::string::npos) << text << "\n" << fields;
  }
  // The invoke ids of the requests (1..9 and the raw 99), each answered once.
  for (int i : {1, 2, 3, 4, 5, 6, 7, 8, 9, 99}) {
    const std::string n = std::to_string(i);
    const std::string id = RunCommand(tshark + "-Y 'mms.invokeID == " + n +
                                      " || mms.originalInvokeID == " + n + "' 2>/dev/null | wc -l");
    EXPECT_EQ(std::stoi(id), 2) << "invoke id " << i;
  }
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace mms::server

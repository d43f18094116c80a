// The tools area through the main program over a real socket: the activity feed, the tool
// settings, the test panel save, a multipart trace preview, the station gateway serving an
// own point to pymodbus, and the SCADA master reading and commanding a pymodbus device.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "../shell/program.h"
#include "httpapi/test_client.h"
#include "netio/address.h"
#include "netio/socket.h"
#include "peertest/tools.h"
#include "platform/test_util.h"
#include "tavrin_xsd/test_child.h"
#include "pyjson/value.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell_test::Program;

const std::string kProgram = std::string(TRV_BIN_DIR) + "/Trevalinor";

// Runs the import under /usr/bin/python3, the same interpreter that later runs the helper scripts,
// so a pymodbus installed only for another Python does not count. Only the exit status matters;
// the command's output is dropped.
bool HavePymodbus() {
  int status = 0;
  peertest::RunCommand("/usr/bin/python3 -c 'import pymodbus' 2>&1", &status);
  return status == 0;
}

// Gives every test its own running program. SetUp starts it in a temporary folder and takes the
// port and session token from its output; Call then uses both for each request. GoogleTest builds
// a new fixture object for each test, so settings, points and labels saved by one test are not
// there in the next.
class ToolsAreaE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "tavrin");
    fs::create_directory_symlink(std::string(TRV_SHARED_DIR) + "/schemas", tmp_ / "tavrin/schemas");
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole test process, so it is switched only while
    // Program is constructed and put back right after. Relative paths used in between resolve
    // inside the temporary folder, where tavrin/schemas was just linked.
    fs::current_path(tmp_.path());
    // Port 0 leaves the choice of a free port to the system, which is why the real number has to
    // be read from the program's output below.
    program_ = std::make_unique<Program>(
        kProgram,
        std::vector<std::string>{"--data-dir", tmp_ / "data", "--no-browser", "--port", "0"},
        std::map<std::string, std::optional<std::string>>{{"XDG_DATA_HOME", tmp_ / "xdg"},
                                                          {"XDG_RUNTIME_DIR", std::nullopt},
                                                          {"TAVRIN_XSD_SEED", std::nullopt},
                                                          {"TAVRIN_BROWSER", std::nullopt}});
    fs::current_path(cwd);
    // This line carries the port and the token, so no request can be made before it appears. On a
    // timeout the assertion prints the program's error output.
    auto line = program_->LineStartingWith("Open in your browser: ", 120s);
    ASSERT_TRUE(line) << program_->err();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*line, m, std::regex(R"(127\.0\.0\.1:(\d+)#session=(\S+))")));
    port_ = static_cast<uint16_t>(std::stoi(m[1]));
    token_ = m[2];
  }

  // The status code and the body of one request.
  std::pair<int, std::string> Call(const std::string& method, const std::string& path,
                                   const std::string& body = "",
                                   const std::string& type = "application/json") {
    httpapi::wire::Client c(port_);
    EXPECT_TRUE(c.connected());
    // Content-Length is counted from the body, also when it is empty, and "Connection: close" asks
    // the server to end the connection after this one answer. Each call therefore needs a new
    // client.
    c.Send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
           token_ + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    // The end marker is a text no answer is expected to hold, so the read goes on until the
    // connection closes or 30 s have passed, and the body is not cut at the blank line after the
    // headers.
    std::string answer = c.ReadUntil("\r\n\r\n{never}", 30s);
    // "HTTP/1.1 200" has 12 characters: the code is the three from offset 9. Anything shorter
    // gives status 0 with the raw text, so a status check fails and shows what arrived.
    if (answer.size() < 12) return {0, answer};
    size_t head = answer.find("\r\n\r\n");
    return {std::stoi(answer.substr(9, 3)),
            head == std::string::npos ? "" : answer.substr(head + 4)};
  }

  // Declared before program_ and so destroyed after it: the Program object goes while its data
  // folder still exists.
  platform::testing::TempFolder tmp_;
  std::unique_ptr<Program> program_;
  uint16_t port_ = 0;
  std::string token_;
};

TEST_F(ToolsAreaE2E, ActivitySettingsPanelAndTracePreview) {
  auto [status, body] = Call("GET", "/api/v1/activity");
  EXPECT_EQ(status, 200) << body;
  EXPECT_NE(body.find("\"explorer\":{\"host\":\"\",\"polling\":false,\"state\":\"disconnected\""),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("\"sequences\":0"), std::string::npos) << body;
  EXPECT_EQ(body.find("role_locks"), std::string::npos) << body;

  std::tie(status, body) = Call("PUT", "/api/v1/tools/memory/find", "{\"choice\":\"lab\"}");
  EXPECT_EQ(status, 200) << body;
  std::tie(status, body) = Call("GET", "/api/v1/tools/memory");
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find("\"choice\":\"lab\""), std::string::npos) << body;
  EXPECT_TRUE(fs::exists(tmp_ / "data/tool-settings.json"));

  std::tie(status, body) = Call("PUT", "/api/v1/project/test-panel", "[]");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(body, "{\"ok\":true}\n");
  // The same route and body as just accepted, with only the content type changed, so the 415 can
  // come from nothing else.
  std::tie(status, body) = Call("PUT", "/api/v1/project/test-panel", "[]", "text/plain");
  EXPECT_EQ(status, 415) << body;

  // Each delimiter is "--" plus the boundary, and the last one ends in "--" as well. The line
  // break just before a delimiter belongs to it, so the file's text ends with "1,2.5" and one line
  // break: a header and two rows, hence row_count 2 below.
  const std::string form =
      "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"t.csv\"\r\n"
      "Content-Type: text/csv\r\n\r\ntime,value\r\n0,1.5\r\n1,2.5\r\n\r\n--b0undary--\r\n";
  std::tie(status, body) =
      Call("POST", "/api/v1/traces/preview", form, "multipart/form-data; boundary=b0undary");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(body,
            "{\"columns\":[\"time\",\"value\"],\"row_count\":2,\"rows\":[[\"0\",\"1.5\"],[\"1\","
            "\"2.5\"]]}\n");
}

// An own float point saved through the point routes, the gateway started on a free high port
// as Modbus/TCP, a value typed in on the page and read back by pymodbus, then stopped.
TEST_F(ToolsAreaE2E, GatewayServesATypedInOwnPointToPymodbus) {
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus is not installed";
  // The listener is a temporary that closes at the end of this statement. Only its port number is
  // kept, leaving the port free for the gateway to bind.
  const uint16_t port =
      netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0)).local().port();

  auto [status, body] =
      Call("PUT", "/api/v1/tools/gateway/config",
           R"({"protocol":"modbus","settings":{"port":)" + std::to_string(port) + "}}");
  ASSERT_EQ(status, 200) << body;
  // The network route reaches the Manager: this PC only, any SCADA address.
  std::tie(status, body) =
      Call("PUT", "/api/v1/tools/gateway/network", R"({"choice":"this_pc","allowed":""})");
  ASSERT_EQ(status, 200) << body;
  EXPECT_NE(body.find("\"choice\":\"this_pc\""), std::string::npos) << body;
  std::tie(status, body) =
      Call("POST", "/api/v1/tools/gateway/points/new", R"({"protocol":"modbus","kind":"float"})");
  ASSERT_EQ(status, 200) << body;
  // Copied out of the decoded answer, which lasts only until the end of this statement.
  pyjson::Value point = *pyjson::Decode(body).AsObject()->Find("point");
  // The address comes from the service's answer, so the reader script has to be told it.
  const int64_t address = point.AsObject()->Find("address")->AsInt();
  std::tie(status, body) =
      Call("PUT", "/api/v1/tools/gateway/points",
           R"({"protocol":"modbus","points":[)" + pyjson::Compact(point) + "]}");
  ASSERT_EQ(status, 200) << body;

  std::tie(status, body) = Call("POST", "/api/v1/tools/gateway/start");
  // A worker that reports itself as outdated skips the test; any other failure to start falls
  // through to the assertion.
  if (status == 503 && body.find("outdated") != std::string::npos) {
    GTEST_SKIP() << "the gateway worker of this build does not serve every protocol: " << body;
  }
  ASSERT_EQ(status, 200) << body;
  EXPECT_NE(body.find("\"state\":\"running\""), std::string::npos) << body;

  std::tie(status, body) =
      Call("PUT", "/api/v1/tools/gateway/points/value", R"({"point_id":"own:1","value":2.5})");
  EXPECT_EQ(status, 200) << body;
  // The script's error output is merged into its result, so a mismatch with "PASS" shows the
  // reason. 2.5 has an exact binary form and loses nothing in a 32-bit float.
  const std::string read = peertest::RunCommand(
      "/usr/bin/python3 " + std::string(TRV_SOURCE_DIR) + "/tests/toolsapi/pymodbus_read_float.py " +
      std::to_string(port) + " " + std::to_string(address) + " 2.5 2>&1");
  EXPECT_EQ(read, "PASS\n");

  std::tie(status, body) = Call("POST", "/api/v1/tools/gateway/stop");
  EXPECT_EQ(status, 200) << body;
  EXPECT_NE(body.find("\"state\":\"stopped\""), std::string::npos) << body;
  std::tie(status, body) = Call("GET", "/api/v1/tools/gateway/config");
  EXPECT_NE(body.find("\"auto_start\":false"), std::string::npos) << body;
}

// The SCADA master against a pymodbus device: settings and a read range saved, connected,
// all values asked for, a received value named and exported, a register written, disconnected.
TEST_F(ToolsAreaE2E, MasterReadsLabelsAndCommandsAPymodbusDevice) {
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus is not installed";
  const uint16_t port =
      netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0)).local().port();
  tavrin_xsd::test::Child device({"/usr/bin/python3",
                                  std::string(TRV_SOURCE_DIR) + "/tests/scada/pymodbus_device.py",
                                  std::to_string(port)});
  bool up = false;
  // A refused connection throws and is tried again after 100 ms. With the 200 ms connect limit,
  // 100 tries take about 10 s when refused at once and about 30 s when each one times out.
  for (int i = 0; i < 100 && !up; ++i) {
    try {
      netio::TcpSocket::Connect(netio::ParseEndpoint("127.0.0.1", port), 200ms);
      up = true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(up) << "the pymodbus device did not start";

  // The host is sent with spaces around it and must come back trimmed. The range starts at 10 and
  // counts 10, so it covers registers 10 to 19, including 10, which is read, and 12, which is
  // written.
  auto [status, body] =
      Call("PUT", "/api/v1/tools/master/config",
           R"({"protocol":"modbus","host":" 127.0.0.1 ","settings":{"port":)" +
               std::to_string(port) +
               R"(},"modbus_ranges":[{"table":"holding_registers","start":10,"count":10}]})");
  ASSERT_EQ(status, 200) << body;
  EXPECT_NE(body.find("\"host\":\"127.0.0.1\""), std::string::npos) << body;
  std::tie(status, body) = Call("POST", "/api/v1/tools/master/connect");
  ASSERT_EQ(status, 200) << body;
  std::tie(status, body) = Call("POST", "/api/v1/tools/master/interrogate");
  EXPECT_EQ(status, 200) << body;

  // The received value of holding register 10 (1000 + its address).
  bool seen = false;
  // The values may arrive after the interrogate request has been answered, so the list is polled
  // up to 50 times, 100 ms apart. The last body is kept for the failure message.
  for (int i = 0; i < 50 && !seen; ++i) {
    std::tie(status, body) = Call("GET", "/api/v1/tools/master/points");
    seen = body.find("\"key\":\"holding_register:10\"") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(seen) << body;
  std::tie(status, body) = Call("PUT", "/api/v1/tools/master/label",
                                R"({"key":"holding_register:10","label":"  Pump speed "})");
  EXPECT_EQ(body, "{\"key\":\"holding_register:10\",\"label\":\"Pump speed\"}\n");
  std::tie(status, body) = Call("GET", "/api/v1/tools/master/points.csv");
  EXPECT_EQ(status, 200);
  // Register 10 holds 1000 + 10 = 1010, and the label appears without its outer spaces.
  EXPECT_NE(body.find("holding_register,10,Pump speed,1010"), std::string::npos) << body;

  std::tie(status, body) = Call("POST", "/api/v1/tools/master/command",
                                R"({"confirm":true,"kind":"register","address":12,"value":77})");
  EXPECT_EQ(status, 200) << body;
  EXPECT_NE(body.find("\"ok\":true"), std::string::npos) << body;
  // Asks for the values again after the write. By the device's rule register 12 started at 1012,
  // so the 77 looked for next comes from the command.
  Call("POST", "/api/v1/tools/master/interrogate");
  std::tie(status, body) = Call("GET", "/api/v1/tools/master/points");
  EXPECT_NE(body.find("\"value\":77"), std::string::npos) << body;
  std::tie(status, body) = Call("GET", "/api/v1/tools/master/commands");
  // The doubled backslash makes the test look for the JSON escape itself, six plain characters,
  // and not for the dot it stands for.
  EXPECT_NE(body.find("\"who\":\"You \\u00b7 this page\""), std::string::npos) << body;

  std::tie(status, body) = Call("POST", "/api/v1/tools/master/disconnect");
  EXPECT_EQ(status, 200) << body;
  EXPECT_NE(body.find("\"state\":\"disconnected\""), std::string::npos) << body;
}

}  // namespace

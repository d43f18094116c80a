#include "labnet/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "labnet/rules.h"
#include "platform/test_util.h"

namespace labnet {
namespace {

using namespace std::chrono_literals;

class FakeManager final : public ServiceManager {
 public:
  uint32_t pid = static_cast<uint32_t>(getpid());
  bool fail = false;
  State Query() override { return {true, pid != 0}; }
  uint32_t MainPID() override {
    if (fail) throw std::system_error(EIO, std::generic_category(), "manager");
    return pid;
  }
  void Install(const std::string&) override {}
  void Start() override {}
  void Stop(std::chrono::milliseconds) override {}
  void Remove() override {}
};

// A listening socket whose one connection is answered by `serve` (given the connected socket).
class OneShotServer {
 public:
  OneShotServer(const std::string& path, std::function<void(int)> serve, int backlog = 8) {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(listen(fd_, backlog), 0);
    if (serve) {
      thread_ = std::thread([this, serve] {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        serve(c);
        close(c);
      });
    }
  }
  ~OneShotServer() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

class LabnetClientTest : public ::testing::Test {
 protected:
  Client::Options Options() {
    Client::Options o;
    o.socket = dir_ / "labnet.sock";
    o.param_dir = dir_ / "params";
    o.manager = &manager_;
    o.server_uid = geteuid();
    return o;
  }
  // The error text of a call, "" when it returned a reply.
  std::string Failure(const Client::Options& o, Reply* reply = nullptr) {
    try {
      Reply r = Client(o).Call(StatusRequest());
      if (reply) *reply = r;
      return "";
    } catch (const Error& e) {
      return e.what();
    }
  }

  platform::testing::TempFolder dir_;
  FakeManager manager_;
};

// Answers the connection with a fixed message and records what the client sent.
std::function<void(int)> Answering(std::string answer, std::string* received = nullptr) {
  return [answer, received](int c) {
    char buf[9000];
    const ssize_t n = recv(c, buf, sizeof(buf), 0);
    if (received && n > 0) received->assign(buf, static_cast<size_t>(n));
    if (n > 0) send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
  };
}

TEST_F(LabnetClientTest, LineEndsAfterTheReplyAreCut) {
  for (const char* end : {"", "\n", "\r\n", "\r\n\n\r"}) {
    std::string sent;
    OneShotServer server(dir_ / "labnet.sock",
                         Answering(std::string("{\"ok\":false,\"message\":\"no\",\"addresses\":[],"
                                               "\"version\":\"3\"}") +
                                       end,
                                   &sent));
    Reply r;
    EXPECT_EQ(Failure(Options(), &r), "") << end;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "no");
    EXPECT_EQ(r.version, "3");
    EXPECT_EQ(sent, "{\"op\":\"status\"}\n");
    std::filesystem::remove(dir_ / "labnet.sock");
  }
}

TEST_F(LabnetClientTest, AForeignServerIsRefusedBeforeAnyByteIsSent) {
  std::string sent = "untouched";
  auto record = [&sent](int c) {
    char buf[64];
    const ssize_t n = recv(c, buf, sizeof(buf), 0);  // 0: the client closed without writing
    sent = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  };
  {
    OneShotServer server(dir_ / "labnet.sock", record);
    manager_.pid = static_cast<uint32_t>(getpid()) + 100000;
    EXPECT_EQ(Failure(Options()), kForeignServer);
  }
  EXPECT_EQ(sent, "");
  std::filesystem::remove(dir_ / "labnet.sock");
  {
    sent = "untouched";
    OneShotServer server(dir_ / "labnet.sock", record);
    manager_.pid = static_cast<uint32_t>(getpid());
    Client::Options o = Options();
    o.server_uid = geteuid() + 1;  // the right process, but not the service's user
    EXPECT_EQ(Failure(o), kForeignServer);
  }
  EXPECT_EQ(sent, "");
}

TEST_F(LabnetClientTest, ServiceWithoutProcessIsNotRunning) {
  const struct {
    uint32_t pid;
    bool fail;
  } cases[] = {{0, false}, {1, true}};
  for (const auto& c : cases) {
    OneShotServer server(dir_ / "labnet.sock", nullptr);
    manager_.pid = c.pid;
    manager_.fail = c.fail;
    EXPECT_EQ(Failure(Options()), kNotRunning);
    std::filesystem::remove(dir_ / "labnet.sock");
  }
}

TEST_F(LabnetClientTest, ConnectBudgets) {
  Client::Clock::time_point now{};
  int sleeps = 0;
  Client::Options o = Options();
  o.now = [&now] { return now; };
  o.sleep = [&](std::chrono::milliseconds d) {
    now += d;
    ++sleeps;
  };
  // No socket at all: 1 s of 10 ms retries.
  EXPECT_EQ(Failure(o), kNotRunning);
  EXPECT_EQ(sleeps, 100);

  // A socket file nobody listens on counts as absent too.
  { OneShotServer server(dir_ / "labnet.sock", nullptr); }
  sleeps = 0;
  EXPECT_EQ(Failure(o), kNotRunning);
  EXPECT_EQ(sleeps, 100);
  std::filesystem::remove(dir_ / "labnet.sock");

  // A full queue is waited on in the kernel, not in retries, for the busy budget.
  OneShotServer server(dir_ / "labnet.sock", nullptr, 0);
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, (dir_ / "labnet.sock").c_str(), sizeof(a.sun_path) - 1);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    held.push_back(fd);
  }
  sleeps = 0;
  o.busy_budget = 300ms;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Failure(o), kNotRunning);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);  // the kernel counts in ticks
  EXPECT_EQ(sleeps, 0);
  for (int fd : held) close(fd);
}

TEST_F(LabnetClientTest, ExchangeFailures) {
  const struct {
    std::function<void(int)> serve;
    std::string failure;
  } cases[] = {
      // Accepts and never answers: the reply wait ends the call and closes the connection.
      {[](int c) {
         char buf[64];
         recv(c, buf, sizeof(buf), 0);
         recv(c, buf, sizeof(buf), 0);  // returns once the client has closed
       },
       kNoAnswer},
      {[](int) {}, kNotRunning},  // closes without a reply
      {Answering(std::string(65537, ' ')), kNotRunning},
      {Answering("{\"ok\":tru"), kUnreadable},
      {Answering("[1]"), kUnreadable},
  };
  for (const auto& c : cases) {
    OneShotServer server(dir_ / "labnet.sock", c.serve);
    Client::Options o = Options();
    o.reply_wait = 300ms;
    EXPECT_EQ(Failure(o), c.failure);
    std::filesystem::remove(dir_ / "labnet.sock");
  }
}

TEST_F(LabnetClientTest, CardAndStateAsStored) {
  Client c(Options());
  EXPECT_EQ(c.InstalledCard(), "");
  std::filesystem::create_directories(dir_ / "params");
  std::ofstream(dir_ / "params/card_guid") << "{74726576-616c-696e-6f72-2d6c61620000}\n";
  EXPECT_EQ(c.InstalledCard(), "{74726576-616c-696e-6f72-2d6c61620000}");
  manager_.pid = 0;
  EXPECT_FALSE(c.ServiceState().running);
  EXPECT_TRUE(c.ServiceState().installed);
}

TEST(LabnetPing, RefusesTextsThatAreNoPlainAddress) {
  for (const char* bad : {" 10.0.0.1", "::1", "10.0.0.01", ""}) {
    EXPECT_THROW(Ping(bad, 100), Error) << bad;
  }
}

}  // namespace
}  // namespace labnet

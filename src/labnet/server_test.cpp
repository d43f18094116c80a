#include "labnet/server.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <latch>
#include <thread>

#include "labnet/client.h"
#include "labnet/protocol.h"
#include "labnet/rules.h"
#include "labnet/test_fakes.h"
#include "platform/test_util.h"

namespace labnet {
namespace {

using namespace std::chrono_literals;

using labnet::testing::SelfManager;

int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  return fd;
}

// Sends one raw message and gives the reply ("" when the server closed without one).
std::string Exchange(const std::string& path, const std::string& message) {
  const int fd = Connect(path);
  send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  std::string reply;
  if (poll(&p, 1, 5000) == 1) {
    char buf[70000];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n > 0) reply.assign(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

class LabnetServerTest : public ::testing::Test {
 protected:
  void Start(std::function<Reply(const Request&)> handle,
             std::function<bool(const Peer&)> permitted = nullptr) {
    StartInTurn([handle = std::move(handle)](const Request& r, Turn&) { return handle(r); },
                std::move(permitted));
  }
  void StartInTurn(std::function<Reply(const Request&, Turn&)> handle,
                   std::function<bool(const Peer&)> permitted = nullptr) {
    Server::Options o;
    o.socket = socket_;
    o.handle = std::move(handle);
    o.permitted = std::move(permitted);
    o.logf = [this](const std::string& line) {
      std::lock_guard lock(log_mu_);
      log_.push_back(line);
    };
    o.read_deadline = 300ms;
    server_ = std::make_unique<Server>(std::move(o));
    server_->Listen();
    thread_ = std::jthread([this](std::stop_token stop) { server_->Serve(stop); });
  }
  void TearDown() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    server_.reset();
  }
  Client MakeClient() {
    Client::Options o;
    o.socket = socket_;
    o.manager = &manager_;
    o.server_uid = geteuid();
    return Client(o);
  }

  platform::testing::TempFolder dir_;
  std::string socket_ = dir_ / "labnet.sock";
  SelfManager manager_;
  std::unique_ptr<Server> server_;
  std::jthread thread_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

Reply Echo(const Request& r) {
  Reply reply;
  reply.ok = true;
  reply.version = "3";
  reply.message = r.op + " " + r.ip;
  return reply;
}

Reply EchoInTurn(const Request& r, Turn&) { return Echo(r); }

TEST_F(LabnetServerTest, MessagesAreFramedAndChecked) {
  Start(Echo);
  const std::string status =
      "{\"ok\":true,\"message\":\"status \",\"addresses\":[],\"version\":\"3\"}\n";
  EXPECT_EQ(Exchange(socket_, "{\"op\":\"status\"}"), status);
  EXPECT_EQ(Exchange(socket_, "{\"op\":\"status\"}\r\n"), status);
  EXPECT_EQ(Exchange(socket_, "{\"op\":\"status\"}\n\r\r\n"), status);

  // 8,192 bytes of request once the final "\n" of 8,193 is cut; 8,193 without a line end and
  // anything longer are too long.
  const std::string head = "{\"op\":\"add\",\"ip\":\"10.0.0.1\"}";
  const std::string padded = head + std::string(kMaxRequest - head.size(), ' ');
  EXPECT_EQ(Exchange(socket_, padded + "\n"),
            "{\"ok\":true,\"message\":\"add 10.0.0.1\",\"addresses\":[],\"version\":\"3\"}\n");
  const std::string too_long =
      "{\"ok\":false,\"message\":\"the request is empty or too long\",\"addresses\":[]}\n";
  EXPECT_EQ(Exchange(socket_, padded + " "), too_long);
  EXPECT_EQ(Exchange(socket_, padded + std::string(20000, ' ')), too_long);
  EXPECT_EQ(Exchange(socket_, "\r\n"), too_long);
  EXPECT_EQ(Exchange(socket_, "{\"op\":\"status\",\"x\":1}"),
            "{\"ok\":false,\"message\":\"the request is not valid\",\"addresses\":[]}\n");

  // Through the client, the same reply.
  const Reply r = MakeClient().Call(StatusRequest());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "status ");
}

TEST_F(LabnetServerTest, ASilentClientHoldsUpNobody) {
  Start(Echo);
  const int silent = Connect(socket_);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(MakeClient().Call(StatusRequest()).ok);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
  // The silent one is closed without a reply after the read deadline.
  pollfd p{silent, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  char buf[16];
  EXPECT_EQ(recv(silent, buf, sizeof(buf), 0), 0);
  close(silent);
}

TEST_F(LabnetServerTest, OnlyPermittedUsersAreServed) {
  int handled = 0;
  Start(
      [&handled](const Request& r) {
        ++handled;
        return Echo(r);
      },
      [](const Peer& peer) { return peer.uid == 4242; });
  const Reply r = MakeClient().Call(StatusRequest());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, kNotPermitted);
  EXPECT_EQ(handled, 0);
  std::lock_guard lock(log_mu_);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("user " + std::to_string(geteuid())), std::string::npos);
}

TEST_F(LabnetServerTest, SilentConnectionsOfARefusedUserHoldUpNobody) {
  // Two slots and a read deadline far longer than the calls may take: were the refused user's
  // connections to wait for their requests, they would fill the slots and the queue, and the
  // permitted calls below, which do not retry, would find the service busy or unanswering.
  // Only this process may change anything; the connections come from a child.
  Server::Options o;
  o.socket = socket_;
  o.handle = EchoInTurn;
  o.permitted = [self = getpid()](const Peer& peer) { return peer.pid == self; };
  o.read_deadline = 60s;
  o.max_connections = 2;
  server_ = std::make_unique<Server>(std::move(o));
  server_->Listen();
  thread_ = std::jthread([this](std::stop_token stop) { server_->Serve(stop); });

  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  if (child == 0) {
    // 300 connections that never write, held open until the parent is done.
    close(done[1]);
    std::vector<int> fds;
    for (int i = 0; i < 300; ++i) {
      const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, socket_.c_str(), sizeof(a.sun_path) - 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) fds.push_back(fd);
    }
    // Each is answered (refused) at once; the calls below start once all are, or once 10 s
    // have gone by without that.
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (const int fd : fds) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() > 0) poll(&p, 1, static_cast<int>(left.count()));
    }
    char c = static_cast<char>(fds.size() > 0);
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  char made = 0;
  ASSERT_EQ(read(ready[0], &made, 1), 1);
  EXPECT_EQ(made, 1);

  Client::Options co;
  co.socket = socket_;
  co.manager = &manager_;
  co.server_uid = geteuid();
  co.busy_budget = 0ms;  // no retry when the queue is full
  co.reply_wait = 20s;
  const Client client(co);
  int served = 0;
  for (int i = 0; i < 16; ++i) {
    try {
      served += client.Call(StatusRequest()).ok ? 1 : 0;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  EXPECT_EQ(served, 16);
  close(done[1]);
  waitpid(child, nullptr, 0);
  close(done[0]);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(LabnetServerTest, AUserBeyondTheirShareOfConnectionsIsToldBusyAndRootIsServed) {
  // Slow handling: a user's connections stay in flight while they wait their turn.
  std::latch release(1);
  Start([&release](const Request& r) {
    release.wait();
    return Echo(r);
  });
  // A user who is not root (another one when this process is root) holds kUserConnections
  // requests in flight; the next connection is told busy at once, without a task.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);  // the other user reaches the socket
  }
  int told[2];
  ASSERT_EQ(pipe(told), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(told[0]);
    if (root && (setgroups(0, nullptr) != 0 || setresgid(4242, 4242, 4242) != 0 ||
                 setresuid(4242, 4242, 4242) != 0)) {
      _exit(1);
    }
    std::vector<int> held;
    for (int i = 0; i < kUserConnections; ++i) {
      held.push_back(Connect(socket_));
      send(held.back(), "{\"op\":\"status\"}\n", 16, MSG_NOSIGNAL);
    }
    // The held ones are all in flight once the server has taken them off its queue; a
    // connection of the same user is then the one over the share.
    std::string said;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (said.find(kBusy) == std::string::npos && std::chrono::steady_clock::now() < until) {
      said = Exchange(socket_, "{\"op\":\"status\"}\n");
      if (said.find(kBusy) == std::string::npos) std::this_thread::sleep_for(10ms);
    }
    (void)!write(told[1], said.data(), said.size());
    close(told[1]);
    pause();
    _exit(0);
  }
  close(told[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(told[0], buf, sizeof buf)) > 0;) {
    said.append(buf, static_cast<size_t>(n));
    if (said.find('\n') != std::string::npos) break;
  }
  EXPECT_NE(said.find(kBusy), std::string::npos) << said;
  if (root) {
    // Root has no share to exceed: its call is served once the handler is free again.
    auto call =
        std::async(std::launch::async, [this] { return MakeClient().Call(StatusRequest()); });
    std::this_thread::sleep_for(50ms);
    release.count_down();
    EXPECT_TRUE(call.get().ok);
  } else {
    release.count_down();
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(told[0]);
  std::lock_guard lock(log_mu_);
  EXPECT_TRUE(log_.empty());  // a busy answer is no refusal
}

// A handler that gives its turn up while it waits holds up nobody: another call is answered
// meanwhile, and the handler waits for the turn again before it goes on. It also sees whether
// its client still waits: true while the client does, false once the client has closed.
TEST_F(LabnetServerTest, AwayFromItsTurnAHandlerHoldsUpNobodyAndSeesItsClientLeave) {
  std::latch away(1), release(1);
  std::promise<std::pair<bool, bool>> awaited;  // before and after the client left
  std::atomic<bool> in_turn{false}, overlapped{false};
  StartInTurn([&](const Request& r, Turn& turn) {
    if (in_turn.exchange(true)) overlapped = true;
    if (r.op == "add") {
      const bool before = turn.Awaited();
      in_turn = false;
      turn.Away([&] {
        away.count_down();
        release.wait();
      });
      if (in_turn.exchange(true)) overlapped = true;
      awaited.set_value({before, turn.Awaited()});
    }
    in_turn = false;
    return Echo(r);
  });
  const int adding = Connect(socket_);
  const std::string add = "{\"op\":\"add\",\"ip\":\"10.0.0.1\"}\n";
  ASSERT_EQ(send(adding, add.data(), add.size(), MSG_NOSIGNAL), static_cast<ssize_t>(add.size()));
  away.wait();
  // Answered while the addition is away; without the turn given up it would wait for ever.
  auto status =
      std::async(std::launch::async, [this] { return MakeClient().Call(StatusRequest()); });
  ASSERT_EQ(status.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(status.get().ok);
  close(adding);
  release.count_down();
  auto seen = awaited.get_future();
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(seen.get(), std::make_pair(true, false));
  EXPECT_FALSE(overlapped.load());  // never two handlers in the turn at once
}

TEST(LabnetDecline, ReadsAwayOnlyAFewOfTheMessagesThatWait) {
  // The answer reaches the peer, and of a hundred messages that wait, all but a few are left:
  // a declined connection costs the accepting thread a bounded time whatever its peer sent.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(send(pair[1], "{\"op\":\"status\"}\n", 16, MSG_NOSIGNAL), 16);
  }
  Reply busy;
  busy.message = kBusy;
  DeclineConnection(pair[0], busy);
  int left = 0;
  char scrap[64];
  while (recv(pair[0], scrap, sizeof(scrap), MSG_DONTWAIT) > 0) ++left;
  EXPECT_GE(left, 90);
  char answer[512];
  const ssize_t n = recv(pair[1], answer, sizeof(answer), MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(answer, static_cast<size_t>(n)).find(kBusy), std::string::npos);
  close(pair[0]);
  close(pair[1]);
}

TEST_F(LabnetServerTest, APeerThatKeepsSendingOnADeclinedConnectionHoldsUpNobody) {
  // A declined connection (refused, or over its user's share) is read only briefly before it
  // is closed: were it read until its queue is empty, a peer that keeps sending from a few
  // threads would hold the accepting thread, and root's calls behind it, for as long as it
  // liked.
  const bool root = geteuid() == 0;
  struct Row {
    bool busy;  // over the share of a permitted user, else a refused user
    int threads;
  };
  for (const Row row : {Row{false, 1}, Row{false, 2}, Row{false, 4}, Row{true, 2}, Row{true, 4}}) {
    SCOPED_TRACE(std::string(row.busy ? "busy" : "refused") + " peer, " +
                 std::to_string(row.threads) + " thread(s)");
    // Only another user can be over a share that this process's calls do not share.
    if (row.busy && !root) continue;
    TearDown();
    if (root) {
      ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
    }
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    // The peer is forked before the server's thread exists, so that it may run threads of its
    // own: they share one connection and send on it faster than one reader takes it away.
    const pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      close(done[1]);
      if (root && (setgroups(0, nullptr) != 0 || setresgid(4242, 4242, 4242) != 0 ||
                   setresuid(4242, 4242, 4242) != 0)) {
        _exit(1);
      }
      auto connect_to = [this] {
        for (;;) {
          const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
          sockaddr_un a{};
          a.sun_family = AF_UNIX;
          std::strncpy(a.sun_path, socket_.c_str(), sizeof(a.sun_path) - 1);
          if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
          close(fd);
          std::this_thread::sleep_for(5ms);  // the server is still starting
        }
      };
      std::vector<int> held;
      if (row.busy) {
        for (int i = 0; i < kUserConnections; ++i) held.push_back(connect_to());
        std::this_thread::sleep_for(100ms);  // taken as the user's share
      }
      char c = 1;
      (void)!write(ready[1], &c, 1);
      std::atomic<bool> over{false};
      std::atomic<int> fd{connect_to()};
      std::mutex reconnect;
      std::vector<std::thread> senders;
      for (int t = 0; t < row.threads; ++t) {
        senders.emplace_back([&] {
          const std::string message = "{\"op\":\"status\"}\n";
          while (!over) {
            const int mine = fd;
            if (send(mine, message.data(), message.size(), MSG_NOSIGNAL) > 0) continue;
            // Declined and closed: the first to see it connects again.
            std::lock_guard lock(reconnect);
            if (fd == mine && !over) {
              close(mine);
              fd = connect_to();
            }
          }
        });
      }
      (void)!read(done[0], &c, 1);
      over = true;
      shutdown(fd, SHUT_RDWR);
      for (auto& s : senders) s.join();
      _exit(0);
    }
    Server::Options o;
    o.socket = socket_;
    o.handle = EchoInTurn;
    if (!row.busy) {
      o.permitted = [self = getpid()](const Peer& peer) { return peer.pid == self; };
    }
    // The busy user's held connections never write, so they stay in flight all along.
    o.read_deadline = 60s;
    server_ = std::make_unique<Server>(std::move(o));
    server_->Listen();
    thread_ = std::jthread([this](std::stop_token stop) { server_->Serve(stop); });
    close(ready[1]);
    close(done[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    std::this_thread::sleep_for(200ms);  // the flood is under way

    Client::Options co;
    co.socket = socket_;
    co.manager = &manager_;
    co.server_uid = geteuid();
    co.busy_budget = 0ms;
    co.reply_wait = 20s;
    const Client client(co);
    std::vector<double> waits;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
      const auto start = std::chrono::steady_clock::now();
      try {
        EXPECT_TRUE(client.Call(StatusRequest()).ok);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      waits.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      std::this_thread::sleep_for(20ms);
    }
    close(done[1]);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    ASSERT_FALSE(waits.empty());
    std::sort(waits.begin(), waits.end());
    // Generous against a busy machine; an accepting thread held by the flood makes the calls
    // wait for the whole of it.
    EXPECT_LT(waits[waits.size() / 2], 100.0) << "median of " << waits.size() << " calls";
    EXPECT_LT(waits.back(), 1000.0) << "slowest of " << waits.size() << " calls";
  }
}

TEST_F(LabnetServerTest, RootsSocketAndThePermittedUsersSocketAreTheirsAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  Server::Options o;
  o.socket = socket_;
  o.handle = EchoInTurn;
  o.users_owner = 4242;
  server_ = std::make_unique<Server>(std::move(o));
  server_->Listen();
  thread_ = std::jthread([this](std::stop_token stop) { server_->Serve(stop); });
  const struct {
    std::string path;
    mode_t mode;
    uid_t owner;
  } sockets[] = {
      {RootSocket(socket_), 0600, 0}, {UsersSocket(socket_), 0660, 4242}, {socket_, 0666, 0}};
  for (const auto& c : sockets) {
    struct stat st {};
    ASSERT_EQ(lstat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << c.path;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
    EXPECT_EQ(st.st_uid, c.owner) << c.path;
  }
  // Which socket a user other than root reaches: errno of each connect, 0 for connected.
  const auto reached = [&sockets](uid_t uid) {
    std::string out;
    const pid_t child = fork();
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
          setresuid(uid, uid, uid) != 0) {
        _exit(1);
      }
      int code = 0;
      for (size_t k = 0; k < 3; ++k) {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, sockets[k].path.c_str(), sizeof(a.sun_path) - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) code |= 1 << k;
        close(fd);
      }
      _exit(code);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(reached(4242), 0b110);  // the users' socket and everybody's
  EXPECT_EQ(reached(4343), 0b100);  // everybody's only
  EXPECT_TRUE(MakeClient().Call(StatusRequest()).ok);
}

TEST_F(LabnetServerTest, StopDoesNotWaitForTheRequestInProgress) {
  std::latch entered(1), release(1);
  Start([&](const Request& r) {
    entered.count_down();
    release.wait();
    return Echo(r);
  });
  auto first =
      std::async(std::launch::async, [this] { return MakeClient().Call(StatusRequest()); });
  entered.wait();
  thread_.request_stop();
  thread_.join();  // Serve has returned with the handler still running
  // Nobody accepts any more: a new call gets no answer.
  Client::Options o;
  o.socket = socket_;
  o.manager = &manager_;
  o.server_uid = geteuid();
  o.busy_budget = 100ms;
  o.reply_wait = 200ms;
  EXPECT_THROW(Client(o).Call(StatusRequest()), Error);
  release.count_down();
  EXPECT_TRUE(first.get().ok);
}

// The refusal log over a clock the test moves: however many refusals, and of however many
// users, a few lines an interval tell of them, and the users it follows stay few.
TEST(LabnetRefusalLog, FloodsOfOneUserAndOfManyUsersGiveAFewLines) {
  RefusalLog::Clock::time_point now{};
  std::vector<std::string> lines;
  RefusalLog log([&lines](const std::string& line) { lines.push_back(line); }, 60s,
                 [&now] { return now; });
  const auto refuse = [&log](uid_t uid, pid_t pid) { log.Refused(Peer{pid, uid, uid, {}}); };

  // One user, 100,000 times within a minute: the first refusal alone.
  for (int k = 0; k < 100000; ++k) refuse(65534, 100 + k % 7);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Refused a request of user 65534 (process 100)");
  // A minute on, the next refusal tells the count since.
  now += 61s;
  refuse(65534, 7);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Refused 100000 more request(s) of user 65534, the latest of process 7");
  for (int k = 0; k < 4; ++k) refuse(65534, 8);
  now += 1s;
  log.Flush();  // the service stops: the untold count is told
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "Refused 4 more request(s) of user 65534, the latest of process 8");
  log.Flush();
  EXPECT_EQ(lines.size(), 3u);

  // 20,000 distinct users within one minute, each twice: the followed users and the lines
  // stay bounded, the users beyond the bound share one line.
  lines.clear();
  now += 61s;
  for (int round = 0; round < 2; ++round) {
    for (uid_t uid = 1000; uid < 21000; ++uid) refuse(uid, 1);
  }
  EXPECT_LE(log.Followed(), kRefusedUsers);
  EXPECT_LE(lines.size(), kRefusedUsers + 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("of users beyond the 64 counted one by one"), std::string::npos)
      << lines.back();
  // Minute after minute of new users: still at most the bound and one shared line a minute.
  for (int minute = 0; minute < 5; ++minute) {
    lines.clear();
    now += 61s;
    for (uid_t uid = 0; uid < 10000; ++uid) refuse(300000 + minute * 10000 + uid, 2);
    EXPECT_LE(log.Followed(), kRefusedUsers);
    EXPECT_LE(lines.size(), 2 * kRefusedUsers + 1) << minute;
  }
  // The same uid on another process, and a uid that comes back after others pushed it out, are
  // still one user: a few lines.
  lines.clear();
  now += 61s;
  for (int k = 0; k < 1000; ++k) {
    refuse(4242, k);
    refuse(static_cast<uid_t>(500000 + k), k);
  }
  size_t of_4242 = 0;
  for (const std::string& line : lines) of_4242 += line.find("user 4242") != std::string::npos;
  EXPECT_LE(of_4242, 2u);
}

TEST(LabnetPermitted, RootOwnerAndGroupMembers) {
  const Peer root{1, 0, 0, {}}, owner{1, 1000, 1000, {}}, member{1, 1001, 1001, {27, 990}},
      primary{1, 1002, 990, {}}, other{1, 1003, 1003, {27}};
  EXPECT_TRUE(Permitted(root, std::nullopt, std::nullopt));
  EXPECT_TRUE(Permitted(owner, 1000, std::nullopt));
  EXPECT_TRUE(Permitted(member, 1000, 990));
  EXPECT_TRUE(Permitted(primary, std::nullopt, 990));
  EXPECT_FALSE(Permitted(other, 1000, 990));
  EXPECT_FALSE(Permitted(owner, std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace labnet

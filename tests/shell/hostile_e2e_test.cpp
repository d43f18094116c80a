// The main program against hostile and clumsy clients: request bodies that stop or vanish, a
// declared body far over the limit, an archive bomb, framing faults, a full data folder, and the
// sockets a worker program could inherit. Each test is the fault's reproduction over a socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "httpapi/test_client.h"
#include "platform/test_util.h"
#include "program.h"
#include "pyjson/value.h"
#include "store/archive/decode.h"
#include "store/archive/test_zip.h"

namespace shell_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using httpapi::wire::Client;

const std::string kProgram = std::string(TRV_BIN_DIR) + "/Trevalinor";

// The program serving a data folder, with its port and session token.
class Engine {
 public:
  // prefix: arguments before the program (a command that runs it, such as nsenter).
  Engine(const std::string& data_dir, const platform::testing::TempFolder& tmp,
         std::vector<std::string> prefix = {}) {
    // The program finds the schema folders from its working folder (tavrin/schemas upwards).
    std::error_code ec;
    fs::create_directories(tmp / "tavrin", ec);
    fs::create_directory_symlink(std::string(TRV_SHARED_DIR) + "/schemas", tmp / "tavrin/schemas",
                                 ec);
    const fs::path cwd = fs::current_path();
    fs::current_path(tmp.path());
    std::vector<std::string> args = {"--data-dir", data_dir, "--no-browser", "--port", "0"};
    std::string path = kProgram;
    if (!prefix.empty()) {
      path = prefix[0];
      args.insert(args.begin(), kProgram);
      args.insert(args.begin(), prefix.begin() + 1, prefix.end());
    }
    program_ = std::make_unique<Program>(
        path, args,
        std::map<std::string, std::optional<std::string>>{{"XDG_DATA_HOME", tmp / "xdg"},
                                                          {"XDG_RUNTIME_DIR", std::nullopt},
                                                          {"TAVRIN_XSD_SEED", std::nullopt},
                                                          {"TAVRIN_BROWSER", std::nullopt}});
    fs::current_path(cwd);
    std::optional<std::string> line = program_->LineStartingWith("Open in your browser: ", 120s);
    if (!line) {
      ADD_FAILURE() << "the program did not start: " << program_->err();
      return;
    }
    std::smatch m;
    static const std::regex kAddress(R"(http://127\.0\.0\.1:(\d+)#session=(\S+))");
    if (std::regex_search(*line, m, kAddress)) {
      port_ = static_cast<uint16_t>(std::stoi(m[1]));
      token_ = m[2];
    }
  }

  uint16_t port() const { return port_; }
  int pid() const { return program_->pid(); }
  Program& program() { return *program_; }

  // The head and body of one request with the token, on a connection of its own.
  std::string Call(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& type = "application/json",
                   std::chrono::milliseconds limit = 60s) {
    Client c(port_);
    EXPECT_TRUE(c.connected());
    c.Send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Auth() +
           "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body);
    return c.ReadUntil("\r\n\r\n{never}", limit);
  }
  std::string Auth() const { return "Authorization: Bearer " + token_ + "\r\n"; }

  size_t Descriptors() const { return Count("/proc/" + std::to_string(pid()) + "/fd"); }
  size_t Threads() const { return Count("/proc/" + std::to_string(pid()) + "/task"); }
  // The resident set's peak so far, in bytes.
  int64_t PeakMemory() const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
  }

 private:
  static size_t Count(const std::string& folder) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      ++n;
    }
    return n;
  }

  std::unique_ptr<Program> program_;
  uint16_t port_ = 0;
  std::string token_;
};

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A command prefix that starts the program with these soft and hard descriptor limits.
std::vector<std::string> WithDescriptorLimit(rlim_t soft, rlim_t hard) {
  return {"/usr/bin/prlimit", "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard),
          "--"};
}

// The soft and hard descriptor limits of a process as /proc shows them ("soft hard").
std::string DescriptorLimits(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return {};
}

// Room for this many descriptors in this process (the clients of a flood); false when the
// system does not grant it (raising the hard limit needs root).
bool AllowDescriptors(rlim_t n) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= n) return true;
  const rlimit want{n, std::max(n, lim.rlim_max)};
  return setrlimit(RLIMIT_NOFILE, &want) == 0;
}

// Whether the process has a child running the named program.
bool HasChildNamed(int pid, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    int child;
    while (in >> child) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string text;
      if (std::getline(comm, text) && text == name) return true;
    }
  }
  return false;
}

class HostileTest : public ::testing::Test {
 protected:
  std::string Data() { return tmp_ / "data"; }
  platform::testing::TempFolder tmp_;
};

// 1,100 clients send a header announcing 100 body bytes and hang up. Each request ends at once:
// descriptors and threads come back to their count before, then 1,100 clients that keep their
// connections open without a body use up what the descriptor limit allows without breaking the
// program, and once they are gone a normal request is answered.
TEST_F(HostileTest, AbortedAndStalledBodiesGiveEverythingBack) {
  auto engine = std::make_unique<Engine>(Data(), tmp_, WithDescriptorLimit(1024, 1024));
  ASSERT_NE(engine->port(), 0);
  // Let the start-up settle: the GOOSE engine's spare worker starts a few seconds after the
  // engine, with its pipes and reader threads, and belongs in the counts taken before.
  for (int i = 0; i < 100 && !HasChildNamed(engine->pid(), "tavrin_goose"); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(1s);
  const size_t fds = engine->Descriptors(), threads = engine->Threads();
  const std::string head = "PUT /api/v1/preferences HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           engine->Auth() +
                           "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n";
  for (int i = 0; i < 1100; ++i) {
    Client c(engine->port());
    ASSERT_TRUE(c.connected()) << i;
    c.Send(head);
  }
  auto settled = [&] {
    for (int i = 0; i < 300; ++i) {
      if (engine->Descriptors() <= fds && engine->Threads() <= threads) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  EXPECT_TRUE(settled()) << engine->Descriptors() << " descriptors (" << fds << " before), "
                         << engine->Threads() << " threads (" << threads << " before)";
  {
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 1100; ++i) {
      held.push_back(std::make_unique<Client>(engine->port()));
      if (held.back()->connected()) held.back()->Send(head);
    }
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(engine->program().Wait(0ms), -1) << "the program ended: " << engine->program().err();
  }
  EXPECT_TRUE(settled());
  EXPECT_EQ(StatusLine(engine->Call("GET", "/api/v1/preferences")), "HTTP/1.1 200 OK");
}

// A local process that holds many connections to the engine without ever showing the token:
// each connection sends `head`, then `drip` every second; a connection the engine closes is
// opened again at once, so the flood always has `n` connections open or waiting.
class Flood {
 public:
  Flood(uint16_t port, size_t n, std::string head, std::string drip)
      : port_(port), peers_(n), head_(std::move(head)), drip_(std::move(drip)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (Peer& p : peers_) {
      if (p.fd >= 0) ::close(p.fd);
    }
  }
  // Connections the engine closed, and answers it sent.
  size_t closed() const { return closed_; }
  size_t answered() const { return answered_; }

 private:
  struct Peer {
    int fd = -1;
    bool connected = false;
    std::chrono::steady_clock::time_point next_drip;
  };

  void Open(Peer& p) {
    if (p.fd >= 0) ::close(p.fd);
    p = Peer{};
    p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p.fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(p.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      ::close(p.fd);
      p.fd = -1;
    }
  }

  bool Send(Peer& p, const std::string& bytes) {
    return ::send(p.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 ||
           errno == EAGAIN;
  }

  void Run() {
    using Clock = std::chrono::steady_clock;
    for (Peer& p : peers_) Open(p);
    std::vector<pollfd> fds(peers_.size());
    char buf[4096];
    while (!stop_) {
      for (size_t i = 0; i < peers_.size(); ++i) {
        fds[i] = {peers_[i].fd, static_cast<short>(peers_[i].connected ? POLLIN : POLLOUT), 0};
      }
      ::poll(fds.data(), fds.size(), 50);
      const auto now = Clock::now();
      for (size_t i = 0; i < peers_.size(); ++i) {
        Peer& p = peers_[i];
        if (p.fd < 0) {
          Open(p);
          continue;
        }
        bool gone = false;
        if (!p.connected && fds[i].revents != 0) {
          int error = 0;
          socklen_t len = sizeof error;
          getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
          p.connected = error == 0;
          p.next_drip = now + std::chrono::seconds(1);
          gone = !p.connected || !Send(p, head_);
        } else if (p.connected && fds[i].revents != 0) {
          const ssize_t got = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (got > 0 && std::string_view(buf, static_cast<size_t>(got)).starts_with("HTTP/")) {
            ++answered_;
          }
          gone = got == 0 || (got < 0 && errno != EAGAIN);
        }
        if (!gone && p.connected && now >= p.next_drip) {
          p.next_drip = now + std::chrono::seconds(1);
          gone = !Send(p, drip_);
        }
        if (gone) {
          ++closed_;
          Open(p);
        }
      }
    }
  }

  const uint16_t port_;
  std::vector<Peer> peers_;
  const std::string head_, drip_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> closed_{0}, answered_{0};
  std::thread thread_;
};

// The engine raises its soft descriptor limit to the hard one when it starts.
TEST_F(HostileTest, DescriptorLimitIsRaisedToTheHardLimit) {
  Engine engine(Data(), tmp_, WithDescriptorLimit(1024, 2048));
  ASSERT_NE(engine.port(), 0);
  EXPECT_EQ(DescriptorLimits(engine.pid()), "2048 2048");
}

// With the engine at soft and hard descriptor limits of 1,024, one local process holds 1,000
// connections that trickle a body after a request without the token, and 1,000 that trickle a
// header a line at a time, each opened again as soon as the engine closes it. The user's own
// requests are still answered: on new connections, and on a connection that showed the token
// before. A single request without the token that trickles its body is closed soon after its
// 401, and once the floods end the engine gives back its descriptors and threads.
TEST_F(HostileTest, ConnectionsWithoutTheTokenNeverKeepTheUserOut) {
  if (!AllowDescriptors(4096)) GTEST_SKIP() << "this process may not open 4,096 descriptors";
  Engine engine(Data(), tmp_, WithDescriptorLimit(1024, 1024));
  ASSERT_NE(engine.port(), 0);
  EXPECT_EQ(DescriptorLimits(engine.pid()), "1024 1024");
  for (int i = 0; i < 100 && !HasChildNamed(engine.pid(), "tavrin_goose"); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(1s);
  const size_t fds = engine.Descriptors(), threads = engine.Threads();
  const std::string body_head =
      "POST /api/v1/project/new HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/json\r\nContent-Length: 60000\r\n\r\n";
  {
    Client single(engine.port());
    single.Send(body_head);
    EXPECT_NE(single.ReadUntil("\r\n", 30s).find(" 401 "), std::string::npos);
    const auto answered = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - answered < 10s) {
      if (::send(single.fd(), " ", 1, MSG_NOSIGNAL) != 1 || single.Closed(500ms)) break;
    }
    EXPECT_TRUE(single.Closed(0ms)) << "held for 10 s after its 401 while it trickled its body";
  }

  // Shown the token before the floods and kept open through them (used more often than the
  // header time-out would close it when idle).
  Client own(engine.port());
  const std::string get = "GET /api/v1/preferences HTTP/1.1\r\nHost: 127.0.0.1\r\n" + engine.Auth();
  auto own_served = [&] {
    own.Send(get + "\r\n");
    const bool ok = own.ReadUntil("\r\n\r\n", 30s).find("200 OK") != std::string::npos;
    own.ReadUntil("}", 30s);
    return ok;
  };
  ASSERT_TRUE(own_served());

  std::chrono::steady_clock::duration slowest{};
  {
    Flood bodies(engine.port(), 1000, body_head, " ");
    Flood headers(engine.port(), 1000, "GET /api/v1/project HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                  "X-Slow: 1\r\n");
    // The floods are in full swing: the engine holds hundreds of their connections and has
    // closed some of each kind.
    for (int i = 0; i < 600 && !(engine.Descriptors() > fds + 300 && bodies.closed() > 100 &&
                                 headers.closed() > 100);
         ++i) {
      if (i % 50 == 49) {
        EXPECT_TRUE(own_served());
      }
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(engine.Descriptors(), fds + 300);
    EXPECT_GT(bodies.answered(), 100u);
    EXPECT_GT(headers.closed(), 100u);
    for (int i = 0; i < 5; ++i) {
      const auto start = std::chrono::steady_clock::now();
      Client c(engine.port());
      ASSERT_TRUE(c.connected());
      c.Send(get + "Connection: close\r\n\r\n");
      const std::string answer = c.ReadUntil("\r\n", 30s);
      slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
      EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\n") << "request " << i;
      EXPECT_TRUE(own_served()) << "request " << i;
      std::this_thread::sleep_for(500ms);
    }
    std::cout << "slowest answer under the floods: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
  }
  own.Close();
  bool settled = false;
  for (int i = 0; i < 600 && !settled; ++i) {
    settled = engine.Descriptors() <= fds && engine.Threads() <= threads;
    if (!settled) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(settled) << engine.Descriptors() << " descriptors (" << fds << " before), "
                       << engine.Threads() << " threads (" << threads << " before)";
  EXPECT_EQ(StatusLine(engine.Call("GET", "/api/v1/preferences")), "HTTP/1.1 200 OK");
}

// A declared body far over the limit is refused before anything is read.
TEST_F(HostileTest, DeclaredBodyOverTheLimitIsRefusedAtOnce) {
  Engine engine(Data(), tmp_);
  ASSERT_NE(engine.port(), 0);
  for (const char* path : {"/api/v1/preferences", "/api/v1/session", "/api/v1/project/open"}) {
    Client c(engine.port());
    c.Send(std::string("PUT ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + engine.Auth() +
           "Content-Type: application/json\r\nContent-Length: 2000000000\r\n\r\n{");
    const std::string answer = c.ReadUntil("\r\n\r\n{never}", 30s);
    if (std::string(path) == "/api/v1/preferences") {
      EXPECT_EQ(StatusLine(answer), "HTTP/1.1 413 Payload Too Large");
      EXPECT_NE(answer.find("The request body is larger than the 4 MB this route takes"),
                std::string::npos);
    }
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << path << ": " << answer;
    EXPECT_TRUE(c.Closed(1s)) << path;
  }
}

// A raw deflate stream of n zero bytes, made a mebibyte at a time.
std::string DeflatedZeros(size_t n, uint32_t& crc) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  const std::string block(1 << 20, '\0');
  std::string out;
  std::vector<char> buf(1 << 16);
  crc = 0;
  for (size_t done = 0; done < n; done += block.size()) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), block.size());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    z.avail_in = static_cast<uInt>(block.size());
    const int flush = done + block.size() >= n ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

void Put(std::string& o, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) o += static_cast<char>(i < 4 ? (v >> (8 * i)) & 0xFF : 0);
}

// A ZIP archive of one deflated project.json member.
std::string Zip(const std::string& deflated, uint32_t crc, uint32_t size) {
  const std::string name = "project.json";
  std::string common;
  Put(common, 20, 2);
  Put(common, 0, 2);
  Put(common, 8, 2);
  Put(common, 0, 4);
  Put(common, crc, 4);
  Put(common, static_cast<uint32_t>(deflated.size()), 4);
  Put(common, size, 4);
  Put(common, static_cast<uint32_t>(name.size()), 2);
  Put(common, 0, 2);
  std::string out;
  Put(out, 0x04034B50, 4);
  out += common + name + deflated;
  std::string dir;
  Put(dir, 0x02014B50, 4);
  Put(dir, 20, 2);
  dir += common;
  Put(dir, 0, 2 + 2 + 2 + 4);
  Put(dir, 0, 4);
  dir += name;
  const auto dir_at = static_cast<uint32_t>(out.size());
  out += dir;
  Put(out, 0x06054B50, 4);
  Put(out, 0, 4);
  Put(out, 1, 2);
  Put(out, 1, 2);
  Put(out, static_cast<uint32_t>(dir.size()), 4);
  Put(out, dir_at, 4);
  Put(out, 0, 2);
  return out;
}

// Opens the archive on the engine as the project-open route's form upload; the answer. A
// decode that runs up to its budget takes about 10 s in a sanitizer build on an idle machine,
// so the answer is waited for far longer than that.
std::string OpenArchive(Engine& engine, const std::string& archive) {
  const std::string boundary = "----trvArchive";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"sent.trevalinor\"\r\nContent-Type: "
                           "application/octet-stream\r\n\r\n" +
                           archive + "\r\n--" + boundary + "--\r\n";
  return engine.Call("POST", "/api/v1/project/open", body,
                     "multipart/form-data; boundary=" + boundary, 180s);
}

// A project file that inflates to 1 GiB of zero bytes is refused from its declared size, and one
// that inflates to just under the project limit from its first character: each in a moment,
// without the program's memory growing by more than a few megabytes.
TEST_F(HostileTest, ArchiveBombIsRefusedCheaply) {
  Engine engine(Data(), tmp_);
  ASSERT_NE(engine.port(), 0);
  const struct {
    uint32_t size;
    const char* error;
  } cases[] = {
      {1u << 30, "Unpacked project exceeds the 48 MB project limit"},
      {(48u << 20) - 1, "Unsupported project format"},
  };
  engine.Call("GET", "/api/v1/project");
  for (const auto& c : cases) {
    uint32_t crc = 0;
    const std::string deflated = DeflatedZeros(c.size, crc);
    const std::string archive = Zip(deflated, crc, c.size);
    ASSERT_LT(archive.size(), 2u << 20);
    const int64_t peak = engine.PeakMemory();
    const std::string answer = OpenArchive(engine, archive);
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 400 Bad Request") << answer;
    EXPECT_NE(answer.find(c.error), std::string::npos) << answer;
    EXPECT_LT(engine.PeakMemory() - peak, int64_t{64} << 20);
  }
}

// Project files of about 50 KB whose project.json sits just under the project limit and holds,
// under a key no reader knows, a list that would cost 30 to 40 bytes a byte to build: each is
// refused at the decoder's budget within seconds, the engine growing by less than 300 MB (a
// sanitizer build also holds back up to 256 MB of freed blocks).
TEST_F(HostileTest, ProjectsOfSmallValuesStopAtTheDecodeBudget) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int64_t kMost = int64_t{556} << 20;
#else
  constexpr int64_t kMost = int64_t{300} << 20;
#endif
  for (const std::string item : {"0", "{\"a\":0}", "[[0]]"}) {
    // A fresh engine for each: its peak so far is the figure the open is measured from.
    Engine engine(Data(), tmp_);
    ASSERT_NE(engine.port(), 0);
    engine.Call("GET", "/api/v1/project");
    std::string text = "{\"format\": 15, \"name\": \"x\", \"junk\": [";
    while (text.size() + item.size() + 8 < (size_t{48} << 20) - 4096) (text += item) += ',';
    (text += item) += "]}";
    const std::string archive = store::archive::testing::Member(std::move(text));
    const int64_t peak = engine.PeakMemory();
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = OpenArchive(engine, archive);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 400 Bad Request") << item << ": " << answer;
    EXPECT_NE(answer.find("that opening a project may build"), std::string::npos) << answer;
    EXPECT_LT(engine.PeakMemory() - peak, kMost) << item;
    std::printf("%s: archive %zu bytes, engine +%lld MiB, %lld ms\n", item.c_str(), archive.size(),
                static_cast<long long>((engine.PeakMemory() - peak) >> 20),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
}

// Framing faults and host tricks, each answered and (for framing) closed.
TEST_F(HostileTest, FramingFaults) {
  Engine engine(Data(), tmp_);
  ASSERT_NE(engine.port(), 0);
  const std::string put = "PUT /api/v1/preferences HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          engine.Auth() + "Content-Type: application/json\r\n";
  const std::string chunked = put + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string get = "GET /api/v1/preferences HTTP/1.1\r\n";
  struct Case {
    std::string request;
    std::string status;
    bool closes;
  };
  const Case cases[] = {
      {chunked + "zz\r\n{}\r\n0\r\n\r\n", "400 Bad Request", true},
      {chunked + "-2\r\n{}\r\n0\r\n\r\n", "400 Bad Request", true},
      {chunked + "ffffffffffffffff02\r\n{}\r\n0\r\n\r\n", "400 Bad Request", true},
      {chunked + "000000000000000002\r\n{}\r\n0\r\n\r\n", "400 Bad Request", true},
      {put + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "501 Not Implemented",
       true},
      {get + "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n" + engine.Auth() + "\r\n", "400 Bad Request",
       true},
      {"GET http://127.0.0.1:80@example.com/api/v1/preferences HTTP/1.1\r\nHost: "
       "127.0.0.1\r\n" +
           engine.Auth() + "\r\n",
       "403 Forbidden", false},
      {"GET http://example.com/api/v1/preferences HTTP/1.1\r\nHost: 127.0.0.1\r\n" + engine.Auth() +
           "\r\n",
       "403 Forbidden", false},
      {chunked + "2\r\n{}\r\n0\r\n\r\n", "200 OK", false},
  };
  for (const Case& c : cases) {
    Client client(engine.port());
    client.Send(c.request);
    const std::string answer = client.ReadUntil("\r\n\r\n", 30s);
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 " + c.status) << c.request;
    if (c.closes) {
      EXPECT_TRUE(client.Closed(10s)) << c.request;
    }
  }
}

// The inodes of the sockets a process holds.
std::set<std::string> Sockets(int pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec);
    if (!link_ec && target.starts_with("socket:")) out.insert(target);
  }
  return out;
}

std::vector<int> Children(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    int child;
    while (in >> child) out.push_back(child);
  }
  return out;
}

// While a worker runs (the schema validator of an import), it holds none of the engine's
// sockets, and every descriptor the engine opened is close-on-exec.
TEST_F(HostileTest, NoWorkerHoldsTheEnginesSockets) {
  Engine engine(Data(), tmp_);
  ASSERT_NE(engine.port(), 0);
  Client open(engine.port());  // a client connection stays open meanwhile
  open.Send("GET /api/v1/preferences HTTP/1.1\r\nHost: 127.0.0.1\r\n" + engine.Auth() + "\r\n");
  open.ReadUntil("\r\n\r\n");
  const std::string added = engine.Call("POST", "/api/v1/ieds/template", "{\"name\": \"Bay1\"}");
  ASSERT_EQ(StatusLine(added), "HTTP/1.1 200 OK") << added;
  // The schema validator is started for the import and may come a moment after the answer.
  std::vector<int> children = Children(engine.pid());
  for (int i = 0; i < 200 && children.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    children = Children(engine.pid());
  }
  ASSERT_FALSE(children.empty()) << "no worker is running";
  const std::set<std::string> engine_sockets = Sockets(engine.pid());
  for (int child : children) {
    for (const std::string& s : Sockets(child)) {
      EXPECT_EQ(engine_sockets.count(s), 0u) << "worker " << child << " holds " << s;
    }
  }
  // What this test process hands down itself (from whoever started it) is not the engine's.
  std::set<std::string> handed_down;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const int fd = std::stoi(it->path().filename());
    std::error_code link_ec;
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) {
      handed_down.insert(fs::read_symlink(it->path(), link_ec).string());
    }
  }
  const std::string proc = "/proc/" + std::to_string(engine.pid());
  for (auto it = fs::directory_iterator(proc + "/fdinfo", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const int fd = std::stoi(it->path().filename());
    if (fd <= 2) continue;
    std::ifstream in(it->path());
    std::string key, flags;
    while (in >> key && key != "flags:") {
    }
    in >> flags;
    if (flags.empty()) continue;  // closed meanwhile
    std::error_code link_ec;
    const std::string target =
        fs::read_symlink(proc + "/fd/" + it->path().filename().string(), link_ec).string();
    if (handed_down.count(target)) continue;
    EXPECT_NE(std::stol(flags, nullptr, 8) & O_CLOEXEC, 0)
        << "descriptor " << fd << " (" << target << ") is inherited by workers";
  }
}

// The data folder on a full file system (a small tmpfs in a mount namespace of the test's own):
// an edit answers 503 with the system's text, and the last acknowledged edit survives a kill.
TEST_F(HostileTest, FullDiskAnswers503AndLosesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  for (const char* tool : {"/usr/bin/unshare", "/usr/bin/nsenter"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing";
  }
  fs::create_directories(Data());
  // The namespace lives as long as this holder; its tmpfs goes with it.
  Program holder("/usr/bin/unshare", {"--mount", "--propagation", "private", "sh", "-c",
                                      "mount -t tmpfs -o size=24m tmpfs '" + Data() +
                                          "' && echo mounted && exec sleep 900"});
  if (!holder.LineStartingWith("mounted", 20s)) {
    GTEST_SKIP() << "no mount namespace here: " << holder.err();
  }
  const std::string inside = "/proc/" + std::to_string(holder.pid()) + "/root" + Data();
  // Entering a mount namespace moves to its root; the working folder is set again.
  const std::vector<std::string> enter = {
      "/usr/bin/nsenter", "-t", std::to_string(holder.pid()), "-m", "--wd=" + tmp_.path(), "--"};
  const std::string first = "{\"name\": \"Acknowledged\"}";
  const std::string second = "{\"name\": \"Refused\"}";
  {
    Engine engine(Data(), tmp_, enter);
    ASSERT_NE(engine.port(), 0);
    const std::string added = engine.Call("POST", "/api/v1/ieds/template", first);
    ASSERT_EQ(StatusLine(added), "HTTP/1.1 200 OK") << added;
    {
      std::ofstream filler(inside + "/filler", std::ios::binary);
      const std::string block(1 << 16, 'x');
      while (filler.write(block.data(), block.size())) {
      }
    }
    const std::string refused = engine.Call("POST", "/api/v1/ieds/template", second);
    EXPECT_EQ(StatusLine(refused), "HTTP/1.1 503 Service Unavailable") << refused;
    EXPECT_NE(refused.find("No space left on device"), std::string::npos) << refused;
    engine.program().Signal(SIGKILL);
    engine.program().Wait(20s);
  }
  fs::remove(inside + "/filler");
  Engine again(Data(), tmp_, enter);
  ASSERT_NE(again.port(), 0);
  const std::string project = again.Call("GET", "/api/v1/project");
  EXPECT_NE(project.find("Acknowledged"), std::string::npos) << project;
  EXPECT_EQ(project.find("Refused"), std::string::npos);
}

// Edits of single members of large sections (an SNMP point's value, a device's settings, a
// master label) after the imports that wrote those sections: a kill right after the last answer
// loses none of them, and the next start opens the project with every one.
TEST_F(HostileTest, MemberEditsSurviveAKillAfterTheirAnswers) {
  fs::create_directories(Data());
  auto body = [](const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); };
  {
    Engine engine(Data(), tmp_);
    ASSERT_NE(engine.port(), 0);
    std::string points = "oid,type,value\\n";
    for (int i = 0; i < 3000; ++i) {
      points += "1.3.6.1.4.1.9.1." + std::to_string(i) + ",octets,interface description of port " +
                std::to_string(i) + "\\n";
    }
    std::string answer =
        engine.Call("POST", "/api/v1/tools/snmp/import",
                    "{\"kind\":\"csv\",\"name\":\"Switch\",\"text\":\"" + points + "\"}");
    ASSERT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << answer.substr(0, 500);
    std::string labels = "group,address,label\\n";
    for (int i = 0; i < 2000; ++i) {
      labels += "single," + std::to_string(i) + ",Feeder label " + std::to_string(i) + "\\n";
    }
    answer =
        engine.Call("POST", "/api/v1/tools/master/labels.csv", "{\"text\":\"" + labels + "\"}");
    ASSERT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << answer.substr(0, 500);
    const pyjson::Value config =
        pyjson::Decode(body(engine.Call("GET", "/api/v1/tools/snmp/config")));
    auto device = pyjson::NewObject();
    for (const auto& e :
         config.AsObject()->Find("devices")->AsList()->at(0).AsObject()->entries()) {
      if (e.key != "points") device->Set(e.key, e.value);
    }
    for (int round = 1; round <= 3; ++round) {
      const std::string n = std::to_string(round);
      device->Set("name", "Renamed switch " + n);
      auto settings = pyjson::NewObject();
      settings->Set("device", device);
      const std::string edits[][2] = {
          {"/api/v1/tools/snmp/devices/snmp1/value",
           "{\"oid\":\"1.3.6.1.4.1.9.1." + std::to_string(900 * round) +
               "\",\"value\":\"edited value " + n + "\"}"},
          {"/api/v1/tools/snmp/devices/snmp1", pyjson::Compact(pyjson::Value(settings))},
          {"/api/v1/tools/master/label", "{\"key\":\"single:" + std::to_string(100 * round) +
                                             "\",\"label\":\"Edited label " + n + "\"}"},
      };
      for (const auto& [path, edit] : edits) {
        answer = engine.Call("PUT", path, edit);
        ASSERT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << path << ": " << answer.substr(0, 500);
      }
    }
    engine.program().Signal(SIGKILL);
    engine.program().Wait(20s);
  }
  Engine again(Data(), tmp_);
  ASSERT_NE(again.port(), 0);
  const std::string snmp = body(again.Call("GET", "/api/v1/tools/snmp/config"));
  // The start folded the journal into the autosave file it opened.
  const pyjson::Value* labels = nullptr;
  const pyjson::ObjectPtr project =
      store::archive::Decode(platform::testing::ReadFile(Data() + "/autosave.trevalinor"));
  if (const pyjson::Value* gateway = project->Find("gateway")) {
    if (const pyjson::Value* m = gateway->AsObject()->Find("master"))
      labels = m->AsObject()->Find("labels");
  }
  ASSERT_NE(labels, nullptr);
  const std::string master = pyjson::Compact(*labels);
  EXPECT_NE(snmp.find("\"Renamed switch 3\""), std::string::npos) << snmp.substr(0, 500);
  for (const char* n : {"1", "2", "3"}) {
    EXPECT_NE(snmp.find(std::string("\"edited value ") + n + "\""), std::string::npos) << n;
    EXPECT_NE(master.find(std::string("\"Edited label ") + n + "\""), std::string::npos) << n;
  }
  EXPECT_NE(master.find("\"Feeder label 1999\""), std::string::npos);
  EXPECT_NE(snmp.find("\"interface description of port 2999\""), std::string::npos);
}

}  // namespace
}  // namespace shell_test

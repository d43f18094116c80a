// The main program end to end: options and exit codes, the lease and the hand-off of a second
// start, the stop on SIGTERM, the spare simulators beside the engine, and the application
// window with a stand-in browser and with a real headless chromium.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "httpapi/test_client.h"
#include "launcher/lease.h"
#include "launcher/record.h"
#include "platform/browser.h"
#include "platform/show_event.h"
#include "platform/test_util.h"
#include "program.h"
#include "project/service/persist/persist.h"
#include "scl/test_util.h"
#include "store/archive/decode.h"
#include "store/modelcache/modelcache.h"

namespace shell_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = std::string(TRV_BIN_DIR) + "/Trevalinor";

using platform::testing::ReadFile;

uint16_t PortOf(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// A response to one request with the launch token.
std::string Get(uint16_t port, const std::string& path, const std::string& token) {
  httpapi::wire::Client c(port);
  EXPECT_TRUE(c.connected());
  c.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nConnection: close\r\n\r\n");
  return c.ReadUntil("\r\n\r\n{never}", 5s);
}

// Whether `ready` holds within 20 s, asked every 10 ms.
bool WaitUntil(const std::function<bool()>& ready) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Whether the program on the data folder listens for a second start's hand-off. Its socket
// comes a moment after the start line and the window's record (on a busy machine up to a
// second later), and a second start before it gets the lease refusal. Read from the socket
// table, since a connection would itself ask the program to show its window.
bool TakesHandOffs(const std::string& data_dir) {
  const std::string prefix = data_dir + "/run/" + std::string(platform::kShowEventPrefix);
  std::ifstream in("/proc/net/unix");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, path;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
    if (flags == "00010000" && path.starts_with(prefix)) return true;  // listening
  }
  return false;
}

// A loopback port that something else listens on.
class BusyPort {
 public:
  BusyPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    listen(fd_, 1);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~BusyPort() { Free(); }
  int port() const { return port_; }
  void Free() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int port_ = 0;
};

class ShellTest : public ::testing::Test {
 protected:
  // Every run gets folders of its own: data, per-user data root, runtime folder.
  std::map<std::string, std::optional<std::string>> Env() {
    return {{"XDG_DATA_HOME", tmp_ / "xdg"},
            {"XDG_RUNTIME_DIR", std::nullopt},
            {"TAVRIN_XSD_SEED", std::nullopt},
            {"TAVRIN_BROWSER", std::nullopt}};
  }
  std::string Data() { return tmp_ / "data"; }

  platform::testing::TempFolder tmp_;
};

TEST_F(ShellTest, CommandLineOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // what standard error must contain
  };
  const std::string usage = "usage: tavrin_server [-h] [--port PORT]";
  const Case cases[] = {
      {{"--help"}, 0, usage},
      {{"-h", "--bogus"}, 0, usage},
      {{"--bogus"}, 2, "tavrin_server: error: unrecognized arguments: --bogus\n"},
      {{"--port", "70000"},
       2,
       "tavrin_server: error: argument --port: invalid int value: '70000'\n"},
      {{"--no-browser", "--fold-journal", "x"},
       2,
       "tavrin_server: error: unrecognized arguments: --fold-journal\n"},
      {{"--fold-journal"}, 2, "usage: tavrin_server --fold-journal DATA_DIR\n"},
      {{"--fold-journal", ""}, 2, "usage: tavrin_server --fold-journal DATA_DIR\n"},
      {{"--fold-journal", "a", "b"}, 2, "usage: tavrin_server --fold-journal DATA_DIR\n"},
      {{"--fold-journal", Data()}, 0, ""},  // nothing to fold: silent success
      {{"--network-helper", "x"}, 1, ""},  // too few arguments: exit 1, no result file
      {{"--self-test", "--data-dir", "/dev/null"}, 1, "/dev/null"},  // a data folder that is no folder
  };
  for (const auto& c : cases) {
    Program p(kProgram, c.args, Env());
    EXPECT_EQ(p.Wait(), c.code) << c.args[0];
    EXPECT_NE(p.err().find(c.err), std::string::npos) << c.args[0] << ": " << p.err();
    if (c.code == 2 && c.args[0] != "--fold-journal") {
      EXPECT_EQ(p.err().rfind(usage, 0), 0u);
    }
  }
}

// A journal the fold cannot use is reported, the mode fails and both files stay as they were.
TEST_F(ShellTest, FoldJournalKeepsBothFilesOfAnUnusableJournal) {
  fs::create_directories(Data());
  const std::string autosave = "not a zip";
  const std::string journal =
      "{\"journal\":1,\"base\":\"00\"}\n{\"rev\":1,\"keys\":[],\"set\":{}}\n";
  auto write = [](const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  };
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  write(Data() + "/autosave.trevalinor", autosave);
  write(Data() + "/autosave.journal", journal);
  Program p(kProgram, {"--fold-journal", Data()}, Env());
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.err().rfind("The engine's autosave journal ", 0), 0u) << p.err();
  EXPECT_NE(p.err().find("both files were kept"), std::string::npos) << p.err();
  EXPECT_EQ(read(Data() + "/autosave.trevalinor"), autosave);
  EXPECT_EQ(read(Data() + "/autosave.journal"), journal);
}

// The project store of a data folder as the program builds it, with a schema validator that
// accepts every file: imports here fill the model cache that the program's restore reads.
std::unique_ptr<project::service::Service> StoreOn(const std::string& data_dir) {
  project::service::Config c;
  c.data_dir = data_dir;
  project::service::persist::UseAutosave(c);
  c.importer = std::make_shared<scl::Importer>(std::make_shared<scl::testing::FakeValidator>());
  c.model_cache = std::make_shared<store::modelcache::Cache>(data_dir + "/cache/models");
  return project::service::Service::New(std::move(c));
}

// Saves a project of two template IEDs, "Bay1" and "Bay2", in the data folder.
void SaveTwoTemplates(const std::string& data_dir) {
  auto store = StoreOn(data_dir);
  store->AddTemplate("Bay1");
  store->AddTemplate("Bay2");
  store->Close();
}

std::vector<std::string> RecoveryFiles(const std::string& data_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_dir + "/recovery", ec)) {
    out.push_back(e.path().filename());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Starts the program on the data folder, waits until it serves, and stops it.
void ServeOnce(const std::string& data_dir,
               const std::map<std::string, std::optional<std::string>>& env) {
  Program p(kProgram, {"--data-dir", data_dir, "--no-browser"}, env);
  ASSERT_TRUE(p.LineStartingWith("Trevalinor: ")) << p.err();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0) << p.err();
}

// The journal of edits that never reached the autosave file (the store ended without closing)
// is folded at start, and the autosave file then reopens with every edit.
TEST_F(ShellTest, StartFoldsTheJournalOfAnUncleanEndAndRecoversEveryEdit) {
  platform::testing::TempFolder left;
  fs::create_directories(Data());
  SaveTwoTemplates(Data());
  {
    auto store = StoreOn(Data());
    store->RecoverStartup();  // fills the model cache
    // After this write the snapshot writer waits a second before the next one, so the copy
    // below sees files that nothing is replacing.
    store->Save();
    store->Update([](pyjson::Object& draft) {
      draft.Set("name", "Station North");
      return pyjson::Value(nullptr);
    });
    fs::copy(Data(), left.path(), fs::copy_options::recursive);  // the files an abrupt end leaves
    store->Close();
  }
  ASSERT_TRUE(fs::exists(left / "autosave.journal"));
  ServeOnce(left.path(), Env());
  EXPECT_FALSE(fs::exists(left / "autosave.journal"));
  EXPECT_EQ(RecoveryFiles(left.path()), std::vector<std::string>{})
      << "the autosave did not reopen";
  pyjson::ObjectPtr stored = store::archive::Decode(ReadFile(left / "autosave.trevalinor"));
  std::vector<std::string> names;
  for (const auto& ied : *stored->Find("ieds")->GetList()) {
    names.push_back(ied.GetObject()->Find("name")->AsString());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Bay1", "Bay2"}));
  EXPECT_EQ(stored->Find("name")->AsString(), "Station North");
}

// A journal the fold cannot use is moved into the recovery folder beside a copy of its autosave
// file, and the program starts instead of stopping.
TEST_F(ShellTest, StartQuarantinesAnUnusableJournal) {
  fs::create_directories(Data());
  const std::string autosave = "not a zip";
  const std::string journal =
      "{\"journal\":1,\"base\":\"00\"}\n{\"rev\":1,\"keys\":[],\"set\":{}}\n";
  std::ofstream(Data() + "/autosave.trevalinor", std::ios::binary) << autosave;
  std::ofstream(Data() + "/autosave.journal", std::ios::binary) << journal;
  ServeOnce(Data(), Env());
  EXPECT_FALSE(fs::exists(Data() + "/autosave.journal"));
  EXPECT_EQ(ReadFile(Data() + "/autosave.trevalinor"), autosave);
  const std::vector<std::string> files = RecoveryFiles(Data());
  ASSERT_EQ(files.size(), 3u);
  // unreadable-autosave-N.trevalinor, unreadable-journal-M.journal, unreadable-journal-M.trevalinor
  EXPECT_TRUE(files[0].starts_with("unreadable-autosave-")) << files[0];
  EXPECT_EQ(ReadFile(Data() + "/recovery/" + files[0]), autosave);
  ASSERT_TRUE(files[1].starts_with("unreadable-journal-") && files[1].ends_with(".journal"));
  EXPECT_EQ(ReadFile(Data() + "/recovery/" + files[1]), journal);
  EXPECT_EQ(files[2], files[1].substr(0, files[1].size() - 8) + ".trevalinor");
  EXPECT_EQ(ReadFile(Data() + "/recovery/" + files[2]), autosave);
}

TEST_F(ShellTest, ServesHandsOffASecondStartAndStopsOnSigterm) {
  // The wanted port is taken: the program takes a free one.
  BusyPort blocker;
  std::string busy = std::to_string(blocker.port());

  // Without --no-browser, too: a build run from its build tree never opens a window.
  Program first(kProgram, {"--data-dir", Data(), "--port", busy}, Env());
  auto line = first.LineStartingWith("Trevalinor: ");
  ASSERT_TRUE(line) << first.err();
  std::string address = line->substr(std::string("Trevalinor: ").size());
  EXPECT_TRUE(std::regex_match(address, std::regex(R"(http://127\.0\.0\.1:\d+)"))) << address;
  EXPECT_NE(address, "http://127.0.0.1:" + busy);
  auto open = first.LineStartingWith("Open in your browser: ");
  ASSERT_TRUE(open);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      *open, m, std::regex(R"(Open in your browser: (.*)#session=([A-Za-z0-9_-]{43}))")));
  EXPECT_EQ(m[1], address);
  std::string token = m[2];
  EXPECT_EQ(ReadFile(Data() + "/launcher.json"), "{\"url\": \"" + address + "\"}");
  blocker.Free();

  uint16_t port = PortOf(address);
  // The session from the browser line opens the API over the real socket.
  std::string answer = Get(port, "/api/v1/tools/master", token);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("\"state\":\"disconnected\""), std::string::npos) << answer;
  EXPECT_EQ(Get(port, "/api/v1/tools/scan", "wrong").rfind("HTTP/1.1 401", 0), 0u);

  // A second start hands off to the first (which has no window) and leaves the record alone.
  ASSERT_TRUE(WaitUntil([&] { return TakesHandOffs(Data()); }));
  fs::last_write_time(Data() + "/launcher.json", fs::file_time_type::clock::now() - 1h);
  auto stamp = fs::last_write_time(Data() + "/launcher.json");
  {
    Program second(kProgram, {"--data-dir", Data(), "--no-browser"}, Env());
    EXPECT_EQ(second.Wait(), 0) << second.err();
    EXPECT_EQ(second.out(), "");
  }
  EXPECT_EQ(fs::last_write_time(Data() + "/launcher.json"), stamp);
  // In developer mode the lease failure is reported instead.
  {
    Program dev(kProgram, {"--data-dir", Data(), "--dev"}, Env());
    EXPECT_EQ(dev.Wait(), 1);
    EXPECT_EQ(dev.err(), std::string(launcher::kLeaseBusyMessage) + "\n");
  }

  // An event stream stays open until the stop; SIGTERM then ends everything in order.
  httpapi::wire::Client stream(port);
  stream.Send("GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
              "\r\n\r\n");
  EXPECT_NE(stream.ReadUntil("\r\n\r\n").find(" 200 "), std::string::npos);
  auto start = std::chrono::steady_clock::now();
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(20s), 0) << first.err();
  EXPECT_TRUE(stream.Closed(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(fs::exists(Data() + "/run/" + std::string("Trevalinor-Show-")));
  for (const auto& e : fs::directory_iterator(Data() + "/run")) ADD_FAILURE() << e.path();
  launcher::Lease lease = launcher::AcquireLease(Data());  // released
  EXPECT_TRUE(lease.Held());
  lease.Release();

  // Nobody holds the folder now, but something else blocks the lease: the error is shown.
  fs::remove(Data() + "/tavrin.lock");
  fs::create_symlink(Data() + "/launcher.json", Data() + "/tavrin.lock");
  Program blocked(kProgram, {"--data-dir", Data()}, Env());
  EXPECT_EQ(blocked.Wait(), 1);
  EXPECT_NE(blocked.err().find(launcher::kLinkedLockMessage), std::string::npos) << blocked.err();
}

// The processes whose parent is pid and whose program name is comm.
std::vector<pid_t> ChildrenNamed(pid_t pid, const std::string& comm) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // pid (comm) state ppid ...: the name may hold spaces and parentheses, so read from the last.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && state != 'Z' && line.substr(open + 1, close - open - 1) == comm) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

// Whether the process is gone (an unreaped zombie counts as gone).
bool Gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool AllGone(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::all_of(pids.begin(), pids.end(), Gone)) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Waits until the engine has `count` spare simulators; gives their ids.
std::vector<pid_t> WaitSpares(pid_t engine, size_t count) {
  std::vector<pid_t> spares;
  for (int i = 0; i < 600 && spares.size() < count; i++) {
    std::this_thread::sleep_for(100ms);
    spares = ChildrenNamed(engine, "tavrin_ied");
  }
  return spares;
}

// A saved project with two simulated IEDs gets its two spare simulators as soon as the engine
// starts on it; they end with the engine, on SIGTERM and on SIGKILL (a stopped one as well).
TEST_F(ShellTest, SpareSimulatorsWaitBesideTheEngineAndEndWithIt) {
  fs::create_directories(Data());
  SaveTwoTemplates(Data());
  {
    auto store = StoreOn(Data());
    store->RecoverStartup();  // fills the model cache
    store->Close();
  }
  {
    Program p(kProgram, {"--data-dir", Data(), "--no-browser"}, Env());
    ASSERT_TRUE(p.LineStartingWith("Trevalinor: ")) << p.err();
    const std::vector<pid_t> spares = WaitSpares(p.pid(), 2);
    ASSERT_EQ(spares.size(), 2u) << p.err();
    std::this_thread::sleep_for(1s);  // a full pool takes no more
    EXPECT_EQ(ChildrenNamed(p.pid(), "tavrin_ied").size(), 2u);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20s), 0) << p.err();
    EXPECT_TRUE(AllGone(spares, 10s));
  }
  {
    Program p(kProgram, {"--data-dir", Data(), "--no-browser"}, Env());
    ASSERT_TRUE(p.LineStartingWith("Trevalinor: ")) << p.err();
    const std::vector<pid_t> spares = WaitSpares(p.pid(), 2);
    ASSERT_EQ(spares.size(), 2u) << p.err();
    ASSERT_EQ(kill(spares[0], SIGSTOP), 0);
    p.Signal(SIGKILL);
    EXPECT_EQ(p.Wait(20s), -1);
    EXPECT_TRUE(AllGone(spares, 10s));
    for (pid_t s : spares) {
      if (!Gone(s)) kill(s, SIGKILL);  // leave nothing behind when the test fails
    }
  }
}

TEST_F(ShellTest, DevModeRefusesABusyPort) {
  BusyPort blocker;
  std::string busy = std::to_string(blocker.port());
  Program dev(kProgram, {"--dev", "--data-dir", Data(), "--port", busy}, Env());
  EXPECT_EQ(dev.Wait(), 1);
  EXPECT_EQ(dev.err(), "Port " + busy +
                           " is busy. Stop the other Trevalinor backend before starting dev "
                           "mode.\n");
  blocker.Free();
}

// The text of a file that another process appends whole lines to, once it holds at least
// `lines` of them, or as it is after 20 s.
std::string WholeLines(const fs::path& path, size_t lines) {
  std::string text;
  WaitUntil([&] {
    text = ReadFile(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
  });
  return text;
}

// An installed copy of the program (outside the build tree) opens the window.
class WindowE2ETest : public ShellTest {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "prefix/bin");
    installed_ = tmp_ / "prefix/bin/Trevalinor";
    fs::copy_file(kProgram, installed_);
    fs::permissions(installed_, fs::perms::owner_all, fs::perm_options::add);
  }
  std::string installed_;
};

TEST_F(WindowE2ETest, StandInBrowserWindowStopsTheProgramWhenClosed) {
  // The stand-in records its arguments and process id, then runs until it is ended. It writes
  // its record a moment after it starts, as on a busy machine: the program has recorded its
  // process id by then.
  std::string browser = tmp_ / "browser.sh";
  std::ofstream(browser) << "#!/bin/sh\nsleep 0.2\necho \"$$ $*\" >> " << (tmp_ / "starts")
                         << "\nexec sleep 600\n";
  fs::permissions(browser, fs::perms::owner_all, fs::perm_options::add);
  auto env = Env();
  env["TAVRIN_BROWSER"] = browser;

  Program p(installed_, {"--data-dir", Data(), "--port", "0"}, env);
  auto open = p.LineStartingWith("Open in your browser: ");
  ASSERT_TRUE(open) << p.err();
  std::string token = open->substr(open->find("#session=") + 9);
  // The record names the browser once it runs.
  int64_t pid = 0;
  for (int i = 0; i < 500 && pid == 0; i++) {
    pid = launcher::ReadWindowPID(Data());
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(pid, 0);
  std::string starts = WholeLines(tmp_ / "starts", 1);
  EXPECT_NE(starts.find("--app=file://" + Data() + "/launch.html --user-data-dir=" + Data() +
                        "/browser-profile --no-first-run"),
            std::string::npos)
      << starts;
  EXPECT_EQ(starts.find(token), std::string::npos);  // never in a command line
  struct stat st;
  ASSERT_EQ(stat((Data() + "/launch.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadFile(Data() + "/launch.html").find("#session=" + token + "\\u0026window=app"),
            std::string::npos);

  // A second start: no window to focus on Linux, so the browser is started once more on the
  // same profile (a real browser hands that to its running process).
  ASSERT_TRUE(WaitUntil([&] { return TakesHandOffs(Data()); }));
  {
    Program second(installed_, {"--data-dir", Data()}, env);
    EXPECT_EQ(second.Wait(), 0) << second.err();
  }
  starts = WholeLines(tmp_ / "starts", 2);
  ASSERT_EQ(std::count(starts.begin(), starts.end(), '\n'), 2) << starts;
  int other = std::stoi(starts.substr(starts.find('\n') + 1));

  // Closing the window (the first browser process) stops the program: the browser ended soon
  // after its start, so the program first waits 5 s for a hand-off that does not come.
  kill(static_cast<pid_t>(pid), SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0) << p.err();
  kill(other, SIGTERM);
  EXPECT_FALSE(fs::exists(Data() + "/launch.html"));
}

// The window in a real chromium, run headless.
TEST_F(WindowE2ETest, HeadlessChromiumWindow) {
  std::string chromium = platform::FindBrowser(platform::GetEnv);
  if (chromium.empty() || chromium.find("chrom") == std::string::npos) {
    GTEST_SKIP() << "chromium is not installed";
  }
  std::string browser = tmp_ / "headless.sh";
  std::ofstream(browser) << "#!/bin/sh\nexec " << chromium << " --headless=new"
                         << (geteuid() == 0 ? " --no-sandbox" : "")
                         << " --disable-gpu --disable-background-networking "
                            "--disable-component-update \"$@\" > "
                         << (tmp_ / "chromium.log") << " 2>&1\n";
  fs::permissions(browser, fs::perms::owner_all, fs::perm_options::add);
  auto env = Env();
  env["TAVRIN_BROWSER"] = browser;

  Program p(installed_, {"--data-dir", Data(), "--port", "0"}, env);
  ASSERT_TRUE(p.LineStartingWith("Open in your browser: ")) << p.err();
  int64_t pid = 0;
  for (int i = 0; i < 1000 && pid == 0; i++) {
    pid = launcher::ReadWindowPID(Data());
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(pid, 0);
  // Chromium marks its profile while it runs.
  bool marked = false;
  for (int i = 0; i < 1000 && !marked; i++) {
    marked = platform::ProfileInUse(Data() + "/browser-profile");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(marked) << ReadFile(tmp_ / "chromium.log");
  kill(static_cast<pid_t>(pid), SIGTERM);
  EXPECT_EQ(p.Wait(60s), 0) << p.err();
}

}  // namespace
}  // namespace shell_test

// The station import through the program, as a user meets it: the built engine is started on a
// fresh data folder, the generated 100-IED station (about 40 MB) is posted to
// /api/v1/scl/import with every IED selected, and the answer time and the engine's peak resident
// memory (VmHWM) are read; then the engine is stopped and started again on that folder, and the
// time until it answers GET /api/v1/project and its resident memory after that answer (and 3 s
// once settled: the start warm-up has run and the engine is idle) are read; so is the peak of
// the first engine once it has settled after the import.
// BM_EngineRunAndStop then presses Run and Stop on that station through the program, with the
// real tavrin_ied workers on loopback: the first Run straight after the import (cold: no spare
// worker waits), Stop, a second Run once the spares that Stop prepares are ready, the workers'
// summed resident memory once they all serve, and Stop again; the engine's processor time of
// each Run too.
// BM_EngineSCLPreview times the preview of the station's upload, and BM_PlainUpload the same
// bytes posted to a handler that only reads them: how much of the preview is the upload.
// One iteration: each figure is one whole import or start of the real program. The schema check
// runs as for a user, with the bundled schemas of the shared folder.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_stat.h"
#include "httpapi/listener.h"
#include "scl_station.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The engine program: the one of this build, or the one that --engine=PATH names (to compare
// another build's program on the same machine).
std::string& Program() {
  static std::string program = std::string(TRV_BIN_DIR) + "/Trevalinor";
  return program;
}
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One request to a loopback port on a fresh connection, with the extra header lines given;
// gives the status and the body of the answer.
std::pair<int, std::string> Exchange(uint16_t port, const std::string& method,
                                     const std::string& path, const std::string& fields,
                                     const std::string& body, const std::string& type) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("cannot connect");
  }
  std::string request =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
      fields + "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!type.empty()) request += "Content-Type: " + type + "\r\n";
  request += "\r\n";
  request += body;
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  close(fd);
  const int status = answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
  const size_t head = answer.find("\r\n\r\n");
  return {status, head == std::string::npos ? "" : answer.substr(head + 4)};
}

// The engine as a child process; its standard output is read for the address and the token.
class Engine {
 public:
  // Runs in folder, where the program finds the bundled schemas (tavrin/schemas) as it does
  // when started from a source checkout.
  Engine(const std::string& folder, const std::string& data_dir, const std::string& home) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::string program = Program();
    std::vector<std::string> args = {program,        "--data-dir", data_dir,
                                     "--no-browser", "--port",     "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A per-user data root of its own, so that nothing of the machine's user is read or touched.
    std::vector<std::string> env = {"XDG_DATA_HOME=" + home};
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      if (!entry.starts_with("XDG_DATA_HOME=") && !entry.starts_with("XDG_RUNTIME_DIR=") &&
          !entry.starts_with("TAVRIN_")) {
        env.push_back(entry);
      }
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    started_ = Clock::now();
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      throw std::runtime_error("cannot start " + program);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
    const std::string address = Line("Trevalinor: http://127.0.0.1:");
    port_ = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    const std::string open = Line("Open in your browser: ");
    token_ = open.substr(open.find("#session=") + 9);
  }
  ~Engine() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }

  Clock::time_point started() const { return started_; }
  pid_t pid() const { return pid_; }

  // The engine's user plus system processor time so far, in seconds (system time alone with
  // system_only).
  double CpuSeconds(bool system_only = false) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if ((i == 14 && !system_only) || i == 15) ticks += std::stol(f);
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // One request on a fresh connection; gives the status and the body.
  std::pair<int, std::string> Request(const std::string& method, const std::string& path,
                                      const std::string& body = "",
                                      const std::string& type = "") const {
    return Exchange(port_, method, path, "Authorization: Bearer " + token_ + "\r\n", body, type);
  }

  // A field of /proc/<pid>/status in MiB ("VmHWM", "VmRSS").
  double StatusMiB(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return 0;
  }

  // Waits (30 s at most) until the engine has used no processor time for 2 s: the work that
  // follows a change (the start warm-up, the memory trim) has run by then.
  void Settle() const {
    const auto end = Clock::now() + 30s;
    double last = -1;
    int quiet = 0;
    while (Clock::now() < end && quiet < 4) {
      const double cpu = CpuSeconds();
      quiet = cpu == last ? quiet + 1 : 0;
      last = cpu;
      std::this_thread::sleep_for(500ms);
    }
  }

 private:
  // The first line of standard output that begins with prefix (60 s at most).
  std::string Line(const std::string& prefix) {
    const auto end = Clock::now() + 60s;
    for (;;) {
      size_t nl;
      while ((nl = text_.find('\n')) != std::string::npos) {
        std::string line = text_.substr(0, nl);
        text_.erase(0, nl + 1);
        if (line.starts_with(prefix)) return line;
      }
      pollfd p{out_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        throw std::runtime_error("the engine printed no line " + prefix);
      }
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("the engine ended before " + prefix);
      text_.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  uint16_t port_ = 0;
  std::string token_;
  std::string text_;
  Clock::time_point started_;
};

// The multipart form of an upload: the file, and for an import the names of the first
// `selected` IEDs.
std::string StationForm(const std::string& station, const std::string& boundary, int selected = 0) {
  std::string body;
  body += "--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"station.scd\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n";
  body += station;
  if (selected > 0) {
    std::string names = "[";
    for (int i = 0; i < selected; ++i) names += (i ? ",\"IED" : "\"IED") + std::to_string(i) + "\"";
    names += "]";
    body +=
        "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"selected_names\"\r\n\r\n";
    body += names;
  }
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

const std::string kBoundary = "----trvBenchBoundary41";
const std::string kFormType = "multipart/form-data; boundary=" + kBoundary;

// A fresh folder for one engine: data, a per-user data root and the bundled schemas.
struct Folder {
  Folder() {
    char tmpl[] = "/tmp/engine_bench_XXXXXX";
    root = mkdtemp(tmpl);
    data = root + "/data";
    home = root + "/home";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(root + "/tavrin");
    std::filesystem::create_directory_symlink(std::string(TRV_SHARED_DIR) + "/schemas",
                                              root + "/tavrin/schemas");
  }
  ~Folder() { std::filesystem::remove_all(root); }
  std::string root, data, home;
};

void BM_EngineImportAndRestart(benchmark::State& state) {
  const std::string station = bench::Station(bench::kIEDs);
  const std::string form = StationForm(station, kBoundary, bench::kIEDs);
  for (auto _ : state) {
    Folder folder;
    const std::string &root = folder.root, &data = folder.data, &home = folder.home;
    {
      Engine engine(root, data, home);
      const double cpu = engine.CpuSeconds(), sys = engine.CpuSeconds(true);
      const auto sent = Clock::now();
      const auto [status, body] = engine.Request("POST", "/api/v1/scl/import", form, kFormType);
      state.counters["import_s"] = Seconds(Clock::now() - sent);
      // The engine's processor time of the import: on a busy machine a steadier figure than
      // the wall time (the schema helper's is not in it).
      state.counters["import_cpu_s"] = engine.CpuSeconds() - cpu;
      state.counters["import_sys_s"] = engine.CpuSeconds(true) - sys;
      state.counters["import_VmHWM_MB"] = engine.StatusMiB("VmHWM");
      engine.Settle();
      state.counters["import_settled_VmHWM_MB"] = engine.StatusMiB("VmHWM");
      if (status != 200)
        state.SkipWithError(
            ("import answered " + std::to_string(status) + ": " + body.substr(0, 300)).c_str());
    }
    {
      Engine engine(root, data, home);
      const auto [status, body] = engine.Request("GET", "/api/v1/project");
      state.counters["ready_s"] = Seconds(Clock::now() - engine.started());
      state.counters["ready_cpu_s"] = engine.CpuSeconds();
      state.counters["ready_sys_s"] = engine.CpuSeconds(true);
      state.counters["project_MB"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
      state.counters["restart_VmRSS_MB"] = engine.StatusMiB("VmRSS");
      state.counters["restart_VmHWM_MB"] = engine.StatusMiB("VmHWM");
      // What it holds once settled: after the start warm-up, and the engine gives spare heap
      // back a short while after work.
      engine.Settle();
      state.counters["settled_VmRSS_MB"] = engine.StatusMiB("VmRSS");
      state.counters["settled_VmHWM_MB"] = engine.StatusMiB("VmHWM");
      if (status != 200)
        state.SkipWithError(("project answered " + std::to_string(status)).c_str());
    }
  }
  state.counters["source_MB"] = static_cast<double>(station.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_EngineImportAndRestart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The preview of the station through the program: the upload of its form (about 42 MB), the
// parse and the answer, on an engine started once. BM_PlainUpload beside it posts a body of the
// same size to this build's HTTP server inside the benchmark, whose handler reads it in 64 KiB
// pieces and throws it away: what the upload alone costs. Both are timed from the first byte
// sent to the last byte of the answer.
void BM_EngineSCLPreview(benchmark::State& state) {
  const std::string form = StationForm(bench::Station(bench::kIEDs), kBoundary);
  Folder folder;
  Engine engine(folder.root, folder.data, folder.home);
  for (auto _ : state) {
    const auto sent = Clock::now();
    const auto [status, body] = engine.Request("POST", "/api/v1/scl/preview", form, kFormType);
    state.SetIterationTime(Seconds(Clock::now() - sent));
    if (status != 200 ||
        body.find("\"IED" + std::to_string(bench::kIEDs - 1) + "\"") == std::string::npos) {
      state.SkipWithError(
          ("preview answered " + std::to_string(status) + ": " + body.substr(0, 300)).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * form.size()));
  state.counters["body_MB"] = static_cast<double>(form.size()) / 1e6;
}
BENCHMARK(BM_EngineSCLPreview)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_PlainUpload(benchmark::State& state) {
  const std::string form = StationForm(bench::Station(bench::kIEDs), kBoundary);
  httpapi::Listener listener([](httpapi::ResponseWriter& w, httpapi::Request& r) {
    std::vector<char> piece(64 * 1024);
    size_t total = 0;
    while (size_t n = r.body->Read(piece.data(), piece.size())) total += n;
    w.Write(std::to_string(total));
  });
  listener.Start("127.0.0.1", 0);
  for (auto _ : state) {
    const auto sent = Clock::now();
    const auto [status, body] =
        Exchange(listener.port(), "POST", "/discard", "", form, "application/octet-stream");
    state.SetIterationTime(Seconds(Clock::now() - sent));
    if (status != 200 || body != std::to_string(form.size())) {
      state.SkipWithError(("upload answered " + std::to_string(status) + ": " + body).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * form.size()));
  state.counters["body_MB"] = static_cast<double>(form.size()) / 1e6;
}
BENCHMARK(BM_PlainUpload)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Waits (limit at most) until `count` tavrin_ied workers of the engine exist; whether they do.
bool WaitForWorkers(const Engine& engine, size_t count, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (bench::ChildResident("tavrin_ied", engine.pid()).first < count) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

void BM_EngineRunAndStop(benchmark::State& state) {
  const std::string station = bench::Station(bench::kIEDs);
  const std::string form = StationForm(station, kBoundary, bench::kIEDs);
  for (auto _ : state) {
    Folder folder;
    Engine engine(folder.root, folder.data, folder.home);
    const auto [imported, import_body] =
        engine.Request("POST", "/api/v1/scl/import", form, kFormType);
    if (imported != 200) {
      state.SkipWithError(("import answered " + std::to_string(imported)).c_str());
      break;
    }
    // One Run: its answer time, the engine's processor time, and whether it answered "running".
    auto run = [&](const std::string& name) {
      const double cpu = engine.CpuSeconds();
      const auto sent = Clock::now();
      const auto [status, body] = engine.Request("POST", "/api/v1/runtime/start");
      state.counters[name + "_s"] = Seconds(Clock::now() - sent);
      state.counters[name + "_cpu_s"] = engine.CpuSeconds() - cpu;
      if (status != 200 || body.find("\"state\":\"running\"") == std::string::npos) {
        state.SkipWithError(
            (name + " answered " + std::to_string(status) + ": " + body.substr(0, 300)).c_str());
        return false;
      }
      return true;
    };
    auto stop = [&](const std::string& name) {
      const auto sent = Clock::now();
      const auto [status, body] = engine.Request("POST", "/api/v1/runtime/stop");
      state.counters[name + "_s"] = Seconds(Clock::now() - sent);
      if (status != 200)
        state.SkipWithError((name + " answered " + std::to_string(status)).c_str());
      return status == 200;
    };
    // Run as soon as the import has answered, before the engine has prepared spare workers.
    state.counters["cold_spares"] =
        static_cast<double>(bench::ChildResident("tavrin_ied", engine.pid()).first);
    if (!run("run_cold")) break;
    engine.Settle();
    if (!stop("stop")) break;
    // Stop prepares one spare per IED; the second Run takes them.
    WaitForWorkers(engine, bench::kIEDs, 60s);
    engine.Settle();
    state.counters["warm_spares"] =
        static_cast<double>(bench::ChildResident("tavrin_ied", engine.pid()).first);
    if (!run("run_again")) break;
    // The workers' memory once they serve and the start values are in; the Run took every
    // spare, and none is made while it runs.
    engine.Settle();
    // The kernel counts VmRSS in KiB; the sum is printed in both units, since a limit in GB
    // (10^9 bytes) is tighter than the same number in GiB.
    const auto [workers, resident] = bench::ChildResident("tavrin_ied", engine.pid());
    const double bytes = resident * 1024.0 * 1024.0;
    const double each = workers ? bytes / static_cast<double>(workers) : 0;
    state.counters["workers"] = static_cast<double>(workers);
    state.counters["workers_VmRSS_MiB"] = resident;
    state.counters["workers_VmRSS_GB"] = bytes / 1e9;
    state.counters["worker_VmRSS_MiB"] = each / (1024.0 * 1024.0);
    state.counters["worker_VmRSS_MB"] = each / 1e6;
    if (!stop("stop_again")) break;
  }
}
BENCHMARK(BM_EngineRunAndStop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The engine's resident memory after each phase of ordinary work that ends, printed as it goes
// (the counters hold the last figures): what work keeps once it is over. A line per phase on
// standard error: "<phase> VmRSS <MiB> VmHWM <MiB>".
struct Phases {
  const Engine& engine;
  benchmark::State& state;
  void operator()(const std::string& phase, const std::string& counter = "") const {
    const double rss = engine.StatusMiB("VmRSS");
    std::fprintf(stderr, "%-28s VmRSS %7.1f MiB  VmHWM %7.1f MiB\n", phase.c_str(), rss,
                 engine.StatusMiB("VmHWM"));
    if (!counter.empty()) state.counters[counter] = rss;
  }
};

// Whether the answer is a 200; else the benchmark stops with what answered what.
bool Answered(benchmark::State& state, const std::pair<int, std::string>& answer,
              const std::string& what) {
  if (answer.first == 200) return true;
  state.SkipWithError(
      (what + " answered " + std::to_string(answer.first) + ": " + answer.second.substr(0, 300))
          .c_str());
  return false;
}

// The upload form of a saved project archive.
std::string ArchiveForm(const std::string& archive) {
  return "--" + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"station.trevalinor\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         archive + "\r\n--" + kBoundary + "--\r\n";
}

// Cycles of close, import (all IEDs of a station of range(0) IEDs), download, close and open
// of the downloaded archive, as a user works through a day; then a new empty project. Bound:
// the empty project within 300 MB of the engine after its first cycle, and no growth per cycle.
void BM_EngineOpenCycles(benchmark::State& state) {
  const int ieds = static_cast<int>(state.range(0));
  const int cycles = static_cast<int>(state.range(1));
  const std::string form = StationForm(bench::Station(ieds), kBoundary, ieds);
  for (auto _ : state) {
    Folder folder;
    Engine engine(folder.root, folder.data, folder.home);
    Phases phase{engine, state};
    phase("started", "start_MiB");
    auto ok = [&](const std::pair<int, std::string>& answer, const std::string& what) {
      return Answered(state, answer, what);
    };
    bool good = true;
    for (int i = 1; i <= cycles && good; ++i) {
      good = ok(engine.Request("POST", "/api/v1/project/close"), "close") &&
             ok(engine.Request("POST", "/api/v1/scl/import", form, kFormType), "import");
      if (!good) break;
      const auto [status, archive] = engine.Request("GET", "/api/v1/project/download");
      good = ok({status, ""}, "download") &&
             ok(engine.Request("POST", "/api/v1/project/close"), "close") &&
             ok(engine.Request("POST", "/api/v1/project/open", ArchiveForm(archive), kFormType),
                "open");
      if (!good) break;
      engine.Settle();
      phase("cycle " + std::to_string(i), i == 1 ? "first_cycle_MiB" : "last_cycle_MiB");
    }
    if (!good) break;
    ok(engine.Request("POST", "/api/v1/project/new", "{}", "application/json"), "new");
    engine.Settle();
    phase("empty project", "empty_MiB");
    state.counters["empty_over_first_MiB"] =
        state.counters["empty_MiB"] - state.counters["first_cycle_MiB"];
  }
}
BENCHMARK(BM_EngineOpenCycles)
    ->Args({20, 12})
    ->Args({60, 6})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The station of `ieds` IEDs in its version `version`: one logical node's description differs
// from every other version's, so each version is another SCL text (another digest) of the same
// size.
std::string StationVersion(const std::string& station, int version) {
  std::string text = station;
  const std::string desc = "desc=\"Generic I/O 1\"";
  text.replace(text.find(desc), desc.size(),
               "desc=\"Generic I/O 1 (" + std::to_string(1000 + version % 9000) + ")\"");
  return text;
}

// Cycles of work on a station that keeps changing, as a user works through a day of new
// versions: close, preview and import (all IEDs) a new version of the station, download, close
// and open the downloaded archive; after the cycles a close and a new empty project. Every cycle
// brings a text the engine has never seen, so whatever is kept per text (caches keyed by
// content, memos, the history) shows as growth per cycle. Bound: at most +300 MB after the
// last cycle over the first.
void BM_EngineVersionCycles(benchmark::State& state) {
  const int ieds = static_cast<int>(state.range(0));
  const int cycles = static_cast<int>(state.range(1));
  const std::string station = bench::Station(ieds);
  for (auto _ : state) {
    Folder folder;
    Engine engine(folder.root, folder.data, folder.home);
    Phases phase{engine, state};
    phase("started", "start_MiB");
    auto ok = [&](const std::pair<int, std::string>& answer, const std::string& what) {
      return Answered(state, answer, what);
    };
    bool good = true;
    double import_s = 0, open_s = 0;
    for (int i = 1; i <= cycles && good; ++i) {
      const std::string text = StationVersion(station, i);
      good =
          ok(engine.Request("POST", "/api/v1/project/close"), "close") &&
          ok(engine.Request("POST", "/api/v1/scl/preview", StationForm(text, kBoundary), kFormType),
             "preview");
      if (!good) break;
      auto sent = Clock::now();
      good = ok(engine.Request("POST", "/api/v1/scl/import", StationForm(text, kBoundary, ieds),
                               kFormType),
                "import");
      import_s += Seconds(Clock::now() - sent);
      if (!good) break;
      const auto [status, archive] = engine.Request("GET", "/api/v1/project/download");
      good = ok({status, ""}, "download") &&
             ok(engine.Request("POST", "/api/v1/project/close"), "close");
      if (!good) break;
      sent = Clock::now();
      good = ok(engine.Request("POST", "/api/v1/project/open", ArchiveForm(archive), kFormType),
                "open");
      open_s += Seconds(Clock::now() - sent);
      if (!good) break;
      engine.Settle();
      phase("cycle " + std::to_string(i), i == 1 ? "first_cycle_MiB" : "last_cycle_MiB");
    }
    if (!good) break;
    ok(engine.Request("POST", "/api/v1/project/close"), "close");
    ok(engine.Request("POST", "/api/v1/project/new", "{}", "application/json"), "new");
    engine.Settle();
    phase("closed, empty project", "empty_MiB");
    state.counters["last_over_first_MiB"] =
        state.counters["last_cycle_MiB"] - state.counters["first_cycle_MiB"];
    state.counters["import_s_mean"] = import_s / cycles;
    state.counters["open_s_mean"] = open_s / cycles;
  }
  state.counters["source_MB"] = static_cast<double>(station.size()) / 1e6;
}
BENCHMARK(BM_EngineVersionCycles)
    ->Args({60, 20})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Single edits of the SCADA master's labels at 65,536 labels (the most a protocol keeps): the
// engine after the labels file, after 20, 100 and 300 one-label edits, settled, and after a
// new empty project. Bound: 300 edits at most +300 MB over the labels file.
void BM_EngineLabelEdits(benchmark::State& state) {
  // The labels file as the text of the route's JSON body.
  std::string body = "{\"text\":\"group,address,label\\n";
  for (int i = 0; i < 65536; ++i) {
    body += "single," + std::to_string(i) + ",Feeder label " + std::to_string(i) + "\\n";
  }
  body += "\"}";
  for (auto _ : state) {
    Folder folder;
    Engine engine(folder.root, folder.data, folder.home);
    Phases phase{engine, state};
    phase("started", "start_MiB");
    const auto [status, answer] =
        engine.Request("POST", "/api/v1/tools/master/labels.csv", body, "application/json");
    if (status != 200 || answer.find("\"imported\":65536") == std::string::npos) {
      state.SkipWithError(
          ("labels answered " + std::to_string(status) + ": " + answer.substr(0, 300)).c_str());
      break;
    }
    engine.Settle();
    phase("65536 labels", "labels_MiB");
    for (int edit = 1; edit <= 300; ++edit) {
      const std::string label = "{\"key\":\"single:" + std::to_string(edit * 211 % 65536) +
                                "\",\"label\":\"Edited " + std::to_string(edit) + "\"}";
      const auto edited =
          engine.Request("PUT", "/api/v1/tools/master/label", label, "application/json");
      if (edited.first != 200) {
        state.SkipWithError(
            ("label answered " + std::to_string(edited.first) + ": " + edited.second.substr(0, 300))
                .c_str());
        return;
      }
      if (edit == 20 || edit == 100 || edit == 300) {
        phase(std::to_string(edit) + " edits", "edits_" + std::to_string(edit) + "_MiB");
      }
    }
    engine.Settle();
    phase("300 edits, settled", "settled_MiB");
    std::this_thread::sleep_for(30s);
    phase("30 s idle", "idle_MiB");
    engine.Request("POST", "/api/v1/project/new", "{}", "application/json");
    engine.Settle();
    phase("empty project", "empty_MiB");
    state.counters["edits_over_labels_MiB"] =
        state.counters["settled_MiB"] - state.counters["labels_MiB"];
  }
}
BENCHMARK(BM_EngineLabelEdits)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Three SNMP devices of 100,000 points with values of 60 characters imported, every page of
// their points read, then a new empty project: what the engine keeps per point.
void BM_EngineSNMPDevices(benchmark::State& state) {
  constexpr int kPoints = 100000;
  for (auto _ : state) {
    Folder folder;
    Engine engine(folder.root, folder.data, folder.home);
    Phases phase{engine, state};
    phase("started", "start_MiB");
    for (int d = 1; d <= 3; ++d) {
      std::string text = "oid,type,value\\n";
      for (int i = 0; i < kPoints; ++i) {
        text += "1.3.6.1.4.1.9." + std::to_string(d) + "." + std::to_string(i) +
                ",octets,interface description of port " + std::to_string(100000 + i) +
                " on the edge switch\\n";
      }
      const auto [status, body] =
          engine.Request("POST", "/api/v1/tools/snmp/import",
                         "{\"kind\":\"csv\",\"name\":\"Switch " + std::to_string(d) +
                             "\",\"text\":\"" + text + "\"}",
                         "application/json");
      if (status != 200) {
        state.SkipWithError(
            ("import answered " + std::to_string(status) + ": " + body.substr(0, 300)).c_str());
        return;
      }
    }
    engine.Settle();
    phase("3 devices imported", "imported_MiB");
    const auto [status, config] = engine.Request("GET", "/api/v1/tools/snmp/config");
    state.counters["config_MB"] = static_cast<double>(config.size()) / 1e6;
    size_t pages = 0, bytes = 0;
    for (int d = 1; d <= 3 && status == 200; ++d) {
      std::string after;
      do {
        const auto [s, page] =
            engine.Request("GET", "/api/v1/tools/snmp/devices/snmp" + std::to_string(d) +
                                      "/points?after=" + after);
        if (s != 200) break;
        ++pages;
        bytes += page.size();
        const size_t at = page.find("\"next\":\"");
        if (at == std::string::npos) break;
        after = page.substr(at + 8, page.find('"', at + 8) - at - 8);
      } while (!after.empty());
    }
    state.counters["point_pages"] = static_cast<double>(pages);
    state.counters["page_MB_mean"] = pages ? static_cast<double>(bytes) / pages / 1e6 : 0;
    engine.Settle();
    phase("every page read", "paged_MiB");
    engine.Request("POST", "/api/v1/project/new", "{}", "application/json");
    engine.Settle();
    phase("empty project", "empty_MiB");
    state.counters["kept_per_point_B"] =
        (state.counters["paged_MiB"] - state.counters["start_MiB"]) * 1048576.0 / (3.0 * kPoints);
  }
}
BENCHMARK(BM_EngineSNMPDevices)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--engine=")) {
      Program() = arg.substr(9);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

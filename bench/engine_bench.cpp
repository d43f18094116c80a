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
// BM_EngineSNMPEdits and BM_EngineLabelEdits time single edits of large sections (SNMP values and
// device settings, the master's labels) with the journal bytes each writes.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_stat.h"
#include "httpapi/listener.h"
#include "project/test_archive.h"
#include "pyjson/measure.h"
#include "pyjson/value.h"
#include "scl_station.h"
#include "store/archive/decode.h"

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

// A connection to a loopback port, or -1.
int Dial(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request to a loopback port on a fresh connection, with the extra header lines given;
// gives the status and the body of the answer.
std::pair<int, std::string> Exchange(uint16_t port, const std::string& method,
                                     const std::string& path, const std::string& fields,
                                     const std::string& body, const std::string& type) {
  const int fd = Dial(port);
  if (fd < 0) throw std::runtime_error("cannot connect");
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
  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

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

// The bytes the engine has written so far (wchar of /proc/<pid>/io): journal, autosave and logs.
double WrittenMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("wchar:")) return std::stod(line.substr(6)) / 1048576.0;
  }
  return 0;
}

// Starts the kernel's count of the engine's peak resident memory (VmHWM) afresh.
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The size of a file, 0 when there is none.
double FileMiB(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<double>(n) / 1048576.0;
}

// Imports three SNMP devices "Switch 1" to "Switch 3" (snmp1 to snmp3) of `points` points
// with values of 60 characters from CSV files; false (the benchmark skipped) on a refusal.
bool ImportSNMPDevices(const Engine& engine, benchmark::State& state, int points) {
  for (int d = 1; d <= 3; ++d) {
    std::string text = "oid,type,value\\n";
    for (int i = 0; i < points; ++i) {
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
      return false;
    }
  }
  return true;
}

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
    const std::string journal = folder.data + "/autosave.journal";
    double journal_mib = 0;
    const double written = WrittenMiB(engine.pid());
    const double held = engine.StatusMiB("VmRSS");
    ResetPeak(engine.pid());
    for (int edit = 1; edit <= 300; ++edit) {
      const std::string label = "{\"key\":\"single:" + std::to_string(edit * 211 % 65536) +
                                "\",\"label\":\"Edited " + std::to_string(edit) + "\"}";
      const double before = FileMiB(journal);
      const auto edited =
          engine.Request("PUT", "/api/v1/tools/master/label", label, "application/json");
      const double after = FileMiB(journal);
      journal_mib += after >= before ? after - before : after;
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
    state.counters["edit_journal_KiB"] = journal_mib * 1024 / 300;
    state.counters["edit_written_KiB"] = (WrittenMiB(engine.pid()) - written) * 1024 / 300;
    state.counters["edits_peak_over_labels_MiB"] = engine.StatusMiB("VmHWM") - held;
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

// Imports the SNMP device `d` ("snmp<d>") of that many points with values of 60 characters.
std::pair<int, std::string> ImportSNMPDevice(const Engine& engine, int d, int points) {
  std::string text = "oid,type,value\\n";
  for (int i = 0; i < points; ++i) {
    text += "1.3.6.1.4.1.9." + std::to_string(d) + "." + std::to_string(i) +
            ",octets,interface description of port " + std::to_string(100000 + i) +
            " on the edge switch\\n";
  }
  return engine.Request(
      "POST", "/api/v1/tools/snmp/import",
      "{\"kind\":\"csv\",\"name\":\"Switch " + std::to_string(d) + "\",\"text\":\"" + text + "\"}",
      "application/json");
}

// Three SNMP devices of 100,000 points with values of 60 characters imported, every page of
// their points read, then a new empty project: what the engine keeps per point.
void BM_EngineSNMPDevices(benchmark::State& state) {
  constexpr int kPoints = 100000;
  for (auto _ : state) {
    Folder folder;
    Engine engine(folder.root, folder.data, folder.home);
    Phases phase{engine, state};
    phase("started", "start_MiB");
    if (!ImportSNMPDevices(engine, state, kPoints)) return;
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

// What each section of an archive's project.json takes as text and what decoding it builds (by
// the decoder's own counts), and the whole's: the cost per byte of each shape.
void PrintSections(const std::string& archive) {
  store::archive::SetMaxProjectBytes(int64_t{1} << 30);
  pyjson::ObjectPtr doc;
  try {
    doc = store::archive::Decode(archive);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the download does not decode: %s\n", e.what());
  }
  store::archive::SetMaxProjectBytes(store::archive::kMaxProjectBytes);
  if (!doc) return;
  if (pyjson::Value* sources = doc->Find("scl_sources")) *sources = pyjson::NewObject();
  for (const auto& e : doc->entries()) {
    const size_t text = pyjson::Dumps(e.value).size();
    const pyjson::Measure m = pyjson::Measure::Of(e.value);
    if (text < 100000) continue;
    std::fprintf(stderr, "  section %-14s %8.2f MiB of text, builds %8.2f MiB (%.2f a byte)\n",
                 e.key.c_str(), text / 1048576.0, m.Bytes() / 1048576.0,
                 static_cast<double>(m.Bytes()) / static_cast<double>(text));
  }
  const size_t text = pyjson::Dumps(pyjson::Value(doc)).size();
  const pyjson::Measure m = pyjson::Measure::Of(pyjson::Value(doc));
  std::fprintf(stderr,
               "  project.json    %8.2f MiB of text, builds %8.2f MiB (%.2f a byte), %llu values\n",
               text / 1048576.0, m.Bytes() / 1048576.0,
               static_cast<double>(m.Bytes()) / static_cast<double>(text),
               static_cast<unsigned long long>(m.Values()));
}

// The largest project the stated bounds admit at once, built through the program as a user
// would: the 120-IED station (4 devices of 280 nodes an IED, about 48 MB of SCL), a 5,000-point
// proposal saved as the table of each gateway protocol, three SNMP devices imported from walks
// of 100,000 values and the SCADA master's 65,536 labels from one CSV. Then the project is saved
// and downloaded, the engine is stopped and started again, and the download is opened: each
// step's status, time and the engine's resident memory are printed, the sizes as counters. A
// project the engine acknowledged must come back at the start and open from its download.
void BM_EngineProjectAtItsBounds(benchmark::State& state) {
  constexpr int kStationIEDs = 120;
  const std::string form = StationForm(bench::Station(kStationIEDs), kBoundary, kStationIEDs);
  std::string labels = "{\"text\":\"group,address,label\\n";
  for (int i = 0; i < 65536; ++i) {
    labels += "single," + std::to_string(i) + ",Feeder label " + std::to_string(i) + "\\n";
  }
  labels += "\"}";
  for (auto _ : state) {
    Folder folder;
    std::string archive;
    bool good = true;
    {
      Engine engine(folder.root, folder.data, folder.home);
      Phases phase{engine, state};
      auto step = [&](const std::string& what, const std::string& method, const std::string& path,
                      const std::string& body, const std::string& type) {
        const auto sent = Clock::now();
        auto answer = engine.Request(method, path, body, type);
        std::fprintf(stderr, "%-28s %d in %.2f s%s%s\n", what.c_str(), answer.first,
                     Seconds(Clock::now() - sent), answer.first == 200 ? "" : ": ",
                     answer.first == 200 ? "" : answer.second.substr(0, 300).c_str());
        phase(what);
        return answer;
      };
      good = step("import 120 IEDs", "POST", "/api/v1/scl/import", form, kFormType).first == 200;
      for (const char* protocol : {"iec104", "modbus", "dnp3"}) {
        if (!good) break;
        const std::string p = std::string("\"") + protocol + "\"";
        auto [status, proposed] =
            step(std::string("propose ") + protocol, "POST", "/api/v1/tools/gateway/propose",
                 "{\"protocol\":" + p + "}", "application/json");
        good = status == 200;
        if (!good) break;
        const pyjson::Value points = *pyjson::Decode(proposed).AsObject()->Find("points");
        good = step(std::string("save table ") + protocol, "PUT", "/api/v1/tools/gateway/points",
                    "{\"protocol\":" + p + ",\"points\":" + pyjson::Compact(points) + "}",
                    "application/json")
                   .first == 200;
      }
      for (int d = 1; d <= 3 && good; ++d) {
        std::string text;
        for (int i = 0; i < 100000; ++i) {
          text += ".1.3.6.1.4.1.9." + std::to_string(d) + "." + std::to_string(i) +
                  " = STRING: \\\"interface description of port " + std::to_string(100000 + i) +
                  " in rack 12 of hall B-3\\\"\\n";
        }
        good = step("snmp walk " + std::to_string(d), "POST", "/api/v1/tools/snmp/import",
                    "{\"kind\":\"walk\",\"name\":\"Switch " + std::to_string(d) + "\",\"text\":\"" +
                        text + "\"}",
                    "application/json")
                   .first == 200;
      }
      if (good) {
        good = step("65536 labels", "POST", "/api/v1/tools/master/labels.csv", labels,
                    "application/json")
                   .first == 200;
      }
      // Refused or not, what the engine holds now is what it acknowledged.
      step("save", "POST", "/api/v1/project/save", "{}", "application/json");
      auto [status, bytes] = step("download", "GET", "/api/v1/project/download", "", "");
      archive = bytes;
      state.counters["archive_MB"] = static_cast<double>(archive.size()) / 1e6;
      PrintSections(archive);
      engine.Settle();
      phase("settled", "built_MiB");
    }
    {
      Engine engine(folder.root, folder.data, folder.home);
      const auto [status, body] = engine.Request("GET", "/api/v1/project");
      state.counters["restart_s"] = Seconds(Clock::now() - engine.started());
      const pyjson::Value answer = pyjson::Decode(body);
      const pyjson::Value* recovery = answer.AsObject()->Find("startup_recovery");
      const std::string outcome = recovery ? pyjson::Compact(*recovery) : "none";
      std::fprintf(stderr, "restart: %d, startup_recovery %s\n", status,
                   outcome.substr(0, 400).c_str());
      state.counters["restart_VmHWM_MiB"] = engine.StatusMiB("VmHWM");
      const pyjson::Value* ieds = answer.AsObject()->Find("ieds");
      state.counters["restart_ieds"] =
          ieds && ieds->IsList() ? static_cast<double>(ieds->AsList()->size()) : 0;
      if (outcome.find("\"unreadable\"") != std::string::npos) {
        state.SkipWithError("the acknowledged project was set aside at the start");
      }
      const auto sent = Clock::now();
      const auto [opened, text] =
          engine.Request("POST", "/api/v1/project/open", ArchiveForm(archive), kFormType);
      state.counters["open_s"] = Seconds(Clock::now() - sent);
      state.counters["open_VmHWM_MiB"] = engine.StatusMiB("VmHWM");
      std::fprintf(stderr, "open download: %d in %.2f s %s\n", opened,
                   state.counters["open_s"].value,
                   opened == 200 ? "" : text.substr(0, 300).c_str());
      if (opened != 200)
        state.SkipWithError("the download of an acknowledged project did not open");
    }
  }
}
BENCHMARK(BM_EngineProjectAtItsBounds)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Edits at three SNMP devices of 100,000 points (as BM_EngineSNMPDevices imports them): value
// edits of one point, then renames of one device, each timed, with what the autosave journal
// grew by per edit, everything the engine wrote, and the peak over what the engine held before.
// Bounds: a value edit within 200 ms (p50; 500 ms at most) and at most 4 MiB of journal a
// value edit on average; a rename within 1 s and +300 MB.
void BM_EngineSNMPEdits(benchmark::State& state) {
  constexpr int kPoints = 100000;
  constexpr int kValueEdits = 20;
  constexpr int kRenames = 3;
  for (auto _ : state) {
    Folder folder;
    Engine engine(folder.root, folder.data, folder.home);
    Phases phase{engine, state};
    if (!ImportSNMPDevices(engine, state, kPoints)) return;
    // The second device's settings as the page sends them back.
    pyjson::ObjectPtr device;
    {
      const auto [status, config] = engine.Request("GET", "/api/v1/tools/snmp/config");
      const pyjson::Value v = pyjson::Decode(config);
      const pyjson::Object* c = v.GetObject();
      if (const pyjson::Value* inner = c ? c->Find("config") : nullptr) c = inner->GetObject();
      const pyjson::Value* devices = c ? c->Find("devices") : nullptr;
      if (status != 200 || !devices || !devices->IsList() || devices->AsList()->size() != 3) {
        state.SkipWithError(("config answered " + std::to_string(status)).c_str());
        return;
      }
      device = pyjson::NewObject();
      for (const auto& e : devices->AsList()->at(1).AsObject()->entries()) {
        if (e.key != "points") device->Set(e.key, e.value);
      }
    }
    engine.Settle();
    phase("3 devices imported", "imported_MiB");
    const std::string journal = folder.data + "/autosave.journal";
    auto timed = [&](const std::string& method, const std::string& path, const std::string& body,
                     std::vector<double>& seconds, double& journal_mib) {
      const double before = FileMiB(journal);
      const auto start = Clock::now();
      const auto [status, answer] = engine.Request(method, path, body, "application/json");
      seconds.push_back(Seconds(Clock::now() - start));
      const double after = FileMiB(journal);
      // A snapshot may have cut the journal meanwhile: then all of it is new.
      journal_mib += after >= before ? after - before : after;
      if (status != 200) {
        state.SkipWithError(
            (path + " answered " + std::to_string(status) + ": " + answer.substr(0, 300)).c_str());
      }
      return status == 200;
    };
    auto report = [&](const std::string& name, std::vector<double> seconds, double journal_mib,
                      double written_mib) {
      std::sort(seconds.begin(), seconds.end());
      state.counters[name + "_p50_ms"] = 1000 * seconds[seconds.size() / 2];
      state.counters[name + "_max_ms"] = 1000 * seconds.back();
      state.counters[name + "_journal_MiB"] = journal_mib / static_cast<double>(seconds.size());
      state.counters[name + "_written_MiB"] = written_mib / static_cast<double>(seconds.size());
    };
    std::vector<double> seconds;
    double journal_mib = 0;
    double written = WrittenMiB(engine.pid());
    ResetPeak(engine.pid());
    double held = engine.StatusMiB("VmRSS");
    for (int n = 1; n <= kValueEdits; ++n) {
      const std::string body = "{\"oid\":\"1.3.6.1.4.1.9.2." + std::to_string(n * 4999 % kPoints) +
                               "\",\"value\":\"edited value " + std::to_string(n) + "\"}";
      if (!timed("PUT", "/api/v1/tools/snmp/devices/snmp2/value", body, seconds, journal_mib)) {
        return;
      }
    }
    report("value", seconds, journal_mib, WrittenMiB(engine.pid()) - written);
    state.counters["value_peak_over_MiB"] = engine.StatusMiB("VmHWM") - held;
    engine.Settle();
    phase("value edits", "values_MiB");
    seconds.clear();
    journal_mib = 0;
    written = WrittenMiB(engine.pid());
    ResetPeak(engine.pid());
    held = engine.StatusMiB("VmRSS");
    for (int n = 1; n <= kRenames; ++n) {
      device->Set("name", "Switch renamed " + std::to_string(n));
      auto body = pyjson::NewObject();
      body->Set("device", device);
      if (!timed("PUT", "/api/v1/tools/snmp/devices/snmp2", pyjson::Compact(pyjson::Value(body)),
                 seconds, journal_mib)) {
        return;
      }
    }
    report("rename", seconds, journal_mib, WrittenMiB(engine.pid()) - written);
    state.counters["rename_peak_over_MiB"] = engine.StatusMiB("VmHWM") - held;
    engine.Settle();
    phase("renames", "renamed_MiB");
  }
}
BENCHMARK(BM_EngineSNMPEdits)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The highest resident size of the engine from now on: its peak (VmHWM) reset at the start where
// the kernel lets this process do that, else its resident size read every 10 ms.
class PeakWatch {
 public:
  explicit PeakWatch(const Engine& engine)
      : engine_(engine),
        reset_(std::ofstream("/proc/" + std::to_string(engine.pid()) + "/clear_refs") << "5"),
        thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const double now = engine_.StatusMiB("VmRSS");
            double seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  double peak() const {
    return reset_ ? std::max(peak_.load(), engine_.StatusMiB("VmHWM")) : peak_.load();
  }

 private:
  const Engine& engine_;
  const bool reset_;
  std::atomic<double> peak_{0};
  std::jthread thread_;
};

// A request on a connection that stays open: the socket, connected, with the request sent when
// Send is called.
struct RawClient {
  int fd = -1;
  explicit RawClient(uint16_t port) : fd(Dial(port)) {}
  ~RawClient() {
    if (fd >= 0) close(fd);
  }
  bool Send(const std::string& request) const {
    return fd >= 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(request.size());
  }
  // The status of the whole answer, read to the close.
  int ReadAll(size_t* size = nullptr) const {
    std::string answer;
    char buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
    if (size) *size = answer.size();
    return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
  }
  // True once the answer has begun to arrive (it was built and handed over), without reading.
  bool Answered(std::chrono::milliseconds limit) const {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
};

// Another request asked for every 100 ms while `busy` holds, on fresh connections: the slowest
// answer's time, and whether every answer was 200.
class Beside {
 public:
  Beside(const Engine& engine, std::string path)
      : thread_([this, &engine, path = std::move(path)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const auto sent = Clock::now();
            const int status = engine.Request("GET", path).first;
            slowest_ = std::max(slowest_.load(), Seconds(Clock::now() - sent));
            if (status != 200) ++failed_;
            ++asked_;
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  double slowest() const { return slowest_; }
  int failed() const { return failed_; }
  int asked() const { return asked_; }

 private:
  std::atomic<double> slowest_{0};
  std::atomic<int> failed_{0}, asked_{0};
  std::jthread thread_;
};

// Pages of one SNMP device of 100,000 points asked for at once right after its import, before
// the engine has read the section whole: range(0) connections, each sending its request when all
// are connected (released together); range(1) 1 when they read their answers, 0 when they never
// take a byte (they hold their connections until all were answered, then close). Another request
// (GET /api/v1/project) is asked for every 100 ms meanwhile. Figures: the engine's peak growth
// over the burst, its growth while the non-readers hold their connections and 35 s after they
// closed, the slowest other answer. Bounds: 8 at once +300 MB, 30 that never read +300 MB, the
// other answers within 1 s.
void BM_EngineSNMPPagesAtOnce(benchmark::State& state) {
  const int at_once = static_cast<int>(state.range(0));
  const bool read = state.range(1) != 0;
  for (auto _ : state) {
    Folder folder;
    Engine engine(folder.root, folder.data, folder.home);
    if (const auto [status, body] = ImportSNMPDevice(engine, 1, 100000); status != 200) {
      state.SkipWithError(("import answered " + std::to_string(status)).c_str());
      break;
    }
    engine.Settle();
    const double before = engine.StatusMiB("VmRSS");
    const std::string request =
        "GET /api/v1/tools/snmp/devices/snmp1/points HTTP/1.1\r\nHost: "
        "127.0.0.1:" +
        std::to_string(engine.port()) + "\r\nAuthorization: Bearer " + engine.token() +
        "\r\nConnection: close\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < at_once; ++i) clients.push_back(std::make_unique<RawClient>(engine.port()));
    PeakWatch peak(engine);
    Beside beside(engine, "/api/v1/project");
    std::latch start(at_once);
    std::atomic<int> good{0};
    std::atomic<size_t> largest{0};
    const auto sent = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < at_once; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        if (!clients[i]->Send(request)) return;
        if (read) {
          size_t size = 0;
          if (clients[i]->ReadAll(&size) == 200) ++good;
          largest = std::max(largest.load(), size);
        } else if (clients[i]->Answered(150s)) {
          ++good;
        }
      });
    }
    for (auto& t : threads) t.join();
    state.counters["all_answered_s"] = Seconds(Clock::now() - sent);
    state.counters["answered"] = good.load();
    if (read) state.counters["page_MB"] = static_cast<double>(largest.load()) / 1e6;
    if (!read) {
      std::this_thread::sleep_for(1s);
      state.counters["held_MiB"] = engine.StatusMiB("VmRSS") - before;
      clients.clear();
    }
    beside.Stop();
    state.counters["peak_growth_MiB"] = peak.peak() - before;
    state.counters["beside_slowest_s"] = beside.slowest();
    state.counters["beside_failed"] = beside.failed();
    state.counters["beside_asked"] = beside.asked();
    std::this_thread::sleep_for(35s);
    state.counters["after_35s_MiB"] = engine.StatusMiB("VmRSS") - before;
  }
}
BENCHMARK(BM_EngineSNMPPagesAtOnce)
    ->Args({4, 1})
    ->Args({8, 1})
    ->Args({30, 1})
    ->Args({30, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The signal tables of a station at its size: what one edit, one removal and Run/Stop cost, and
// what an opened project holds beside the same project imported. Every route and run step must
// leave an imported IED's compact signal table as it is (a table made into objects stays in the
// project, tens of MB an IED). A line per phase on standard error, as Phases prints it.
struct Station {
  explicit Station(const Folder& folder) : engine(folder.root, folder.data, folder.home) {}
  // The answer; a failure skips the benchmark and gives nullopt.
  std::optional<std::string> Ask(benchmark::State& state, const std::string& method,
                                 const std::string& path, const std::string& body = "",
                                 const std::string& type = "application/json") {
    const auto [status, answer] = engine.Request(method, path, body, type);
    if (status == 200) return answer;
    state.SkipWithError(
        (method + " " + path + " answered " + std::to_string(status) + ": " + answer.substr(0, 300))
            .c_str());
    return std::nullopt;
  }
  // The seconds one request takes (its answer must be 200).
  double Timed(benchmark::State& state, const std::string& method, const std::string& path,
               const std::string& body = "", const std::string& type = "application/json") {
    const auto sent = Clock::now();
    Ask(state, method, path, body, type);
    return Seconds(Clock::now() - sent);
  }
  // Imports the station form and lets the engine settle: the "imported" phase.
  bool Import(benchmark::State& state, const std::string& form, const Phases& phase) {
    if (!Ask(state, "POST", "/api/v1/scl/import", form, kFormType)) return false;
    engine.Settle();
    phase("imported", "imported_MiB");
    return true;
  }
  // Starts counting the engine's peak resident memory afresh.
  void ResetPeak() const {
    std::ofstream("/proc/" + std::to_string(engine.pid()) + "/clear_refs") << "5";
  }
  Engine engine;
};

// The text of the value under "key" in a JSON text, found by matching brackets (the key must
// name a list or an object, and occur once as a key).
std::string Member(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  int depth = 0;
  bool text = false;
  for (size_t i = at; i < json.size(); ++i) {
    const char c = json[i];
    if (text) {
      if (c == '\\') ++i;
      if (c == '"') text = false;
      continue;
    }
    if (c == '"') text = true;
    if (c == '[' || c == '{') ++depth;
    if ((c == ']' || c == '}') && --depth == 0) return json.substr(at, i + 1 - at);
  }
  return "";
}

// The first IED's id in the project's answer.
std::string FirstIED(const std::string& project) {
  const std::string ieds = Member(project, "ieds");
  const size_t at = ieds.find("\"id\":\"");
  return at == std::string::npos ? "" : ieds.substr(at + 6, ieds.find('"', at + 6) - at - 6);
}

// The seconds of one settings edit of the project's first IED (its port), the engine settled
// after it; nullopt (the benchmark skipped) when the project cannot be read.
std::optional<double> EditFirstIED(benchmark::State& state, Station& s, int port) {
  const auto project = s.Ask(state, "GET", "/api/v1/project");
  if (!project) return std::nullopt;
  const double seconds = s.Timed(state, "PUT", "/api/v1/ieds/" + FirstIED(*project) + "/settings",
                                 "{\"port\": " + std::to_string(port) + "}");
  s.engine.Settle();
  return seconds;
}

// One settings edit at the station, the gateway's table saves and proposals before and after
// it; then the engine is stopped and started again on its folder (the project comes back from
// the autosave, its models from the model cache the import filled), settled, the downloaded
// archive closed and opened again, and a settings edit made after that. Bounds: the edit within
// 1 s and +300 MB kept, the table saves no slower after it, the restarted and the opened project
// within 300 MB of the imported one.
void BM_EngineSettingsEdit(benchmark::State& state) {
  const int ieds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Folder folder;
    const std::string form = StationForm(bench::Station(ieds), kBoundary, ieds);
    std::string archive;
    {
      Station s(folder);
      Phases phase{s.engine, state};
      if (!s.Import(state, form, phase)) break;
      const auto proposal =
          s.Ask(state, "POST", "/api/v1/tools/gateway/propose", R"({"protocol":"iec104"})");
      if (!proposal) break;
      const std::string points =
          R"({"protocol":"iec104","points":)" + Member(*proposal, "points") + "}";
      auto tables = [&](const std::string& when) {
        state.counters["points_save_" + when + "_s"] =
            s.Timed(state, "PUT", "/api/v1/tools/gateway/points", points);
        state.counters["proposal_" + when + "_s"] =
            s.Timed(state, "POST", "/api/v1/tools/gateway/propose", R"({"protocol":"iec104"})");
        state.counters["smart_" + when + "_s"] =
            s.Timed(state, "POST", "/api/v1/tools/gateway/propose",
                    R"({"protocol":"iec104","mode":"replace"})");
      };
      tables("before");
      s.engine.Settle();
      phase("table saved", "saved_MiB");
      const std::optional<double> edit = EditFirstIED(state, s, 10102);
      if (!edit) break;
      state.counters["edit_s"] = *edit;
      phase("settings edited", "edited_MiB");
      tables("after");
      s.engine.Settle();
      phase("tables after the edit", "after_MiB");
      state.counters["edit_kept_MiB"] = state.counters["edited_MiB"] - state.counters["saved_MiB"];
      const auto [status, body] = s.engine.Request("GET", "/api/v1/project/download");
      if (status != 200) {
        state.SkipWithError("download failed");
        break;
      }
      archive = body;
    }
    Station s(folder);
    Phases phase{s.engine, state};
    if (!s.Ask(state, "GET", "/api/v1/project")) break;
    s.engine.Settle();
    phase("restarted", "restarted_MiB");
    if (!s.Ask(state, "POST", "/api/v1/project/close")) break;
    const auto sent = Clock::now();
    if (!s.Ask(state, "POST", "/api/v1/project/open", ArchiveForm(archive), kFormType)) break;
    state.counters["open_s"] = Seconds(Clock::now() - sent);
    s.engine.Settle();
    phase("opened", "opened_MiB");
    const std::optional<double> edit = EditFirstIED(state, s, 10103);
    if (!edit) break;
    state.counters["edit_after_open_s"] = *edit;
    phase("edited after the open", "opened_edited_MiB");
    state.counters["restarted_over_imported_MiB"] =
        state.counters["restarted_MiB"] - state.counters["imported_MiB"];
    state.counters["opened_over_imported_MiB"] =
        state.counters["opened_MiB"] - state.counters["imported_MiB"];
  }
}
BENCHMARK(BM_EngineSettingsEdit)
    ->Arg(30)
    ->Arg(120)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// A project archive of about 0.1 MB whose one SCL text unpacks to 100 MiB (a comment of one
// letter in a template IED's file) opened alone, then six at once (released together), each
// round on a fresh engine (whose model cache does not hold the IED yet): the answers, the time
// until all answered and the engine's peak growth. Bound: six at once peak at most 2.5 times one
// alone.
void BM_EngineArchiveOpensAtOnce(benchmark::State& state) {
  for (auto _ : state) {
    std::string form;
    {
      Folder folder;
      Engine engine(folder.root, folder.data, folder.home);
      if (const auto [status, body] = engine.Request("POST", "/api/v1/ieds/template",
                                                     "{\"name\":\"Bay1\"}", "application/json");
          status != 200) {
        state.SkipWithError(
            ("the template answered " + std::to_string(status) + ": " + body.substr(0, 300))
                .c_str());
        break;
      }
      const std::string download = engine.Request("GET", "/api/v1/project/download").second;
      form = ArchiveForm(project::testing::WithLongComment(download, size_t{100} << 20));
    }
    state.counters["archive_MB"] = static_cast<double>(form.size()) / 1e6;
    auto opens = [&](int n, const std::string& name) {
      Folder folder;
      Engine engine(folder.root, folder.data, folder.home);
      engine.Settle();
      const double before = engine.StatusMiB("VmRSS");
      PeakWatch peak(engine);
      std::latch start(n);
      std::atomic<int> good{0};
      const auto sent = Clock::now();
      std::vector<std::thread> threads;
      for (int i = 0; i < n; ++i) {
        threads.emplace_back([&] {
          start.arrive_and_wait();
          const auto [status, body] =
              engine.Request("POST", "/api/v1/project/open", form, kFormType);
          if (status == 200) {
            ++good;
          } else {
            std::fprintf(stderr, "open answered %d: %s\n", status, body.substr(0, 300).c_str());
          }
        });
      }
      for (auto& t : threads) t.join();
      state.counters[name + "_s"] = Seconds(Clock::now() - sent);
      state.counters[name + "_answered_200"] = good.load();
      state.counters[name + "_peak_growth_MiB"] = peak.peak() - before;
    };
    opens(1, "one");
    opens(6, "six");
    state.counters["six_over_one"] =
        state.counters["six_peak_growth_MiB"] / state.counters["one_peak_growth_MiB"];
  }
}
BENCHMARK(BM_EngineArchiveOpensAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One IED removed as the dialog does it (the removal preview, then the removal with its
// fingerprint and confirm), then undone. Bounds at 40 IEDs: within 3 s, peak +400 MB, +300 MB
// kept.
void BM_EngineRemoval(benchmark::State& state) {
  const int ieds = static_cast<int>(state.range(0));
  const std::string form = StationForm(bench::Station(ieds), kBoundary, ieds);
  for (auto _ : state) {
    Folder folder;
    Station s(folder);
    Phases phase{s.engine, state};
    if (!s.Import(state, form, phase)) break;
    const auto project = s.Ask(state, "GET", "/api/v1/project");
    if (!project) break;
    const std::string chosen = R"({"ids":[")" + FirstIED(*project) + R"("])";
    s.ResetPeak();
    const double before = s.engine.StatusMiB("VmRSS");
    const auto sent = Clock::now();
    const auto preview = s.Ask(state, "POST", "/api/v1/ieds/removal-preview", chosen + "}");
    if (!preview) break;
    const size_t at = preview->find("\"fingerprint\":\"");
    const std::string fingerprint = preview->substr(at + 15, 64);
    if (!s.Ask(state, "POST", "/api/v1/ieds/remove",
               chosen + R"(,"confirm":true,"fingerprint":")" + fingerprint + "\"}")) {
      break;
    }
    state.counters["removal_s"] = Seconds(Clock::now() - sent);
    state.counters["removal_peak_MiB"] = s.engine.StatusMiB("VmHWM") - before;
    phase("removed", "removed_MiB");
    s.engine.Settle();
    phase("removed, settled", "removed_settled_MiB");
    std::this_thread::sleep_for(20s);
    phase("removed, 20 s idle", "removed_idle_MiB");
    if (!s.Ask(state, "POST", "/api/v1/project/undo")) break;
    s.engine.Settle();
    phase("undone", "undone_MiB");
    state.counters["removal_kept_MiB"] =
        state.counters["removed_idle_MiB"] - state.counters["imported_MiB"];
  }
}
BENCHMARK(BM_EngineRemoval)->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Run/Stop cycles of the station with the real simulator workers. Bound: 5 cycles +400 MB kept
// 20 s after the last Stop.
void BM_EngineRunCycles(benchmark::State& state) {
  const int ieds = static_cast<int>(state.range(0));
  const int cycles = static_cast<int>(state.range(1));
  const std::string form = StationForm(bench::Station(ieds), kBoundary, ieds);
  for (auto _ : state) {
    Folder folder;
    Station s(folder);
    Phases phase{s.engine, state};
    if (!s.Import(state, form, phase)) break;
    bool good = true;
    for (int i = 1; i <= cycles && good; ++i) {
      const auto sent = Clock::now();
      good = s.Ask(state, "POST", "/api/v1/runtime/start").has_value();
      if (i == 1) state.counters["first_run_s"] = Seconds(Clock::now() - sent);
      if (!good) break;
      s.engine.Settle();
      phase("run " + std::to_string(i), i == 1 ? "first_run_MiB" : "");
      good = s.Ask(state, "POST", "/api/v1/runtime/stop").has_value();
    }
    if (!good) break;
    std::this_thread::sleep_for(20s);
    phase("20 s after the last Stop", "stopped_MiB");
    state.counters["runs_kept_MiB"] =
        state.counters["stopped_MiB"] - state.counters["imported_MiB"];
  }
}
BENCHMARK(BM_EngineRunCycles)
    ->Args({30, 2})
    ->Args({120, 5})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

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

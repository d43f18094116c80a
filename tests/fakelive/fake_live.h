// The tests' handle on the scripted live worker (fake_live.cpp describes the script): a fresh
// folder holding "tavrin_live", a link to the fake, with its script "tavrin_live.json" beside
// it, the log of the requests it received and SIGUSR1 on demand. Link a test with the
// trv_fakelive target; the folder is removed with the object.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace fakelive {

class Folder {
 public:
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fakelive-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::filesystem::create_symlink(TRV_FAKE_LIVE, dir_ / "tavrin_live");
    Script(nlohmann::json::object());
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // The folder, usable as the engine's native folder.
  std::string Dir() const { return dir_.string(); }
  // The worker's path ("<folder>/tavrin_live").
  std::string Program() const { return (dir_ / "tavrin_live").string(); }

  // Replaces the script (through a new file and a rename); "log" and "pid_file" are added.
  void Script(nlohmann::json script) const {
    script["log"] = (dir_ / "requests.log").string();
    script["pid_file"] = (dir_ / "pid").string();
    const auto tmp = dir_ / "tavrin_live.json.tmp";
    std::ofstream(tmp) << script.dump();
    std::filesystem::rename(tmp, dir_ / "tavrin_live.json");
  }

  // Every request received so far, oldest first, by every worker started from this folder.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "requests.log");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  // How many requests of the operation arrived.
  int Count(const std::string& op) const {
    int n = 0;
    for (const auto& r : Requests()) n += r.value("op", "") == op;
    return n;
  }

  // The process id of the worker started last (0 before one started).
  pid_t Pid() const {
    std::ifstream in(dir_ / "pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  // Sends the script's on_signal events (a live_connection "closed" by default).
  void Signal() const {
    if (pid_t pid = Pid(); pid > 0) ::kill(pid, SIGUSR1);
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace fakelive

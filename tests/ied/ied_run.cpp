// ied_run: starts the IED simulator worker on a model file by hand, through its frame protocol.
//
//   ied_run MODEL.cfg [IP [PORT [START.json]]]        (defaults 127.0.0.1 and 10102)
//
// START.json, when given, holds an object whose keys are added to the start request, such as
// "controls" and "extended_controls" (without them no control of the model is served) or
// "goose".
//
// Prints the start reply, then every event as it arrives. Each line typed on standard input is
// one request object without "version" and "id", e.g.
// {"op":"read","ref":"IED1LD0/XCBR1.Pos.stVal"}; its reply is printed. The end of standard input
// stops the worker.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "../support/ied_worker.h"

namespace {

std::mutex g_print;

void Print(const char* prefix, const ied_test::json& frame) {
  std::lock_guard lock(g_print);
  std::cout << prefix << frame.dump(-1, ' ', false, ied_test::json::error_handler_t::replace)
            << std::endl;
}

std::string WorkerPath() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const std::filesystem::path dir =
      n > 0 ? std::filesystem::path(std::string(self, static_cast<size_t>(n))).parent_path()
            : std::filesystem::current_path();
  return (dir / "native" / "tavrin_ied").string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) {
    std::cerr << "usage: ied_run MODEL.cfg [IP [PORT [START.json]]]\n";
    return 2;
  }
  const std::string cfg = std::filesystem::absolute(argv[1]).string();
  const std::string ip = argc > 2 ? argv[2] : "127.0.0.1";
  const int port = argc > 3 ? std::atoi(argv[3]) : 10102;
  ied_test::json start = ied_test::json::object();
  if (argc > 4) {
    std::ifstream in(argv[4]);
    start = ied_test::json::parse(in, nullptr, false);
    if (!start.is_object()) {
      std::cerr << argv[4] << ": not a JSON object\n";
      return 2;
    }
  }
  start["cfg"] = cfg;
  start["ip"] = ip;
  start["port"] = port;

  ied_test::IedWorker worker(WorkerPath(), [](const ied_test::json& e) { Print("event ", e); });
  try {
    Print("start ", worker.Call("start", start));
    std::string line;
    bool stopped = false;
    while (!stopped && std::getline(std::cin, line)) {
      if (line.empty()) continue;
      ied_test::json request = ied_test::json::parse(line, nullptr, false);
      if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
        std::cerr << "a request is a JSON object with an \"op\" text\n";
        continue;
      }
      const std::string op = request["op"];
      request.erase("op");
      Print("reply ", worker.Call(op, request));
      stopped = op == "stop";
    }
    if (!stopped) Print("reply ", worker.Call("stop"));
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
  }
  worker.CloseInput();
  const int status = worker.Wait();
  std::cerr << worker.Errors();
  return status;
}

// Spawns the worker named by argv[1], prints its process id on a line of its own and sleeps
// until it is killed: the test kills this parent and expects the worker to go with it.
#include <chrono>
#include <cstdio>
#include <thread>

#include "tools/worker/worker.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto worker = tools::worker::Spawn(argv[1], nullptr);
  pyjson::Value pid = worker->Request("pid", std::chrono::seconds(30), nullptr);
  std::printf("%lld\n", static_cast<long long>(pid.AsInt()));
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

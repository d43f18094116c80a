// tavrin_snmp: the SNMP engine worker. Serves the main program's requests on standard input and
// output; any failure that ends it is one dated line on standard error and exit code 1.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

#include "framechannel/frame_channel.h"
#include "framechannel/frame_stream.h"
#include "snmp/worker/server.h"

namespace {

int Fail(const std::string& error) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, error.c_str());
  return 1;
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  int out_fd;
  try {
    out_fd = framechannel::ReserveFrameOutputFd();
  } catch (const framechannel::FrameError& e) {
    return Fail(e.what());
  }
  const std::string error = snmp::worker::Serve(0, out_fd);
  return error.empty() ? 0 : Fail(error);
}

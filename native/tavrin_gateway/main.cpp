// tavrin_gateway: the protocol gateway worker. The main program starts it without arguments and
// drives it with length-prefixed JSON frames on standard input; replies and events leave on
// standard output.
#include <csignal>
#include <cstdio>
#include <exception>

#include "framechannel/frame_channel.h"
#include "tavrin_gateway/worker.h"

int main() {
  // A master that went away makes sends fail instead of ending the worker.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    framechannel::OpenFrameOutput();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return tavrin_gateway::RunWorker(framechannel::ReadFrame, framechannel::WriteFrame, stderr);
}

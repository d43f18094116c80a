// tavrin_master: the protocol master worker. The main program starts it without arguments and
// drives it with length-prefixed JSON frames on standard input; replies and events leave on
// standard output.
#include <csignal>
#include <cstdio>
#include <exception>

#include "framechannel/frame_channel.h"
#include "tavrin_master/worker.h"

int main() {
  // A device that went away makes sends fail instead of ending the worker.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    framechannel::OpenFrameOutput();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return tavrin_master::RunWorker(framechannel::ReadFrame, framechannel::WriteFrame, stderr);
}

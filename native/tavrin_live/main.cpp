// tavrin_live: the read-only MMS client and GOOSE listener worker. The main program starts it
// without arguments and sends it requests as length-prefixed JSON frames on standard input; the
// replies and events leave on standard output.
#include <csignal>
#include <cstdio>
#include <exception>

#include "framechannel/frame_channel.h"
#include "tavrin_live/worker.h"

int main() {
  // A main program that went away makes writes fail instead of ending the worker; the end of
  // its input ends the loop.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    framechannel::OpenFrameOutput();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return tavrin_live::RunWorker(framechannel::ReadFrame, framechannel::WriteFrame, stderr);
}

// tavrin_control: the MMS control client worker. The main program starts it without arguments
// and sends it IEC 61850 controls as length-prefixed JSON frames on standard input; the replies
// leave on standard output.
#include <csignal>
#include <cstdio>
#include <exception>

#include "framechannel/frame_channel.h"
#include "tavrin_control/worker.h"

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
  return tavrin_control::RunWorker(framechannel::ReadFrame, framechannel::WriteFrame, stderr);
}

// tavrin_ied: one simulated IED as an IEC 61850 MMS server, driven by the main program over
// length-prefixed JSON frames on standard input and output. It takes no arguments.
#include <csignal>
#include <cstdio>
#include <exception>

#include "framechannel/frame_channel.h"
#include "tavrin_ied/ied_context.h"
#include "tavrin_ied/request_loop.h"
#include "tavrin_ied/server_thread.h"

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
  tavrin_ied::PrepareProcessTiming(stderr);
  int status;
  {
    tavrin_ied::IedContext context(framechannel::WriteFrame);
    status = tavrin_ied::RunRequestLoop(context, framechannel::ReadFrame, framechannel::WriteFrame,
                                        stderr);
  }
  tavrin_ied::RestoreTimerPeriod();
  return status;
}

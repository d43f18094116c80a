// tavrin_goose: the GOOSE engine worker. Reads no options; everything comes in its requests.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "framechannel/frame_channel.h"
#include "framechannel/frame_stream.h"
#include "tavrin_goose/engine.h"
#include "tavrin_goose/ipc.h"
#include "tavrin_goose/log.h"
#include "tavrin_goose/uplink.h"

int main() {
  // A closed frame output is a failed write, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  int out = -1;
  try {
    out = framechannel::ReserveFrameOutputFd();
  } catch (const std::exception& e) {
    tavrin_goose::Log(e.what());
    return 1;
  }
  framechannel::FrameFdWriter writer(out);
  tavrin_goose::Engine engine(
      [&writer](const nlohmann::json& event) {
        if (std::string failure = writer.Write(event); !failure.empty()) {
          tavrin_goose::Log("event lost: " + failure);
        }
      },
      [](const std::string& guid, tavrin_goose::FrameCallback on_frame,
         tavrin_goose::StateCallback on_state) -> std::unique_ptr<tavrin_goose::Port> {
        return tavrin_goose::Uplink::Start(guid, tavrin_goose::OpenCapture, std::move(on_frame),
                                           std::move(on_state));
      });
  const tavrin_goose::Handlers handlers = tavrin_goose::MakeHandlers(engine);
  const std::string failure =
      tavrin_goose::Serve(STDIN_FILENO, writer, handlers, [&engine] { engine.Close(); });
  if (!failure.empty()) {
    tavrin_goose::Log(failure);
    return 1;
  }
  return 0;
}

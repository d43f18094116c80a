// Serves the front end with the session, a health answer and the event stream (a "tick" event
// every 100 ms) on a free loopback port, prints the page's full address with its launch token,
// and runs until standard input closes.
//   http_page_server FRONTEND_PATH
#include <chrono>
#include <iostream>
#include <thread>

#include "events/bus.h"
#include "httpapi/listener.h"
#include "httpapi/respond.h"
#include "httpapi/server.h"
#include "httpapi/static.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: http_page_server FRONTEND_PATH\n";
    return 2;
  }
  try {
    auto bus = std::make_shared<events::Bus>();
    httpapi::Config config;
    config.token = "page-test-token";
    config.secret_key = "page-test-secret";
    config.frontend = httpapi::LoadFrontend(argv[1]);
    config.routes = events::Area(bus, std::chrono::milliseconds(1000)).Routes();
    config.routes.push_back({"GET", "/api/v1/health",
                             [](httpapi::ResponseWriter& w, httpapi::Request&) {
                               auto body = pyjson::NewObject();
                               body->Set("status", "running");
                               httpapi::WriteJSON(w, 200, body);
                             },
                             true});
    httpapi::Server server(std::move(config));
    httpapi::Listener listener(server.AsHandler());
    listener.Start("127.0.0.1", 0);
    std::cout << "http://127.0.0.1:" << listener.port() << "/#session=page-test-token" << std::endl;

    std::jthread ticker([&](std::stop_token stop) {
      int n = 0;
      while (!stop.stop_requested()) {
        auto payload = pyjson::NewObject();
        payload->Set("n", ++n);
        bus->Publish("tick", payload);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    ticker.request_stop();
    listener.Shutdown();
  } catch (const std::exception& e) {
    std::cerr << "http_page_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

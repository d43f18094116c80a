/*
 * Turns the command line into one run of the server program and its exit code. Run sends the
 * network helper and journal folding off before options are parsed; otherwise it resolves the
 * paths and either runs the self-test or takes the data folder's lease, opens the log and calls
 * Serve. Serve composes the engine, binds a loopback listener, prints its address and blocks in
 * Listen until the signal thread or the closing window pushes a stop reason into a shared queue.
 * The lease is taken before the log and engine use the folder and released after both are closed.
 */
#include "entry.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <climits>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/engine.h"
#include "base/queue.h"
#include "desktop/console.h"
#include "desktop/instance.h"
#include "desktop/logger.h"
#include "desktop/window.h"
#include "httpapi/listener.h"
#include "httpapi/settings.h"
#include "launcher/lease.h"
#include "launcher/options.h"
#include "launcher/record.h"
#include "launcher/secrets.h"
#include "memtrim/memtrim.h"
#include "netcfg/backend.h"
#include "paths.h"
#include "platform/browser.h"
#include "platform/paths.h"
#include "selftest/selftest.h"

namespace tavrin_server {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEntryLog = "tavrin_app.launcher.entrypoint";
// FoldJournal compares this with the text of the caught exception, so it must match the thrown
// message letter for letter; otherwise the user gets the general failure text.
constexpr std::string_view kJournalMismatch =
    "autosave journal does not belong to autosave.trevalinor; both files were kept";

void Out(const std::string& text) { desktop::ProcessTerminal().write_stdout(text); }
void Err(const std::string& text) { desktop::ProcessTerminal().write_stderr(text); }

// Why the program stops.
enum class StopReason { kSignal, kWindowClosed };

// Routes SIGINT and SIGTERM into the stop queue while it lives.
class SignalWatcher {
 public:
  // Keeps a reference to the queue in its handler, so the queue must outlive the watcher.
  explicit SignalWatcher(base::Queue<StopReason>& stops) : signals_(io_, SIGINT, SIGTERM) {
    // Waits once: after the first signal the handler is not armed again, io_.run() has no work
    // left and the thread ends. The wait is set up before the thread starts, since run() would
    // otherwise return at once.
    signals_.async_wait([&stops](const boost::system::error_code& ec, int) {
      if (!ec) stops.TryPush(StopReason::kSignal);
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SignalWatcher() {
    // Without the stop, the join would hang until a signal came, for example when the window was
    // closed instead.
    io_.stop();
    thread_.join();
  }

 private:
  // Declared before `signals_`, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::signal_set signals_;
  std::thread thread_;
};

// The path with links resolved, or an empty string when it does not exist or cannot be resolved;
// Installed relies on that empty result.
std::string RealDir(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

std::string ProgramPath() {
  try {
    return platform::ExecutablePath();
  } catch (const std::system_error&) {
    // A bare name without a slash, so Folder turns it into "." and callers still get a usable
    // path.
    return "Trevalinor";
  }
}

std::string Folder(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Reports a failed start and returns the exit code 1. With a terminal the error goes to stderr
// only; headless, it goes to the log and into a message to the user.
int StartFailed(desktop::Logger& log, const std::string& data_dir, const std::string& error) {
  if (!desktop::Headless()) {
    Err(error + "\n");
    return 1;
  }
  log.Error(kEntryLog, "Trevalinor could not start: " + error);
  desktop::TellUser("Trevalinor could not start: " + error +
                        "\n\nDetails are in the logs folder of " + data_dir + ".",
                    true);
  return 1;
}

// Serves until a signal arrives or the window closes, then stops the server (2 s grace).
int Listen(httpapi::Listener& listener, base::Queue<StopReason>& stops) {
  // Blocks until there is a reason to stop. The reason itself is dropped, as both kinds end the
  // same way; one pushed before this call is still in the queue and ends the wait at once.
  stops.Pop();
  listener.Shutdown();
  return 0;
}

// What Serve must keep while it runs. `window` is null when none was wanted or it could not be
// prepared; `stop_show` is set in either case.
struct WindowStart {
  std::function<void()> stop_show;
  std::shared_ptr<desktop::AppWindow> window;
};

WindowStart StartWindow(const std::string& data_dir, const std::string& address,
                        std::string session, const std::shared_ptr<desktop::Logger>& log,
                        std::function<void()> on_closed, const launcher::Options& options) {
  WindowStart out;
  std::function<void()> show = [] {};
  if (Installed() && !options.no_browser) {
    // The session address already has a fragment, so the mark is joined with '&': "#session=T"
    // becomes "#session=T&window=app".
    if (!platform::FindBrowser(platform::GetEnv).empty()) session += "&window=app";
    try {
      out.window = desktop::NewAppWindow(session, data_dir, std::move(on_closed), log);
    } catch (const std::exception& e) {
      // Not fatal: the server goes on without a window, and the address Serve printed can still be
      // opened by hand.
      log->Error(desktop::kWindowLogName,
                 std::string("Could not prepare the app window: ") + e.what());
    }
    if (out.window) {
      out.window->Open();
      // Replaces the record Serve wrote with process id 0, now that the window's process is known.
      // A failed write is ignored here as well.
      if (int pid = out.window->PID(); pid != 0) {
        try {
          launcher::WriteRecord(data_dir, address, pid);
        } catch (const std::exception&) {
        }
      }
      // Captures the shared pointer by value, so the window stays alive as long as the show
      // listener may call it.
      show = [w = out.window] { w->Show(); };
    }
  }
  out.stop_show = desktop::StartShowListener(data_dir, std::move(show), log);
  return out;
}

int Serve(const std::shared_ptr<desktop::Logger>& log, const launcher::Options& options,
          const Paths& paths) {
  // Declared first because the signal watcher and the window's close callback both refer to it;
  // locals go in reverse order, so it outlasts them.
  base::Queue<StopReason> stops(1);
  // Set up before the engine is composed, so a Ctrl+C during a slow start waits in the queue and
  // leads to an orderly stop instead of killing the process halfway.
  SignalWatcher signals(stops);

  std::string token = launcher::LaunchToken();
  std::string secret = launcher::SecretKey();
  std::string admin_origin;
  // Developer mode replaces the generated token and secret with the given token and a fixed
  // signing secret. The front end's address becomes the admin origin without its trailing slashes,
  // as a browser's Origin header has none.
  if (options.dev) {
    token = options.dev_token;
    secret = std::string(httpapi::DevSigningSecret());
    admin_origin = options.frontend_url;
    while (!admin_origin.empty() && admin_origin.back() == '/') admin_origin.pop_back();
  }

  app::Options eo;
  eo.data_dir = paths.data_dir;
  eo.native_dir = paths.native_dir;
  eo.frontend_dir = paths.frontend_dir;
  eo.schemas_dir = paths.schemas_dir;
  eo.xsd_seed = SeedFiles(platform::GetEnv);
  eo.worker_memory_ceiling = WorkerMemoryCeiling(platform::GetEnv);
  eo.token = token;
  eo.secret_key = secret;
  eo.admin_origin = admin_origin;
  eo.version = paths.version;
  if (desktop::Headless()) {
    eo.logf = [log](const std::string& message) { log->Warning("tavrin_app", message); };
  }
  std::unique_ptr<app::Engine> engine;
  try {
    engine = app::Engine::Compose(std::move(eo));
  } catch (const std::exception& e) {
    return StartFailed(*log, paths.data_dir, e.what());
  }
  // From here the engine closes when Serve returns, on every path (its destructor).

  httpapi::ListenerOptions lo;
  lo.header_timeout = 30s;
  lo.grace = 2s;
  auto listener = std::make_unique<httpapi::Listener>(engine->app.Handler(), lo);
  try {
    listener->Start("127.0.0.1", static_cast<uint16_t>(options.port));
  } catch (const std::exception&) {
    // Any failure to bind counts as a busy port. Developer mode gives up here; otherwise a new
    // listener tries again on a port the system picks.
    if (options.dev) {
      Err(fmt::format(
          "Port {} is busy. Stop the other Trevalinor backend before starting dev mode.\n",
          options.port));
      return 1;
    }
    listener = std::make_unique<httpapi::Listener>(engine->app.Handler(), lo);
    try {
      // Port 0 asks the system for any free port, which is why the address below is built from
      // listener->port() and not from the options.
      listener->Start("127.0.0.1", 0);
    } catch (const std::exception& e) {
      return StartFailed(*log, paths.data_dir, e.what());
    }
  }
  std::string address = fmt::format("http://127.0.0.1:{}", listener->port());
  // Serving does not depend on the record, so a failed write is ignored. Process id 0 stands until
  // StartWindow has a window process to name.
  try {
    launcher::WriteRecord(paths.data_dir, address, 0);
  } catch (const std::exception&) {
  }
  Out("Trevalinor: " + address + "\n");

  if (options.dev) {
    // The listener is already serving during this wait. A front end that stays away only brings a
    // hint, and a signal that arrives meanwhile is acted on once Listen runs.
    if (!FrontendReady(options.frontend_url, 15s)) {
      Out(
          fmt::format("The front-end dev server is not reachable at {}; start it and open the "
                      "printed address.\n",
                      options.frontend_url));
    }
    Out(fmt::format("Dev front end: {}/#session={}\n", options.frontend_url, token));
    Out("Open the address above in your browser (Trevalinor never opens tabs automatically).\n");
    return Listen(*listener, stops);
  }

  // The token goes behind '#', the part of an address a browser keeps to itself and does not send
  // in the request.
  std::string session = address + "#session=" + token;
  Out("Open in your browser: " + session + "\n");
  WindowStart window = StartWindow(
      paths.data_dir, address, session, log, [&stops] { stops.TryPush(StopReason::kWindowClosed); },
      options);
  // The order matters: the listener shuts down first, then the show listener, and only then the
  // engine that answered their requests is closed.
  int code = Listen(*listener, stops);
  window.stop_show();
  engine->Close();
  return code;
}

int NotAvailable(std::string_view what) {
  Err(fmt::format("{} is not available in this build of Trevalinor yet.\n", what));
  return 1;
}

// The elevated helper trusts only the IED worker that ships beside this program.
int NetworkHelper(const std::vector<std::string>& args) {
  std::string program;
  try {
    program = platform::ExecutablePath();
  } catch (const std::system_error&) {
    // Gives up instead of using ProgramPath's fallback, because the worker paths passed on below
    // must come from the program's real folder.
    return 1;
  }
  const std::string dir = Folder(program);
  const std::string ied = platform::ProgramFile("tavrin_ied");
  return netcfg::HelperMain(args, {ResourceFolder(dir) + "/native/" + ied, dir + "/" + ied});
}

}  // namespace

bool Installed() {
#ifdef TRV_BUILD_BIN_DIR
  std::string build = RealDir(TRV_BUILD_BIN_DIR);
  // Both sides have their links resolved, so a linked path into the build folder still counts as
  // the build. An empty `build` means that folder does not exist on this machine, which makes the
  // program an installed one.
  return build.empty() || RealDir(Folder(ProgramPath())) != build;
#else
  return true;
#endif
}

// Tells whether something accepts TCP connections at the URL's host and port; no HTTP request is
// sent. A URL it cannot take apart gives false at once, without waiting.
bool FrontendReady(const std::string& url, std::chrono::milliseconds wait) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return false;
  std::string scheme = url.substr(0, scheme_end);
  std::string rest = url.substr(scheme_end + 3);
  std::string netloc = rest.substr(0, rest.find_first_of("/?#"));
  // Drops a user part: "user:pw@host:5173" becomes "host:5173". Searching from the right copes
  // with an '@' inside the password.
  if (auto at = netloc.rfind('@'); at != std::string::npos) netloc.erase(0, at + 1);
  std::string host, port;
  // An IPv6 literal has colons of its own, so the brackets mark its end: in "[::1]:5173" the
  // closing one is at 4, giving host "::1" and port "5173" from position 6.
  if (!netloc.empty() && netloc[0] == '[') {
    auto close = netloc.find(']');
    if (close == std::string::npos) return false;
    host = netloc.substr(1, close - 1);
    if (close + 1 < netloc.size()) {
      if (netloc[close + 1] != ':') return false;
      port = netloc.substr(close + 2);
    }
  } else {
    auto colon = netloc.rfind(':');
    host = netloc.substr(0, colon);
    if (colon != std::string::npos) port = netloc.substr(colon + 1);
  }
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  // Digits only, because getaddrinfo would also accept a service name here.
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) return false;

  auto deadline = std::chrono::steady_clock::now() + wait;
  // Checked between rounds only, so a slow lookup or the one-second polls can run past `wait`; a
  // wait of zero returns false without a try.
  while (std::chrono::steady_clock::now() < deadline) {
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0) {
      // A name may resolve to both IPv6 and IPv4 while the server listens on one of them, so each
      // address gets a try.
      for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // Non-blocking, so that a host that never answers costs the one second of the poll below
        // and not the system's much longer connect timeout.
        int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        bool open = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        if (!open && errno == EINPROGRESS) {
          pollfd p = {fd, POLLOUT, 0};
          int error = 0;
          socklen_t len = sizeof error;
          // A socket also becomes writable when the connection failed, for instance when it was
          // refused; only SO_ERROR being 0 shows that it is open.
          open = poll(&p, 1, 1000) == 1 &&
                 getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
        }
        close(fd);
        if (open) {
          freeaddrinfo(found);
          return true;
        }
      }
      freeaddrinfo(found);
    }
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

// Merges the engine's autosave journal into the saved project without starting the server. Returns
// 2 for wrong usage, 1 for a failure and 0 otherwise, including when there was nothing to fold.
int FoldJournal(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].empty()) {
    Err("usage: tavrin_server --fold-journal DATA_DIR\n");
    return 2;
  }
  const std::string& data_dir = args[0];
  launcher::Lease lease;
  try {
    // Taken before anything in the folder is changed, so a running instance that holds the lease
    // ends the command here.
    lease = launcher::AcquireLease(data_dir);
  } catch (const std::exception& e) {
    Err(std::string(e.what()) + "\n");
    return 1;
  }
  app::Providers providers = app::DefaultProviders();
  // Checked before the migration, so a build that cannot fold leaves the data folder as it was.
  if (!providers.fold) return NotAvailable("Folding the autosave journal");
  try {
    if (providers.migrate) providers.migrate(data_dir);
  } catch (const std::exception& e) {
    Err(std::string(e.what()) + "\n");
    return 1;
  }
  int64_t folded = 0;
  try {
    folded = providers.fold(data_dir);
  } catch (const std::exception& e) {
    if (std::string_view(e.what()) == kJournalMismatch) {
      Err(
          fmt::format("The engine's autosave journal does not belong to autosave.trevalinor in {}; "
                      "both files were kept. Start the engine to inspect the project, or move the "
                      "journal aside.\n",
                      data_dir));
    } else {
      Err(fmt::format(
          "The engine's autosave journal could not be folded (both files were kept): {}\n",
          e.what()));
    }
    return 1;
  }
  if (folded > 0) {
    Out(fmt::format("Folded {} saved change(s) of the engine into autosave.trevalinor.\n", folded));
  }
  return 0;
}

int Run(const std::vector<std::string>& args) {
  memtrim::LimitArenas();
  platform::IgnoreBrokenPipe();
  // These two modes count only as the first argument and are handled before ParseOptions, which
  // therefore never sees them.
  if (!args.empty() && args[0] == "--network-helper") {
    return NetworkHelper(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (!args.empty() && args[0] == "--fold-journal") {
    return FoldJournal(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  desktop::AttachParentTerminal();
  // The engine's connections, project files and worker pipes all take descriptors; the low
  // default soft limit would let a few hundred connections use them up.
  platform::RaiseDescriptorLimit();

  launcher::Options options;
  try {
    options = launcher::ParseOptions(args);
  } catch (const launcher::UsageError& e) {
    Err(std::string(launcher::kUsage) + "\n");
    // A request for help also arrives as a UsageError; it prints the usage text and ends with 0,
    // while real errors add their message and end with 2.
    if (e.Message() == "help") return 0;
    Err("tavrin_server: error: " + e.Message() + "\n");
    return 2;
  }
  bool installed = Installed();
  if (installed && options.dev) {
    Err("Developer mode (--dev) is not available in the installed Trevalinor. Run it from source "
        "instead.\n");
    return 1;
  }
  // Comes before the paths are resolved and before the lease and log are opened, so none of them
  // is in use on the data folder during the move.
  if (installed) desktop::MigrateLegacyFolder(platform::LocalAppData(platform::GetEnv));

  PathInputs in;
  in.program_path = ProgramPath();
  in.cwd = platform::Abspath(".");
  in.env = platform::GetEnv;
  in.installed = installed;
  in.build_version = TRV_VERSION;
  Paths paths = ResolvePaths(options, in);

  // The self-test works in a folder of its own inside the data folder: no lease, no launcher
  // log, no listener and no window, so a running instance on that folder is not disturbed.
  if (options.self_test) {
    selftest::RunSettings settings;
    settings.data_dir = paths.data_dir;
    settings.native_dir = paths.native_dir;
    settings.frontend_dir = paths.frontend_dir;
    settings.schemas_dir = paths.schemas_dir;
    settings.xsd_seed = SeedFiles(platform::GetEnv);
    settings.version = paths.version;
    return selftest::Run([](std::string_view t) { Out(std::string(t)); },
                         [](std::string_view t) { Err(std::string(t)); }, settings);
  }

  launcher::Lease lease;
  try {
    lease = launcher::AcquireLease(paths.data_dir);
  } catch (const std::exception& e) {
    // Failing to get the lease is taken to mean that another instance has the folder: a normal
    // start hands over to it and returns that call's code, while developer mode prints the error
    // and ends with 1.
    if (!options.dev) return desktop::ShowRunningInstance(paths.data_dir, e.what());
    Err(std::string(e.what()) + "\n");
    return 1;
  }
  // Opened only once the lease is held, so a second start never opens the log of the instance
  // already running.
  auto log = desktop::OpenLog(paths.data_dir);
  desktop::SetMessageLog(log);
  int code = Serve(log, options, paths);
  // Detached before the close, so no later message is sent to a closed log.
  desktop::SetMessageLog(nullptr);
  log->Close();
  // Last of all: Serve has returned and its engine is gone, so the next instance to get the lease
  // finds the folder no longer in use.
  lease.Release();
  return code;
}

}  // namespace tavrin_server

/*
 * Checks a complete installation by running two engines, one after the other, on a throwaway
 * folder inside the data folder. The first engine imports the fixture, serves it, reads values
 * back through the native probe and checks an edited export; the second must recover the saved
 * project in a stopped state, then delete its IED and restore it. Requests go straight to the
 * engine's HTTP handler through a small client with a cookie jar, without a socket. The folder and
 * the project id are the state carried between the phases, so their order is fixed. A failed check
 * is thrown, and the outermost function turns it into an error line and exit code 1. The helpers
 * for paths, folders, cookies and the probe are in the detail namespace.
 */
#include "selftest/selftest.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "app/engine.h"
#include "app/runtime_provider.h"
#include "base/hex.h"
#include "base/random.h"
#include "launcher/secrets.h"
#include "platform/paths.h"
#include "project/service/service.h"
#include "runtime/coordinator.h"
#include "runtime/pyval/pyval.h"
#include "scl/import.h"
#include "selftest/fixture.h"

namespace selftest {

using namespace std::chrono_literals;
using pyjson::Value;
using runtime::pyval::Repr;

namespace {

constexpr std::string_view kIEDName = "SelfTest";
constexpr std::string_view kLocal = "SelfTestCTRL/XCBR1.Loc.stVal";
constexpr std::string_view kAnIn1 = "SelfTestCTRL/GGIO1.AnIn1.mag.f";
// Addresses one element inside the array that the fixture puts under AnIn2. The array has a count
// of 3, so index 2 lies within it.
constexpr std::string_view kArrayRef = "SelfTestCTRL/GGIO1.AnIn2.samples(2).mag.f";
// Each engine is composed with its own token, and the login in that phase must send the same one.
// Changing which token a phase gets means changing its login too.
constexpr std::string_view kFirstToken = "copper-fig-lantern";
constexpr std::string_view kSecondToken = "silver-otter-bandstand";
constexpr std::string_view kProbe = "tavrin_probe";

CheckError Failed(std::string check) { return CheckError(std::move(check)); }

// The probe's name as the texts give it.
std::string ProbeName() { return platform::ProgramFile(kProbe); }

// With with_detail set, the decoded answer is added to the message, so a refused request shows the
// server's reason.
void ExpectStatus(const detail::Response& r, int wanted, std::string check, bool with_detail) {
  if (r.status == wanted) return;
  throw CheckError(std::move(check), with_detail ? Repr(r.Json()) : std::string());
}

// Returns null for a null project, a missing or non-list "ieds", an empty list and a first entry
// that is not an object, so callers need one test for all of these.
pyjson::ObjectPtr FirstIED(const pyjson::ObjectPtr& project) {
  if (!project) return nullptr;
  const Value* ieds = project->Find("ieds");
  const pyjson::List* list = ieds ? ieds->GetList() : nullptr;
  if (list == nullptr || list->empty() || !list->front().IsObject()) return nullptr;
  return list->front().AsObject();
}

// A missing key or a value that is not a list gives false. The deletion check relies on this: a
// project that lost the key altogether does not pass as one with its IEDs removed.
bool EmptyList(const pyjson::ObjectPtr& o, std::string_view key) {
  const Value* v = o ? o->Find(key) : nullptr;
  const pyjson::List* list = v ? v->GetList() : nullptr;
  return list != nullptr && list->empty();
}

// Unlike EmptyList, this does not tell a missing list from an empty one: both give 0.
size_t ListLength(const pyjson::ObjectPtr& o, std::string_view key) {
  const Value* v = o ? o->Find(key) : nullptr;
  const pyjson::List* list = v ? v->GetList() : nullptr;
  return list ? list->size() : 0;
}

// Looks at the first entry alone, which is enough because Exercise stores a panel with exactly
// one.
bool PanelRefers(const pyjson::ObjectPtr& project, std::string_view ref) {
  const Value* v = project ? project->Find("test_panel") : nullptr;
  const pyjson::List* list = v ? v->GetList() : nullptr;
  if (list == nullptr || list->empty()) return false;
  const pyjson::Object* first = list->front().GetObject();
  return first != nullptr && runtime::pyval::Str(first, "ref") == ref;
}

// Listens on the address with port 0 and gives the port the system chose.
int FreePort(std::string_view address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // Zero initialization leaves the port at 0, which asks the system to choose a free one.
  // getsockname then overwrites this structure with the chosen port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, std::string(address).c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The close below may change errno, so the cause is saved first.
    const int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), fmt::format("listen on {}:0", address));
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close");
  // The socket structure holds the port in network byte order.
  return ntohs(a.sin_port);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::system_error(errno, std::generic_category(), "open " + path);
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "read " + path);
  return s.str();
}

// Holds one self-test from folder creation to removal. Check drives the two phases; each phase
// method gets an engine that is already composed and leaves closing it to Phase. An object is
// meant for one Check, since folder_ and project_id_ are filled along the way.
class Run {
 public:
  explicit Run(const RunSettings& settings) : settings_(settings) {}

  std::string Check();

 private:
  std::unique_ptr<app::Engine> Compose(std::string_view token);
  // Runs the phase on a freshly composed engine, then closes it: the phase's failure first,
  // else the close failure.
  void Phase(std::string_view token, void (Run::*phase)(app::Engine&));
  void Stage(std::string_view name) const {
    if (settings_.on_stage) settings_.on_stage(name);
  }
  void Exercise(app::Engine& engine);
  void RunValues(app::Engine& engine, const std::string& ied_id, const std::string& port);
  void VerifyExport(app::Engine& engine, detail::Client& client, const std::string& ied_id);
  void VerifyRecovery(app::Engine& engine);
  void DeleteAndRestore(app::Engine& engine, detail::Client& client, const std::string& ied_id);

  static project::service::Service& Store(app::Engine& engine);
  static runtime::Coordinator& Coordinator(app::Engine& engine);

  RunSettings settings_;
  std::string folder_;  // the self-test folder, absolute with links resolved
  // Set at the very end of Exercise and compared in VerifyRecovery, to prove that the second
  // engine opened the project the first one saved.
  Value project_id_;
};

// Throws instead of handing out null, so callers use the result directly. The reference carries no
// ownership and is used within the phase whose engine it came from.
project::service::Service& Run::Store(app::Engine& engine) {
  auto store = engine.projects ? engine.projects->Store() : nullptr;
  if (!store) throw std::runtime_error("this engine has no project store");
  return *store;
}

runtime::Coordinator& Run::Coordinator(app::Engine& engine) {
  // The cast gives null both for an engine without a runtime and for one with another kind of
  // runtime, so one test covers the two.
  auto r = std::dynamic_pointer_cast<app::CoordinatorRuntime>(engine.runtime);
  if (!r) throw std::runtime_error("this engine has no simulation runtime");
  return r->coordinator();
}

std::unique_ptr<app::Engine> Run::Compose(std::string_view token) {
  app::Options o;
  // Both phases use the same data folder; that is how the second engine comes to find what the
  // first one stored. Apart from the token, the two engines get the same settings.
  o.data_dir = folder_;
  o.native_dir = settings_.native_dir;
  o.frontend_dir = settings_.frontend_dir;
  o.schemas_dir = settings_.schemas_dir;
  o.xsd_helper = settings_.xsd_helper;
  o.xsd_seed = settings_.xsd_seed;
  o.version = settings_.version;
  o.logf = settings_.logf;
  o.token = std::string(token);
  o.secret_key = launcher::SecretKey();
  return app::Engine::Compose(std::move(o));
}

void Run::Phase(std::string_view token, void (Run::*phase)(app::Engine&)) {
  std::unique_ptr<app::Engine> engine = Compose(token);
  // The failure is held back instead of leaving at once, because the engine must be closed on both
  // paths, and before the next phase opens the same folder.
  std::exception_ptr failure;
  try {
    (this->*phase)(*engine);
  } catch (...) {
    failure = std::current_exception();
  }
  // Close reports its failure as a returned pointer, so it cannot displace a failure of the phase,
  // which is rethrown first.
  std::exception_ptr closed = engine->Close();
  if (failure) std::rethrow_exception(failure);
  if (closed) std::rethrow_exception(closed);
}

void Run::Exercise(app::Engine& engine) {
  detail::Client client(engine.app.Handler());
  // This must come before the login: afterwards the client's jar may hold a session cookie, and
  // the request would no longer be one without a session.
  if (client.Get("/api/v1/project").status != 401) {
    throw Failed("GET /api/v1/project without a session did not answer 401");
  }
  auto session = pyjson::NewObject();
  session->Set("token", std::string(kFirstToken));
  // Cookies set by this answer stay in the client and go with its later requests, so the rest of
  // the phase must use this same client.
  if (client.SendJSON("POST", "/api/v1/session", Value(session)).status != 200) {
    throw Failed("POST /api/v1/session did not answer 200");
  }
  const std::string scl = Fixture();
  // The form field carries a JSON list as text, here ["SelfTest"], which names the IED to import.
  auto names = pyjson::NewList({Value(std::string(kIEDName))});
  auto imported = client.Upload("/api/v1/scl/import", "self-test.cid", scl, "selected_names",
                                pyjson::Dumps(Value(names)));
  if (imported.status != 200) throw std::runtime_error(Repr(imported.Json()));

  project::service::Service& store = Store(engine);
  pyjson::ObjectPtr ied = FirstIED(store.Project());
  if (!ied) throw Failed("the SelfTest IED was not imported");
  // A missing validation entry becomes an empty value, which is not an object and therefore fails
  // the check below just like a wrong status.
  const Value validation = ied->Get("validation").value_or(Value());
  const pyjson::Object* v = validation.GetObject();
  if (v == nullptr || runtime::pyval::Str(v, "status") != "valid") {
    throw CheckError("the imported SelfTest IED is not schema-valid", Repr(validation));
  }

  // The address and port go into the project before RunValues starts the simulation, and the probe
  // is later given the same pair.
  const int port = FreePort(detail::kAddress);
  const std::string ied_id = runtime::pyval::Str(ied, "id");
  store.Update([port](pyjson::Object& draft) -> Value {
    // Looks the IED up again inside the draft, because the changes have to be made on the object
    // being updated and not on the one fetched earlier.
    const Value* ieds = draft.Find("ieds");
    pyjson::List* list = ieds ? ieds->GetList() : nullptr;
    if (list == nullptr || list->empty() || !list->front().IsObject()) {
      throw std::runtime_error("the SelfTest IED disappeared");
    }
    pyjson::Object& first = *list->front().AsObject();
    first.Set("ip", std::string(detail::kAddress));
    first.Set("port", static_cast<int64_t>(port));
    return Value();
  });

  // Ties a panel entry to the IED by its id. The second phase depends on it: the entry must
  // survive the restart, go with the deleted IED and come back with the restored one.
  auto entry = pyjson::NewObject();
  entry->Set("id", "alarm");
  entry->Set("label", "Local mode");
  entry->Set("ied_id", ied_id);
  entry->Set("ref", std::string(kLocal));
  if (client.SendJSON("PUT", "/api/v1/project/test-panel", Value(pyjson::NewList({Value(entry)})))
          .status != 200) {
    throw Failed("PUT /api/v1/project/test-panel did not answer 200");
  }
  RunValues(engine, ied_id, std::to_string(port));
  VerifyExport(engine, client, ied_id);
  // Recorded for the comparison after the restart.
  project_id_ = store.Project()->Get("id").value_or(Value());
}

void Run::RunValues(app::Engine& engine, const std::string& ied_id, const std::string& port) {
  runtime::Coordinator& c = Coordinator(engine);
  c.Start();
  // Sets the point to true for 100 ms; the signal must then fall back to false without further
  // action.
  c.Pulse(ied_id, std::string(kLocal), Value(true), Value(int64_t{100}));
  const auto pulsed = std::chrono::steady_clock::now();
  // Polls every 20 ms for at most 3 seconds. Running out of time is not reported here; the value
  // read afterwards decides.
  while (c.PendingPulses() > 0 && std::chrono::steady_clock::now() - pulsed < 3s) {
    std::this_thread::sleep_for(20ms);
  }
  std::optional<Value> local = c.ReadNative(ied_id, std::string(kLocal));
  // A missing value, a value that is not a boolean and a value still true all count as a pulse
  // that did not fall back.
  if (!local || !local->IsBool() || local->AsBool()) {
    throw Failed(fmt::format("the 100 ms pulse did not restore {} to false", kLocal));
  }
  platform::SystemExecutor executor;
  // Both numbers are exact in binary floating point (42.5 is 85/2, 17.25 is 69/4), so passing
  // through a 32-bit float loses nothing and the equality test below is justified. A value such as
  // 0.1 would come back changed.
  for (const auto& [ref, written] : {std::pair{kAnIn1, 42.5}, std::pair{kArrayRef, 17.25}}) {
    c.Update(ied_id, std::string(ref), Value(written), Value(), "manual");
    const double read = detail::ReadNative(executor, settings_.native_dir,
                                           std::string(detail::kAddress), port, std::string(ref));
    // Written as a negated equality so that a NaN from the probe also fails.
    if (!(read == written)) {
      throw Failed(fmt::format("{} read {} as {}, expected {}", ProbeName(), ref, Repr(Value(read)),
                               Repr(Value(written))));
    }
  }
}

void Run::VerifyExport(app::Engine& engine, detail::Client& client, const std::string& ied_id) {
  auto overrides = pyjson::NewObject();
  // Differs from the 42.5 written while running, so finding 9.5 in the export shows that the
  // override was used and not the running value.
  overrides->Set(kAnIn1, 9.5);
  auto body = pyjson::NewObject();
  body->Set("overrides", overrides);
  auto exported = client.SendJSON("POST", "/api/v1/ieds/" + ied_id + "/export-scl", Value(body));
  ExpectStatus(exported, 200, "the edited SCL export did not answer 200", true);

  scl::Selection selection;
  selection.names.push_back(Value(std::string(kIEDName)));
  // Reads the exported text back with the importer and inspects the returned IEDs directly, so the
  // check covers what a later import would see and not just the status of the export.
  auto ieds = Store(engine).Importer().ImportNamed(exported.body, Value("import.scd"), selection);
  if (ieds.empty() || !ieds.front()) throw Failed("the exported SCL has no SelfTest IED");
  const Value* signals = ieds.front()->Find("signals");
  const pyjson::List* list = signals ? signals->GetList() : nullptr;
  const pyjson::Object* signal = nullptr;
  // Stops at the first signal with the wanted reference; a missing list skips the loop and ends in
  // the same failure as a missing signal.
  for (size_t i = 0; list != nullptr && i < list->size() && signal == nullptr; ++i) {
    const pyjson::Object* s = (*list)[i].GetObject();
    if (s != nullptr && runtime::pyval::Str(s, "ref") == kAnIn1) signal = s;
  }
  if (signal == nullptr) {
    throw Failed(fmt::format("the exported SCL has no signal {}", kAnIn1));
  }
  if (!runtime::pyval::Equal(signal->Get("value").value_or(Value()), Value(9.5))) {
    throw Failed(fmt::format("the exported SCL did not keep the edited value 9.5 for {}", kAnIn1));
  }
}

void Run::VerifyRecovery(app::Engine& engine) {
  // Recovery has to finish before its error, its result or the recovered project is looked at.
  if (!engine.recovery || !engine.recovery->Wait(std::chrono::seconds(120))) {
    throw Failed("startup recovery did not finish within 120 seconds");
  }
  project::service::Service& store = Store(engine);
  if (!runtime::pyval::Equal(store.Project()->Get("id").value_or(Value()), project_id_)) {
    throw Failed("startup recovery opened another project");
  }
  // An error raised during recovery is passed on as it is, ahead of the status check, which would
  // give a less telling message.
  if (auto error = engine.recovery->Error()) std::rethrow_exception(error);
  pyjson::ObjectPtr result = engine.recovery->Result();
  if (runtime::pyval::Str(result, "status") != "restored") {
    throw Failed("startup recovery did not restore the saved project");
  }
  runtime::Coordinator& c = Coordinator(engine);
  // Recovery must bring back the project without starting it: the state has to be "stopped" and
  // the list of running workers empty.
  if (c.State() != "stopped") throw Failed("the recovered simulation is not stopped");
  if (!c.Running().empty()) throw Failed("the recovered engine started native workers");

  // A new client starts with an empty jar, so this engine needs its own login with the second
  // token.
  detail::Client client(engine.app.Handler());
  auto session = pyjson::NewObject();
  session->Set("token", std::string(kSecondToken));
  if (client.SendJSON("POST", "/api/v1/session", Value(session)).status != 200) {
    throw Failed("POST /api/v1/session did not answer 200");
  }
  pyjson::ObjectPtr project = store.Project();
  pyjson::ObjectPtr ied = FirstIED(project);
  if (!ied) throw Failed("the recovered project has no IED");
  if (!PanelRefers(project, kLocal)) {
    throw Failed(fmt::format("the recovered test panel lost {}", kLocal));
  }
  const std::string ied_id = runtime::pyval::Str(ied, "id");
  // The preview is requested while the IED still exists, before the deletion that follows.
  if (client.Get("/api/v1/ieds/" + ied_id + "/removal-preview").status != 200) {
    throw Failed("the IED removal preview did not answer 200");
  }
  DeleteAndRestore(engine, client, ied_id);
}

void Run::DeleteAndRestore(app::Engine& engine, detail::Client& client, const std::string& ied_id) {
  auto body = pyjson::NewObject();
  body->Set("confirm", true);
  auto deleted = client.SendJSON("DELETE", "/api/v1/ieds/" + ied_id, Value(body));
  ExpectStatus(deleted, 200, "DELETE /api/v1/ieds/<id> did not answer 200", true);

  project::service::Service& store = Store(engine);
  pyjson::ObjectPtr project = store.Project();
  // Removing the IED has to take its panel entry along, so both lists must now be present and
  // empty.
  if (!EmptyList(project, "ieds")) throw Failed("the deleted IED is still in the project");
  if (!EmptyList(project, "test_panel")) {
    throw Failed("the deleted IED's test-panel entry is still in the project");
  }
  const Value answer = deleted.Json();
  // Stays null if the answer is not an object, has no "recovery_file" or holds something other
  // than a string there.
  const std::string* file = nullptr;
  if (const pyjson::Object* o = answer.GetObject()) {
    const Value* v = o->Find("recovery_file");
    if (v != nullptr) file = v->GetString();
  }
  const std::string recovery_file = file ? *file : std::string();
  // Checked before the file is opened, so a path outside this run's folder is not read.
  if (!detail::Within(recovery_file, folder_)) {
    throw Failed("the recovery file is outside the self-test folder");
  }
  store.Restore(ReadFile(recovery_file), true);

  // The project is fetched again, since the one held so far was taken before the restore.
  project = store.Project();
  pyjson::ObjectPtr ied = FirstIED(project);
  // The id has to be the old one; an IED that came back under a new id would fail here.
  if (!ied || runtime::pyval::Str(ied, "id") != ied_id) {
    throw Failed("restoring the recovery file did not bring the IED back");
  }
  if (ListLength(project, "test_panel") != 1) {
    throw Failed("restoring the recovery file did not bring the test-panel entry back");
  }
}

std::string Run::Check() {
  platform::MakeFolders(settings_.data_dir, 0755);
  const std::string made = detail::MakeRunFolder(settings_.data_dir);
  std::exception_ptr failure;
  std::string result;
  try {
    // Both paths are resolved before the comparison. If the data folder is reached through a link,
    // comparing a resolved path with an unresolved one would look like an escape.
    const std::string folder = detail::Resolve(made);
    const std::string data = detail::Resolve(settings_.data_dir);
    if (!detail::Within(folder, data)) {
      throw std::runtime_error("Self-test directory escaped the selected data folder");
    }
    folder_ = folder;
    Stage("first engine");
    Phase(kFirstToken, &Run::Exercise);
    Stage("second engine");
    Phase(kSecondToken, &Run::VerifyRecovery);

    // Reached only after both phases returned without throwing, which is what the true entries
    // rest on. The numbers repeat those written in RunValues and must be changed together with
    // them.
    auto doc = pyjson::NewObject();
    doc->Set("ok", true);
    doc->Set("schema", "SCL2007B4");
    doc->Set("mms_value", 42.5);
    doc->Set("array_value", 17.25);
    doc->Set("edited_export_verified", true);
    doc->Set("stopped_recovery_verified", true);
    doc->Set("ied_deletion_verified", true);
    doc->Set("saved_panel_and_pulse_verified", true);
    doc->Set("customer_data_used", false);
    doc->Set("clean_machine_verified", false);
    result = pyjson::Dumps(Value(doc));
  } catch (...) {
    failure = std::current_exception();
  }
  // The folder goes on every path; its removal failure counts only when nothing else failed.
  try {
    Stage("folder removal");
    // Uses the path as it was made, not folder_, which is still unset if resolving or the
    // containment check failed. Both engines are closed by now, because Phase closes its engine
    // before it returns or throws.
    detail::RemoveAll(made);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace

// Builds for example "Self-test check failed: X: Y", or "Self-test check failed: X" without a
// detail. The base class is initialized first, so the message is complete before the two strings
// are moved into the members.
CheckError::CheckError(std::string check, std::string detail)
    : std::runtime_error("Self-test check failed: " + check +
                         (detail.empty() ? std::string() : ": " + detail)),
      check_(std::move(check)),
      detail_(std::move(detail)) {}

// Turns the outcome into an exit code: 0 with the JSON result on out, or 1 with one message on
// err. The result is written after the try block, so a failure while writing it goes to the
// caller.
int Run(const Write& out, const Write& err, const RunSettings& settings) {
  std::string result;
  try {
    result = Check(settings);
  } catch (const std::exception& e) {
    err(std::string(e.what()) + "\n");
    return 1;
  } catch (...) {
    err("unknown failure\n");
    return 1;
  }
  out(result + "\n");
  return 0;
}

std::string Check(const RunSettings& settings) {
  // The keyword class is needed because a function in this namespace is also called Run.
  class Run run(settings);
  return run.Check();
}

namespace detail {

Value Response::Json() const {
  try {
    // A body that is not JSON gives an empty value instead of an exception, so an error page can
    // still be reported by its status.
    return pyjson::Decode(body);
  } catch (const std::exception&) {
    return Value();
  }
}

// Calls the handler directly and reads the recorder as soon as it returns, so the exchange is
// complete before the next request. A null body is sent as an empty one.
Response Client::Send(std::string_view method, std::string_view path, const std::string* body,
                      std::string_view content_type) {
  httpapi::Request r = httpapi::NewRequest(method, path, body ? *body : std::string());
  r.host = "localhost";
  r.remote_addr = "127.0.0.1:50000";
  r.in_process = false;  // judged as a loopback peer, like the front end
  if (!content_type.empty()) r.headers.Set("Content-Type", content_type);
  std::string cookies;
  // Joins the jar in its order, for example "a=1; b=2".
  for (const auto& [name, value] : jar_) {
    if (!cookies.empty()) cookies += "; ";
    cookies += name + "=" + value;
  }
  if (!cookies.empty()) r.headers.Set("Cookie", cookies);
  httpapi::Recorder rec;
  handler_(rec, r);
  // Several Set-Cookie headers may come with one answer; they are applied in turn, so a later one
  // for the same name wins.
  for (std::string_view set : rec.headers().Values("Set-Cookie")) Keep(set);
  return Response{rec.status(), rec.body()};
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// One Set-Cookie header: an expiring cookie (Max-Age zero or below) or an empty value leaves
// the jar; any other takes its place, a new name at the end.
void Client::Keep(std::string_view set_cookie) {
  // The part before the first semicolon is the name and value; the attributes follow it. A header
  // without an equals sign there is ignored.
  std::string_view first = set_cookie.substr(0, set_cookie.find(';'));
  const size_t eq = first.find('=');
  if (eq == std::string_view::npos) return;
  const std::string name(Trim(first.substr(0, eq)));
  std::string_view value = Trim(first.substr(eq + 1));
  // Strips one pair of enclosing quotes. The length test keeps a value of a single quote character
  // from counting as both ends.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  if (name.empty()) return;
  bool expired = false;
  std::string_view rest =
      set_cookie.find(';') == std::string_view::npos ? "" : set_cookie.substr(set_cookie.find(';'));
  while (!rest.empty()) {
    // The remainder begins with a semicolon on each pass, and this drops it. From "; Path=/;
    // Max-Age=0" the first pass takes "Path=/" and leaves "; Max-Age=0" for the second.
    rest.remove_prefix(1);
    std::string_view attr = Trim(rest.substr(0, rest.find(';')));
    rest = rest.find(';') == std::string_view::npos ? "" : rest.substr(rest.find(';'));
    const size_t aeq = attr.find('=');
    if (aeq == std::string_view::npos) continue;
    std::string key(Trim(attr.substr(0, aeq)));
    // Attribute names are case-insensitive, so they are lowered before the comparison.
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (key != "max-age") continue;
    std::string_view digits = Trim(attr.substr(aeq + 1));
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;  // not a number: ignored, as browsers do
    }
    // Zero is recognized from the digits as text, so a very long number cannot overflow. "0", "00"
    // and "-5" expire the cookie, "3600" does not. This assigns afresh, so the last valid Max-Age
    // decides.
    expired = negative || digits.find_first_not_of('0') == std::string_view::npos;
  }
  // Cookies are matched by name alone; Path and Domain play no part in this jar.
  auto it = std::find_if(jar_.begin(), jar_.end(), [&](const auto& c) { return c.first == name; });
  if (expired || value.empty()) {
    if (it != jar_.end()) jar_.erase(it);
    return;
  }
  if (it != jar_.end()) {
    // Replaces the value in place, so the cookie keeps its position in the Cookie header.
    it->second = std::string(value);
  } else {
    jar_.emplace_back(name, std::string(value));
  }
}

std::vector<std::string> Client::Cookies() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : jar_) out.push_back(name + "=" + value);
  return out;
}

Response Client::SendJSON(std::string_view method, std::string_view path, const Value& value) {
  const std::string body = pyjson::Answer(value);
  return Send(method, path, &body, "application/json");
}

Response Client::Upload(std::string_view path, std::string_view file_name, std::string_view file,
                        std::string_view field_name, std::string_view field_value) {
  // Thirty random bytes give 60 hex digits, below the 70 characters that multipart allows for a
  // boundary. Random digits make it practically impossible for the boundary to occur in the file's
  // own bytes.
  const std::string boundary = base::HexLower(base::RandomBytes(30));
  std::string body;
  body += "--" + boundary + "\r\n";
  body +=
      fmt::format("Content-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n", file_name);
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body += file;
  // The line break before the boundary belongs to the delimiter, not to the file, so the receiver
  // gets the file's bytes unchanged.
  body += "\r\n--" + boundary + "\r\n";
  body += fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n\r\n", field_name);
  body += field_value;
  // The two hyphens after the boundary mark the end of the body; without them the form is
  // incomplete.
  body += "\r\n--" + boundary + "--\r\n";
  return Send("POST", path, &body, "multipart/form-data; boundary=" + boundary);
}

// Tests whether path is root itself or lies below it, after bringing both to the same form.
bool Within(std::string_view path, std::string_view root) {
  const std::string p = platform::Normcase(platform::CleanPath(path));
  std::string r = platform::Normcase(platform::CleanPath(root));
  if (p == r) return true;
  // The closing slash makes the prefix end at a folder name. With root "/data/run", the path
  // "/data/run/a" matches "/data/run/", while "/data/run2/a" does not. A root that already ends in
  // a slash gets no second one.
  if (r.empty() || r.back() != '/') r += '/';
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0;
}

// The path must exist, since canonical throws otherwise; Check therefore resolves the run folder
// after making it.
std::string Resolve(const std::string& path) {
  return std::filesystem::canonical(platform::Abspath(path)).string();
}

// Tries up to 100 times with a pause after each failure, so a file still held for a moment does
// not fail the run. The last error goes into the final message. A caller can pass its own remove
// function in place of the file system call.
void RemoveAll(const std::string& path, const Remover& remove, std::chrono::milliseconds pause) {
  std::string last;
  for (int attempt = 1; attempt <= 100; ++attempt) {
    try {
      if (remove) {
        remove(path);
      } else {
        std::filesystem::remove_all(path);  // removes links themselves, never their targets
      }
      return;
    } catch (const std::exception& e) {
      last = e.what();
    }
    std::this_thread::sleep_for(pause);
  }
  throw std::runtime_error(fmt::format("remove the self-test folder {}: {}", path, last));
}

// mkdir both tests for the name and takes it in one step, so two runs cannot end up with the same
// folder. An existing name leads to another random number; other errors end the search.
std::string MakeRunFolder(const std::string& parent) {
  for (;;) {
    std::string bytes = base::RandomBytes(4);
    uint32_t n = 0;
    std::memcpy(&n, bytes.data(), sizeof n);
    std::string path = parent + "/tavrin-check-" + std::to_string(n);
    // Mode 0700 keeps the folder to the current user.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), "mkdir " + path);
    }
  }
}

double ReadNative(platform::Executor& executor, const std::string& native_dir,
                  const std::string& address, const std::string& port, const std::string& ref,
                  std::chrono::milliseconds limit) {
  const std::string name = ProbeName();
  platform::Command command;
  // An argument vector: the reference never passes through a shell.
  command.argv = {native_dir + "/" + name, address, port, "read", ref, "MX"};
  command.timeout = limit;
  // Timeouts and other failures to run arrive as the same exception type. The elapsed time tells
  // them apart: at or beyond the limit it is reported as no answer, otherwise the original
  // exception goes on unchanged.
  const auto started = std::chrono::steady_clock::now();
  platform::Output output;
  try {
    output = executor.Run(command);
  } catch (const platform::RunError&) {
    if (std::chrono::steady_clock::now() - started >= limit) {
      throw std::runtime_error(
          fmt::format("{} did not answer within {} seconds", name, platform::SecondsText(limit)));
    }
    throw;
  }
  // A probe that ran but reported failure counts as a failed check, with both of its output
  // streams as the detail.
  if (output.exit_code != 0) {
    throw CheckError(fmt::format("{} read {} failed", name, ref),
                     output.stdout_text + output.stderr_text);
  }
  // On success the probe prints one JSON object whose "value" is the reading; text that is not
  // JSON makes the decoder throw.
  const Value printed = pyjson::Decode(output.stdout_text);
  const pyjson::Object* o = printed.GetObject();
  if (o == nullptr) throw std::runtime_error(name + " printed no JSON object");
  const Value* value = o->Find("value");
  if (value == nullptr) throw std::runtime_error(name + " printed no value");
  return runtime::pyval::ToFloat(*value);
}

}  // namespace detail

}  // namespace selftest

// The SNMP service's test fixture: a scripted worker, a project section in memory and a
// service over both.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "apperr/error.h"
#include "snmp/service/service.h"

namespace snmp::service::testing {

using pyjson::ObjectPtr;
using pyjson::Value;

// A scripted worker: answers each op through `answer` and records every request.
class FakeProcess : public tools::worker::Process {
 public:
  using Answer = std::function<Value(const std::string& op, const pyjson::Object* args)>;
  // A test that sets dead_ makes Alive() false without Close() having been called, so a lost
  // worker can be told from a closed one.
  explicit FakeProcess(Answer answer) : answer_(std::move(answer)) {}
  bool Alive() const override { return !closed_ && !dead_; }
  Value Request(std::string_view op, tools::worker::Duration timeout,
                const pyjson::Object* args) override {
    {
      std::lock_guard lock(mu_);
      ops_.push_back(std::string(op));
      waits_[std::string(op)] = timeout;
      // The arguments are kept as text, so later changes to the caller's object don't show. A
      // request with null args leaves the previous entry for that op in place.
      if (args) last_[std::string(op)] = pyjson::Compact(Value(Copy(*args)));
    }
    // The lock is released before this call, so a scripted answer may block or call Ops() and
    // Last() without deadlocking on mu_.
    return answer_(std::string(op), args);
  }
  void Close() override { closed_ = true; }
  std::vector<std::string> Ops() {
    std::lock_guard lock(mu_);
    return ops_;
  }
  std::string Last(const std::string& op) {
    std::lock_guard lock(mu_);
    // An op that was never requested yields an empty string, since operator[] inserts a blank
    // entry.
    return last_[op];
  }
  tools::worker::Duration Wait(const std::string& op) {
    std::lock_guard lock(mu_);
    return waits_[op];
  }
  void Clear() {
    std::lock_guard lock(mu_);
    // Only the order of ops is reset; Last() and Wait() still report requests made before the
    // call.
    ops_.clear();
  }
  std::atomic<bool> closed_{false};
  std::atomic<bool> dead_{false};

 private:
  // Value needs an object it can own, while Request() gets a bare const pointer, so the entries
  // are moved into a new object.
  static ObjectPtr Copy(const pyjson::Object& o) {
    auto c = pyjson::NewObject();
    for (const auto& e : o.entries()) c->Set(e.key, e.value);
    return c;
  }
  Answer answer_;
  std::mutex mu_;
  std::vector<std::string> ops_;
  std::map<std::string, std::string> last_;
  std::map<std::string, tools::worker::Duration> waits_;
};

// Keeps the section behind one mutex, taken separately for each read and each save, so a load
// followed by a save is not atomic.
class FakeProjects : public Projects {
 public:
  ObjectPtr SNMP() override {
    std::lock_guard lock(mu_);
    return section_;
  }
  void SaveSNMP(ObjectPtr section) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // widens a lost-update race
    std::lock_guard lock(mu_);
    // A scripted failure is thrown before anything changes: the count and the stored section stay
    // as they were.
    if (save_error) throw *save_error;
    ++saves;
    section_ = std::move(section);
  }
  // Seeds the section directly, with no effect on saves and no regard to save_error.
  void Put(const std::string& json) {
    std::lock_guard lock(mu_);
    section_ = pyjson::Decode(json).AsObject();
  }
  int saves = 0;
  std::optional<apperr::Error> save_error;

 private:
  std::mutex mu_;
  ObjectPtr section_;
};

// The agents' answer: every device starts unless its id is in `refuse`.
inline Value Started(const pyjson::Object* args, const std::set<std::string>& refuse) {
  auto list = pyjson::NewList();
  auto one = [&](const pyjson::Object& d) {
    const std::string id = d.Find("id")->AsString();
    auto e = pyjson::NewObject();
    // With refuse {"a"} and devices a and b, a gets ok false and the port error, while b gets ok
    // true and an empty error.
    e->Set("id", id).Set("ok", !refuse.count(id)).Set("error", refuse.count(id) ? "port 161 is in use" : "");
    list->push_back(e);
  };
  // A batch request carries "devices" and a single one "device"; both are answered with a
  // "started" list.
  if (const Value* ds = args->Find("devices")) {
    for (const Value& d : *ds->AsList()) one(*d.AsObject());
  } else {
    one(*args->Find("device")->AsObject());
  }
  auto r = pyjson::NewObject();
  r->Set("started", list);
  return r;
}

// Wires a real Service to the fakes. Tests script the worker through the public fields and read
// back what was spawned, logged and announced.
struct Fixture {
  std::shared_ptr<FakeProjects> projects = std::make_shared<FakeProjects>();
  std::vector<std::shared_ptr<FakeProcess>> spawned;
  std::vector<std::string> topics, logged;
  std::mutex mu;
  bool missing = false;
  std::vector<std::string> capabilities{"snmp_v1"};
  std::set<std::string> refuse;
  std::map<std::string, std::function<Value(const pyjson::Object*)>> answers;
  tools::worker::EventCallback events;
  // The process id keeps test binaries running in parallel out of each other's directory.
  std::filesystem::path data = std::filesystem::path(::testing::TempDir()) /
                               ("snmpsvc_" + std::to_string(getpid()));
  std::shared_ptr<Service> service;

  Fixture() {
    service = std::make_shared<Service>(
        projects, "/x/tavrin_snmp", data.string(),
        [this](const std::string&, tools::worker::EventCallback on_event) {
          // Thrown before anything is recorded, so a failed launch does not raise Spawns().
          if (missing) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
          events = on_event;
          auto p = std::make_shared<FakeProcess>([this](const std::string& op, const pyjson::Object* args) {
            // Answers are looked up per request, so changing refuse, answers or capabilities also
            // affects a worker already running.
            return Answer(op, args);
          });
          std::lock_guard lock(mu);
          spawned.push_back(p);
          return p;
        },
        [this](const std::string& line) {
          std::lock_guard lock(mu);
          logged.push_back(line);
        });
    service->OnChange([this](const std::string& t) {
      std::lock_guard lock(mu);
      topics.push_back(t);
    });
  }
  ~Fixture() {
    // The service's callbacks capture this fixture, so it is closed while the members they use
    // still exist, and before its data directory is removed.
    service->Close();
    std::filesystem::remove_all(data);
  }
  Value Answer(const std::string& op, const pyjson::Object* args) {
    if (op == "hello") {
      auto caps = pyjson::NewList();
      for (const auto& c : capabilities) caps->push_back(c);
      auto r = pyjson::NewObject();
      r->Set("capabilities", caps);
      return r;
    }
    // "hello" has already been handled, so an entry for it here has no effect; set capabilities
    // instead. An entry for a start op replaces Started(), and refuse is then ignored.
    if (auto it = answers.find(op); it != answers.end()) return it->second(args);
    if (op == "agents_start" || op == "agent_start") return Started(args, refuse);
    return pyjson::NewObject();
  }
  std::shared_ptr<FakeProcess> Last() {
    std::lock_guard lock(mu);
    return spawned.empty() ? nullptr : spawned.back();
  }
  size_t Spawns() {
    std::lock_guard lock(mu);
    return spawned.size();
  }
  int Count(const std::string& topic) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(topics.begin(), topics.end(), topic));
  }
  Config Stored() { return Load(projects->SNMP()); }
  // Stores devices made by `make` (given the list so far).
  void Devices(const std::vector<std::string>& profiles) {
    // Starts from the defaults, so the stored section is replaced rather than extended. The save
    // counts towards projects->saves.
    Config c = DefaultConfig();
    for (const auto& p : profiles) c.devices.push_back(NewDevice(p, c.devices));
    projects->SaveSNMP(c.Section());
  }
  // Edits the stored section behind the service's back, calling none of its methods.
  void Change(const std::function<void(Config&)>& f) {
    Config c = Stored();
    f(c);
    projects->SaveSNMP(c.Section());
  }
};

// Returns the error's message for the caller to compare. A wrong kind marks the test failed but
// still returns the message.
inline std::string Failure(const std::function<void()>& f, apperr::Kind kind) {
  try {
    f();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), kind) << e.message();
    return e.message();
  } catch (const std::exception& e) {
    // The prefix sets other exceptions apart from an apperr::Error, and their kind is not checked.
    return std::string("plain: ") + e.what();
  }
  return "no failure";
}

// The reference points into s, so s must outlive it. An unknown id throws, which names the missing
// row in the test's output.
inline const DeviceStatus& Row(const Status& s, const std::string& id) {
  for (const auto& d : s.devices) {
    if (d.id == id) return d;
  }
  throw std::runtime_error("no row " + id);
}

}  // namespace snmp::service::testing

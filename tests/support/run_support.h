// What the runtime's end-to-end tests and benchmarks set up around a Coordinator over the built
// workers: a free loopback port, a project that never changes, an event bus that records and
// waits, IEDs imported from the shared fixtures and the run's options.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/test_util.h"
#include "pyjson/value.h"
#include "runtime/coordinator.h"
#include "scl/import.h"
#include "scl/schema.h"

namespace runsupport {

using namespace std::chrono_literals;

// A loopback port nobody listens on just now.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

using platform::testing::ReadFile;

// A compiled golden model of the SCL package's test data.
inline std::string Golden(const std::string& name) {
  return ReadFile(std::string(TRV_SOURCE_DIR) + "/src/scl/testdata/golden/" + name);
}

// The project document of a run; keeps the node data edits the runtime saves back.
class StaticProject final : public runtime::Project {
 public:
  explicit StaticProject(pyjson::ObjectPtr doc) : doc_(std::move(doc)) {}
  pyjson::ObjectPtr Current() override {
    std::lock_guard lock(mu);
    return doc_;
  }
  // A new project state, as an edit of the project would make.
  void Replace(pyjson::ObjectPtr doc) {
    std::lock_guard lock(mu);
    doc_ = std::move(doc);
  }
  void AssignIP(const std::string&, const std::string&) override {}
  void NodeData(const std::string& node_id, const pyjson::ObjectPtr& data) override {
    std::lock_guard lock(mu);
    edits.emplace_back(node_id, pyjson::Compact(data));
  }
  void Source(const std::string&, const std::string&, const pyjson::ObjectPtr&) override {}

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> edits;  // node id, compact data

 private:
  pyjson::ObjectPtr doc_;
};

// Every event published, with its compact text taken at publication.
class EventBus final : public runtime::Bus {
 public:
  struct Event {
    std::string kind;
    pyjson::ObjectPtr payload;
    std::string text;
  };

  pyjson::ObjectPtr Publish(const std::string& kind, const pyjson::ObjectPtr& payload) override {
    std::string text = payload ? pyjson::Compact(payload) : "null";
    {
      std::lock_guard lock(mu_);
      events_.push_back({kind, payload, std::move(text)});
    }
    cv_.notify_all();
    auto record = pyjson::NewObject();
    record->Set("kind", kind).Set("payload", payload);
    return record;
  }

  size_t Count(const std::string& kind) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                             [&](const Event& e) { return e.kind == kind; }));
  }

  // The payloads of that kind, waiting up to 20 s for at least n.
  std::vector<pyjson::ObjectPtr> Of(const std::string& kind, size_t n = 0) {
    std::unique_lock lock(mu_);
    std::vector<pyjson::ObjectPtr> out;
    cv_.wait_for(lock, 20s, [&] {
      out.clear();
      for (const Event& e : events_) {
        if (e.kind == kind) out.push_back(e.payload);
      }
      return out.size() >= n;
    });
    return out;
  }

  // Waits up to `timeout` for an event of that kind, published after the first `after` events,
  // whose compact payload contains the text; its index, or -1.
  long WaitFor(const std::string& kind, const std::string& text, size_t after = 0,
               std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    long found = -1;
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = after; i < events_.size(); ++i) {
        if (events_[i].kind == kind && events_[i].text.find(text) != std::string::npos) {
          found = static_cast<long>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return events_.size();
  }

  // The events from index `after` on, that kind only where one is given.
  std::vector<Event> Since(size_t after, const std::string& kind = "") {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (size_t i = after; i < events_.size(); ++i) {
      if (kind.empty() || events_[i].kind == kind) out.push_back(events_[i]);
    }
    return out;
  }

  // One line an event, for a failure message.
  std::string Dump() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const Event& e : events_) out += e.kind + " " + e.text.substr(0, 300) + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// The shared fixtures are valid SCL files; the schema check is not what these runs are about.
class AcceptAll final : public scl::SchemaValidator {
 public:
  scl::SchemaVerdict Validate(std::string_view, std::string_view) override { return {"valid", {}}; }
};

// The IEDs of an SCL text named file (every IED with a server, or the named ones). The first
// one's id is 32 times id_char, the next ones end in 1, 2, ... instead.
inline std::vector<pyjson::ObjectPtr> ImportScl(const std::string& text, const std::string& file,
                                                char id_char,
                                                const std::vector<std::string>& names = {}) {
  scl::Importer importer(std::make_shared<AcceptAll>(), [id_char, n = 0]() mutable {
    std::string id(32, id_char);
    if (n > 0) id.back() = "0123456789abcdef"[n % 16];
    ++n;
    return id;
  });
  scl::Selection selection{names.empty(), {}};
  for (const auto& name : names) selection.names.emplace_back(name);
  return importer.Import(text, file, selection);
}

// The text of a file of the shared SCL fixtures.
inline std::string FixtureText(const std::string& file) {
  return ReadFile(std::string(TRV_SHARED_DIR) + "/fixtures/scl/" + file);
}

// The IEDs of a file of the shared SCL fixtures, as ImportScl.
inline std::vector<pyjson::ObjectPtr> ImportFixture(const std::string& file, char id_char,
                                                    const std::vector<std::string>& names = {}) {
  return ImportScl(FixtureText(file), file, id_char, names);
}

// The reference of the IED's standard control whose reference ends with suffix; empty if none.
inline std::string ControlRef(const pyjson::Object& ied, const std::string& suffix) {
  for (const auto& c : *ied.Find("controls")->AsList()) {
    const std::string& ref = c.AsObject()->Find("ref")->AsString();
    if (ref.ends_with(suffix)) return ref;
  }
  return "";
}

// A project document of these IEDs and, where given, that diagram.
inline pyjson::ObjectPtr ProjectDoc(const std::vector<pyjson::ObjectPtr>& ieds,
                                    const pyjson::Value& diagram = pyjson::Value()) {
  auto doc = pyjson::NewObject();
  auto list = pyjson::NewList();
  for (const auto& ied : ieds) list->push_back(ied);
  doc->Set("ieds", list);
  if (!diagram.IsNull()) doc->Set("diagram", diagram);
  return doc;
}

// The options of a run of the built workers that keeps its data in data_dir.
inline runtime::Options RunOptions(const std::string& data_dir, std::shared_ptr<runtime::Bus> bus,
                                   std::shared_ptr<runtime::Project> project,
                                   const std::string& version = "e2e") {
  runtime::Options opt;
  opt.native_dir = std::string(TRV_BIN_DIR) + "/native";
  opt.data_dir = data_dir;
  opt.bus = std::move(bus);
  opt.project = std::move(project);
  opt.version = version;
  return opt;
}

}  // namespace runsupport

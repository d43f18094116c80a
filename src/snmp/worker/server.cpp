/*
 * Serves SNMP operations over a pair of file descriptors: framed JSON requests come in on one,
 * replies and events go out on the other. One loop reads the requests and gives each, apart from
 * "stop", a thread of its own, so replies may leave in another order and carry the request's id.
 * Agent operations go to one engine; the others share a session, a poller and a trap receiver
 * under a mutex. When the input ends, a frame is bad or "stop" arrives, running requests are
 * waited for and everything is closed before the loop returns.
 */
#include "snmp/worker/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "framechannel/frame_channel.h"
#include "framechannel/frame_stream.h"
#include "snmp/agent/engine.h"
#include "snmp/manager/receiver.h"
#include "snmp/manager/session.h"
#include "snmp/model/model.h"
#include "snmp/proto/oid.h"
#include "snmp/proto/value_text.h"

namespace snmp::worker {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace binder = model::binder;

// A failure that becomes the reply's error text.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Writes compact text, which Answer needs when it looks for the exact ending of a walk's reply.
// Bytes that are not valid UTF-8 are replaced rather than making the dump throw.
std::string Dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The whole frame is kept because an operation's arguments sit beside id and op, and they are
// decoded only later, in the request's own thread.
struct Request {
  int64_t version = 0;
  std::string id;
  std::string op;
  json frame;
};

// The reader and trap arguments, decoded for every operation that is not an agent's.
struct ReaderParams {
  model::Target target;
  std::string root;
  manager::WalkRoom room;  // what the main program's table leaves; the whole when not given
  std::vector<std::string> oids;
  // In milliseconds; read_poll raises anything below 200 to 200.
  int64_t every_ms = 0;
  model::Point point;
  std::string ip;
  int64_t port = 0;
  std::vector<model::User> users;
  // Hex text here; traps_listen turns it into bytes.
  std::string engine_id;
};

// One decoder for all reader and trap operations, so an entry of the wrong kind fails the request
// even when the operation does not use that field. A missing target or point leaves the default
// one.
ReaderParams DecodeReaderParams(const json& j) {
  const std::string where = "request";
  ReaderParams p;
  if (auto it = j.find("target"); it != j.end()) p.target = model::TargetFromJson(*it, "target");
  p.root = binder::Text(j, "root", where);
  // Gives the limit for one key. Missing or null keeps the whole room, other numbers are clamped:
  // with a whole of 1000, 5000 gives 1000 and -3 gives 0.
  auto room = [&](const char* key, size_t whole) {
    if (!j.contains(key) || j[key].is_null()) return whole;
    return static_cast<size_t>(
        std::clamp<int64_t>(binder::Integer(j, key, where), 0, static_cast<int64_t>(whole)));
  };
  // The default is passed in before it is overwritten, so a request can lower the limit but not
  // raise it.
  p.room.values = room("max_values", p.room.values);
  p.room.text = room("max_text", p.room.text);
  const json& oids = binder::List(j, "oids", where);
  for (size_t i = 0; i < oids.size(); ++i) {
    // Checked by hand so that the error can name the index of the bad entry.
    if (!oids[i].is_string()) {
      throw model::DecodeError(
          fmt::format("request.oids[{}]: want a string, got {}", i, binder::KindName(oids[i])));
    }
    p.oids.push_back(oids[i].get<std::string>());
  }
  p.every_ms = binder::Integer(j, "every_ms", where);
  if (auto it = j.find("point"); it != j.end()) p.point = model::PointFromJson(*it, "point");
  p.ip = binder::Text(j, "ip", where);
  p.port = binder::Integer(j, "port", where);
  const json& users = binder::List(j, "users", where);
  for (size_t i = 0; i < users.size(); ++i) {
    p.users.push_back(model::UserFromJson(users[i], fmt::format("users[{}]", i)));
  }
  p.engine_id = binder::Text(j, "engine_id", where);
  return p;
}

// The arguments of the operations on a single running agent. Each operation reads only its own
// fields.
struct DeviceParams {
  std::string device;
  std::string oid;
  std::string value;
  bool hex = false;
  std::string notification;
  std::vector<model::Point> varbinds;
  // agent_points: the points after this OID ("" = from the first), as many as come to at most
  // max_bytes of their JSON text and at least one (0 = all).
  std::string after;
  int64_t max_bytes = 0;
};

// A page of points in OID order (see DeviceParams), with "more" when points follow it.
ordered_json PointsPage(const std::vector<model::Point>& points, const std::string& after,
                        int64_t max_bytes) {
  // Without an after mark the page starts at the first point.
  size_t from = 0;
  if (!after.empty()) {
    const proto::OID mark = proto::ParseOID(after);
    // Finds the first point whose OID is greater than the mark, so points must be sorted by OID.
    // The mark itself need not be among them: a point that went away between two pages does not
    // upset the paging. OIDs are compared parsed, since as text 1.3.10 would come before 1.3.9.
    from = static_cast<size_t>(std::upper_bound(points.begin(), points.end(), mark,
                                                [](const proto::OID& m, const model::Point& p) {
                                                  return m.Compare(proto::ParseOID(p.oid)) < 0;
                                                }) -
                               points.begin());
  }
  ordered_json list = ordered_json::array();
  size_t bytes = 0, to = from;
  for (; to < points.size(); ++to) {
    ordered_json row = model::ToJson(points[to]);
    if (max_bytes > 0) {
      // The extra byte stands for the comma between rows.
      bytes += row.dump().size() + 1;
      // The first row goes in whatever its size, or a caller asking again with the same mark would
      // never get past it. With max_bytes 100 and rows of 59 bytes, the first brings the sum to
      // 60, the second to 120, and the page ends after one row.
      if (to > from && bytes > static_cast<uint64_t>(max_bytes)) break;
    }
    list.push_back(std::move(row));
  }
  ordered_json result = ordered_json::object();
  result["points"] = std::move(list);
  // After a break, to is the index of the row left out, which is what makes this true.
  result["more"] = to < points.size();
  return result;
}

DeviceParams DecodeDeviceParams(const json& j) {
  const std::string where = "request";
  DeviceParams p;
  p.device = binder::Text(j, "device", where);
  p.oid = binder::Text(j, "oid", where);
  p.value = binder::Text(j, "value", where);
  p.hex = binder::Boolean(j, "hex", where);
  p.after = binder::Text(j, "after", where);
  p.max_bytes = binder::Integer(j, "max_bytes", where);
  // A missing or null trap leaves the notification and the bindings empty.
  if (auto it = j.find("trap"); it != j.end() && !it->is_null()) {
    binder::RequireObject(*it, "trap");
    p.notification = binder::Text(*it, "notification", "trap");
    const json& binds = binder::List(*it, "varbinds", "trap");
    for (size_t i = 0; i < binds.size(); ++i) {
      // The path given here puts the index of a bad binding into the error text.
      p.varbinds.push_back(model::PointFromJson(binds[i], fmt::format("trap.varbinds[{}]", i)));
    }
  }
  return p;
}

// Both start operations answer in this shape, so starting one device also gives a list.
ordered_json StartedList(const std::vector<agent::Started>& started) {
  ordered_json list = ordered_json::array();
  for (const agent::Started& s : started) list.push_back(agent::ToJson(s));
  ordered_json result = ordered_json::object();
  result["started"] = std::move(list);
  return result;
}

// Two mutexes split the state: mu_ guards the reader's session, poller and receiver, flight_mu_
// the bookkeeping of request threads. No method here takes one while holding the other.
class Server {
 public:
  // Agent events are written from the engine's callback, so writer_ has to exist before agents_
  // and outlive it. The order of the members below sees to both.
  explicit Server(int out_fd)
      : writer_(out_fd), agents_([this](ordered_json e) { writer_.WriteText(Dump(e)); }) {}

  // Returns an empty text after an ordinary end, or else the reason for stopping.
  std::string Run(int in_fd) {
    std::vector<uint8_t> body;
    for (;;) {
      uint32_t length = 0;
      const framechannel::FrameRead read = framechannel::ReadFrameBody(in_fd, body, &length);
      // With a wrong length there is no telling where the next frame starts, so reading cannot go
      // on.
      if (read == framechannel::FrameRead::kBadLength) {
        return Finish(fmt::format("invalid frame length {}", length));
      }
      if (read != framechannel::FrameRead::kFrame) return Finish("");
      Request request;
      try {
        request = Parse(body);
      } catch (const std::exception& e) {
        // A frame that does not parse ends the whole worker. Wrong arguments in a well-formed
        // request only fail that request, in Answer.
        return Finish(std::string("invalid request: ") + e.what());
      }
      if (request.op == "stop") {
        // Comes before the reply, so the agents and the session are already shut when the caller
        // reads it.
        Close();
        ordered_json reply = ordered_json::object();
        reply["id"] = request.id;
        reply["ok"] = true;
        reply["result"] = ordered_json::object();
        const std::string error = writer_.WriteText(Dump(reply));
        // A request that was still running during the first Close may have started an agent or a
        // trap receiver after it. Waiting for the threads and closing once more releases those
        // too.
        WaitIdle();
        Close();
        return error;
      }
      Spawn(std::move(request));
    }
  }

 private:
  // Only the envelope is checked here. The version is compared in Dispatch, so a wrong one is
  // answered under the request's id instead of ending the loop.
  static Request Parse(const std::vector<uint8_t>& body) {
    Request r;
    r.frame = json::parse(body.begin(), body.end());
    if (!r.frame.is_object()) {
      throw model::DecodeError(std::string("want an object, got ") + binder::KindName(r.frame));
    }
    r.version = binder::Integer(r.frame, "version", "request");
    r.id = binder::Text(r.frame, "id", "request");
    r.op = binder::Text(r.frame, "op", "request");
    return r;
  }

  // Waits first and closes afterwards, so requests already taken can still finish with their
  // agents and session. The "stop" operation closes first instead.
  std::string Finish(const std::string& error) {
    WaitIdle();
    Close();
    return error;
  }

  // Runs the request in a task of its own, reaping the tasks that have finished.
  void Spawn(Request request) {
    // Joining under the lock cannot deadlock: a task puts itself on done_ as its last work under
    // this same lock, so a task found there no longer needs it.
    std::lock_guard lock(flight_mu_);
    for (auto it : done_) {
      it->join();
      tasks_.erase(it);
    }
    done_.clear();
    // Counted before the thread starts, so that WaitIdle cannot see zero while a task is on its
    // way.
    ++in_flight_;
    // An empty slot comes first because the task must capture its own place in the list.
    tasks_.emplace_back();
    auto self = std::prev(tasks_.end());
    *self = std::thread([this, self, request = std::move(request)] {
      Answer(request);
      // The lock also keeps a very quick task from listing itself before Spawn has stored its
      // thread object.
      std::lock_guard lock(flight_mu_);
      // A thread cannot join itself, so it leaves its place for the next Spawn or WaitIdle to
      // reap.
      done_.push_back(self);
      --in_flight_;
      idle_.notify_all();
    });
  }

  // Must be called from the reading loop's thread. That thread is also the only one to call Spawn,
  // so no new task can appear during the wait.
  void WaitIdle() {
    std::unique_lock lock(flight_mu_);
    idle_.wait(lock, [&] { return in_flight_ == 0; });
    // Joins every thread still listed, including those on done_, so both lists can then be emptied
    // together.
    for (std::thread& t : tasks_) t.join();
    tasks_.clear();
    done_.clear();
  }

  // Stops every agent and forgets the reader state; running it twice changes nothing.
  void Close() {
    agents_.Stop();
    std::lock_guard lock(mu_);
    // Never set back to false. An Open still talking to its device sees it and closes its session
    // instead of installing it.
    closed_ = true;
    StopReader();
    if (receiver_) receiver_->Close();
    receiver_.reset();
  }

  // Under mu_: the poller first (it uses the session), then the session.
  void StopReader() {
    if (poller_) poller_->Stop();
    poller_.reset();
    // Closed explicitly, because a running request may hold its own shared_ptr and the reset below
    // would then not end the session.
    if (session_) session_->Close();
    session_.reset();
  }

  // Hands out a shared copy, so the caller can do slow network work without mu_ while another
  // request replaces or closes the session.
  std::shared_ptr<manager::Session> Current() {
    std::lock_guard lock(mu_);
    if (!session_) throw Failure("connect to a device first");
    return session_;
  }

  // The same dump settings as Dump, for the plain json type. A write error is dropped, since no
  // request waits for an event.
  void Emit(const json& event) {
    writer_.WriteText(event.dump(-1, ' ', false, json::error_handler_t::replace));
  }

  // Turns the result of Dispatch, or whatever standard exception it throws, into the reply for
  // this id.
  void Answer(const Request& request) {
    ordered_json reply = ordered_json::object();
    std::string values;  // a walk's value entries as text, for its result's empty "values" list
    try {
      ordered_json result = Dispatch(request, &values);
      reply["id"] = request.id;
      reply["ok"] = true;
      reply["result"] = std::move(result);
    } catch (const std::exception& e) {
      // Entries gathered before a failure must not get into the error reply.
      values.clear();
      reply = ordered_json::object();
      reply["error"] = e.what();
      reply["id"] = request.id;
      reply["ok"] = false;
    }
    // The splice relies on the keys keeping the order in which they were set. A walk's text ends
    // in "values":[]}}, and inserting three characters before the end puts the entries between the
    // brackets.
    std::string text = Dump(reply);
    // "values" is the last member of the result, the result the last of the reply.
    if (!values.empty() && text.ends_with("[]}}")) text.insert(text.size() - 3, values);
    // Assigning a new string lets go of the buffer, which clear() would keep, before the possibly
    // large text is written.
    values = std::string();
    const std::string error = writer_.WriteText(text);
    // Both conditions matter: the write failed and the text is over the frame limit, so a short
    // refusal can still get through.
    if (!error.empty() && text.size() > framechannel::kMaxFrameLength) {
      // Answered rather than left to the caller's time-out, which for a walk is half an hour.
      ordered_json refusal = ordered_json::object();
      refusal["error"] = "the answer is too large to send: " + error;
      refusal["id"] = request.id;
      refusal["ok"] = false;
      writer_.WriteText(Dump(refusal));
    }
    // Any other reply that cannot be written is left to the time-out.
  }

  template <typename T, typename Decode>
  static T Arguments(const Request& r, Decode decode) {
    // Puts the operation's name before any decoding error, so the caller sees which request was
    // wrong.
    try {
      return decode(r.frame);
    } catch (const std::exception& e) {
      throw Failure(fmt::format("invalid {} request: {}", r.op, e.what()));
    }
  }

  // Returns the result object or throws, and Answer makes the error reply from the exception. Only
  // read_walk fills values.
  ordered_json Dispatch(const Request& r, std::string* values) {
    if (r.version != 1) throw Failure("protocol version must be 1");
    ordered_json result = ordered_json::object();
    const std::string& op = r.op;
    if (op == "hello") {
      result["capabilities"] = ordered_json::array({"snmp_v1"});
      return result;
    }
    if (op == "agents_start") {
      // All devices are decoded before the engine is called, so one bad entry means that none of
      // them is started.
      auto devices = Arguments<std::vector<model::Device>>(r, [](const json& j) {
        std::vector<model::Device> out;
        const json& list = binder::List(j, "devices", "request");
        for (size_t i = 0; i < list.size(); ++i) {
          out.push_back(model::DeviceFromJson(list[i], fmt::format("devices[{}]", i)));
        }
        return out;
      });
      return StartedList(agents_.Start(devices));
    }
    if (op == "agent_start") {
      auto device = Arguments<model::Device>(r, [](const json& j) {
        // A missing device is passed on as JSON null, which leaves the verdict to the device
        // decoder.
        auto it = j.find("device");
        return model::DeviceFromJson(it == j.end() ? json() : *it, "device");
      });
      return StartedList({agents_.StartOne(device)});
    }
    if (op == "agents_stop") {
      agents_.Stop();
      return result;
    }
    if (op == "agent_set" || op == "agent_stop" || op == "agent_trap" || op == "agent_points") {
      const DeviceParams p = Arguments<DeviceParams>(r, DecodeDeviceParams);
      if (op == "agent_stop") {
        agents_.StopOne(p.device);
      } else if (op == "agent_points") {
        ordered_json page = PointsPage(agents_.Points(p.device), p.after, p.max_bytes);
        result["points"] = std::move(page["points"]);
        result["more"] = page["more"];
      } else if (op == "agent_set") {
        // Answers with the point as the engine returns it, not with the request's text.
        result["point"] = model::ToJson(agents_.SetValue(p.device, p.oid, p.value, p.hex));
      } else {
        // The bindings are checked before the targets, so that a bad binding fails even a
        // device without targets.
        ordered_json list = ordered_json::array();
        for (const agent::Result& one : agents_.SendTrap(p.device, {p.notification, p.varbinds})) {
          list.push_back(agent::ToJson(one));
        }
        result["results"] = std::move(list);
      }
      return result;
    }
    // Every other name ends up here, so an unknown operation is refused in Reader only after its
    // arguments have been decoded.
    const ReaderParams p = Arguments<ReaderParams>(r, DecodeReaderParams);
    return Reader(op, p, values);
  }

  static std::vector<proto::OID> ParseOIDs(const std::vector<std::string>& texts) {
    std::vector<proto::OID> out;
    out.reserve(texts.size());
    for (const std::string& t : texts) out.push_back(proto::ParseOID(t));
    return out;
  }

  // The unsigned type matters: the byte 80 gives "80" rather than a negative number.
  static std::string LowerHex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
  }

  // The manager session, its poller and the trap receiver.
  ordered_json Reader(const std::string& op, const ReaderParams& p, std::string* values) {
    ordered_json result = ordered_json::object();
    if (op == "read_open") return Open(p.target);
    if (op == "read_get") {
      std::shared_ptr<manager::Session> s = Current();
      const manager::Gathered got = s->GetMany(ParseOIDs(p.oids), 20);
      // A get is all or nothing: values read before the problem are dropped. A walk returns its
      // problem together with what it gathered.
      if (!got.problem.empty()) throw Failure(got.problem);
      result["values"] = manager::Points(got.values);
      return result;
    }
    if (op == "read_set") {
      std::shared_ptr<manager::Session> s = Current();
      // OID and value are both parsed before anything is sent to the device.
      const proto::OID oid = proto::ParseOID(p.point.oid);
      const proto::Value value = proto::ParseValue(p.point.type, p.point.value, p.point.hex);
      result["values"] = manager::Points(s->Set({{oid, value}}));
      return result;
    }
    if (op == "read_walk") {
      std::shared_ptr<manager::Session> s = Current();
      // Without a root the walk covers everything under 1.3.6.1.
      const proto::OID root = proto::ParseOID(p.root.empty() ? "1.3.6.1" : p.root);
      size_t reported = 0;
      manager::Gathered got = s->Walk(
          root,
          [&](size_t count) {
            // Sends progress only after at least 250 more values. Counts of 100, 260, 400 and 520
            // give events at 260 and 520, as the second threshold is 510.
            if (count < reported + 250) return;
            reported = count;
            Emit(json{{"count", count}, {"event", "walk_progress"}});
          },
          p.room);
      result["problem"] = got.problem;
      result["values"] = ordered_json::array();
      // The entries go out as text: a tree of up to 200,000 entries, copied once more into the
      // reply's own type, took many times the values' size.
      for (const proto::VarBind& b : got.values) {
        // Commas go between entries and no brackets are added, since Answer inserts the text into
        // an existing empty list.
        if (!values->empty()) *values += ',';
        *values += manager::PointText(b);
      }
      // Swapping with an empty vector frees the memory, which clear() would not, before the reply
      // is put together.
      std::vector<proto::VarBind>().swap(got.values);
      return result;
    }
    if (op == "read_poll") {
      // Parsed before the old poller is touched, so an OID that makes the parser throw leaves the
      // current polling running.
      std::vector<proto::OID> oids = ParseOIDs(p.oids);
      std::lock_guard lock(mu_);
      if (poller_) poller_->Stop();
      poller_.reset();
      // An empty list is thus the way to stop polling. A missing session is answered with false
      // here, not with the error that Current throws.
      if (oids.empty() || !session_) {
        result["polling"] = false;
        return result;
      }
      const auto every = std::chrono::milliseconds(std::max<int64_t>(p.every_ms, 200));
      // The callback must not take mu_. StopReader and this branch call Stop while holding it, so
      // a Stop that waits for a running callback would hang.
      poller_ = manager::StartPoller(
          session_, std::move(oids), every, [this](json values, const std::string& problem) {
            Emit(json{
                {"event", "read_values"}, {"problem", problem}, {"values", std::move(values)}});
          });
      result["polling"] = true;
      return result;
    }
    if (op == "read_close") {
      std::lock_guard lock(mu_);
      StopReader();
      return result;
    }
    if (op == "traps_listen") {
      std::string id;
      // An empty text decodes without error, so the length check is what refuses it. Five bytes
      // are ten hex digits.
      if (!DecodeHex(p.engine_id, &id) || id.size() < 5) {
        throw Failure("the trap receiver needs an engine ID of at least 5 bytes");
      }
      std::lock_guard lock(mu_);
      // The old receiver is closed first so that the new one can use the same address and port. If
      // Listen throws, no receiver is left.
      if (receiver_) receiver_->Close();
      receiver_.reset();
      receiver_ =
          manager::Receiver::Listen(p.ip, p.port, p.users, id, [this](json event) { Emit(event); });
      result["listening"] = true;
      return result;
    }
    if (op == "traps_stop") {
      std::lock_guard lock(mu_);
      if (receiver_) receiver_->Close();
      receiver_.reset();
      return result;
    }
    throw Failure("unknown operation " + op);
  }

  static bool DecodeHex(const std::string& text, std::string* out) {
    // Checking length and digits first means std::stoi below only gets two valid hex digits. On
    // failure *out is left as it was.
    if (text.size() % 2 != 0 ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return false;
    }
    std::string bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
      // Two digits make one byte: "1a" becomes 26.
      bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    *out = std::move(bytes);
    return true;
  }

  ordered_json Open(const model::Target& target) {
    {
      // The old session ends before the new device is tried, so after a failed open there is none
      // and later reads ask to connect first.
      std::lock_guard lock(mu_);
      StopReader();
    }
    // Connecting and the first read run without mu_, so a slow device does not hold up other
    // reader operations or Close.
    std::shared_ptr<manager::Session> s = manager::Session::Open(target);
    std::vector<proto::OID> system;
    // Builds 1.3.6.1.2.1.1.1.0 to 1.3.6.1.2.1.1.6.0, the first six scalars of the system group.
    // Reading them also proves that the device answers before the session is installed.
    for (uint32_t i = 1; i <= 6; ++i) system.push_back(proto::OID{1, 3, 6, 1, 2, 1, 1, i, 0});
    const manager::Gathered got = s->GetMany(system, 6);
    if (!got.problem.empty()) {
      s->Close();
      throw Failure(got.problem);
    }
    ordered_json result = ordered_json::object();
    result["engine_id"] = LowerHex(s->EngineID());
    result["system"] = ordered_json(manager::Points(got.values));
    std::lock_guard lock(mu_);
    // Checked under the lock that Close holds when it sets the flag: either the session is refused
    // here, or Close finds it installed and closes it.
    if (closed_) {
      s->Close();
      throw Failure("the SNMP engine is stopping");
    }
    // An open that overlapped this one installed its session meanwhile: close it rather than
    // leave its socket open and unowned.
    StopReader();
    session_ = std::move(s);
    return result;
  }

  framechannel::FrameFdWriter writer_;
  agent::Engine agents_;

  std::mutex mu_;  // the reader state
  bool closed_ = false;
  // Shared with the requests and the poller that use it, whereas the poller and the receiver have
  // this class as their only owner.
  std::shared_ptr<manager::Session> session_;
  std::unique_ptr<manager::Poller> poller_;
  std::unique_ptr<manager::Receiver> receiver_;

  std::mutex flight_mu_;
  std::condition_variable idle_;
  // Tasks started whose work is not finished. A task on done_ no longer counts, although its
  // thread may not be joined yet.
  int in_flight_ = 0;
  // A list, because the iterators held by tasks and by done_ must stay valid while other entries
  // come and go.
  std::list<std::thread> tasks_;
  std::vector<std::list<std::thread>::iterator> done_;
};

}  // namespace

// Blocks the calling thread until the loop ends. Run joins all request threads before it returns,
// so none of them outlives this local server.
std::string Serve(int in_fd, int out_fd) {
  Server server(out_fd);
  return server.Run(in_fd);
}

}  // namespace snmp::worker

// The SNMP tool of the main program: keeps the project's snmp section, owns the one SNMP engine
// worker process (started on the first request that needs it, released when nothing does),
// the run state of the simulated devices, the request and trap logs and the MIB store, and tells
// listeners which push topics changed.
//
// Locks, in the order they are taken: starts_ (one start of the devices at a time), edits_
// (every read-change-save of the section), lifecycle_ (starting or closing the worker), mu_
// (the run state), then a numbered log's or the MIB store's own. Listeners, project reads and
// saves, worker requests and the shell's lab functions run with no service lock held, except
// the section's save under edits_ and hello and the worker's close under lifecycle_.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pyjson/value.h"
#include "snmp/model/model.h"
#include "snmp/profiles/profiles.h"
#include "snmp/service/config.h"
#include "snmp/service/library.h"
#include "tools/numlog/numlog.h"
#include "tools/worker/worker.h"

namespace snmp::service {

// Access to the project's snmp section (the project service implements it).
class Projects {
 public:
  virtual ~Projects() = default;
  // The section, or null when the project has none (or not an object).
  virtual pyjson::ObjectPtr SNMP() = 0;
  // Stores the section whole; throws what the project's save throws.
  virtual void SaveSNMP(pyjson::ObjectPtr section) = 0;
};

// Functions that put device addresses on the lab card; either may be empty.
struct LabCard {
  std::function<void(const std::string& address, const std::string& owner)> Ensure;
  std::function<void()> Release;
};

struct LabDevice {
  std::string id;
  std::string name;
  std::string lab_ip;
  int64_t port = 0;
  friend bool operator==(const LabDevice&, const LabDevice&) = default;
};

struct DeviceStatus {
  std::string id, name, profile, kind, address;
  bool network = false;
  bool on_network = false;
  std::string local, state, error;
  int64_t points = 0;
};

struct ReaderStatus {
  std::string state, message, target;
  pyjson::ListPtr system;
  std::string engine_id;
  int64_t walk_count = 0;
  int64_t values = 0;
  int64_t polled = 0;
  int64_t every_ms = 0;
  std::string problem;
};

struct TrapStatus {
  bool listening = false;
  std::string address, message;
};

struct Status {
  std::string role, engine, message;
  std::vector<DeviceStatus> devices;
  int64_t running = 0;
  ReaderStatus reader;
  TrapStatus traps;
  int64_t requests_last = 0;
  int64_t traps_last = 0;
  // The JSON form (keys in the order above).
  pyjson::ObjectPtr ToObject() const;
};

// The outcome of one notification to one trap target.
struct TrapResult {
  std::string target;
  bool ok = false;
  std::string text;
};

// The worker's time-outs per operation.
inline constexpr tools::worker::Duration kHelloWait{10000};
inline constexpr tools::worker::Duration kAgentsWait{60000};
inline constexpr tools::worker::Duration kValuesWait{10000};
inline constexpr tools::worker::Duration kTrapWait{20000};
inline constexpr tools::worker::Duration kPollWait{10000};
inline constexpr tools::worker::Duration kSetWait{30000};
inline constexpr tools::worker::Duration kCloseWait{30000};
inline constexpr tools::worker::Duration kListenWait{30000};
inline constexpr tools::worker::Duration kTrapsStopWait{10000};

// The most OIDs one poll asks for, and the interval range of polling.
inline constexpr size_t kMaxPolled = 500;
inline constexpr int64_t kMinEveryMS = 200;
inline constexpr int64_t kMaxEveryMS = 3600000;
// The most devices a section takes from AddDevice and the imports: the status, pushed on every
// change, then stays near a megabyte.
inline constexpr size_t kMaxDevices = 1000;
// The largest file an import reads (50 MiB).
inline constexpr size_t kMaxImportBytes = 52428800;

// The waits of a session's open and walk: the target's time-out (at least 2 s) for every try of
// the three exchanges plus three, and room for the rest.
tools::worker::Duration OpenWait(const model::Target& target);
tools::worker::Duration WalkWait(const model::Target& target);

// The reader's status line of a target: "host:port (version, community c)" or "(v3, user u)";
// empty without a host.
std::string Describe(const model::Target& target);

// OID texts cut of white space and one leading ".", without empties and repeats, in the order
// of first occurrence.
std::vector<std::string> Trimmed(const std::vector<std::string>& oids);
// The texts in OID order (arcs compared as unsigned numbers, a prefix first); a text that is no
// OID sorts as the empty OID.
std::vector<std::string> SortedOIDs(std::vector<std::string> keys);
// Whether the OID text lies below one of the standard objects that are always polled (the
// system group, interface names and states, sensors, UPS alarms and battery, NTP, CPU load).
bool IsKeyOID(std::string_view oid);

// Where the trap receiver listens and whose v3 notifications it accepts.
struct TrapSettings {
  std::string ip;
  int64_t port = 0;
  std::vector<model::User> users;
};

// A device made from a file or the reader, with the problems of the rows left out
// ("Line %d: %s"): the first 1,000, then one line that counts the rest.
struct Imported {
  model::Device device;
  std::vector<std::string> problems;
};

class Service {
 public:
  using Listener = std::function<void(const std::string& topic)>;

  // No worker is started and the project is not read. An empty spawner means
  // tools::worker::Spawn; an empty logf writes nothing.
  Service(std::shared_ptr<Projects> projects, std::string executable, const std::string& data_dir,
          tools::worker::Spawner spawner, Logf logf);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void OnChange(Listener listener);
  // The section with defaults (Load).
  service::Config Config();
  Status GetStatus();

  // Devices. Kind-1 apperr::Error for bad settings and unknown devices, kind 3 for the worker.
  Status Start();
  void Stop();
  void Autostart();
  Status StartDevice(const std::string& id);
  Status StopDevice(const std::string& id);
  bool Running();
  model::Device AddDevice(const std::string& profile);
  // take_points: store the record's points too (imports); else the stored ones stay.
  model::Device UpdateDevice(model::Device device, bool take_points);
  // UpdateDevice without points, answered in the device's document form without passwords
  // (as DeviceToPy gives it): the stored points as they are stored, never made into records.
  pyjson::Value UpdateSettings(model::Device device);
  void DeleteDevice(const std::string& id);
  // A page of a device's points, decorated with their MIB names: the running agent's points
  // with their current values in OID order (live), else the stored ones in their order. The
  // page holds the points after the one whose OID is `after` ("" = from the first; an OID no
  // point has: from the first point whose OID sorts after it), as many as come to at most
  // max_bytes of answer text and at least one; `next` is the OID of its last point when more
  // follow, else "". Only the page's points are made into objects.
  struct PointList {
    pyjson::ListPtr points;
    bool live = false;
    std::string next;
  };
  PointList Points(const std::string& id, const std::string& after = "",
                   size_t max_bytes = SIZE_MAX);
  pyjson::ObjectPtr SetValue(const std::string& id, const std::string& oid,
                             const std::string& value, bool hex);
  std::vector<profiles::Action> Actions(const std::string& id);
  std::vector<TrapResult> Trigger(const std::string& id, const std::string& action);

  // The reader of one real device. Failures are kind-1 apperr::Error values; the walk runs on a
  // task of the service and reports only through the reader's state.
  // Stores the target (a blank password of the stored user keeps the stored one), opens the
  // session and starts the first walk.
  Status Connect(model::Target target);
  // A walk below root ("" for the whole device), from "connected" or "failed" only. A walk from
  // the top replaces the table; any other adds to it, replacing the rows of the OIDs it brings
  // again. The table holds at most 200,000 values of at most 15 MiB of entry text: a walk that
  // would pass them stops there with the walk's problem text, keeping what the table holds.
  Status Walk(const std::string& root);
  // Forgets the reader's state and closes the session; never fails.
  Status Disconnect();
  // Writes one value to the device; its answer, decorated.
  pyjson::ListPtr SetDevice(const model::Point& point);
  Status SetPoll(int64_t every_ms);
  Status Watch(const std::vector<std::string>& oids);
  // The table's value objects in OID order, each with `key` and `polled`, made afresh from the
  // stored texts (keys sorted).
  pyjson::ListPtr Values();
  // {"values": Values()} in the answer style (keys sorted, no blanks, a final line feed),
  // joined from texts kept per value so that a poll cycle re-encodes only what it changed.
  // The answer is kept: after a poll cycle the next one is copied from it with only the
  // changed values' texts replaced. A returned text is never changed while it is held.
  std::shared_ptr<const std::string> ValuesAnswer();
  // A page of it: the kept answer itself when `after` is empty and its rows come to at most
  // max_bytes; else {"next": the OID of the page's last row, or "" on the last page, "values":
  // the rows whose OIDs sort after `after` (all for ""), as many as come to at most max_bytes
  // and at least one}, in the same style.
  std::shared_ptr<const std::string> ValuesPage(const std::string& after, size_t max_bytes);

  // The trap receiver and the role.
  Status Listen(TrapSettings settings);
  Status StopListening();
  // Opens the receiver again when the section says it was open; failures go to the log.
  void AutoListen();
  Status SetRole(const std::string& role);

  // Devices from files and from the reader's table, and a device's points as a file. A file is
  // read until its points pass a device's 100,000 ("<name> has more than 100000 points; at most
  // 100000 are allowed"); a device whose start request would not fit the engine's frame is
  // refused (CheckFits), as are points that would make a stored device so.
  Imported ImportDevice(const std::string& format, const std::string& name,
                        const std::string& text);
  Imported SaveReadDevice(const std::string& name);
  struct Exported {
    std::string csv;
    std::string name;
  };
  Exported ExportCSV(const std::string& id);
  void SavePoints(const std::string& id, const std::vector<model::Point>& points);

  // Lab network.
  void SetLabCard(LabCard card);
  void SetNetwork(std::function<bool()> on_lab);
  std::map<std::string, std::string> CardAddresses();
  std::vector<LabDevice> LabDevices();
  void SetLabIPs(const std::map<std::string, std::string>& addresses);
  // Restarts the running devices (in the background) when their addresses moved.
  void NetworkChanged();

  // Stops the worker and joins the background tasks; the section is left as it is.
  void Close();

  // The engine event handler handed to the spawner.
  void OnEvent(const pyjson::ObjectPtr& event);

  tools::numlog::Log Requests{1000};
  tools::numlog::Log Traps{1000};
  Library MIBs;

  // The owner label of a device's lab address.
  static std::string Owner(const std::string& name);

 private:
  struct DeviceState {
    std::string state;  // "running" or "failed"
    std::string error;
  };
  // A failed device's state; its error, which may quote settings of any length from the stored
  // section, is cut to kMaxDeviceError bytes for the status rows.
  static constexpr size_t kMaxDeviceError = 1000;
  static DeviceState Failed(std::string error);
  // The reader's connection to a real device; "disconnected" while none is open.
  struct ReaderState {
    std::string state = "disconnected";
    std::string message;
    model::Target target;
    pyjson::ListPtr system;
    std::string engine_id;
    int64_t walk_count = 0;
    // OID text -> the value object as Values shows it (with `key` and `polled`), held only as
    // the text that the answer of Values writes: a table of 200,000 values then costs little
    // more than their texts. A new value or flag replaces the text. Absent while disconnected.
    struct Row {
      std::string json;
      // The row's place in `order`; kNoPlace while it is not in the order.
      uint32_t place = kNoPlace;
      // The size of the value's entry as the worker sends it (model::EntryTextSize).
      uint32_t entry = 0;
    };
    static constexpr uint32_t kNoPlace = static_cast<uint32_t>(-1);
    using Table = std::unordered_map<std::string, Row>;
    std::optional<Table> table;
    // The rows' entry sizes plus one each: the table's entry text, joined by commas, plus one.
    // With the row count it stays within the worker's limits of one walk (model::kMaxReadValues
    // and kMaxReadText) across walks, polls and writes.
    size_t text = 0;
    // The table's rows in OID order (node addresses stay valid while the table lives).
    std::vector<Table::value_type*> order;
    std::vector<std::string> polled;
    std::unordered_set<std::string> polled_set;
    std::string problem;
    // The last text of ValuesAnswer (none: made in full next time), the offset just after each
    // row's text in it, and the places of rows whose text changed since. `spare` is an earlier
    // text whose buffer the next one reuses once nobody holds it.
    std::shared_ptr<std::string> answer;
    std::vector<size_t> answer_ends;
    std::vector<size_t> changed;
    std::shared_ptr<std::string> spare;
  };
  // Holds the busy count from before a request until its state is recorded, so that no idle
  // release closes the worker in between.
  class Busy {
   public:
    explicit Busy(Service& s);
    ~Busy();

   private:
    Service& s_;
  };

  void changed(const std::string& topic);
  void log(const std::string& line);
  Loaded read();
  // The section as a record shared by readers that change nothing; read again only when the
  // project holds another section object (sections are replaced, never changed in place). It
  // keeps each device's settings and its number of points, not the points: those stay in the
  // project's section alone, and a page of them is read from there. `section`, when given, is
  // set to the section the record stands for.
  struct Shared {
    service::Config config;  // devices without their points
    std::vector<size_t> point_counts;
  };
  std::shared_ptr<const Shared> sharedConfig(pyjson::ObjectPtr* section = nullptr);
  // Throws a kind-1 error when the stored section could not be read, so that a save never
  // replaces settings that were only unreadable.
  void save(const Loaded& loaded);
  void saveQuietly(const std::function<bool(service::Config&)>& change);
  // UpdateDevice without points on the stored document itself: the devices' settings are read
  // without their points, the device's are made anew around its stored points, every other
  // device is shared. False when the stored section is not the one last known to convert (the
  // typed path then runs). Callers hold edits_.
  // The stored device is given in `stored`, or its document form without passwords in
  // `answer`, whichever is asked for.
  bool updateSettingsInPlace(model::Device& device, model::Device* stored, pyjson::Value* answer);
  // The stored section with its device list, when it is the one last known to convert (what
  // an edit in place may start from); else null.
  pyjson::ObjectPtr knownGoodSection(const pyjson::List** devices);
  // After an edit in place replaced the section `before` by `after`: `after` is known to
  // convert, and when the shared reading stood for `before` it stands for `after`, with the
  // settings of device `at` replaced by `settings` when given (its points not among them).
  void savedInPlace(const pyjson::ObjectPtr& before, const pyjson::ObjectPtr& after,
                    const model::Device* settings, size_t at);
  // SetValue on the stored document itself, copying only the path to the point; false when
  // the stored section is not the one last known to convert (the typed path then runs).
  bool setValueInPlace(const std::string& id, const std::string& oid, const std::string& value,
                       bool hex, model::Point& point);
  pyjson::ObjectPtr call(const std::string& op, const pyjson::ObjectPtr& args,
                         tools::worker::Duration timeout);
  std::shared_ptr<tools::worker::Process> worker();
  static bool hasCapability(const pyjson::ObjectPtr& reply, const std::string& name);
  void releaseIfIdle();
  Status start();
  void stop();
  void saveAndRestart(const std::function<void(service::Config&)>& change);
  bool deviceRunning(const std::string& id);
  // The device as the worker gets it; throws a kind-1 error with the reason it cannot go.
  model::Device prepare(const model::Device& device, bool lab);
  std::map<std::string, DeviceState> startAll(const std::vector<model::Device>& devices);
  bool onLab();
  void ensureOnCard(const model::Device& device);
  void markStarting(const std::string& id, const std::string& address);
  void clearStarting();
  void releaseCard();
  static std::string answersAt(bool lab, const model::Device& device);
  void runTask(std::function<void()> task);
  bool closing();
  std::string secretsRedacted(std::string line);

  // The reader's background walk and the poll restart, for the connection of `generation`: a
  // result for a connection that was replaced or closed meanwhile is dropped.
  void walk(const std::string& root, uint64_t generation);
  void repoll(uint64_t generation);
  uint64_t currentGeneration();
  void mergeValues(const pyjson::Object& event);
  // ValuesAnswer under mu_.
  std::shared_ptr<const std::string> valuesAnswer();
  // Gives a stored row a new text, and notes the change for the kept answer. Callers hold mu_.
  void setRow(ReaderState::Row& row, std::string json);
  // Forgets the kept answer, keeping its buffer for the next one. Callers hold mu_.
  void dropAnswer();
  // A decorated value object as a row: its OID, its text with the `key` and `polled` flags
  // (polled: the OID is in `polled`), and its entry size. Needs no lock.
  struct Prepared {
    std::string oid;
    std::string json;
    size_t entry = 0;
  };
  static Prepared prepare(const pyjson::ObjectPtr& value,
                          const std::unordered_set<std::string>& polled);
  // Under mu_: stores the row, unless a new one would pass the table's value cap (kFull) or the
  // row would take the text past the budget (kNoText). putValue prepares it first.
  enum class Put { kAdded, kReplaced, kFull, kNoText };
  Put store(Prepared row);
  Put putValue(const pyjson::ObjectPtr& value) { return store(prepare(value, reader_.polled_set)); }
  // Under mu_: order = the table's rows sorted by OID.
  void sortTable();
  // too_many: the file held more points than a device may; refused with the device's name.
  Imported addImported(const std::string& format, const std::string& name,
                       std::vector<model::Point> points, const std::vector<std::string>& problems,
                       bool too_many = false);

  void logRequest(const pyjson::Object& event);
  void logWrite(const pyjson::Object& event);
  void logTrap(const pyjson::Object& event);
  void workerFailed(const pyjson::Object& event);

  const std::shared_ptr<Projects> projects_;
  const std::string executable_;
  tools::worker::Spawner spawn_;
  Logf logf_;

  std::mutex notify_mu_;
  std::vector<Listener> notify_;

  std::mutex starts_;
  std::mutex edits_;
  std::mutex lifecycle_;
  std::mutex mu_;
  std::shared_ptr<tools::worker::Process> process_;
  // A worker that ended on its own, kept until the next start or Close: its last reference
  // must not go on its own event thread.
  std::shared_ptr<tools::worker::Process> dead_;
  std::string failure_;
  std::map<std::string, DeviceState> devices_;
  ReaderState reader_;
  // Bumped by every Connect and Disconnect.
  uint64_t reader_generation_ = 0;
  bool listening_ = false;
  std::string trap_text_;
  std::function<bool()> network_;
  std::map<std::string, std::string> bound_;
  std::map<std::string, std::string> starting_;
  LabCard lab_card_;
  int busy_ = 0;
  // The section last saved or read whole without a fault: the same object in the project needs
  // no second strict reading. Held weakly, like the section the shared reading stands for: a
  // section the project has let go (a new project, a newer edit) is freed, not kept here.
  std::weak_ptr<pyjson::Object> known_good_;
  std::weak_ptr<pyjson::Object> shared_section_;
  std::shared_ptr<const Shared> shared_config_;
  // Held by the one whole reading of sharedConfig that runs; taken after no other lock.
  std::mutex shared_load_;

  std::mutex tasks_mu_;
  bool closing_ = false;
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Task> tasks_;
};

}  // namespace snmp::service

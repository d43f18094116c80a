// The sample writer, signal access, snapshot reads and the automation on in-memory IED
// simulators (testdata/memory_ied.py).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "apperr/error.h"
#include "deadband/deadband.h"
#include "runtime/coordinator.h"
#include "runtime/pyval/pyval.h"
#include "runtime/values/sample_writer.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using pyjson::Value;

// Runs a Coordinator against simulated IED workers started from a Python script and judges it by
// four traces: what a write returns, the batch sizes the worker recorded, the events on the bus
// and the values in the table. Rig wires the in-memory bus, project and clock into the
// Coordinator, and its Run installs models, runs and sources under the state lock, so a test
// begins in the "running" state. Automation passes happen when a test calls Automate. Events pile
// up until Take removes them and batch sizes add up over a test, so later expectations depend on
// earlier steps.
const std::string kMemoryIed = TRV_SOURCE_DIR "/src/runtime/testdata/memory_ied.py";

struct Event {
  std::string kind;
  pyjson::ObjectPtr payload;
};

// Keeps published events in order of arrival. The mutex is needed because IEDs write side by side
// and may publish from several threads.
class Bus final : public runtime::Bus {
 public:
  pyjson::ObjectPtr Publish(const std::string& kind, const pyjson::ObjectPtr& payload) override {
    std::lock_guard lock(mu);
    events.push_back({kind, payload});
    return payload;
  }
  // Returns the events of one kind and removes them, leaving other kinds in place, so a second
  // call counts only what came since. Copying and erasing under one lock means no event published
  // in between is erased unseen.
  std::vector<Event> Take(const std::string& kind) {
    std::lock_guard lock(mu);
    std::vector<Event> out;
    for (auto& e : events) {
      if (e.kind == kind) out.push_back(e);
    }
    std::erase_if(events, [&](const Event& e) { return e.kind == kind; });
    return out;
  }
  std::mutex mu;
  std::vector<Event> events;
};

// Hands out whatever document the test put in doc and records each stored source as one line of
// text, which lets a test show that a refused source never got as far as the project.
class Store final : public runtime::Project {
 public:
  pyjson::ObjectPtr Current() override { return doc; }
  void AssignIP(const std::string&, const std::string&) override {}
  void NodeData(const std::string&, const pyjson::ObjectPtr&) override {}
  void Source(const std::string& ied, const std::string& ref,
              const pyjson::ObjectPtr& spec) override {
    stored.push_back(ied + " " + ref + " " + pyjson::Compact(spec));
  }
  pyjson::ObjectPtr doc;
  std::vector<std::string> stored;
};

// A signal object of the project.
Value Sig(const std::string& ref, const std::string& kind, const std::string& fc,
          Value value = Value(), bool writable = true) {
  return pyval::Obj({"ref", ref, "kind", kind, "fc", fc, "writable", writable, "value", value});
}

pyjson::ObjectPtr IedObject(const std::string& id, std::vector<Value> signals, bool bands = true) {
  auto list = pyjson::NewList();
  for (auto& s : signals) list->push_back(std::move(s));
  return pyval::Obj({"id", id, "name", id, "scd_deadbands", bands, "signals", list});
}

// Member order matters: the Coordinator holds a pointer to the clock, so c is declared after it
// and is destroyed first.
struct Rig {
  Rig() {
    Options opt;
    opt.native_dir = "/nonexistent";
    opt.bus = bus;
    opt.project = store;
    opt.clock = &clock;
    // No cycle runs by itself: the tests call the automation by hand.
    opt.wait = [](double, std::stop_token stop) {
      // The predicate is never true and nothing notifies the variable, so the wait ends only when
      // a stop is requested. That keeps a background cycle from running yet still lets its thread
      // finish.
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
      return false;
    };
    c = std::make_unique<Coordinator>(std::move(opt));
  }
  // Closing first ends the Coordinator's work while the runs, bus, store and clock are still
  // alive.
  ~Rig() { c->Close(); }

  // Starts fake simulators for the IEDs of the project and sets the run "running".
  void Run(const std::vector<pyjson::ObjectPtr>& ieds, const std::string& sources = "[]") {
    auto list = pyjson::NewList();
    for (const auto& ied : ieds) list->push_back(ied);
    store->doc = pyval::Obj({"ieds", list, "sources", pyjson::Decode(sources)});
    std::vector<Coordinator::Entry> entries;
    std::set<std::string> ids;
    for (const auto& ied : ieds) {
      auto model = std::make_shared<const IedModel>(ied);
      // The same model object serves the run and its table, so references resolve alike in both.
      // The worker and the actor are started before the run is handed to the Coordinator below.
      auto run = std::make_shared<Running>(model, c->tables().ForModel(model), ied);
      run->worker = native::StartIed(kMemoryIed, {});
      run->actor.Start();
      entries.push_back({model->id(), run});
      ids.insert(model->id());
      runs[model->id()] = run;
    }
    // The entries, the sources and the state change under one hold of the lock, with "running" set
    // last, so no other thread that takes the lock sees a running state without its IEDs or
    // sources.
    std::lock_guard lock(c->StateLock());
    c->ReindexLocked(entries);
    c->SetRunLocked(entries);
    c->LoadSourcesLocked(*store->doc, ids, pyjson::Value());
    c->SetStateLocked("running");
  }
  // Talks to the worker directly, past the Coordinator and the actor, to script its behaviour or
  // read its counters. A reply that is not an object becomes an empty one, and an id that Run did
  // not start throws.
  pyjson::ObjectPtr Fake(const std::string& id, const std::string& op,
                         const std::string& payload = "{}") {
    auto r = runs.at(id)->worker->Request(op, 10s, pyjson::Decode(payload).AsObject());
    return r && r->IsObject() ? r->AsObject() : pyjson::NewObject();
  }
  // The sizes of the batches the worker has recorded so far, as text. The list is not reset
  // between calls: one more batch of 1 turns "[1,2]" into "[1,2,1]".
  std::string Batches(const std::string& id) {
    return pyjson::Compact(Fake(id, "fake_stats")->Get("batches").value());
  }
  std::shared_ptr<Bus> bus = std::make_shared<Bus>();
  std::shared_ptr<Store> store = std::make_shared<Store>();
  base::FakeClock clock;
  std::unique_ptr<Coordinator> c;
  std::map<std::string, std::shared_ptr<Running>> runs;
};

// The message of what fn throws, or "" when it returns normally. Callers compare with a full
// message, so a missing exception fails the expectation too.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Leaves every quality null and keeps duplicates in the order given, which the test that writes
// one reference twice relies on.
std::vector<SampleItem> Items(std::initializer_list<std::pair<std::string, Value>> list) {
  std::vector<SampleItem> out;
  for (const auto& [ref, v] : list) out.push_back({ref, v, Value()});
  return out;
}

// A measured value with range 0..1000, db 1000 (band 10) and zeroDb 500 (zero band 5), its
// instantaneous companion, quality and time stamp; an integer one with the same bands; one
// whose range is empty; and a settable CF attribute.
pyjson::ObjectPtr Measurements(const std::string& id, bool bands = true) {
  // The deadbands count in thousandths of a percent of the range: 1000 / 100000 * 1000 gives the
  // band 10, and 500 / 100000 * 1000 gives the zero band 5. N has no quality or time stamp, so its
  // writes carry none; PF has min equal to max, which leaves it without a band; Cnt has no range
  // at all.
  std::vector<Value> s = {
      Sig("LD/MMXU1.W.mag.f", "FLOAT32", "MX", 100.0), Sig("LD/MMXU1.W.instMag.f", "FLOAT32", "MX"),
      Sig("LD/MMXU1.W.q", "Quality", "MX", 0), Sig("LD/MMXU1.W.t", "Timestamp", "MX", 0),
      Sig("LD/MMXU1.W.rangeC.min.f", "FLOAT32", "CF", 0.0, false),
      Sig("LD/MMXU1.W.rangeC.max.f", "FLOAT32", "CF", 1000.0, false),
      Sig("LD/MMXU1.W.db", "INT32U", "CF", 1000, false),
      Sig("LD/MMXU1.W.zeroDb", "INT32U", "CF", 500, false),
      Sig("LD/MMXU1.N.mag.i", "INT32", "MX", 100), Sig("LD/MMXU1.N.instMag.i", "INT32", "MX"),
      Sig("LD/MMXU1.N.rangeC.min.i", "INT32", "CF", 0, false),
      Sig("LD/MMXU1.N.rangeC.max.i", "INT32", "CF", 1000, false),
      Sig("LD/MMXU1.N.db", "INT32U", "CF", 1000, false),
      Sig("LD/MMXU1.N.zeroDb", "INT32U", "CF", 500, false),
      Sig("LD/MMXU1.PF.cVal.mag.f", "FLOAT32", "MX", 0.5),
      Sig("LD/MMXU1.PF.instCVal.mag.f", "FLOAT32", "MX"),
      Sig("LD/MMXU1.PF.rangeC.min.f", "FLOAT32", "CF", 1.0, false),
      Sig("LD/MMXU1.PF.rangeC.max.f", "FLOAT32", "CF", 1.0, false),
      Sig("LD/MMXU1.PF.db", "INT32U", "CF", 1000, false),
      Sig("LD/MMXU1.Set.setMag.f", "FLOAT32", "CF", 1.0, true),
      Sig("LD/MMXU1.Cnt.mag.i", "INT16", "MX", 0),
  };
  return IedObject(id, s, bands);
}

const char* kSources = R"([
  {"ied_id":"A","ref":"LD/MMXU1.W.mag.f","spec":{"mode":"constant"}},
  {"ied_id":"A","ref":"LD/MMXU1.N.mag.i","spec":{"mode":"constant"}},
  {"ied_id":"A","ref":"LD/MMXU1.PF.cVal.mag.f","spec":{"mode":"constant"}}])";

// The cases share one rig and must run in this order, as each is judged against the value the last
// one left. From 100, the value 105 is off by 5 and held back, while 111 is off by 11 and passes
// the band of 10. Then 4.9 lies within the zero band of 5 and becomes 0, which is 111 away and so
// is sent.
TEST(SampleWriter, DeadbandFilterAndOverrides) {
  Rig r;
  r.Run({Measurements("A")}, kSources);
  struct Case {
    std::string kind, ref;
    Value value;
    std::string written;  // the written values
  };
  const Case cases[] = {
      // Within the band of the table's 100: only the instantaneous value moves.
      {"generator", "LD/MMXU1.W.mag.f", 105.0, R"({"LD/MMXU1.W.instMag.f":105.0})"},
      {"generator", "LD/MMXU1.W.mag.f", 111.0,
       R"({"LD/MMXU1.W.instMag.f":111.0,"LD/MMXU1.W.mag.f":111.0,"LD/MMXU1.W.t":1700000000000})"},
      // Near zero: written as zero, the instantaneous companion too; ".i" as the integer 0.
      {"generator", "LD/MMXU1.W.mag.f", 4.9,
       R"({"LD/MMXU1.W.instMag.f":0.0,"LD/MMXU1.W.mag.f":0.0,"LD/MMXU1.W.t":1700000000000})"},
      {"generator", "LD/MMXU1.N.mag.i", -4, R"({"LD/MMXU1.N.instMag.i":0,"LD/MMXU1.N.mag.i":0})"},
      // No valid range: every change goes out, and no instantaneous companion.
      {"generator", "LD/MMXU1.PF.cVal.mag.f", 0.51, R"({"LD/MMXU1.PF.cVal.mag.f":0.51})"},
      // Other writers are never filtered (and take the signal over).
      {"manual", "LD/MMXU1.W.mag.f", 3.0,
       R"({"LD/MMXU1.W.instMag.f":3.0,"LD/MMXU1.W.mag.f":3.0,"LD/MMXU1.W.t":1700000000000})"},
      // Taken over: the generator's values are dropped.
      {"generator", "LD/MMXU1.W.mag.f", 500.0, "{}"},
  };
  for (const Case& c : cases) {
    auto written = r.c->Apply("A", Items({{c.ref, c.value}}), c.kind);
    EXPECT_EQ(pyjson::Compact(written), c.written) << c.kind << " " << pyjson::Compact(c.value);
  }
  // The manual 3.0 lies within the zero band yet stays 3.0, and the dropped 500.0 never reached
  // the table.
  EXPECT_EQ(pyjson::Compact(*r.c->SignalValue("A", "LD/MMXU1.W.mag.f")), "3.0");
  EXPECT_TRUE(r.c->SourceState("A", "LD/MMXU1.W.mag.f").overridden);
  // A behaviour write does not take a signal over.
  r.c->Apply("A", Items({{"LD/MMXU1.N.mag.i", 200}}), "behaviour");
  EXPECT_FALSE(r.c->SourceState("A", "LD/MMXU1.N.mag.i").overridden);

  // Switched off: nothing is filtered.
  r.c->SetDeadbands("A", false);
  // The behaviour write left 200 in the table, so 201 is off by 1 and would be held back by the
  // band of 10. With deadbands off it goes out, and without the instantaneous companion.
  EXPECT_EQ(pyjson::Compact(r.c->Apply("A", Items({{"LD/MMXU1.N.mag.i", 201}}), "generator")),
            R"({"LD/MMXU1.N.mag.i":201})");

  auto signals = r.bus->Take("signal");
  // The seven are 111.0, the two zeros, 0.51, the manual 3.0, the behaviour 200 and the unfiltered
  // 201. The 105.0 moved only the instantaneous companion, which raises no event of its own.
  ASSERT_EQ(signals.size(), 7u);  // none for the filtered and the dropped writes
  // The updates of an event hold the value and its time stamp but not the instantaneous companion,
  // although Apply returned that as written.
  EXPECT_EQ(pyjson::Compact(signals[0].payload),
            R"({"ied_id":"A","ref":"LD/MMXU1.W.mag.f","value":111.0,"source":"generator",)"
            R"("quality":0,"source_timestamp":1700000000000,"updates":{"LD/MMXU1.W.mag.f":111.0,)"
            R"("LD/MMXU1.W.t":1700000000000}})");
  EXPECT_EQ(pyval::Str(signals[4].payload, "source"), "manual");
}

// Compares the writer's bands with those of the deadband table point by point, with no tolerance.
// Both sides must also agree on which points have no band, as with the empty range of PF.
TEST(SampleWriter, FilterBandsAreTheDeadbandTable) {
  Rig r;
  auto ied = Measurements("A");
  r.Run({ied});
  auto table = deadband::Points(*ied, {}, true);
  int checked = 0;
  for (const Value& p : pyval::ListOf(table, "points")) {
    const auto& point = p.AsObject();
    auto d = writer::DeadbandOf(*r.runs["A"], pyval::Str(point, "ref"));
    ASSERT_EQ(d.has_value(), point->Has("band")) << pyval::Str(point, "ref");
    if (!d) continue;
    EXPECT_EQ(d->band, point->Get("band")->AsFloat());
    EXPECT_EQ(d->zero_band, point->Get("zero_band")->AsFloat());
    checked++;
  }
  // W and N are the two points with a band. Without this count the test would pass even if the
  // loop compared nothing.
  EXPECT_EQ(checked, 2);
}

TEST(SampleWriter, Refusals) {
  Rig r;
  r.Run({Measurements("A")});
  const std::string not_editable = "This attribute is not runtime-editable";
  // One reference is marked writable but belongs to CF, one is not writable and one does not
  // exist; all three get the same message. The valid item ahead of each must not be sent either,
  // which the empty batch list further down confirms.
  for (const std::string ref : {"LD/MMXU1.Set.setMag.f", "LD/MMXU1.W.db", "LD/NONE.x"}) {
    EXPECT_EQ(ErrorOf([&] {
                r.c->Apply("A", Items({{"LD/MMXU1.W.mag.f", 1.0}, {ref, 1.0}}), "manual");
              }),
              not_editable);
  }
  // 8192 is 2 to the 13th, the first number that no longer fits in 13 bits.
  EXPECT_EQ(ErrorOf([&] { r.c->Update("A", "LD/MMXU1.W.mag.f", 1.0, 8192, "manual"); }),
            "Quality must be a whole number from 0 to 8191 (the 13 quality bits)");
  EXPECT_EQ(r.Batches("A"), "[]");  // nothing was sent
  // Even an empty list of items is refused for an IED that has no run.
  EXPECT_EQ(ErrorOf([&] { r.c->Apply("B", std::vector<SampleItem>{}, "manual"); }), "IED is not running");
  // Paused: manual writes go on; stopping: refused.
  r.c->ForceState("paused");
  // The integer 7 comes back as 7.0 because Update returns the value as written to the FLOAT32
  // signal, not as given.
  EXPECT_EQ(pyjson::Compact(r.c->Update("A", "LD/MMXU1.W.mag.f", 7, 3, "manual")), "7.0");
  EXPECT_EQ(r.Batches("A"), "[4]");  // value, instantaneous value, quality and time at once
  r.c->ForceState("stopping");
  EXPECT_EQ(ErrorOf([&] { r.c->Update("A", "LD/MMXU1.W.mag.f", 7, Value(), "manual"); }),
            "Run the IED before updating a live value");
}

// Each input has a value and a time stamp, so writing n of them sends 2n attributes, and a sample
// counts as two when batches are filled.
pyjson::ObjectPtr ManyInputs(const std::string& id, int n) {
  std::vector<Value> s;
  for (int i = 0; i < n; i++) {
    s.push_back(Sig(fmt::format("LD/GGIO1.AnIn{}.mag.f", i), "FLOAT32", "MX"));
    s.push_back(Sig(fmt::format("LD/GGIO1.AnIn{}.t", i), "Timestamp", "MX"));
  }
  return IedObject(id, s);
}

std::vector<SampleItem> InputItems(int n, double value) {
  std::vector<SampleItem> items;
  for (int i = 0; i < n; i++) items.push_back({fmt::format("LD/GGIO1.AnIn{}.mag.f", i), value, Value()});
  return items;
}

TEST(SampleWriter, BatchesKeepSamplesWhole) {
  Rig r;
  r.Run({ManyInputs("A", 2100)});
  auto written = r.c->Apply("A", InputItems(2100, 1.5), "manual");
  // 2100 samples of two attributes make 4200. The first batch takes 2048 whole samples, exactly
  // the limit of 4096, and the remaining 52 samples make the 104. Events go by item, not by
  // attribute, hence 2100 of them.
  EXPECT_EQ(written->Len(), 4200u);
  EXPECT_EQ(r.Batches("A"), "[4096,104]");
  EXPECT_EQ(r.bus->Take("signal").size(), 2100u);
  // One reference twice: sent once with the later value, two events.
  auto twice = Items({{"LD/GGIO1.AnIn1.mag.f", 1.0}, {"LD/GGIO1.AnIn1.mag.f", 2.0}});
  EXPECT_EQ(pyjson::Compact(r.c->Apply("A", twice, "manual")),
            R"({"LD/GGIO1.AnIn1.mag.f":2.0,"LD/GGIO1.AnIn1.t":1700000000000})");
  auto events = r.bus->Take("signal");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(pyjson::Compact(events[0].payload->Get("value").value()), "2.0");
  EXPECT_EQ(pyjson::Compact(events[1].payload->Get("value").value()), "2.0");
}

// A failing later batch: what the worker accepted before it is in the table and announced.
TEST(SampleWriter, FailedBatchKeepsTheAcceptedOnes) {
  Rig r;
  r.Run({ManyInputs("A", 2100)});
  // The worker accepts the first batch, AnIn0 to AnIn2047, and fails the second. So 2048 events
  // are announced, AnIn2047 is the last input with a new value, and AnIn2048 still has the null it
  // began with, although Apply as a whole throws.
  r.Fake("A", "fake_config", R"({"fail_batch":2})");
  EXPECT_EQ(ErrorOf([&] { r.c->Apply("A", InputItems(2100, 9.0), "manual"); }),
            "scripted batch failure");
  EXPECT_EQ(r.bus->Take("signal").size(), 2048u);
  EXPECT_EQ(pyjson::Compact(*r.c->SignalValue("A", "LD/GGIO1.AnIn2047.mag.f")), "9.0");
  EXPECT_EQ(pyjson::Compact(*r.c->SignalValue("A", "LD/GGIO1.AnIn2048.mag.f")), "null");
}

TEST(SignalAccess, ViewsSourcesAndResume) {
  Rig r;
  r.Run({Measurements("A")}, kSources);
  // Puts the error code before the message to tell the coded "not_found" from a ValueError, whose
  // code is empty and leaves a bare colon in front.
  auto code = [&](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const apperr::Error& e) {
      return e.code() + ":" + e.message();
    }
    return std::string();
  };
  EXPECT_EQ(code([&] { r.c->Signal(5, "x"); }), "not_found:Unknown IED");
  EXPECT_EQ(code([&] { r.c->Signal("Z", "x"); }), "not_found:Unknown IED");
  EXPECT_EQ(code([&] { r.c->Signal("A", 5); }), ":Unknown signal reference");
  EXPECT_EQ(pyjson::Compact(r.c->Signal("A", "LD/MMXU1.W.mag.f")->Get("value").value()),
            "100.0");
  // Cnt has no entry in kSources, and a signal without a source is not automatic.
  EXPECT_FALSE(r.c->SourceState("A", "LD/MMXU1.Cnt.mag.i").automatic);

  // An INT16 source whose first value does not fit is refused before the project changes.
  EXPECT_EQ(ErrorOf([&] {
              r.c->ConfigureSource("A", "LD/MMXU1.Cnt.mag.i",
                                   pyjson::Decode(R"({"mode":"constant","offset":40000})"));
            }),
            "Value must be between -32768 and 32767");
  // The constant's first value is its offset, 40000, above the INT16 limit of 32767. An empty
  // store shows that the check ran before the project was touched.
  EXPECT_TRUE(r.store->stored.empty());
  r.c->ConfigureSource("A", "LD/MMXU1.Cnt.mag.i", pyjson::Decode(R"({"mode":"ramp"})"));
  ASSERT_EQ(r.store->stored.size(), 1u);
  // Only the mode was given; the other settings were filled in on the way. The override flag and
  // start_elapsed belong to the running source.
  EXPECT_EQ(pyjson::Compact(r.c->Source("A", "LD/MMXU1.Cnt.mag.i")),
            R"({"mode":"ramp","offset":0.0,"amplitude":1.0,"period":10.0,"seed":1,)"
            R"("overridden":false,"start_elapsed":0})");
  auto source = r.bus->Take("source");
  // One event for two attempts: the refused configuration announced nothing.
  ASSERT_EQ(source.size(), 1u);

  // A manual write takes the signal over; resuming hands it back.
  r.c->Update("A", "LD/MMXU1.Cnt.mag.i", 3, Value(), "manual");
  EXPECT_TRUE(r.c->SourceState("A", "LD/MMXU1.Cnt.mag.i").overridden);
  r.c->ReleaseOverride("A", "LD/MMXU1.Cnt.mag.i");
  EXPECT_FALSE(r.c->SourceState("A", "LD/MMXU1.Cnt.mag.i").overridden);
  EXPECT_EQ(r.bus->Take("source_resumed").size(), 1u);
  EXPECT_EQ(ErrorOf([&] { r.c->ReleaseOverride("A", "LD/MMXU1.Set.setMag.f"); }),
            "This signal has no automatic source");
  // The message is the bare id in quotes because an IED without a run is reported as a KeyError.
  EXPECT_EQ(ErrorOf([&] { r.c->ReleaseOverride("B", "x"); }), "'B'");
  // The worker still holds the manual 3: resuming clears the override but writes no value itself,
  // that is left to the next automation pass.
  EXPECT_EQ(pyjson::Compact(r.c->ReadNative("A", "LD/MMXU1.Cnt.mag.i").value()), "3");
  EXPECT_EQ(ErrorOf([&] { r.c->ReadNative("A", "LD/NONE"); }),
            "Unknown data attribute: LD/NONE");
  r.c->ForceState("stopped");
  // The state is checked before the run or the source is looked up, so a signal with a valid
  // source gets this message too.
  EXPECT_EQ(ErrorOf([&] { r.c->ReleaseOverride("A", "LD/MMXU1.Cnt.mag.i"); }),
            "Run the IED before resuming a source");
}

TEST(SignalAccess, SnapshotReadsOverlapUpTo64) {
  Rig r;
  r.Run({ManyInputs("A", 100), ManyInputs("B", 1)});
  std::string attrs = "{";
  for (int i = 0; i < 100; i++) attrs += fmt::format("\"LD/GGIO1.AnIn{}.mag.f\":{},", i, i);
  // Turns the comma after the last entry into the closing brace, which keeps the text valid JSON.
  attrs.back() = '}';
  // The delay holds each read open long enough for requests to pile up; with instant answers the
  // overlap checked below might not show.
  r.Fake("A", "fake_config", R"({"read_delay":0.2,"attrs":)" + attrs + "}");
  std::vector<SnapshotRead> reads(3);
  for (int i = 0; i < 100; i++) reads[0].refs.push_back(fmt::format("LD/GGIO1.AnIn{}.mag.f", i));
  // The first and third reads share a run, so they are grouped into one actor job and count
  // together against the limit of 64.
  reads[0].target = r.runs["A"];
  reads[1].target = r.runs["B"];
  reads[1].refs = {"LD/GGIO1.AnIn0.mag.f", "LD/GGIO1.AnIn0.t"};
  reads[2].target = r.runs["A"];
  reads[2].refs = {"LD/NONE"};
  // With its actor stopped, B cannot take the job at all. The error then goes into the first slot
  // of the read, and the second slot stays empty, as the last two checks expect.
  r.runs["B"]->actor.Stop();
  r.c->ReadSnapshots(reads);
  const int64_t most = r.Fake("A", "fake_stats")->Get("max_inflight")->AsInt();
  EXPECT_LE(most, 64);
  EXPECT_GT(most, 1);  // the reads overlap
  EXPECT_EQ(pyjson::Compact(reads[0].values[99]), "99");
  EXPECT_FALSE(reads[0].Failure());
  auto text = [](const std::exception_ptr& e) { return ErrorOf([&] { std::rethrow_exception(e); }); };
  // One unknown reference fails in its own slot and does not disturb the 100 reads sent in the
  // same job.
  EXPECT_EQ(text(reads[2].Failure()), "Unknown data attribute: LD/NONE");
  ASSERT_TRUE(reads[1].errs[0]);
  EXPECT_EQ(text(reads[1].errs[0]), "IED is not running");
  EXPECT_FALSE(reads[1].errs[1]);
}

// Mixes 200 good ramps with entries that go wrong in different ways: an unknown mode, an unknown
// reference, a signal that is not writable, an IED that is not in the run and a spec that is not
// an object.
TEST(Automation, ChunksFailuresAndTruncation) {
  Rig r;
  std::vector<Value> s;
  std::string sources = "[";
  for (int i = 0; i < 200; i++) {
    s.push_back(Sig(fmt::format("LD/GGIO1.AnIn{}.mag.f", i), "FLOAT32", "MX"));
    sources += fmt::format(R"({{"ied_id":"A","ref":"LD/GGIO1.AnIn{}.mag.f","spec":)"
                           R"({{"mode":"ramp","amplitude":10}}}},)", i);
  }
  s.push_back(Sig("LD/GGIO1.Int.mag.i", "INT16", "MX"));
  s.push_back(Sig("LD/GGIO1.Cfg.setMag.f", "FLOAT32", "MX", 0.0, false));
  sources += R"({"ied_id":"A","ref":"LD/GGIO1.Int.mag.i","spec":{"mode":"sine","period":4}},)"
             R"({"ied_id":"A","ref":"LD/GGIO1.Cfg.setMag.f","spec":{"mode":"constant"}},)"
             R"({"ied_id":"A","ref":"LD/GGIO1.Gone.mag.f","spec":{"mode":"constant"}},)"
             R"({"ied_id":"A","ref":"LD/GGIO1.AnIn0.mag.f","spec":{"mode":"square"}},)"
             R"({"ied_id":"X","ref":"LD/GGIO1.AnIn1.mag.f","spec":{"mode":"constant"}},)"
             R"({"ied_id":"A","ref":"LD/GGIO1.AnIn1.mag.f","spec":5}])";
  r.Run({IedObject("A", s)}, sources);
  r.c->Automate(1.0);
  // AnIn0's later entry replaced its source (keeping its place) and fails; the writer refuses
  // Cfg alone; the rest is written in chunks of 80.
  auto failed = r.bus->Take("source_failed");
  std::vector<std::string> messages;
  for (const auto& e : failed) {
    messages.push_back(pyval::Str(e.payload, "ref") + ": " + pyval::Str(e.payload, "message"));
  }
  // The first two fail while values are computed, the third when the writer refuses it, so it
  // comes last. Neither the entry for X nor the spec 5 is reported.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "LD/GGIO1.AnIn0.mag.f: Unknown generator square",
                          "LD/GGIO1.Gone.mag.f: Unknown signal reference",
                          "LD/GGIO1.Cfg.setMag.f: This attribute is not runtime-editable"}));
  // Without AnIn0, 199 ramps plus Int and Cfg make 201 values, cut into 80, 80 and 41; the refusal
  // of Cfg leaves 40 in the last. AnIn1 is among them, as the spec 5 did not displace its ramp.
  EXPECT_EQ(r.Batches("A"), "[80,80,40]");
  // The ramp climbs by its amplitude of 10 over the default period of 10, so it stands at 1.0 at t
  // = 1.
  EXPECT_EQ(pyjson::Compact(*r.c->SignalValue("A", "LD/GGIO1.AnIn5.mag.f")), "1.0");
  // sin(pi/2 * 1) = 1 at t = 1 on period 4; t = 1.5 gives 0.707..., truncated to 0.
  EXPECT_EQ(pyjson::Compact(*r.c->SignalValue("A", "LD/GGIO1.Int.mag.i")), "1");
  r.c->Automate(1.5);
  EXPECT_EQ(pyjson::Compact(*r.c->SignalValue("A", "LD/GGIO1.Int.mag.i")), "0");
  EXPECT_TRUE(r.bus->Take("source_failed").empty());  // failed sources stay overridden
  // Not running: nothing is written.
  r.c->ForceState("paused");
  r.c->Automate(2.0);
  // The second 80, 80 and 40 come from the pass at 1.5; the paused pass at 2.0 added nothing.
  EXPECT_EQ(r.Batches("A"), "[80,80,40,80,80,40]");
}

TEST(Automation, EvaluationFailuresComeFirstInSourceOrder) {
  // Two IEDs whose sources interleave, each with a failing one: the failures are reported in
  // the order of the sources, before any value of the tick is written.
  Rig r;
  r.Run({IedObject("A", {Sig("LD/GGIO1.AnIn1.mag.f", "FLOAT32", "MX")}),
         IedObject("B", {Sig("LD/GGIO1.AnIn1.mag.f", "FLOAT32", "MX")})},
        R"([{"ied_id":"A","ref":"LD/GGIO1.AnIn1.mag.f","spec":{"mode":"constant"}},)"
        R"({"ied_id":"B","ref":"LD/GGIO1.Gone.mag.f","spec":{"mode":"constant"}},)"
        R"({"ied_id":"A","ref":"LD/GGIO1.AnIn1.mag.q","spec":{"mode":"square"}},)"
        R"({"ied_id":"B","ref":"LD/GGIO1.AnIn1.mag.f","spec":{"mode":"constant"}}])");
  r.c->Automate(1.0);
  std::vector<std::string> seen;
  {
    // Walks the events directly because Take returns one kind at a time and would lose the order
    // between failures and signals.
    std::lock_guard lock(r.bus->mu);
    for (const Event& e : r.bus->events) {
      if (e.kind == "signal" || e.kind == "source_failed") {
        seen.push_back(e.kind + " " + pyval::Str(e.payload, "ied_id") + " " +
                       pyval::Str(e.payload, "ref"));
      }
    }
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "source_failed B LD/GGIO1.Gone.mag.f");
  EXPECT_EQ(seen[1], "source_failed A LD/GGIO1.AnIn1.mag.q");
  // Only the tail is sorted: the order of the two writes is open, while the two failures must
  // already stand in source order.
  std::sort(seen.begin() + 2, seen.end());  // the IEDs write side by side
  EXPECT_EQ(seen[2], "signal A LD/GGIO1.AnIn1.mag.f");
  EXPECT_EQ(seen[3], "signal B LD/GGIO1.AnIn1.mag.f");
}

// A pass keeps what it found of the source table for the next one: a source configured, taken
// over by a manual write or handed back between passes is what the next pass sees.
TEST(Automation, SourceChangesReachTheNextPass) {
  Rig r;
  r.Run({IedObject("A", {Sig("LD/GGIO1.AnIn1.mag.f", "FLOAT32", "MX"),
                         Sig("LD/GGIO1.AnIn2.mag.f", "FLOAT32", "MX")})},
        R"([{"ied_id":"A","ref":"LD/GGIO1.AnIn1.mag.f","spec":{"mode":"constant","offset":1}}])");
  auto value = [&](const std::string& ref) {
    return pyjson::Compact(*r.c->SignalValue("A", "LD/GGIO1." + ref + ".mag.f"));
  };
  r.c->Automate(1.0);
  r.c->ConfigureSource("A", "LD/GGIO1.AnIn2.mag.f",
                       pyjson::Decode(R"({"mode":"constant","offset":2})"));
  r.c->Automate(2.0);
  // The first pass wrote AnIn1 alone, the second both signals. Neither has a time stamp, so each
  // value counts as one attribute, and an unchanged constant is sent again on every pass.
  EXPECT_EQ(r.Batches("A"), "[1,2]");
  EXPECT_EQ(value("AnIn2"), "2.0");
  r.c->Update("A", "LD/GGIO1.AnIn1.mag.f", 9.0, Value(), "manual");
  r.c->Automate(3.0);
  // The third 1 is the manual write and the fourth is the pass at 3.0, which left AnIn1 out and
  // wrote only AnIn2.
  EXPECT_EQ(r.Batches("A"), "[1,2,1,1]");
  EXPECT_EQ(value("AnIn1"), "9.0");
  r.c->ReleaseOverride("A", "LD/GGIO1.AnIn1.mag.f");
  r.c->Automate(4.0);
  // Once released, the next pass replaces the manual 9.0 with the constant's offset of 1.
  EXPECT_EQ(value("AnIn1"), "1.0");
}

}  // namespace
}  // namespace runtime

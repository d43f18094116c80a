#include "project/service/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "project/service/cow.h"
#include "project/service/test_util.h"
#include "project/test_util.h"

namespace project::service {
namespace {

using namespace project::service::testing;  // NOLINT

using project::testing::HexID;
using project::testing::MakeIED;

// One announcement as on_change received it. The source is kept as compact JSON, so a string
// source carries its quotes ("\"gateway\""), and the bare "-" can't be mistaken for a source
// because it is not valid JSON.
struct Change {
  int64_t revision;
  std::string source;  // "-" for none
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config;
    config.data_dir = "/nonexistent";
    int n = 0;
    // The counter lives inside the lambda and starts at 1 for each fixture, which makes generated
    // ids predictable: the first call gives the session id HexID(1), the second the project id
    // HexID(2).
    config.new_id = [n]() mutable { return HexID(++n); };
    config.on_change = [this](int64_t revision, const ChangeSource& source) {
      changes.push_back({revision, source ? pyjson::Compact(*source) : "-"});
    };
    config.on_snapshot_error = [this](std::exception_ptr) { ++snapshot_errors; };
    config.encoder = encoder;
    config.open_journal = [this](const std::string&, Encoder&) { return journal; };
    config.start_snapshots = [this](const std::string&, Encoder&, Journal&,
                                    std::function<void(std::exception_ptr)>) { return snapshots; };
    config.clock = &clock;
    config.diagrams = diagrams;
    service = Service::New(std::move(config));
  }

  // A project with two IEDs of the same id and one other, committed as revision 1.
  void LoadIEDs() {
    // The resulting positions are 0 for A, 1 for B and 2 for C, and later tests address the IEDs
    // by them. A and B share HexID(7) so that a lookup by id has a duplicate to deal with; C is
    // the one that starts with an address.
    service->Edit([](const State& s) {
      ObjectPtr next = Draft(*s.project);
      auto ieds = pyjson::NewList();
      ieds->push_back(MakeIED(HexID(7), "A", "<SCL/>"));
      ieds->push_back(MakeIED(HexID(7), "B", "<SCL/>"));
      ieds->push_back(MakeIED(HexID(8), "C", "<SCL/>", R"({"ip":"127.50.0.9"})"));
      next->Set("ieds", ieds);
      return next;
    });
  }

  // Throws std::out_of_range if there is no IED at that position. An IED without an address gives
  // an empty string.
  std::string IP(size_t i) const { return Text(service->IEDs().at(i), "ip"); }

  std::shared_ptr<FakeEncoder> encoder = std::make_shared<FakeEncoder>();
  std::shared_ptr<FakeJournal> journal = std::make_shared<FakeJournal>();
  std::shared_ptr<FakeSnapshots> snapshots = std::make_shared<FakeSnapshots>();
  base::FakeClock clock;
  std::shared_ptr<FakeDiagrams> diagrams = std::make_shared<FakeDiagrams>();
  std::vector<Change> changes;
  int snapshot_errors = 0;
  // Must stay the last member: members are destroyed in reverse order, so the service goes first,
  // while the clock and the lists that its callbacks write to still exist.
  std::unique_ptr<Service> service;
};

TEST_F(ServiceTest, StartsWithAnEmptyProjectAtRevisionZero) {
  EXPECT_EQ(service->Revision(), 0);
  EXPECT_EQ(service->SessionID(), HexID(1));
  EXPECT_EQ(Text(*service->Project(), "id"), HexID(2));
  EXPECT_TRUE(service->IEDs().empty());
  EXPECT_FALSE(service->ManualSave());
  ObjectPtr snap = service->Snapshot();
  EXPECT_EQ(Text(*snap, "session_id"), HexID(1));
  EXPECT_EQ(snap->Find("revision")->AsInt(), 0);
}

// Recorded edits open a revision, record an undo step and announce their source; quiet ones
// are persisted exactly the same way but do none of that; no-op edits do nothing at all.
TEST_F(ServiceTest, RecordedQuietAndEmptyCommits) {
  LoadIEDs();
  ASSERT_EQ(service->Revision(), 1);
  struct Case {
    // Shown by SCOPED_TRACE, so a failed check in the shared loop names its row.
    const char* name;
    std::function<void(Service&)> edit;
    int revisions;       // added to the revision
    const char* source;  // of the announcement; nullptr: none
    bool persisted;
  };
  const Case cases[] = {
      {"gateway", [](Service& s) { s.SaveGateway(pyjson::NewObject()); }, 1, "\"gateway\"", true},
      {"gateway absent", [](Service& s) { s.SaveGateway(nullptr); }, 1, "\"gateway\"", true},
      {"test panel", [](Service& s) { s.SaveTestPanel(pyjson::NewList()); }, 1, "-", true},
      {"edit", [](Service& s) { s.Edit([](const State& st) { return Shallow(*st.project); }); }, 1,
       "-", true},
      {"edit with source",
       [](Service& s) {
         // An empty object is still a source, so it is announced as "{}" and not as "-".
         s.Edit([](const State& st) { return Shallow(*st.project); }, Value(pyjson::NewObject()));
       },
       1, "{}", true},
      {"edit with nothing to do", [](Service& s) { s.Edit([](const State&) { return nullptr; }); },
       0, nullptr, false},
      {"snmp", [](Service& s) { s.SaveSNMP(pyjson::NewObject()); }, 0, nullptr, true},
      {"assign ip", [](Service& s) { s.AssignIP(HexID(8), "127.50.0.3"); }, 0, nullptr, true},
      {"assign same ip", [](Service& s) { s.AssignIP(HexID(8), "127.50.0.3"); }, 0, nullptr, false},
      {"assign unknown ied", [](Service& s) { s.AssignIP(HexID(9), "127.50.0.4"); }, 0, nullptr,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts are taken afresh for each row, so the expectations are differences and don't
    // depend on how many rows ran before.
    const int64_t revision = service->Revision();
    const size_t changes_before = changes.size(), journal_before = journal->seqs.size(),
                 snaps_before = snapshots->seqs.size();
    const size_t steps_before = service->UndoDepth();
    c.edit(*service);
    EXPECT_EQ(service->Revision(), revision + c.revisions);
    if (c.revisions == 0) {
      EXPECT_EQ(service->UndoDepth(), steps_before);
    }
    if (c.source != nullptr) {
      // ASSERT rather than EXPECT, because back() on an empty list would be undefined behaviour.
      ASSERT_EQ(changes.size(), changes_before + 1);
      EXPECT_EQ(changes.back().revision, revision + 1);
      EXPECT_EQ(changes.back().source, c.source);
    } else {
      EXPECT_EQ(changes.size(), changes_before);
    }
    EXPECT_EQ(journal->seqs.size(), journal_before + (c.persisted ? 1 : 0));
    EXPECT_EQ(snapshots->seqs.size(), snaps_before + (c.persisted ? 1 : 0));
  }
  // Persistence numbers grow by one per persisted commit, quiet or not.
  for (size_t i = 0; i < journal->seqs.size(); ++i) EXPECT_EQ(journal->seqs[i], i + 1);
  // The journal and the snapshot writer get the same number for the same commit. Here LoadIEDs and
  // seven rows persist something, giving 1 to 8, while the revision ends at 6 because the "snmp"
  // and "assign ip" rows are quiet.
  EXPECT_EQ(snapshots->seqs, journal->seqs);
  EXPECT_EQ(snapshot_errors, 0);
}

TEST_F(ServiceTest, AssignIPChangesTheFirstMatchOnlyAndSharesTheOtherIEDs) {
  LoadIEDs();
  // Keeps the document of revision 1 alive, so that it can be compared with the one that replaces
  // it.
  ObjectPtr before = service->Project();
  // Both A and B have this id; the address goes to A, at position 0.
  service->AssignIP(HexID(7), "127.50.0.5");
  EXPECT_EQ(IP(0), "127.50.0.5");
  EXPECT_EQ(IP(1), "");
  // The committed document of revision 1 is untouched, and only the changed IED was copied.
  EXPECT_EQ(Text(IEDList(*before).at(0), "ip"), "");
  // These compare object identity, not content: B and the diagram must be the very same objects in
  // both documents. A full copy would have equal content and still fail here.
  EXPECT_EQ(IEDList(*before).at(1).GetObject(), service->IEDs().at(1).GetObject());
  EXPECT_EQ(before->Find("diagram")->GetObject(), service->Project()->Find("diagram")->GetObject());
}

TEST_F(ServiceTest, SectionReadsOfTheWrongKind) {
  EXPECT_NE(service->Gateway(), nullptr);
  EXPECT_EQ(service->SNMP(), nullptr);
  service->Edit([](const State& s) {
    ObjectPtr next = Shallow(*s.project);
    // Each value has the wrong JSON kind: a string for a list, a number for an object and a list
    // for an object. Edit commits them as they are, so it is the readers that have to cope.
    next->Set("test_panel", "x").Set("gateway", 1).Set("snmp", pyjson::NewList());
    return next;
  });
  // A list section of the wrong kind reads as an empty list, whereas the object sections below
  // read as null.
  EXPECT_TRUE(service->TestPanel()->empty());
  EXPECT_EQ(service->Gateway(), nullptr);
  EXPECT_EQ(service->SNMP(), nullptr);
}

// A failed edit leaves the state, the history and the announcements as they were.
TEST_F(ServiceTest, FailedEditsChangeNothing) {
  LoadIEDs();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void(Service&)> edit;
    const char* message;
    // 1 when the commit had already taken its number before it failed, 0 when it was stopped
    // earlier. A number taken by a failed commit is not used again.
    int seq_step;  // persistence numbers used by the failure
  };
  const Case cases[] = {
      {"edit throws", [] {},
       [](Service& s) {
         s.Edit([](const State& st) -> ObjectPtr {
           // Changes a draft before throwing, so a draft that shared its top level with the
           // committed project would show up as the name "half".
           Draft(*st.project)->Set("name", "half");
           throw apperr::ValueError("bad");
         });
       },
       "bad", 0},
      {"journal fails", [this] { journal->fail = true; },
       [](Service& s) { s.SaveTestPanel(nullptr); }, "journal: disk full", 1},
      {"over the save limit",
       [this] { encoder->limit = service->Current()->compact->MarshalJSON().size(); },
       [](Service& s) {
         // The limit has just been set to the size of the current stored form. The name grows from
         // the 19 characters of "Untitled substation" to 25, which pushes the new form over it.
         s.Edit([](const State& st) {
           ObjectPtr next = Shallow(*st.project);
           next->Set("name", "a longer name than before");
           return next;
         });
       },
       kSaveLimitMessage.data(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to run before the state is captured and before the edit, since it sets up the fault, and
    // the size limit is measured on the current state.
    c.arrange();
    StatePtr before = service->Current();
    const std::string text = before->project->MarshalJSON();
    const size_t changes_before = changes.size();
    const size_t steps_before = service->UndoDepth();
    // Relies on LoadIEDs having journalled one commit; back() needs a non-empty list.
    const uint64_t last_seq = journal->seqs.back();
    try {
      c.edit(*service);
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The state must be the same object, not an equal one. The text comparison after it covers
    // what identity can't show, a change made in place to the committed document.
    EXPECT_EQ(service->Current(), before);
    EXPECT_EQ(service->Project()->MarshalJSON(), text);
    EXPECT_EQ(changes.size(), changes_before);
    EXPECT_EQ(service->UndoDepth(), steps_before);

    // Clears the fault so that the next commit succeeds, both to reveal its number and to give the
    // next row a working service.
    journal->fail = false;
    encoder->limit = SIZE_MAX;
    service->SaveTestPanel(nullptr);
    // Starting from number 1, the first row fails without taking a number and the good commit gets
    // 2. The journal failure then uses up 3, so the good commit gets 4, which is 2 + 1 + 1. The
    // size check refuses before numbering, so the last one gets 5.
    EXPECT_EQ(journal->seqs.back(), last_seq + 1 + c.seq_step);
  }
}

TEST_F(ServiceTest, TheSaveLimitIsInclusive) {
  service->Edit([](const State& s) {
    ObjectPtr next = Shallow(*s.project);
    next->Set("name", "abc");
    return next;
  });
  // The next name has three characters like this one, so the new stored form is exactly as long as
  // the limit and has to be accepted. With "at or above" instead of "above" in the check, the
  // second edit would throw.
  encoder->limit = service->Current()->compact->MarshalJSON().size();
  service->Edit([](const State& s) {
    ObjectPtr next = Shallow(*s.project);
    next->Set("name", "xyz");
    return next;
  });
  EXPECT_EQ(service->Revision(), 2);
}

TEST_F(ServiceTest, AssignIPReportsFailuresInsteadOfThrowing) {
  LoadIEDs();
  journal->fail = true;
  EXPECT_NO_THROW(service->AssignIP(HexID(8), "127.50.0.3"));
  // The journal error arrives through on_snapshot_error instead of reaching the caller, and C
  // keeps its earlier address.
  EXPECT_EQ(snapshot_errors, 1);
  EXPECT_EQ(IP(2), "127.50.0.9");
}

TEST_F(ServiceTest, CommitsWhileRunningAreAnnouncedButNotRecordedForUndo) {
  // Running affects the history but not the commit itself: the revision and the announcement come
  // as usual, while the undo list stays empty.
  service->SetRunning(true);
  service->SaveTestPanel(pyjson::NewList({Value(1)}));
  EXPECT_EQ(service->Revision(), 1);
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_EQ(service->UndoDepth(), 0u);
  try {
    service->Undo();
    ADD_FAILURE() << "undo while running";
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.message(),
              "Stop the IEDs first. Undo and Redo work on changes made while they are stopped.");
  }
  EXPECT_THROW(service->NewProject(""), apperr::Error);
  service->SetRunning(false);
  service->SaveTestPanel(pyjson::NewList({Value(2)}));
  EXPECT_EQ(service->UndoDepth(), 1u);
  // The step recorded while stopped stays on the list, so the status still gives its label, but
  // can_undo is false as long as the IEDs run.
  service->SetRunning(true);
  ObjectPtr status = service->HistoryStatus();
  EXPECT_EQ(
      status->MarshalJSON(),
      R"({"can_undo":false,"can_redo":false,"undo":"Test page change","redo":"","running":true,"limit":20})");
}

TEST_F(ServiceTest, ManualSaveWritesOnlyOnSaveOrWhenSwitchedBack) {
  service->SetAutoSave(false);
  EXPECT_TRUE(service->ManualSave());
  EXPECT_TRUE(snapshots->seqs.empty());
  service->SaveTestPanel(nullptr);
  EXPECT_TRUE(service->Unsaved());
  EXPECT_TRUE(journal->seqs.empty());
  EXPECT_TRUE(snapshots->seqs.empty());

  service->Save();
  EXPECT_FALSE(service->Unsaved());
  // Number 1 was used up without reaching the journal or the writer, so the first snapshot carries
  // 2.
  EXPECT_EQ(snapshots->seqs, std::vector<uint64_t>({2}));
  EXPECT_EQ(snapshots->texts.back(), service->Current()->compact->MarshalJSON());

  // A commit that lands between the request and the end of the flush keeps the flag.
  service->SaveTestPanel(nullptr);
  // The hook commits from inside Flush, so Save can't hold a lock that a commit needs while it
  // flushes. The commit is newer than the snapshot requested, which is why the project still
  // counts as unsaved.
  snapshots->during_flush = [this] { service->SaveTestPanel(nullptr); };
  service->Save();
  // Left in place, the hook would commit again during the next flush, and the project would be
  // unsaved once more.
  snapshots->during_flush = nullptr;
  EXPECT_TRUE(service->Unsaved());

  // Switching back writes one snapshot of the whole project.
  const int flushes = snapshots->flushes;
  service->SetAutoSave(true);
  EXPECT_FALSE(service->ManualSave());
  EXPECT_FALSE(service->Unsaved());
  EXPECT_EQ(snapshots->flushes, flushes + 1);
  EXPECT_EQ(snapshots->texts.back(), service->Current()->compact->MarshalJSON());
  // With nothing unsaved, switching on writes nothing.
  service->SetAutoSave(true);
  EXPECT_EQ(snapshots->flushes, flushes + 1);
  // Nothing was journalled in the whole test: commits in manual mode skip the journal, and both
  // ways of saving go through the snapshot writer.
  EXPECT_TRUE(journal->seqs.empty());
}

TEST_F(ServiceTest, FailedSaveKeepsUnsavedAndExplainsItself) {
  service->SetAutoSave(false);
  service->SaveTestPanel(nullptr);
  snapshots->fail_flush = true;
  try {
    service->Save();
    ADD_FAILURE() << "no failure";
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kUnavailable);
    EXPECT_EQ(e.message(),
              "Trevalinor could not write the project file (Read-only file system). Check that "
              "the data folder is not read-only or full and that no other program has the "
              "project file open, then press Save again.");
  }
  EXPECT_TRUE(service->Unsaved());
  // A flush failure while switching back comes as it is and keeps both flags.
  EXPECT_THROW(service->SetAutoSave(true), std::system_error);
  EXPECT_TRUE(service->ManualSave());
  EXPECT_TRUE(service->Unsaved());
}

TEST(SaveFailed, DetailLosesOneTrailingFullStop) {
  // One of the two stops goes and the other stays, giving "(disk gone.)".
  const std::string message = Service::SaveFailed(std::runtime_error("disk gone..")).message();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(message.rfind("Trevalinor could not write the project file (disk gone.). Check", 0), 0u)
      << message;
}

TEST_F(ServiceTest, CloseClosesTheSnapshotWriterOnceAndReadsGoOn) {
  service->SaveTestPanel(nullptr);
  service->Close();
  service->Close();
  EXPECT_TRUE(snapshots->closed);
  EXPECT_EQ(service->Revision(), 1);
}

// Every edit sets two keys to the revision it will get; a reader must always see both equal
// to the revision of the state it loaded.
TEST_F(ServiceTest, ReadersNeverSeeAHalfEdit) {
  constexpr int kEdits = 300;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      int64_t last = 0;
      while (!done.load()) {
        // Loads the state once and takes all values from that object. Loading again for each key
        // could mix two revisions and report a fault that isn't there.
        StatePtr s = service->Current();
        const Value* a = s->project->Find("a");
        const Value* b = s->project->Find("b");
        // The starting project has neither key, so it would otherwise be counted as bad.
        if (s->revision == 0) continue;
        // The order matters: the null checks guard the AsInt calls after them. Beyond equal keys,
        // this checks that a reader never goes back to an older revision and that the compact form
        // belongs to the same revision as the project.
        if (a == nullptr || b == nullptr || a->AsInt() != s->revision ||
            b->AsInt() != s->revision || s->revision < last ||
            s->compact->Find("a")->AsInt() != s->revision) {
          ++bad;
        }
        last = s->revision;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kEdits / 2; ++i) {
        // The callback must see the latest committed state with no other commit in between. If two
        // writers both started from revision 5, both would store 6, and one of them would then
        // disagree with the revision it was given.
        service->Edit([](const State& s) {
          ObjectPtr next = Shallow(*s.project);
          next->Set("a", s.revision + 1);
          next->Set("b", s.revision + 1);
          return next;
        });
      }
    });
  }
  // The writers finish before done is set, so the readers stay active during all the edits; the
  // readers are joined before their count is read.
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(service->Revision(), kEdits);
  EXPECT_EQ(journal->seqs.size(), static_cast<size_t>(kEdits));
}

// Goes through Update, which hands out a draft to change in place. The returned Value is of no use
// here.
void Rename(Service& s, const std::string& name) {
  s.Update([&](Object& draft) {
    draft.Set("name", name);
    return Value();
  });
}

TEST_F(ServiceTest, UndoAndRedoStepThroughRecordedChanges) {
  Rename(*service, "A");
  // Puts two seconds between the renames, which have to be separate steps because the test undoes
  // them one by one.
  clock.Advance(std::chrono::seconds(2));
  Rename(*service, "B");
  EXPECT_EQ(
      service->HistoryStatus()->MarshalJSON(),
      R"({"can_undo":true,"can_redo":false,"undo":"project name change","redo":"","running":false,"limit":20})");
  service->Undo();
  EXPECT_EQ(Text(*service->Project(), "name"), "A");
  service->Undo();
  EXPECT_EQ(Text(*service->Project(), "name"), "Untitled substation");
  // The renames opened 1 and 2, the two undos 3 and 4.
  EXPECT_EQ(service->Revision(), 4);  // undo and redo open revisions too
  try {
    service->Undo();
    ADD_FAILURE() << "nothing to undo";
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.message(), "There is nothing to undo.");
  }
  service->Redo();
  EXPECT_EQ(Text(*service->Project(), "name"), "A");
  EXPECT_EQ(service->UndoDepth(), 1u);

  // A failed commit keeps the project and both lists.
  journal->fail = true;
  // The journal's own exception comes out unchanged. The step must remain on the redo list, since
  // the Redo after the fault is cleared still has to reach "B".
  EXPECT_THROW(service->Redo(), std::runtime_error);
  journal->fail = false;
  EXPECT_EQ(Text(*service->Project(), "name"), "A");
  service->Redo();
  EXPECT_EQ(Text(*service->Project(), "name"), "B");
}

TEST_F(ServiceTest, UndoKeepsAutomaticFieldsAndTheNetwork) {
  LoadIEDs();
  clock.Advance(std::chrono::seconds(2));
  service->Update([](Object& draft) {
    // Position 2 is C, so this recorded rename is the step that the later Undo takes back.
    draft.Find("ieds")->GetList()->at(2).GetObject()->Set("name", "X");
    return Value();
  });
  const size_t steps = service->UndoDepth();
  service->Update([](Object& draft) {
    draft.Find("ieds")->GetList()->at(2).GetObject()->Set("lab_ip", "10.0.0.1");
    draft.Set("network", pyjson::NewObject());
    return Value();
  });
  EXPECT_EQ(service->UndoDepth(), steps);  // neither is a change for the history
  // Takes back the rename, not the later update. Putting the older project back whole would lose
  // lab_ip and the network, so both have to be carried over from the current one.
  service->Undo();
  EXPECT_EQ(Text(service->IEDs().at(2), "name"), "C");
  EXPECT_EQ(Text(service->IEDs().at(2), "lab_ip"), "10.0.0.1");
  EXPECT_EQ(service->Project()->Find("network")->GetObject()->Len(), 0u);
}

TEST_F(ServiceTest, NewProjectKeepsTheNetworkAndForgetsTheHistory) {
  service->Update([](Object& draft) {
    draft.Set("network", pyjson::Decode(R"({"lab":1})"));
    draft.Set("name", "old");
    return Value();
  });
  // The new project opens revision 2 instead of starting again from 0; the step recorded for the
  // update above is dropped.
  service->NewProject("Fresh");
  EXPECT_EQ(Text(*service->Project(), "name"), "Fresh");
  EXPECT_EQ(pyjson::Compact(*service->Project()->Find("network")), R"({"lab":1})");
  EXPECT_EQ(service->UndoDepth(), 0u);
  EXPECT_EQ(service->Revision(), 2);
}

TEST_F(ServiceTest, UpdateCommitsTheDraftOrNothing) {
  // Whatever the callback returns is handed back once the draft is committed.
  Value result = service->Update([](Object& draft) {
    draft.Set("name", "Bay 1");
    return Value(5);
  });
  EXPECT_EQ(result.AsInt(), 5);
  EXPECT_EQ(service->Revision(), 1);
  EXPECT_EQ(Text(*service->Project(), "name"), "Bay 1");
  EXPECT_EQ(changes.back().source, "-");
  // The draft is already changed when the callback throws, so this shows that it is discarded and
  // not committed halfway.
  EXPECT_THROW(service->Update([](Object& draft) -> Value {
    draft.Set("name", "half");
    throw apperr::New("refused");
  }),
               apperr::Error);
  EXPECT_EQ(service->Revision(), 1);
  EXPECT_EQ(Text(*service->Project(), "name"), "Bay 1");
}

TEST_F(ServiceTest, DiagramRefusesAStaleRevision) {
  const Value diagram = pyjson::Decode(R"({"nodes":[],"edges":[]})");
  service->Diagram(diagram, std::nullopt);
  // The expected revision is 1, as left by the call before, which passed none and so skipped the
  // comparison. The same diagram sent again still opens a revision.
  service->Diagram(diagram, 1, Value("tab-1"));
  EXPECT_EQ(service->Revision(), 2);
  EXPECT_EQ(changes.back().source, "\"tab-1\"");
  // The current revision is 2, so one value is behind and the other ahead. Both conflict: the
  // expected revision has to match exactly.
  for (int64_t stale : {0, 3}) {
    try {
      service->Diagram(diagram, stale);
      ADD_FAILURE() << "no conflict for " << stale;
    } catch (const apperr::Error& e) {
      EXPECT_EQ(e.code(), "conflict");
    }
  }
  EXPECT_THROW(service->Diagram(Value(1), std::nullopt), apperr::Error);
  EXPECT_EQ(service->Revision(), 2);
}

// A node-data edit skips the full check while the diagram and IED list are the ones last
// checked here, and is committed quietly.
TEST_F(ServiceTest, NodeDataChecksOnlyWhatChanged) {
  LoadIEDs();
  service->Diagram(
      pyjson::Decode(R"({"nodes":[{"id":"q1","data":{"a":1}},{"id":"q2","data":{}}],"edges":[]})"),
      std::nullopt);
  const int64_t revision = service->Revision();
  const size_t journalled = journal->seqs.size();
  ObjectPtr data = pyjson::Decode(R"({"b":2})").AsObject();

  try {
    // An unknown node is refused before the checker is called, so this attempt leaves no entry in
    // calls and nothing in the journal.
    service->NodeData("q9", *data);
    ADD_FAILURE() << "no failure";
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.code(), "not_found");
    EXPECT_EQ(e.message(), "Unknown equipment");
  }
  // The result of a node check counts as checked in its turn; otherwise the second call would need
  // a full check.
  service->NodeData("q1", *data);
  service->NodeData("q1", *data);
  service->Update([](Object&) { return Value(); });  // binds a new IED list
  service->NodeData("q1", *data);
  service->Edit([](const State& s) {  // stores a diagram this service did not check
    ObjectPtr next = Shallow(*s.project);
    next->Set("diagram", Shallow(*s.project->Find("diagram")->GetObject()));
    return next;
  });
  service->NodeData("q1", *data);

  // The first "full" is the Diagram call and the last one the NodeData after the Edit. "node
  // changed" follows the Update, where the diagram was still known but the IED list was new.
  EXPECT_EQ(diagrams->calls,
            std::vector<std::string>({"full", "node same", "node same", "node changed", "full"}));
  EXPECT_EQ(diagrams->last_input->MarshalJSON(),
            R"({"nodes":[{"id":"q1","data":{"a":1,"b":2}},{"id":"q2","data":{}}],"edges":[]})");
  EXPECT_EQ(service->Revision(), revision + 2);  // the Update and the Edit only
  // Four successful NodeData calls, the Update and the Edit. Quiet commits are journalled although
  // they leave the revision alone.
  EXPECT_EQ(journal->seqs.size(), journalled + 6);
}

TEST_F(ServiceTest, SourceAndScenarioChecksGuardTheirSections) {
  LoadIEDs();
  // Both refusals come before any commit, so the revision is still the 1 from LoadIEDs.
  EXPECT_THROW(service->Source(HexID(7), "LD0/GGIO1.AnIn1.mag.f", nullptr), apperr::Error);
  EXPECT_THROW(service->Scenarios(Value("x")), apperr::Error);
  EXPECT_EQ(service->Revision(), 1);
  service->Scenarios(Value(pyjson::NewList()));
  EXPECT_EQ(service->Revision(), 2);
  EXPECT_EQ(changes.back().source, "-");
}

}  // namespace
}  // namespace project::service

namespace project::service {
namespace {

// Built without an importer the store has one without a schema validator: a versioned SCL
// file is refused as unavailable and nothing changes.
TEST_F(ServiceTest, WithoutAnImporterVersionedFilesAreRefused) {
  try {
    service->AddTemplate("Bay1");
    ADD_FAILURE();
  } catch (const apperr::Error& e) {
    // An exception of another type would escape the catch and fail the test as well, so the
    // refusal has to be an apperr::Error of this kind.
    EXPECT_EQ(e.kind(), apperr::Kind::kUnavailable);
  }
  EXPECT_EQ(service->Revision(), 0);
}

}  // namespace
}  // namespace project::service

#include "store/autosave/snapshot_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "store/archive/decode.h"
#include "store/autosave/test_util.h"

namespace store::autosave {
namespace {

using namespace std::chrono_literals;
using testing::Doc;
using testing::Exists;
using testing::ReadFile;
using testing::TempFolder;

// A timer fired by the test.
class FakeTimer : public Timer {
 public:
  void After(std::chrono::nanoseconds d, std::function<void()> fire) override {
    std::lock_guard lock(mu_);
    armed_.push_back(d);
    fire_ = std::move(fire);
  }
  std::vector<std::chrono::nanoseconds> Armed() {
    std::lock_guard lock(mu_);
    return armed_;
  }
  void Fire() {
    std::function<void()> f;
    {
      std::lock_guard lock(mu_);
      f = std::move(fire_);
      fire_ = nullptr;
    }
    ASSERT_TRUE(f) << "no timer armed";
    f();
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> armed_;
  std::function<void()> fire_;
};

// Counts the renames onto the autosave file: the writes that ended in a new autosave file. The
// hook runs before each step, so a rename is counted at the step after it (the folder's sync, on
// the same thread): a test that sees the count may read the file it names.
std::atomic<int> g_renames{0};
void CountRenames(const char* step, const std::string& path) {
  thread_local bool renaming = false;
  const std::string_view s(step);
  if (s == "rename") {
    renaming = path.ends_with("/autosave.trevalinor");
  } else if (renaming) {
    renaming = false;
    if (s == "syncdir") ++g_renames;
  }
}

template <typename F>
bool WaitFor(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class SnapshotWriterTest : public ::testing::Test {
 protected:
  SnapshotWriterTest() {
    g_renames = 0;
    fileio::SetFaultHook(&CountRenames);
  }
  ~SnapshotWriterTest() override { fileio::SetFaultHook(nullptr); }

  std::unique_ptr<SnapshotWriter> Make(std::shared_ptr<Journal> journal = nullptr,
                                       SnapshotWriter::OnError on_error = nullptr) {
    auto w = std::make_unique<SnapshotWriter>(dir_.path(), nullptr, std::move(journal),
                                              std::move(on_error),
                                              SnapshotWriter::Options{&clock_, &timer_});
    w->SetInterval(1s);
    return w;
  }
  std::string Saved() {
    return pyjson::Dumps(archive::Decode(ReadFile(dir_ / "autosave.trevalinor")));
  }

  TempFolder dir_;
  base::FakeClock clock_;
  FakeTimer timer_;
};

TEST_F(SnapshotWriterTest, AtMostOneWritePerIntervalOfTheNewestDocument) {
  auto w = Make();
  w->Request(1, Doc(R"({"n": 1})"));
  ASSERT_TRUE(WaitFor([&] { return g_renames == 1; }));
  EXPECT_EQ(Saved(), R"({"n": 1})");
  clock_.Advance(200ms);
  w->Request(2, Doc(R"({"n": 2})"));
  ASSERT_TRUE(WaitFor([&] { return !timer_.Armed().empty(); }));
  EXPECT_EQ(timer_.Armed().front(), 800ms);  // 1 s after the first write started
  w->Request(3, Doc(R"({"n": 3})"));
  clock_.Advance(800ms);
  timer_.Fire();
  ASSERT_TRUE(WaitFor([&] { return g_renames == 2; }));
  EXPECT_EQ(Saved(), R"({"n": 3})");  // the second request was replaced, never written
  w->Close();
  EXPECT_EQ(g_renames, 2);
  EXPECT_FALSE(Exists(dir_ / "autosave.tmp"));
}

TEST_F(SnapshotWriterTest, FlushWritesAtOnce) {
  auto w = Make();
  w->Flush();  // nothing requested: returns at once
  EXPECT_EQ(g_renames, 0);
  w->Request(1, Doc(R"({"n": 1})"));
  w->Flush();
  w->Request(2, Doc(R"({"n": 2})"));  // within the interval
  w->Flush();
  EXPECT_EQ(Saved(), R"({"n": 2})");
  // The same document again is written again (Flush need not wait for it: revision 2 is
  // written already); a lower revision is ignored.
  w->Request(2, Doc(R"({"n": 2})"));
  w->Request(1, Doc(R"({"n": 1})"));
  ASSERT_TRUE(WaitFor([&] { return !timer_.Armed().empty(); }));
  clock_.Advance(1s);
  timer_.Fire();
  ASSERT_TRUE(WaitFor([&] { return g_renames == 3; }));
  w->Close();
  EXPECT_EQ(g_renames, 3);
  EXPECT_EQ(Saved(), R"({"n": 2})");
}

TEST_F(SnapshotWriterTest, SameRevisionReplacesThePendingDocument) {
  auto w = Make();
  w->Request(1, Doc(R"({"n": 1})"));
  ASSERT_TRUE(WaitFor([&] { return g_renames == 1; }));
  w->Request(2, Doc(R"({"n": 2})"));
  w->Request(2, Doc(R"({"n": 22})"));
  w->Flush();
  EXPECT_EQ(Saved(), R"({"n": 22})");
  EXPECT_EQ(g_renames, 2);
}

TEST_F(SnapshotWriterTest, FailedWriteIsReportedOnceAndTheWriterGoesOn) {
  std::mutex mu;
  std::vector<uint64_t> failed;
  auto w = Make(nullptr, [&](uint64_t rev, std::exception_ptr) {
    std::lock_guard lock(mu);
    failed.push_back(rev);
  });
  std::filesystem::remove_all(dir_.path());
  w->Request(4, Doc(R"({"n": 4})"));
  EXPECT_THROW(w->Flush(), std::filesystem::filesystem_error);
  // The callback runs on the writer task once the write has ended.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return !failed.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(failed, std::vector<uint64_t>{4});
  }
  std::filesystem::create_directory(dir_.path());
  w->Request(5, Doc(R"({"n": 5})"));
  w->Flush();
  EXPECT_EQ(Saved(), R"({"n": 5})");
  std::lock_guard lock(mu);
  EXPECT_EQ(failed.size(), 1u);
}

// A failed write is tried again kRetryDelay after it started, without a new request; its error
// stays the writer's last until a write succeeds, which the recovered callback reports once. A
// newer request takes the retry's place; a closed writer tries no more.
TEST_F(SnapshotWriterTest, AFailedWriteIsTriedAgainUntilItSucceeds) {
  std::atomic<int> failures{0};
  std::vector<uint64_t> recovered;
  std::mutex mu;
  auto w = Make(nullptr, [&](uint64_t, std::exception_ptr) { ++failures; });
  w->SetOnRecovered([&](uint64_t rev) {
    std::lock_guard lock(mu);
    recovered.push_back(rev);
  });
  EXPECT_EQ(w->LastError(), nullptr);
  std::filesystem::remove_all(dir_.path());
  w->Request(4, Doc(R"({"n": 4})"));
  ASSERT_TRUE(WaitFor([&] { return failures == 1 && !timer_.Armed().empty(); }));
  EXPECT_NE(w->LastError(), nullptr);
  EXPECT_EQ(timer_.Armed().back(), SnapshotWriter::kRetryDelay);
  // Still no room: the retry fails and is armed again.
  clock_.Advance(SnapshotWriter::kRetryDelay);
  timer_.Fire();
  ASSERT_TRUE(WaitFor([&] { return failures == 2 && timer_.Armed().size() == 2; }));
  std::filesystem::create_directory(dir_.path());
  clock_.Advance(SnapshotWriter::kRetryDelay);
  timer_.Fire();
  ASSERT_TRUE(WaitFor([&] { return g_renames == 1; }));
  EXPECT_EQ(Saved(), R"({"n": 4})");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return !recovered.empty();
  }));
  EXPECT_EQ(w->LastError(), nullptr);

  // A failure followed by a newer request: the newer document is written, never the old one.
  std::filesystem::remove_all(dir_.path());
  clock_.Advance(1s);
  w->Request(5, Doc(R"({"n": 5})"));
  ASSERT_TRUE(WaitFor([&] { return failures == 3; }));
  std::filesystem::create_directory(dir_.path());
  w->Request(6, Doc(R"({"n": 6})"));
  w->Flush();
  EXPECT_EQ(Saved(), R"({"n": 6})");
  EXPECT_EQ(w->LastError(), nullptr);
  w->Close();
  EXPECT_EQ(g_renames, 2);
  EXPECT_EQ(failures, 3);
  std::lock_guard lock(mu);
  EXPECT_EQ(recovered, (std::vector<uint64_t>{4, 6}));
}

TEST_F(SnapshotWriterTest, WithAJournal) {
  auto enc = std::make_shared<archive::Encoder>();
  auto journal = Journal::Open(dir_.path(), enc);
  auto w = Make(journal);
  auto d1 = Doc(R"({"n": 1})"), d2 = Doc(R"({"n": 2})");
  journal->Commit(1, nullptr, d1);
  w->Request(1, d1);
  w->Flush();
  // The journal now builds on the new autosave file and holds no record.
  EXPECT_EQ(
      ReadFile(dir_ / "autosave.journal"),
      "{\"journal\":1,\"base\":\"" + Digest(ReadFile(dir_ / "autosave.trevalinor")) + "\"}\n");
  journal->Commit(2, d1, d2);
  w->Request(2, d2);  // pending within the interval when Close comes
  w->Close();
  EXPECT_EQ(Saved(), R"({"n": 2})");
  EXPECT_FALSE(Exists(dir_ / "autosave.journal"));  // every record is in the autosave file
  w->Request(3, Doc(R"({"n": 3})"));                // ignored after Close
  w->Flush();
  EXPECT_EQ(g_renames, 2);
}

TEST(SnapshotWriterRealTimer, WritesAfterTheInterval) {
  TempFolder dir;
  SnapshotWriter w(dir.path(), nullptr, nullptr);
  w.SetInterval(50ms);
  w.Request(1, Doc(R"({"n": 1})"));
  w.Request(2, Doc(R"({"n": 2})"));
  // Without a flush the newest request is written once its interval has passed.
  ASSERT_TRUE(WaitFor([&] {
    return Exists(dir / "autosave.trevalinor") &&
           pyjson::Dumps(archive::Decode(ReadFile(dir / "autosave.trevalinor"))) == R"({"n": 2})";
  }));
}

}  // namespace
}  // namespace store::autosave

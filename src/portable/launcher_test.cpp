#include "portable/launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "platform/test_util.h"

namespace portable {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;
using platform::testing::TempFolder;

constexpr std::string_view kKey = "0123456789abcdef";

// An in-memory payload; a name in fail_open cannot be read.
class FakePayload : public Payload {
 public:
  std::map<std::string, std::string> files;
  std::vector<std::string> folders;
  std::string fail_open;

  std::vector<Entry> Walk() const override {
    std::vector<Entry> out;
    for (const auto& f : folders) out.push_back({f, true, 0});
    // Reverse order, so that the lexical order is the launcher's doing.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      out.push_back({it->first, false, static_cast<int64_t>(it->second.size())});
    }
    return out;
  }
  std::unique_ptr<Reader> Open(const std::string& path) const override {
    auto it = files.find(path);
    if (it == files.end()) throw Error(path + ": No such file");
    if (path == fail_open) throw Error("the archive is damaged");
    struct Bytes : Reader {
      std::string data;
      size_t at = 0;
      size_t Read(char* buffer, size_t size) override {
        size_t n = std::min(size, data.size() - at);
        std::memcpy(buffer, data.data() + at, n);
        at += n;
        return n;
      }
    };
    auto r = std::make_unique<Bytes>();
    r->data = it->second;
    return r;
  }
};

FakePayload Only(std::map<std::string, std::string> files) {
  FakePayload p;
  p.files = std::move(files);
  return p;
}

FakePayload SamplePayload() {
  FakePayload p;
  p.files = {{"payload.key", std::string(kKey) + "\n"},
             {"Trevalinor", "#!main program"},
             {"_internal/frontend.pak", "pak"},
             {"_internal/native/tavrin_ied", "ied worker"},
             {"_internal/schemas/SCL2007B4/SCL.xsd", "<xs:schema/>"}};
  p.folders = {"_internal/", "_internal/native/"};
  return p;
}

// The real file system with a scripted rename, a counted sleep and hooks.
class TestFiles : public Files {
 public:
  Status Lstat(const std::string& path) override { return SystemFiles().Lstat(path); }
  uint32_t UserID() override { return SystemFiles().UserID(); }
  void MakeFolders(const std::string& path) override { SystemFiles().MakeFolders(path); }
  void RemoveAll(const std::string& path) override { SystemFiles().RemoveAll(path); }
  void Rename(const std::string& from, const std::string& to) override {
    renames++;
    if (before_rename) before_rename();
    if (rename_error) throw std::system_error(rename_error, std::generic_category(), "rename");
    SystemFiles().Rename(from, to);
  }
  std::unique_ptr<Writer> Create(const std::string& path) override {
    created.push_back(path);
    if (after_create) after_create(path);
    return SystemFiles().Create(path);
  }
  void Sleep(std::chrono::milliseconds pause) override { slept.push_back(pause); }
  int ProcessID() override { return 4242; }

  int renames = 0;
  int rename_error = 0;
  std::function<void()> before_rename;
  std::function<void(const std::string&)> after_create;
  std::vector<std::string> created;
  std::vector<std::chrono::milliseconds> slept;
  std::function<void()> while_waiting;  // runs while HoldFolder waits for another launcher
  std::vector<std::string> held;

  std::unique_ptr<Hold> HoldFolder(const std::string& folder) override {
    held.push_back(folder);
    if (while_waiting) while_waiting();
    return nullptr;
  }
};

// Writes the payload's files under folder as a finished copy would hold them.
void WriteCopy(const FakePayload& p, const std::string& folder) {
  for (const auto& f : ListPayload(p)) {
    fs::create_directories(fs::path(folder + "/" + f.name).parent_path());
    auto w = SystemFiles().Create(folder + "/" + f.name);
    std::string data = p.files.at(f.name);
    w->Write(data.data(), data.size());
    w->Close();
  }
}

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(MainArgumentsTest, DataFolderGoesFirstUnlessTheUserChoseAMode) {
  const std::string d = "/stick/Trevalinor-data";
  using V = std::vector<std::string>;
  struct Case {
    V args, want;
  } cases[] = {
      {{}, {"--data-dir", d}},
      {{"--fold-journal", "/x"}, {"--fold-journal", "/x"}},
      {{"--network-helper", "req.json", "abc"}, {"--network-helper", "req.json", "abc"}},
      {{"--port", "0", "--data-dir", "/x"}, {"--port", "0", "--data-dir", "/x"}},
      {{"--no-browser", "--data-dir=/x"}, {"--no-browser", "--data-dir=/x"}},
      {{"--data-dirx"}, {"--data-dir", d, "--data-dirx"}},
      {{"--port", "0", "--network-helper"}, {"--data-dir", d, "--port", "0", "--network-helper"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MainArguments(c.args, d), c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(ContentKeyTest, SixteenLowerCaseHexDigitsWithWhiteSpaceAround) {
  struct Case {
    std::optional<std::string> file;
    std::string want;  // empty: refused
  } cases[] = {
      {std::string(kKey), std::string(kKey)},
      {" \t" + std::string(kKey) + "\r\n", std::string(kKey)},
      {"0123456789ABCDEF", ""},
      {"0123456789abcde", ""},
      {"0123456789abcdef0", ""},
      {"0123456789abcdeg", ""},
      {"01234567 89abcdef", ""},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    FakePayload p;
    if (c.file) p.files["payload.key"] = *c.file;
    if (c.want.empty()) {
      EXPECT_EQ(ErrorOf([&] { ContentKey(p); }), kNoFiles) << c.file.value_or("(missing)");
    } else {
      EXPECT_EQ(ContentKey(p), c.want);
    }
  }
}

TEST(ListPayloadTest, FilesInPathOrderWithoutFoldersOrTheKey) {
  EXPECT_EQ(ListPayload(SamplePayload()),
            (std::vector<PayloadFile>{{"Trevalinor", 14},
                                      {"_internal/frontend.pak", 3},
                                      {"_internal/native/tavrin_ied", 10},
                                      {"_internal/schemas/SCL2007B4/SCL.xsd", 12}}));
}

TEST(ListPayloadTest, NamesLeavingTheFolderAreADamagedPayload) {
  for (const char* name :
       {"../evil", "_internal/../../evil", "/etc/evil", "_internal\\evil", "a//b", "./a", "a/."}) {
    FakePayload p = SamplePayload();
    p.files[name] = "x";
    EXPECT_EQ(ErrorOf([&] { ListPayload(p); }), kNoFiles) << name;
  }
}

TEST(CompleteTest, SizesOwnerAndTypeCountNotContents) {
  FakePayload p = SamplePayload();
  auto list = ListPayload(p);
  TestFiles files;
  EXPECT_FALSE(Complete(files, "/nonexistent", list));

  struct Case {
    std::string what;
    std::function<void(const std::string&)> change;
    bool complete;
  } cases[] = {
      {"untouched", [](const std::string&) {}, true},
      {"extra files",
       [](const std::string& d) {
         WriteCopy(Only({{"extra", "x"}}), d);
       },
       true},
      {"other contents, same size",
       [](const std::string& d) {
         auto w = SystemFiles().Create(d + "/_internal/frontend.pak");
         w->Write("PAK", 3);
         w->Close();
       },
       true},
      {"missing file", [](const std::string& d) { fs::remove(d + "/_internal/frontend.pak"); },
       false},
      {"other size",
       [](const std::string& d) { fs::resize_file(d + "/_internal/frontend.pak", 4); }, false},
      {"link of the same size",
       [](const std::string& d) {
         fs::rename(d + "/_internal/frontend.pak", d + "/pak");
         fs::create_symlink(d + "/pak", d + "/_internal/frontend.pak");
       },
       false},
      {"folder in a file's place",
       [](const std::string& d) {
         fs::remove(d + "/Trevalinor");
         fs::create_directory(d + "/Trevalinor");
       },
       false},
      {"writable by others", [](const std::string& d) { chmod((d + "/Trevalinor").c_str(), 0666); },
       false},
      {"writable by the group",
       [](const std::string& d) { chmod((d + "/Trevalinor").c_str(), 0775); }, false},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    WriteCopy(p, dir.path());
    c.change(dir.path());
    EXPECT_EQ(Complete(files, dir.path(), list), c.complete) << c.what;
  }
  EXPECT_FALSE(Complete(files, "/", {}));
}

TEST(CompleteTest, AFileOfAnotherOwnerIsNotPartOfTheCopy) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  FakePayload p = SamplePayload();
  TempFolder dir;
  WriteCopy(p, dir.path());
  TestFiles files;
  ASSERT_TRUE(Complete(files, dir.path(), ListPayload(p)));
  ASSERT_EQ(chown((dir / "_internal/native/tavrin_ied").c_str(), 12345, 12345), 0);
  EXPECT_FALSE(Complete(files, dir.path(), ListPayload(p)));
}

TEST(StageTest, CopiesOnceAndRebuildsAnIncompleteCopy) {
  FakePayload p = SamplePayload();
  TempFolder data;
  TestFiles files;
  std::string target = data / ("app/" + std::string(kKey));

  EXPECT_EQ(Stage(p, data.path(), files), target);
  EXPECT_EQ(files.created.size(), 4u);
  EXPECT_EQ(files.created[0], target + ".partial-4242/Trevalinor");
  EXPECT_EQ(ReadFile(target + "/_internal/native/tavrin_ied"), "ied worker");
  EXPECT_FALSE(fs::exists(target + "/payload.key"));
  struct stat st;
  ASSERT_EQ(stat((target + "/Trevalinor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  files.created.clear();
  EXPECT_EQ(Stage(p, data.path(), files), target);
  EXPECT_TRUE(files.created.empty());

  // A leftover staging folder of the same process id and an incomplete target are replaced.
  fs::remove(target + "/_internal/frontend.pak");
  WriteCopy(Only({{"stale", "x"}}), target + ".partial-4242");
  EXPECT_EQ(Stage(p, data.path(), files), target);
  EXPECT_EQ(files.created.size(), 4u);
  EXPECT_EQ(ReadFile(target + "/_internal/frontend.pak"), "pak");
  EXPECT_FALSE(fs::exists(target + ".partial-4242"));

  // Other keys' folders are never touched.
  WriteCopy(Only({{"Trevalinor", "old"}}), data / "app/fedcba9876543210");
  p.files["payload.key"] = "fedcba9876543211";
  Stage(p, data.path(), files);
  EXPECT_EQ(ReadFile(data / "app/fedcba9876543210/Trevalinor"), "old");
}

TEST(StageTest, AFailedCopyLeavesNoStagingFolder) {
  FakePayload p = SamplePayload();
  p.fail_open = "_internal/native/tavrin_ied";
  TempFolder data;
  TestFiles files;
  EXPECT_EQ(ErrorOf([&] { Stage(p, data.path(), files); }),
            "copy tavrin_ied: the archive is damaged");
  EXPECT_TRUE(fs::is_empty(data / "app"));

  // A destination that is a link is not written through.
  p.fail_open.clear();
  TempFolder outside;
  files.after_create = [&](const std::string& path) {
    if (path.ends_with("/Trevalinor")) fs::create_symlink(outside / "planted", path);
  };
  EXPECT_THAT(ErrorOf([&] { Stage(p, data.path(), files); }),
              ::testing::StartsWith("copy Trevalinor: open "));
  EXPECT_FALSE(fs::exists(outside / "planted"));
  EXPECT_TRUE(fs::is_empty(data / "app"));
}

TEST(StageTest, ARenameThatStaysRefusedEndsAfterAllTries) {
  FakePayload p = SamplePayload();
  TempFolder data;
  TestFiles files;
  files.rename_error = EBUSY;
  std::string target = data / ("app/" + std::string(kKey));
  EXPECT_EQ(ErrorOf([&] { Stage(p, data.path(), files); }),
            "Trevalinor could not prepare " + target + ": rename: " + std::strerror(EBUSY));
  EXPECT_EQ(files.renames, kRenameTries);
  EXPECT_EQ(files.slept, std::vector<std::chrono::milliseconds>(120, kRenamePause));
  EXPECT_TRUE(fs::is_empty(data / "app"));

  // The rename succeeding on a later try is enough.
  TestFiles again;
  again.before_rename = [&] { again.rename_error = again.renames < 3 ? EBUSY : 0; };
  EXPECT_EQ(Stage(p, data.path(), again), target);
  EXPECT_EQ(again.slept.size(), 2u);
}

TEST(StageTest, ATargetFinishedByAnotherLauncherIsUsedAsItIs) {
  FakePayload p = SamplePayload();
  TempFolder data;
  std::string target = data / ("app/" + std::string(kKey));

  // Finished while this launcher renames: its own rename fails on the full folder.
  TestFiles files;
  files.before_rename = [&] {
    if (files.renames == 1) WriteCopy(p, target);
  };
  EXPECT_EQ(Stage(p, data.path(), files), target);
  EXPECT_EQ(files.renames, 1);
  EXPECT_TRUE(files.slept.empty());
  EXPECT_FALSE(fs::exists(target + ".partial-4242"));

  // Finished while this launcher copies: the other's copy stays in place, not removed.
  fs::remove_all(target);
  TestFiles second;
  second.after_create = [&](const std::string& path) {
    if (path.ends_with("SCL.xsd")) {
      WriteCopy(p, target);
      WriteCopy(Only({{"theirs", "x"}}), target);
    }
  };
  EXPECT_EQ(Stage(p, data.path(), second), target);
  EXPECT_EQ(second.renames, 0);
  EXPECT_TRUE(fs::exists(target + "/theirs"));
  EXPECT_FALSE(fs::exists(target + ".partial-4242"));

  // Finished while this launcher waits to put its copy in place (the other held the folder):
  // it looks again once it holds it, and the other's copy, whose main program may already run,
  // stays.
  fs::remove_all(target);
  TestFiles third;
  third.while_waiting = [&] {
    WriteCopy(p, target);
    WriteCopy(Only({{"theirs", "x"}}), target);
  };
  EXPECT_EQ(Stage(p, data.path(), third), target);
  EXPECT_EQ(third.held, std::vector<std::string>{data / "app"});
  EXPECT_EQ(third.renames, 0);
  EXPECT_TRUE(fs::exists(target + "/theirs"));
  EXPECT_FALSE(fs::exists(target + ".partial-4242"));
}

TEST(RunTest, StartsTheCopyWithTheDataFolderOrTellsTheFailure) {
  TempFolder dir;
  TestFiles files;
  std::vector<std::string> told;
  struct Started {
    std::string program, folder;
    std::vector<std::string> args;
  } started;
  Host host;
  host.attach_terminal = [] {};
  host.executable_path = [&] { return dir / "trevalinor_portable"; };
  host.open_payload = [](const std::string&) {
    return std::make_unique<FakePayload>(SamplePayload());
  };
  host.files = &files;
  host.start = [&](const std::string& program, const std::vector<std::string>& args,
                   const std::string& folder) {
    started = {program, folder, args};
    return 3;
  };
  host.tell_user = [&](std::string_view text, bool is_error) {
    EXPECT_TRUE(is_error);
    told.emplace_back(text);
  };

  std::string data = dir / "Trevalinor-data";
  std::string target = data + "/app/" + std::string(kKey);
  EXPECT_EQ(portable::Run({"--no-browser"}, host), 3);
  EXPECT_EQ(started.program, target + "/Trevalinor");
  EXPECT_EQ(started.folder, target);
  EXPECT_EQ(started.args, (std::vector<std::string>{"--data-dir", data, "--no-browser"}));
  EXPECT_TRUE(told.empty());

  host.start = [](const std::string& program, const std::vector<std::string>&,
                  const std::string&) -> int {
    throw std::system_error(ENOEXEC, std::generic_category(), "exec " + program);
  };
  EXPECT_EQ(portable::Run({}, host), 1);
  host.open_payload = [](const std::string&) -> std::unique_ptr<Payload> {
    throw Error(std::string(kNoFiles));
  };
  EXPECT_EQ(portable::Run({}, host), 1);
  host.executable_path = []() -> std::string {
    throw std::system_error(ENOENT, std::generic_category(), "readlink /proc/self/exe");
  };
  EXPECT_EQ(portable::Run({}, host), 1);
  EXPECT_EQ(told, (std::vector<std::string>{
                      "Trevalinor could not start: exec " + target +
                          "/Trevalinor: " + std::strerror(ENOEXEC),
                      "Trevalinor could not start: this portable exe has no Trevalinor files",
                      std::string("Trevalinor could not start: readlink /proc/self/exe: ") +
                          std::strerror(ENOENT)}));
}

}  // namespace
}  // namespace portable

// The portable launcher as a user starts it: launchers packed around a stub main program, and
// the real one of the build with the real main program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "../shell/program.h"
#include "platform/test_util.h"
#include "portable/launcher.h"
#include "portable/zip_payload.h"
#include "real_launcher.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;
using platform::testing::TempFolder;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// The launcher's one message; without a terminal it is shown as the message box (on Linux on
// standard error after the caption).
const std::string kNoFiles =
    "Trevalinor could not start: this portable exe has no Trevalinor files\r\n";

using portable_test::RealLauncherTest;
using Started = shell_test::Program;

int Pack(const std::vector<std::string>& args) {
  Started pack(TRV_PORTABLEPACK, args);
  int code = pack.Wait();
  EXPECT_EQ(code, 0) << pack.err();
  return code;
}

// A launcher around the stub main program, packed in the folder; gives its path.
std::string StubLauncher(const TempFolder& dir, const std::string& name = "stub_portable") {
  fs::create_directories(dir / "src/native");
  std::ofstream(dir / "src/notes.txt") << "notes\n";
  std::ofstream(dir / "src/native/tavrin_ied") << "worker";
  std::string out = dir / name;
  Pack({"--launcher", TRV_BARE_LAUNCHER, "--out", out, std::string("Trevalinor=") + TRV_STUB_MAIN,
        "_internal/notes.txt=" + dir / "src/notes.txt", "_internal/native=" + dir / "src/native"});
  return out;
}

std::string KeyOf(const std::string& launcher) {
  return portable::ContentKey(*portable::OpenZipPayload(launcher));
}

// path -> (inode, modification time) of every file below the folder.
std::map<std::string, std::pair<ino_t, int64_t>> Stamps(const std::string& folder) {
  std::map<std::string, std::pair<ino_t, int64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    struct stat st;
    if (lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out[e.path().string()] = {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  return out;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PortableLauncherTest, StagesOnceRunsTheMainProgramAndRestoresAChangedCopy) {
  TempFolder dir;
  std::string launcher = StubLauncher(dir);
  std::string data = dir / "Trevalinor-data";
  std::string target = data + "/app/" + KeyOf(launcher);

  // The main program inherits what a direct start gives it, not the launcher's own file.
  Started direct(TRV_STUB_MAIN, {});
  ASSERT_EQ(direct.Wait(), 0);
  std::string inherited = direct.out().substr(direct.out().find('\n') + 1);

  Started first(launcher, {"--no-browser", "two words"});
  EXPECT_EQ(first.Wait(), 0) << first.err();
  EXPECT_EQ(first.out(), "cwd=" + target + "\narg=--data-dir\narg=" + data +
                             "\narg=--no-browser\narg=two words\n" + inherited);
  EXPECT_EQ(ReadFile(target + "/_internal/notes.txt"), "notes\n");
  EXPECT_EQ(Names(data + "/app"), std::vector<std::string>{KeyOf(launcher)});
  auto stamps = Stamps(target);
  ASSERT_EQ(stamps.size(), 3u);

  // The second start copies nothing; the exit code and a chosen data folder pass through.
  Started second(launcher, {"--data-dir=/elsewhere", "exit=3"});
  EXPECT_EQ(second.Wait(), 3);
  EXPECT_EQ(second.out(),
            "cwd=" + target + "\narg=--data-dir=/elsewhere\narg=exit=3\n" + inherited);
  EXPECT_EQ(Stamps(target), stamps);

  // A deleted file rebuilds the whole copy through a new staging folder.
  fs::remove(target + "/_internal/notes.txt");
  Started third(launcher, {});
  EXPECT_EQ(third.Wait(), 0) << third.err();
  EXPECT_EQ(ReadFile(target + "/_internal/notes.txt"), "notes\n");
  auto rebuilt = Stamps(target);
  EXPECT_NE(rebuilt[target + "/Trevalinor"].first, stamps[target + "/Trevalinor"].first);
  EXPECT_EQ(Names(data + "/app"), std::vector<std::string>{KeyOf(launcher)});
}

TEST(PortableLauncherTest, TwoLaunchersAtOnceShareOneCopy) {
  TempFolder dir;
  std::string launcher = StubLauncher(dir);
  std::string target = dir / ("Trevalinor-data/app/" + KeyOf(launcher));
  for (int round = 0; round < 3; round++) {
    fs::remove_all(dir / "Trevalinor-data");
    Started a(launcher, {"exit=0"}), b(launcher, {"exit=0"});
    EXPECT_EQ(a.Wait(), 0) << a.err();
    EXPECT_EQ(b.Wait(), 0) << b.err();
    EXPECT_THAT(a.out(), ::testing::StartsWith("cwd=" + target + "\n"));
    EXPECT_THAT(b.out(), ::testing::StartsWith("cwd=" + target + "\n"));
    EXPECT_EQ(Names(dir / "Trevalinor-data/app"), std::vector<std::string>{KeyOf(launcher)});
    EXPECT_EQ(Stamps(target).size(), 3u);
  }
}

TEST(PortableLauncherTest, ADamagedOrMissingPayloadStartsNothing) {
  TempFolder dir;
  std::string launcher = StubLauncher(dir);
  std::string app = dir / "Trevalinor-data/app";

  // A launcher without payload.
  fs::copy_file(TRV_BARE_LAUNCHER, dir / "bare_portable");
  Started bare(dir / "bare_portable", {});
  EXPECT_EQ(bare.Wait(), 1);
  EXPECT_THAT(bare.err(), EndsWith(kNoFiles));

  // An entry whose bytes were damaged: the copy fails and leaves no staging folder.
  std::string bytes = ReadFile(launcher);
  size_t at = bytes.rfind("_internal/notes.txt");   // the central directory's copy
  at = bytes.rfind("_internal/notes.txt", at - 1);  // the local header's
  ASSERT_NE(at, std::string::npos);
  bytes[at + std::string("_internal/notes.txt").size()] ^= 0x55;
  std::string damaged = dir / "damaged_portable";
  std::ofstream(damaged, std::ios::binary) << bytes;
  fs::permissions(damaged, fs::perms::owner_all);
  Started copy(damaged, {});
  EXPECT_EQ(copy.Wait(), 1);
  EXPECT_THAT(copy.err(), HasSubstr("Trevalinor could not start: copy notes.txt: "));
  EXPECT_TRUE(!fs::exists(app) || fs::is_empty(app)) << Names(app).size();

  // A payload naming a file outside its folder.
  std::ofstream(dir / "evil") << "planted";
  std::string hostile = dir / "sub/hostile_portable";
  Pack({"--launcher", TRV_BARE_LAUNCHER, "--out", hostile,
        std::string("Trevalinor=") + TRV_STUB_MAIN, "../../../../escaped=" + dir / "evil"});
  Started escape(hostile, {});
  EXPECT_EQ(escape.Wait(), 1);
  EXPECT_THAT(escape.err(), EndsWith(kNoFiles));
  EXPECT_FALSE(fs::exists(dir / "escaped"));
  EXPECT_FALSE(fs::exists(dir / "sub/escaped"));
  EXPECT_FALSE(fs::exists(dir / "sub/Trevalinor-data"));
}

TEST_F(RealLauncherTest, RunsTheMainProgramWithItsDataBesideTheLauncher) {
  Started help(launcher_, {"--help"}, Env());
  EXPECT_EQ(help.Wait(), 0) << help.err();
  EXPECT_THAT(help.err(), HasSubstr("usage: tavrin_server [-h] [--port PORT] [--no-browser]"));

  std::string data = dir_ + "/Trevalinor-data";
  std::string key = KeyOf(launcher_);
  std::string target = data + "/app/" + key;
  for (const char* file : {"Trevalinor", "_internal/frontend.pak", "_internal/native/tavrin_ied",
                           "_internal/README.md", "_internal/licenses/libc6/copyright"}) {
    EXPECT_TRUE(fs::is_regular_file(target + "/" + file)) << file;
  }

  // The staged copy counts as installed.
  Started dev(launcher_, {"--dev"}, Env());
  EXPECT_EQ(dev.Wait(), 1);
  EXPECT_THAT(dev.err(), HasSubstr("Developer mode (--dev) is not available"));

  Started serve(launcher_, {"--no-browser", "--port", "0"}, Env());
  auto line = serve.LineStartingWith("Trevalinor: http://127.0.0.1:", std::chrono::seconds(120));
  ASSERT_TRUE(line) << serve.out() << serve.err();
  EXPECT_THAT(ReadFile(data + "/launcher.json"), HasSubstr(line->substr(12)));
  EXPECT_TRUE(fs::is_directory(data + "/logs"));
  // The launcher's process is the main program's: its signal stops the server.
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(), 0) << serve.err();
  EXPECT_EQ(Names(data + "/app"), std::vector<std::string>{key});
}

// The launcher carries the schemas: a copy of it alone, with nothing beside it, passes the
// offline self-test, which validates SCL against them.
TEST_F(RealLauncherTest, SelfTestPassesFromACopyOfTheLauncherAlone) {
  if (!fs::exists(std::string(TRV_SHARED_DIR) + "/schemas/SCL2007B4/SCL.xsd")) {
    GTEST_SKIP() << "no schemas beside the checkout for the build to pack";
  }
  ASSERT_EQ(Names(dir_), std::vector<std::string>{"trevalinor_portable"});
  Started check(launcher_, {"--self-test"}, Env());
  EXPECT_EQ(check.Wait(std::chrono::seconds(300)), 0) << check.err();
  EXPECT_THAT(check.out(), HasSubstr("{\"ok\": true, \"schema\": \"SCL2007B4\""));
  EXPECT_TRUE(fs::is_regular_file(dir_ + "/Trevalinor-data/app/" + KeyOf(launcher_) +
                                  "/_internal/schemas/SCL2007B4/SCL.xsd"));
}

}  // namespace

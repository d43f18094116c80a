// Golden model texts: every IED with a station server in our fixtures (testdata/) and in the
// shared public SCL files compiles to the model text kept in testdata/golden/<file>.<IED>.cfg
// (or, when it is refused, to the error kept in <file>.<IED>.error). Run with
// TRV_UPDATE_GOLDEN=1 to write the files after a deliberate change, then review the diff.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "scl/test_util.h"

namespace scl {
namespace {

namespace fs = std::filesystem;

const fs::path kGolden = fs::path(TRV_SOURCE_DIR) / "src/scl/testdata/golden";

std::vector<fs::path> Fixtures() {
  std::vector<fs::path> files;
  for (const fs::path& dir :
       {fs::path(TRV_SOURCE_DIR) / "src/scl/testdata", fs::path(TRV_SHARED_DIR) / "fixtures/scl"}) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string ext = entry.path().extension().string();
      if (ext == ".scd" || ext == ".cid" || ext == ".icd") files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The expected outcome per golden file name: model text or error text.
std::map<std::string, std::string> Outcomes(const fs::path& file) {
  std::map<std::string, std::string> out;
  const std::string base = file.filename().string();
  const std::string source = testing::ReadFile(file.string());
  try {
    const Document doc = ParseDocument(source);
    const TypeTable types = DeclaredTypes(*doc.root);
    for (const auto& ied : doc.root->children()) {
      if (ied->tag() != "IED") continue;
      const std::string name(ied->GetOr("name", ""));
      const StationAccess access = StationOf(*doc.root, *ied);
      if (!access.problem.empty()) {
        out[base + "." + name + ".error"] = access.problem + "\n";
        continue;
      }
      if (access.server == nullptr) continue;
      try {
        out[base + "." + name + ".cfg"] = CompileIED(*doc.root, *ied, *access.server, types).cfg;
      } catch (const apperr::Error& e) {
        out[base + "." + name + ".error"] = ForIED(e, name).message() + "\n";
      }
    }
  } catch (const apperr::Error& e) {
    out[base + ".error"] = e.message() + "\n";
  }
  return out;
}

TEST(Golden, ModelTextPerFixture) {
  const bool update = std::getenv("TRV_UPDATE_GOLDEN") != nullptr;
  std::set<std::string> expected_files;
  size_t compared = 0;
  for (const fs::path& file : Fixtures()) {
    for (const auto& [name, text] : Outcomes(file)) {
      expected_files.insert(name);
      const fs::path golden = kGolden / name;
      if (update) {
        std::ofstream(golden, std::ios::binary) << text;
        continue;
      }
      ASSERT_TRUE(fs::exists(golden)) << "no golden file " << golden;
      EXPECT_EQ(text, testing::ReadFile(golden.string())) << golden;
      ++compared;
    }
  }
  if (update) GTEST_SKIP() << "golden files written";
  if (!fs::is_directory(fs::path(TRV_SHARED_DIR) / "fixtures/scl")) return;
  // Every golden file still belongs to a fixture.
  for (const auto& entry : fs::directory_iterator(kGolden)) {
    EXPECT_TRUE(expected_files.count(entry.path().filename().string()) != 0)
        << "stale golden file " << entry.path();
  }
  EXPECT_GT(compared, 10u);
}

}  // namespace
}  // namespace scl

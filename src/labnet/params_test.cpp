#include "labnet/params.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/paths.h"

namespace labnet {
namespace {

class ParamStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = platform::MakeTempDir("params_test"); }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(ParamStoreTest, ApprovalsRoundTripAndFilesAreWorldReadable) {
  ParamStore store(root_ + "/labnet");
  EXPECT_TRUE(store.Approved().empty());
  const std::string key = ParamStore::Key("{ab12cd34-0000-1111-2222-333344445555}", "10.0.0.5");
  EXPECT_EQ(key, "{AB12CD34-0000-1111-2222-333344445555} 10.0.0.5");
  store.Approve(key, 24);
  store.Approve(key, 16);
  store.Approve("{X} 10.0.0.6", 24);
  EXPECT_EQ(store.Approved(), (std::map<std::string, int64_t>{{key, 16}, {"{X} 10.0.0.6", 24}}));
  EXPECT_TRUE(store.Revoke(key));
  EXPECT_FALSE(store.Revoke(key));
  EXPECT_EQ(store.Approved().size(), 1u);

  store.SetCardGUID("{CARD}");
  EXPECT_EQ(ParamStore(root_ + "/labnet").CardGUID(), "{CARD}");
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/labnet/approved.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/labnet/approved.json.tmp"));
}

TEST_F(ParamStoreTest, DamagedApprovalFileIsAnErrorNotAnEmptyList) {
  std::filesystem::create_directories(root_ + "/labnet");
  std::ofstream(root_ + "/labnet/approved.json") << "{\"{X} 10.0.0.5\": \"24\"}";
  ParamStore store(root_ + "/labnet");
  EXPECT_THROW(store.Approved(), std::runtime_error);
  // A write over a damaged file would drop approvals it cannot read: it fails instead.
  EXPECT_THROW(store.Approve("{X} 10.0.0.6", 24), std::runtime_error);
}

}  // namespace
}  // namespace labnet

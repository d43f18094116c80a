#include "labnet/service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/test_util.h"

namespace labnet {
namespace {

TEST(LabnetService, CommandLineAndFailedStart) {
  ServiceOptions o;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"Service"}, {"service", "more"}, {"run"}}) {
    EXPECT_EQ(ServiceMain(args, o), 2) << ::testing::PrintToString(args);
  }
  // A socket folder that cannot be made: the service ends with 1 before it serves.
  platform::testing::TempFolder dir;
  std::ofstream(dir / "file") << "x";
  o.layout.run_dir = dir / "file/run";
  o.layout.param_dir = dir / "params";
  EXPECT_EQ(ServiceMain({"service"}, o), 1);
}

}  // namespace
}  // namespace labnet

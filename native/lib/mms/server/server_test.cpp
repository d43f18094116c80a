// The server over loopback with the test client: association, services, limits, robustness.
#include "mms/server/server.h"

#include <gtest/gtest.h>

#include "mms/server/testing/server_runner.h"
#include "mms/server/testing/test_client.h"
#include "mms/server/testing/test_vmd.h"

namespace mms::server {
namespace {

using testing::ServerRunner;
using testing::TestClient;
using testing::TestVmd;

TEST(Server, InitiateAndRead) {
  auto vmd = testing::SampleVmd();
  ServerRunner runner(*vmd);
  TestClient client;
  InitiateResponse init = client.Connect(runner.endpoint());
  EXPECT_EQ(init.local_detail, 65000);
  auto read = client.Call<ReadResponse>(
      ReadRequest{false, VariableAccess::Variables({ObjectName::Domain("LD0", "Float")})});
  ASSERT_EQ(read.results.size(), 1u);
  EXPECT_EQ(read.results[0], Value::Float(49.5f));
}

}  // namespace
}  // namespace mms::server

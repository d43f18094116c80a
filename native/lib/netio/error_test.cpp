#include "netio/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace netio {
namespace {

TEST(NetioErrorTest, WindowsSocketCodes) {
  const std::pair<int, int> cases[] = {
      {ECONNREFUSED, 10061}, {EADDRNOTAVAIL, 10049},
      {ENETUNREACH, 10051},  {EHOSTUNREACH, 10065},
      {ETIMEDOUT, 10060},    {EADDRINUSE, 10048},
      {EACCES, 10013},       {EPERM, 10013},
      {EINVAL, 10022},       {0, 0},
      {EMFILE, EMFILE},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(WindowsSocketCode(in), out) << in;
}

}  // namespace
}  // namespace netio

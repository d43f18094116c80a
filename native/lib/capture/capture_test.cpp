#include "capture/capture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace capture {
namespace {

TEST(Capture, LoadsTheLibraryAndListsNetworkInterfaces) {
  try {
    Load();
  } catch (const Error& e) {
    GTEST_SKIP() << e.what();
  }
  EXPECT_EQ(Version().rfind("libpcap version ", 0), 0u) << Version();
  const std::vector<Device> devices = Devices();
  const auto named = [&](const std::string& name) {
    return std::find_if(devices.begin(), devices.end(),
                        [&](const Device& d) { return d.name == name; });
  };
  ASSERT_NE(named("lo"), devices.end());
  EXPECT_TRUE(named("lo")->loopback);
  EXPECT_EQ(named("any"), devices.end());
  for (const Device& d : devices) {
    EXPECT_EQ(d.name.find("nflog"), std::string::npos);
    EXPECT_EQ(d.name.find("usbmon"), std::string::npos);
  }
}

TEST(Capture, OpeningFailsAtTheStageThatFailed) {
  try {
    Load();
  } catch (const Error& e) {
    GTEST_SKIP() << e.what();
  }
  try {
    Handle::Open("no-such-adapter0", {});
    FAIL() << "opened a missing adapter";
  } catch (const Error& e) {
    EXPECT_TRUE(e.kind() == ErrorKind::kOpen || e.kind() == ErrorKind::kPermission) << e.what();
  }
  OpenOptions options;
  options.filter = "ether proto 0x88b8";
  std::unique_ptr<Handle> handle;
  try {
    handle = Handle::Open("lo", options);
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::kPermission) GTEST_SKIP() << "no capture rights: " << e.what();
    throw;
  }
  EXPECT_GE(handle->fd(), 0);
  std::vector<uint8_t> frame;
  EXPECT_NO_THROW(handle->Next(frame));
  handle->Close();
  EXPECT_EQ(handle->fd(), -1);
  EXPECT_EQ(handle->LastError(), "the adapter is closed");
  EXPECT_THROW(handle->Send(std::vector<uint8_t>(20)), Error);

  options.filter = "ether proto nonsense";
  try {
    Handle::Open("lo", options);
    FAIL() << "a filter that does not compile was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kFilter) << e.what();
  }
}

}  // namespace
}  // namespace capture

// tshark as an independent judge of a live server session: it captures a scripted client
// session on the loopback interface, and every frame must decode as MMS without malformed or
// error marks, showing the invoke ids, names and values that were sent. Needs tshark and the
// right to capture (root); skips otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "mms/server/server.h"
#include "mms/server/testing/server_runner.h"
#include "mms/server/testing/test_client.h"
#include "mms/server/testing/test_vmd.h"
#include "mms/server/testing/tshark_capture.h"

namespace mms::server {
namespace {

namespace fs = std::filesystem;

TEST(ServerTshark, ASessionDecodesCleanly) {
  if (!testing::HaveTshark()) GTEST_SKIP() << "tshark not installed";
  const fs::path dir =
      fs::temp_directory_path() / ("trv_mms_server_tshark_" + std::to_string(getpid()));
  fs::create_directories(dir);

  auto vmd = testing::SampleVmd();
  testing::ServerRunner runner(*vmd);
  const uint16_t port = runner.endpoint().port();
  testing::TsharkCapture capture(dir / "server.pcapng", runner.endpoint());
  if (!capture.live()) {
    fs::remove_all(dir);
    GTEST_SKIP() << "cannot capture on lo: " << capture.log();
  }
  {
    testing::TestClient client;
    client.Connect(runner.endpoint());
    client.Call<IdentifyResponse>(IdentifyRequest{});
    client.Call<GetNameListResponse>(
        GetNameListRequest{ObjectClass::kDomain, Scope::kVmd, "", std::nullopt});
    client.Call<GetNameListResponse>(
        GetNameListRequest{ObjectClass::kNamedVariable, Scope::kDomain, "LD0", "Int8"});
    client.Call<GetVariableAccessAttributesResponse>(
        GetVariableAccessAttributesRequest{ObjectName::Domain("LD0", "Struct")});
    std::vector<ObjectName> every;
    for (const auto& [item, var] : vmd->domains.at("LD0")) {
      every.push_back(ObjectName::Domain("LD0", item));
    }
    every.push_back(ObjectName::Domain("LD0", "Missing"));
    client.Call<ReadResponse>(ReadRequest{false, VariableAccess::Variables(every)});
    client.Call<ReadResponse>(
        ReadRequest{true, VariableAccess::List(ObjectName::Domain("LD0", "DataSet"))});
    client.Call<GetNamedVariableListAttributesResponse>(
        GetNamedVariableListAttributesRequest{ObjectName::Domain("LD0", "DataSet")});
    client.Call<WriteResponse>(
        WriteRequest{VariableAccess::Variables({ObjectName::Domain("LD0", "Float"),
                                                ObjectName::Domain("LD0", "ReadOnly")}),
                     {Value::Float(12.5f), Value::Integer(1, 32)}});
    client.Request(GetVariableAccessAttributesRequest{ObjectName::Domain("LD0", "Missing")});
    const uint8_t status[] = {0xa0, 0x06, 0x02, 0x01, 0x63, 0x80, 0x01, 0x00};  // invoke id 99
    client.SendBytes(status);
    client.AwaitAnswer(99);
    const ConnectionId id = runner.Call([](Server& s) { return s.Connections().at(0).id; });
    runner.Call([&](Server& s) {
      return s.SendInformationReport(
          id, InformationReport{VariableAccess::List(ObjectName::Vmd("RPT")),
                                {Value::VisibleString("rptFromServer"), Value::Boolean(true)}});
    });
    client.NextPdu();
    client.ConcludeAndRelease();
  }
  capture.Stop();

  const std::string verbose = capture.Read(port, "-V");
  ASSERT_NE(verbose.find("MMS"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos) << verbose;

  const std::string summary = capture.Read(port, "");
  for (const char* pdu : {"initiate-RequestPDU", "initiate-ResponsePDU", "confirmed-ErrorPDU",
                          "rejectPDU", "unconfirmed-PDU", "conclude-ResponsePDU"}) {
    EXPECT_NE(summary.find(pdu), std::string::npos) << pdu << "\n" << summary;
  }
  const std::string fields =
      capture.Read(port,
                   "-Y mms -T fields -E separator=';' -e mms.invokeID -e mms.vendorName "
                   "-e mms.itemId -e mms.moreFollows -e mms.data.visible-string");
  for (const char* text : {"Trevalinor", "Struct", "DataSet", "rptFromServer", "hello"}) {
    EXPECT_NE(fields.find(text), std::string::npos) << text << "\n" << fields;
  }
  // The invoke ids of the requests (1..9 and the raw 99), each answered once.
  for (int i : {1, 2, 3, 4, 5, 6, 7, 8, 9, 99}) {
    const std::string n = std::to_string(i);
    std::istringstream frames(capture.Read(port, "-Y 'mms.invokeID == " + n +
                                                     " || mms.originalInvokeID == " + n +
                                                     "' -T fields -e frame.number"));
    int count = 0;
    for (std::string line; std::getline(frames, line);) {
      count += !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
    }
    EXPECT_EQ(count, 2) << "invoke id " << i;
  }
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace mms::server

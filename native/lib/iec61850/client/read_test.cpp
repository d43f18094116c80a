// Reads by reference against a served model, array elements included.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "iec61850/client/connection.h"
#include "iec61850/server_test_util.h"
#include "iec61850/test_util.h"
#include "mms/client/error.h"
#include "mms/server/testing/server_runner.h"
#include "mms/server/testing/test_vmd.h"

namespace iec61850::client {
namespace {

using mms::Value;
using mms::client::ClientError;
using mms::client::ErrorCode;

void ExpectMissing(IedConnection& client, std::initializer_list<const char*> references) {
  for (const char* missing : references) {
    try {
      client.ReadValue(missing, Fc::kST);
      ADD_FAILURE() << missing << " was read";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.code(), ErrorCode::kObjectDoesNotExist) << missing;
    }
  }
}

// MMS names end at an array: an element and the components below it are read with an
// alternate access; an index or name the array lacks is "does not exist".
TEST(ClientRead, ArrayElementsByReference) {
  testing::IedRunner ied(testing::LoadFixture("feeder.cfg"));
  IedConnection client;
  client.Connect("127.0.0.1", ied.port());
  EXPECT_EQ(client.ReadValue("F1CTRL/GGIO1.Arr(1).stVal", Fc::kST), Value::Boolean(true));
  EXPECT_EQ(client.ReadValue("F1CTRL/GGIO1.Arr(0).stVal", Fc::kST), Value::Boolean(false));
  EXPECT_EQ(client.ReadValue("F1CTRL/GGIO1.Arr(0).Sub.v", Fc::kST), Value::Integer(-5, 32));
  EXPECT_EQ(client.ReadValue("F1CTRL/GGIO1.Arr(1).Sub.v", Fc::kST), Value::Integer(7, 32));
  const Value element = client.ReadValue("F1CTRL/GGIO1.Arr(1)", Fc::kST);
  ASSERT_TRUE(element.Is(mms::Type::kStructure));
  EXPECT_EQ(element.elements().size(), 2u);
  EXPECT_EQ(client.ReadValue("F1CTRL/GGIO1.Ind1.stVal", Fc::kST), Value::Boolean(true));
  ExpectMissing(client, {"F1CTRL/GGIO1.Arr(2).stVal", "F1CTRL/GGIO1.Arr(1).nope",
                         "F1CTRL/GGIO1.Arr(x).stVal", "F1CTRL/GGIO1.Arr().stVal",
                         "F1CTRL/GGIO1.Arr(1", "F1CTRL/GGIO1.Arr(1).Sub.v.w",
                         "F1CTRL/GGIO1.Arr(1)(0)"});
  client.Close();
}

// A server that does not serve alternate access: the client reads the whole array and takes the
// part from it by the array's type.
TEST(ClientRead, ArrayElementsFromAServerWithoutAlternateAccess) {
  using mms::Type;
  using mms::TypeSpec;
  mms::server::testing::TestVmd vmd;
  const TypeSpec element = TypeSpec::Structure(
      {TypeSpec::Basic(Type::kBoolean, 0, "stVal"),
       TypeSpec::Structure({TypeSpec::Basic(Type::kInteger, 32, "v")}, "Sub")});
  vmd.AddVariable("LD1", "GGIO1$ST$Arr", TypeSpec::Array(2, element),
                  Value::Array({Value::Structure({Value::Boolean(false),
                                                  Value::Structure({Value::Integer(-5, 32)})}),
                                Value::Structure({Value::Boolean(true),
                                                  Value::Structure({Value::Integer(7, 32)})})}));
  mms::server::testing::ServerRunner server(vmd);
  IedConnection client;
  client.Connect("127.0.0.1", server.endpoint().port());
  EXPECT_EQ(client.ReadValue("LD1/GGIO1.Arr(1).stVal", Fc::kST), Value::Boolean(true));
  EXPECT_EQ(client.ReadValue("LD1/GGIO1.Arr(0).Sub.v", Fc::kST), Value::Integer(-5, 32));
  ExpectMissing(client, {"LD1/GGIO1.Arr(2)", "LD1/GGIO1.Arr(0).nope"});
  client.Close();
}

}  // namespace
}  // namespace iec61850::client

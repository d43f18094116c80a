// Reads by reference against a served model, array elements included.
#include <gtest/gtest.h>

#include <string>

#include "iec61850/client/connection.h"
#include "iec61850/server_test_util.h"
#include "iec61850/test_util.h"
#include "mms/client/error.h"

namespace iec61850::client {
namespace {

using mms::Value;
using mms::client::ClientError;
using mms::client::ErrorCode;

// MMS names end at an array: an element and the components below it come out of the whole
// array's value by its type; an index or name the array lacks is "does not exist".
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
  for (const char* missing :
       {"F1CTRL/GGIO1.Arr(2).stVal", "F1CTRL/GGIO1.Arr(1).nope", "F1CTRL/GGIO1.Arr(x).stVal",
        "F1CTRL/GGIO1.Arr().stVal", "F1CTRL/GGIO1.Arr(1", "F1CTRL/GGIO1.Arr(1).Sub.v.w",
        "F1CTRL/GGIO1.Arr(1)(0)"}) {
    try {
      client.ReadValue(missing, Fc::kST);
      ADD_FAILURE() << missing << " was read";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.code(), ErrorCode::kObjectDoesNotExist) << missing;
    }
  }
  client.Close();
}

}  // namespace
}  // namespace iec61850::client

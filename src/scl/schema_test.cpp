// Schema version choice and the verdict object, against a fake validator.
#include "scl/schema.h"

#include "pyjson/value.h"
#include "scl/test_util.h"

namespace scl {
namespace {

class FakeValidator : public SchemaValidator {
 public:
  SchemaVerdict Validate(std::string_view source, std::string_view schema) override {
    ++calls;
    last_schema = std::string(schema);
    last_source = std::string(source);
    if (fail) throw apperr::RuntimeError("validator broke");
    return verdict;
  }
  int calls = 0;
  bool fail = false;
  std::string last_schema, last_source;
  SchemaVerdict verdict{"valid", {}};
};

TEST(Schema, VersionChoice) {
  struct Case {
    std::string attrs;
    std::string schema;
  };
  const Case cases[] = {
      {"", "SCL2003"},
      {"version='2003' revision='B' release='4'", "SCL2003"},
      {"version='2007' revision='B'", "SCL2007B"},
      {"version='2007' revision='B' release=''", "SCL2007B"},
      {"version='2007' revision='B' release='4'", "SCL2007B4"},
      {"version='2007' revision='B' release='5'", ""},
      {"version='2007' revision='A' release='4'", ""},
      {"version='2007'", ""},
      {"version=' 2007' revision='B'", ""},
      {"version=''", ""},
      {"xmlns:x='urn:x' x:version='2007'", "SCL2003"},
  };
  for (const Case& c : cases) {
    const Document doc = ParseDocument("<SCL " + c.attrs + "/>");
    EXPECT_EQ(SchemaVersion(*doc.root), c.schema) << c.attrs;
  }
}

TEST(Schema, Verdicts) {
  FakeValidator v;
  v.verdict = {"invalid", {{12, "bad element"}, {40, "missing attribute"}}};
  const std::string source = "<SCL version='2007' revision='B' release='4'/>";
  EXPECT_EQ(pyjson::Compact(pyjson::Value(Validate(source, &v))),
            "{\"status\":\"invalid\",\"schema\":\"SCL2007B4\",\"errors\":[{\"line\":12,"
            "\"message\":\"bad element\"},{\"line\":40,\"message\":\"missing attribute\"}]}");
  EXPECT_EQ(v.last_source, source);
  v.verdict = {"valid", {}};
  EXPECT_EQ(pyjson::Compact(pyjson::Value(Validate("<SCL/>", &v))),
            "{\"status\":\"valid\",\"schema\":\"SCL2003\",\"errors\":[]}");
  EXPECT_EQ(v.calls, 2);
}

TEST(Schema, RefusalsAndUnsupported) {
  FakeValidator v;
  const std::string doctype = "<!DOCTYPE SCL><SCL version='2007' revision='B'/>";
  // An unsupported version wins over the DOCTYPE and never reaches the validator.
  EXPECT_EQ(pyjson::Compact(pyjson::Value(Validate("<!DOCTYPE SCL><SCL version='9'/>", nullptr))),
            "{\"status\":\"unsupported\",\"schema\":null,\"errors\":[{\"line\":1,\"message\":"
            "\"No bundled XSD matches this SCL version/revision/release\"}]}");
  EXPECT_EQ(testing::ErrorOf([&] { Validate(doctype, nullptr); }),
            "DTD declarations are not allowed in SCL");
  EXPECT_EQ(testing::KindOf([&] { Validate(doctype, &v); }), 1);
  EXPECT_EQ(v.calls, 0);
  EXPECT_EQ(testing::ErrorOf([] { Validate("<SCL/>", nullptr); }),
            "SCL schema validation is not available: the tavrin_xsd helper is missing. Reinstall "
            "Trevalinor.");
  EXPECT_EQ(testing::KindOf([] { Validate("<SCL/>", nullptr); }), 3);
  v.fail = true;
  EXPECT_EQ(testing::ErrorOf([&] { Validate("<SCL/>", &v); }), "validator broke");
  EXPECT_EQ(testing::ErrorOf([&] { Validate("<Scl/>", &v); }), "Expected an SCL root element");
}

}  // namespace
}  // namespace scl

// The export with value overrides: value texts by kind, edits of the element tree, refusals,
// schema verdicts, and the round trip through a second import compared as canonical XML.
#include <sys/wait.h>

#include "scl/import.h"
#include "scl/labtemplate.h"
#include "scl/test_util.h"

namespace scl {
namespace {

using testing::ErrorOf;
using testing::FakeValidator;
using testing::KindOf;
using testing::ReadFile;
using testing::XmllintValidator;

const std::string kTestdata = std::string(TRV_SOURCE_DIR) + "/src/scl/testdata/";
const std::string kShared = std::string(TRV_SHARED_DIR) + "/fixtures/scl/";

pyjson::Value Overrides(std::vector<std::pair<std::string, pyjson::Value>> entries) {
  auto o = pyjson::NewObject();
  for (auto& [k, v] : entries) o->Set(k, std::move(v));
  return o;
}

// The canonical XML (C14N 1.0 without comments dropped) of a text, by xmllint.
std::string Canonical(const std::string& text) {
  char path[] = "/tmp/trv-scl-c14n-XXXXXX";
  const int fd = mkstemp(path);
  close(fd);
  std::ofstream(path, std::ios::binary) << text;
  FILE* pipe = popen(("xmllint --c14n '" + std::string(path) + "' 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  pclose(pipe);
  std::remove(path);
  return out;
}

const pyjson::Object* SignalOf(const pyjson::ObjectPtr& ied, std::string_view ref) {
  for (const pyjson::Value& s : *ied->Find("signals")->AsList()) {
    if (s.AsObject()->Find("ref")->AsString() == ref) return s.AsObject().get();
  }
  return nullptr;
}

std::string Replace(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

class Export : public ::testing::Test {
 protected:
  Importer importer_{std::make_shared<FakeValidator>()};
  std::string values_ = ReadFile(kTestdata + "export_values.scd");
};

TEST_F(Export, ValueTexts) {
  struct Case {
    std::string ref;
    pyjson::Value value;
    std::string written;  // a part of the written document
  };
  const Case cases[] = {
      {"P1CTRL/LLN0.Mod.stVal", 1,
       "<DOI name=\"Mod\"><DAI name=\"stVal\"><Val>on</Val></DAI></DOI><GSEControl"},
      {"P1CTRL/LLN0.Mod.stVal", 5, "<Val>off</Val>"},
      {"P1CTRL/GGIO1.AnIn.mag.f", 5,
       "<DOI name=\"AnIn\"><SDI name=\"mag\"><DAI "
       "name=\"f\"><Val>5.0</Val></DAI></SDI></DOI></LN>"},
      {"P1CTRL/GGIO1.AnIn.mag.f", 1e16, "<Val>1e+16</Val>"},
      {"P1CTRL/GGIO1.AnIn.mag.f", 0.1, "<Val>0.1</Val>"},
      {"P1CTRL/GGIO1.AnIn.t", 0, "<Val>1970-01-01T00:00:00.000+00:00</Val>"},
      {"P1CTRL/GGIO1.AnIn.t", int64_t{4294967295999}, "<Val>2106-02-07T06:28:15.999+00:00</Val>"},
      {"P1CTRL/GGIO1.AnIn.t", int64_t{1700000000123}, "<Val>2023-11-14T22:13:20.123+00:00</Val>"},
      {"P1CTRL/GGIO1.Num.stVal", -5, "<Val>-5</Val>"},
      {"P1CTRL/GGIO1.Str.d", "Bay <1> & 2", "<Val>Bay &lt;1&gt; &amp; 2</Val>"},
      {"P1CTRL/GGIO1.Str.d", "", "<DAI name=\"d\"><Val></Val></DAI>"},
      // The comment after the old text stays behind the new one.
      {"P1CTRL/GGIO1.Ind.stVal", false, "<Val>false<!-- keep --></Val>"},
  };
  for (const Case& c : cases) {
    const std::string out = importer_.Export(values_, "P1", Overrides({{c.ref, c.value}}));
    EXPECT_NE(out.find(c.written), std::string::npos) << c.ref << "\n" << out;
    const auto again = importer_.Import(out, "", {true, {}});
    EXPECT_TRUE(PyEqual(*SignalOf(again[0], c.ref)->Find("value"), c.value)) << c.ref;
  }
}

TEST_F(Export, TreeEdits) {
  // Two attributes of one data object without a DOI make one DOI; a new DAI follows the
  // existing children of its DOI.
  const std::string out = importer_.Export(
      values_, "P1", Overrides({{"P1CTRL/GGIO1.AnIn.mag.f", 2.5}, {"P1CTRL/GGIO1.AnIn.t", 1000}}));
  EXPECT_NE(out.find("<DOI name=\"AnIn\"><SDI name=\"mag\"><DAI name=\"f\"><Val>2.5</Val></DAI>"
                     "</SDI><DAI name=\"t\"><Val>1970-01-01T00:00:01.000+00:00</Val></DAI></DOI>"),
            std::string::npos)
      << out;

  // A prefix bound to the SCL namespace on the root is used by every new element.
  std::string prefixed = ReadFile(kTestdata + "worked_example.scd");
  prefixed = Replace(Replace(prefixed, "<", "<scl:"), "<scl:/", "</scl:");
  prefixed = Replace(Replace(prefixed, "<scl:?xml", "<?xml"), "xmlns=", "xmlns:scl=");
  const std::string p = importer_.Export(
      Replace(prefixed,
              "<scl:DOI name=\"Ind1\"><scl:DAI name=\"stVal\"><scl:Val>true</scl:Val>"
              "</scl:DAI></scl:DOI>",
              ""),
      "P1", Overrides({{"P1CTRL/GGIO1.Ind1.stVal", true}}));
  EXPECT_NE(p.find("<scl:DOI name=\"Ind1\"><scl:DAI name=\"stVal\"><scl:Val>true</scl:Val>"
                   "</scl:DAI></scl:DOI>"),
            std::string::npos)
      << p;
}

TEST_F(Export, Refusals) {
  pyjson::Value many = pyjson::NewObject();
  for (int i = 0; i < 50'000; ++i) many.AsObject()->Set("k" + std::to_string(i), 1);
  struct Case {
    pyjson::Value overrides;
    std::string message;
    int kind = 0;
  };
  const Case cases[] = {
      {pyjson::NewList(), "SCL value overrides must be an object of at most 50,000 references"},
      {nullptr, "SCL value overrides must be an object of at most 50,000 references"},
      // 50,000 keys pass the size check, so the first unknown reference is refused.
      {many, "Unknown export reference: k0"},
      {Overrides({{"P1CTRL/GGIO1.Nope.stVal", 1}}),
       "Unknown export reference: P1CTRL/GGIO1.Nope.stVal"},
      {Overrides({{"P1CTRL/LLN0.Mod.stVal", 3}}),
       "Export requires a declared enumeration value: P1CTRL/LLN0.Mod.stVal"},
      {Overrides({{"P1CTRL/GGIO1.Pos.stVal", 1}}),
       "SCL value encoding for Dbpos is not supported yet: P1CTRL/GGIO1.Pos.stVal"},
      {Overrides({{"P1CTRL/GGIO1.Ind.q", 0}}),
       "SCL value encoding for Quality is not supported yet: P1CTRL/GGIO1.Ind.q"},
      {Overrides({{"P1CTRL/GGIO1.Arr(0).stVal", true}}),
       "Per-index SCL export is not supported yet: P1CTRL/GGIO1.Arr(0).stVal"},
      {Overrides({{"P1CTRL/GGIO1.Set.setVal", 3}}),
       "Setting-group values need an explicit group selection: P1CTRL/GGIO1.Set.setVal"},
      {Overrides({{"P1CTRL/GGIO1.Cnt.stVal", 3}}), "Ambiguous or indexed SCL instance: stVal"},
      // The import trims texts and changes double quotes and line breaks.
      {Overrides({{"P1CTRL/GGIO1.Str.d", " x"}}),
       "Export failed signal type/reference/value round-trip verification"},
      {Overrides({{"P1CTRL/GGIO1.Str.d", "a\nb"}}),
       "Export failed signal type/reference/value round-trip verification"},
  };
  for (const Case& c : cases) {
    auto run = [&] { importer_.Export(values_, "P1", c.overrides); };
    EXPECT_EQ(ErrorOf(run), c.message);
    EXPECT_EQ(KindOf(run), c.kind) << c.message;
  }
  const std::string refused = ErrorOf([&] {
    importer_.Export(values_, "P1", Overrides({{"P1CTRL/GGIO1.Ind.stVal", "yes"}}));
  });
  EXPECT_TRUE(refused.starts_with("P1CTRL/GGIO1.Ind.stVal: ")) << refused;
  EXPECT_EQ(ErrorOf([&] { importer_.Export(values_, "P9", Overrides({})); }),
            "Selected IED is not present in this file");

  // Logical nodes and IEDs outside the SCL namespace are imported but cannot be edited.
  const std::string worked = ReadFile(kTestdata + "worked_example.scd");
  const pyjson::Value ind = Overrides({{"P1CTRL/GGIO1.Ind1.stVal", false}});
  const std::string foreign_ln = Replace(
      Replace(worked, "<LN lnClass", "<x:LN xmlns:x=\"urn:x\" lnClass"), "</LN>", "</x:LN>");
  EXPECT_EQ(ErrorOf([&] { importer_.Export(foreign_ln, "P1", ind); }), "('P1CTRL', 'GGIO1')");
  EXPECT_EQ(KindOf([&] { importer_.Export(foreign_ln, "P1", ind); }), 2);
  const std::string foreign_ied =
      Replace(Replace(worked, "<IED name", "<x:IED xmlns:x=\"urn:x\" name"), "</IED>", "</x:IED>");
  EXPECT_EQ(KindOf([&] { importer_.Export(foreign_ied, "P1", ind); }), 0);
}

// Answers the first call with one verdict and every later call with another.
class SequenceValidator : public SchemaValidator {
 public:
  SequenceValidator(SchemaVerdict first, SchemaVerdict later) : first_(first), later_(later) {}
  SchemaVerdict Validate(std::string_view, std::string_view) override {
    return calls_++ == 0 ? first_ : later_;
  }

 private:
  SchemaVerdict first_, later_;
  int calls_ = 0;
};

TEST_F(Export, Verdicts) {
  const std::string invalid =
      "This file cannot be exported: it does not pass the IEC 61850 schema check (XSD), so "
      "Trevalinor cannot prove the exported file is correct. Fix the file in the engineering "
      "tool and import it again. Detail: ";
  const SchemaVerdict valid{"valid", {}};
  struct Case {
    SchemaVerdict first, later;
    std::string root_attrs;
    std::string message;
  };
  const Case cases[] = {
      {{"invalid", {{3, "bad element"}}}, valid, "", invalid + "line 3: bad element"},
      {{"invalid", {{0, "no line"}}}, valid, "", invalid + "no line"},
      {{"invalid", {}}, valid, "", invalid + "the schema check gave no error message"},
      {valid, {"invalid", {{7, "edited"}}}, "", invalid + "line 7: edited"},
      {valid, valid, " version=\"2007\" revision=\"C\"",
       "This file cannot be exported: no bundled IEC 61850 schema (XSD) matches its SCL version, "
       "so Trevalinor cannot check that the exported file is correct. Detail: line 1: No bundled "
       "XSD matches this SCL version/revision/release"},
  };
  const std::string worked = ReadFile(kTestdata + "worked_example.scd");
  for (const Case& c : cases) {
    const Importer importer(std::make_shared<SequenceValidator>(c.first, c.later));
    const std::string text = Replace(worked, "/SCL\">", "/SCL\"" + c.root_attrs + ">");
    EXPECT_EQ(ErrorOf([&] { importer.Export(text, "P1", Overrides({})); }), c.message);
  }
  EXPECT_EQ(KindOf([&] { Importer().Export(worked, "P1", Overrides({})); }), 3);
}

TEST_F(Export, RoundTripIsCanonicallyEqual) {
  if (std::system("xmllint --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xmllint";
  const std::string worked = ReadFile(kTestdata + "worked_example.scd");
  const std::string out =
      importer_.Export(worked, "P1", Overrides({{"P1CTRL/GGIO1.Ind1.stVal", false}}));
  EXPECT_EQ(Canonical(out), Canonical(Replace(worked, "<Val>true</Val>", "<Val>false</Val>")));
  // Nothing to change: the same document, comments and all.
  EXPECT_EQ(Canonical(importer_.Export(values_, "P1", Overrides({}))), Canonical(values_));
}

TEST(ExportSchema, FixturesAndTemplateAgainstXmllint) {
  if (!XmllintValidator::Available()) GTEST_SKIP() << "xmllint or the schemas are missing";
  const Importer importer(std::make_shared<XmllintValidator>());
  // The built-in self-test's export: the template with one changed magnitude.
  const std::string out = importer.Export(MakeTemplate("SelfTest"), "SelfTest",
                                          Overrides({{"SelfTestCTRL/GGIO1.AnIn1.mag.f", 9.5}}));
  const auto again = importer.Import(out, "", {true, {}});
  EXPECT_EQ(SignalOf(again[0], "SelfTestCTRL/GGIO1.AnIn1.mag.f")->Find("value")->AsFloat(), 9.5);

  // A public station file: unchanged, and with one value of its first IED changed.
  const std::string station = ReadFile(kShared + "complexModel.cid");
  if (station.empty()) GTEST_SKIP() << "shared fixtures absent";
  EXPECT_EQ(Canonical(importer.Export(station, "ied1", Overrides({}))), Canonical(station));
  const auto ieds = importer.Import(station, "", {false, {"ied1"}});
  std::string ref;
  for (const pyjson::Value& s : *ieds[0]->Find("signals")->AsList()) {
    const pyjson::Object& o = *s.AsObject();
    if (o.Find("kind")->AsString() == "BOOLEAN" &&
        o.Find("ref")->AsString().find('(') == std::string::npos) {
      ref = o.Find("ref")->AsString();
      break;
    }
  }
  ASSERT_FALSE(ref.empty());
  const bool old_value = SignalOf(ieds[0], ref)->Find("value")->AsBool();
  const std::string edited = importer.Export(station, "ied1", Overrides({{ref, !old_value}}));
  EXPECT_EQ(
      SignalOf(importer.Import(edited, "", {false, {"ied1"}})[0], ref)->Find("value")->AsBool(),
      !old_value);
  // The source must itself be valid: the worked example has no Header.
  const std::string refused = ErrorOf(
      [&] { importer.Export(ReadFile(kTestdata + "worked_example.scd"), "P1", Overrides({})); });
  EXPECT_TRUE(refused.starts_with("This file cannot be exported: it does not pass")) << refused;
  EXPECT_NE(refused.find("Detail: line "), std::string::npos) << refused;
}

TEST(PyEqual, Numbers) {
  const pyjson::BigInt two64 = pyjson::BigInt(1) << 64;
  struct Case {
    pyjson::Value a, b;
    bool equal;
  };
  const Case cases[] = {
      {1, 1.0, true},
      {true, 1, true},
      {false, 0.0, true},
      {1, 1.5, false},
      {0.1, 0.1, true},
      {pyjson::Value::FromBigInt(two64), 18446744073709551616.0, true},
      {pyjson::Value::FromBigInt(two64 + 1), 18446744073709551616.0, false},
      {int64_t{9007199254740993}, 9007199254740992.0, false},
      {-3, -3.0, true},
      {std::nan(""), std::nan(""), false},
      {nullptr, nullptr, true},
      {nullptr, 0, false},
      {"1", 1, false},
      {"a", "a", true},
      {pyjson::NewList({1, "x"}), pyjson::NewList({1.0, "x"}), true},
      {pyjson::NewList({1}), pyjson::NewList({1, 2}), false},
      {Overrides({{"a", 1}, {"b", 2}}), Overrides({{"b", 2.0}, {"a", true}}), true},
      {Overrides({{"a", 1}}), Overrides({{"b", 1}}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PyEqual(c.a, c.b), c.equal) << pyjson::Dumps(c.a) << " " << pyjson::Dumps(c.b);
  }
}

}  // namespace
}  // namespace scl

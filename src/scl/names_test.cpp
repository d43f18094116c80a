// Document entry, name rules, element names and error locations.
#include <set>

#include "scl/document.h"
#include "scl/test_util.h"

namespace scl {
namespace {

using testing::ErrorOf;

TEST(ParseDocument, SizeLimitIsExact) {
  // The whole text is one SCL element padded with white space to the exact limit.
  std::string source = "<SCL/>";
  source.resize(kMaxSourceBytes, ' ');
  EXPECT_EQ(ParseDocument(source).root->tag(), "SCL");
  source.push_back(' ');
  EXPECT_EQ(ErrorOf([&] { ParseDocument(source); }), "SCL exceeds the 100 MB import limit");
}

TEST(ParseDocument, RootAndIEDNames) {
  struct Case {
    std::string source;
    std::string error;
  };
  const Case cases[] = {
      {"<SCL/>", "<no error>"},
      {"<x:SCL xmlns:x='urn:any'/>", "<no error>"},
      {"<SCL xmlns='urn:other'><IED name='Ied_1'/><IED name='_x'/></SCL>", "<no error>"},
      {"<Scl/>", "Expected an SCL root element"},
      {"<SCL>", "Invalid or unsafe XML: "},  // followed by the reader's own text
      {"<SCL><IED name='1st'/></SCL>", "Invalid IED name: '1st'"},
      {"<SCL><IED name='a-b'/></SCL>", "Invalid IED name: 'a-b'"},
      {"<SCL><IED name='\xC3\xA9'/></SCL>", "Invalid IED name: '\xC3\xA9'"},
      {"<SCL><IED/></SCL>", "Invalid IED name: None"},
      {"<SCL><IED name='A'/><IED name='A'/></SCL>", "Duplicate IED name in SCL"},
      // Every name is checked before duplicates are looked for.
      {"<SCL><IED name='A'/><IED name='A'/><IED name='b c'/></SCL>", "Invalid IED name: 'b c'"},
  };
  for (const Case& c : cases) {
    const std::string got = ErrorOf([&] { ParseDocument(c.source); });
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.error)) << c.source << " -> " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.source;
    }
  }
}

TEST(NameRules, IdentifierAndLDInst) {
  struct Case {
    std::string text;
    bool identifier;
    bool ld_inst;
  };
  const Case cases[] = {
      {"Ind1", true, true},
      {"_x", true, true},
      {"", false, false},
      {"1st", false, true},
      {"a-b", false, false},
      {"Ind1\n", false, false},
      {"1" + std::string(63, 'a'), false, true},
      {"1" + std::string(64, 'a'), false, false},
      {"a" + std::string(200, 'b'), true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsIdentifier(c.text), c.identifier) << c.text;
    EXPECT_EQ(IsLDInst(c.text), c.ld_inst) << c.text;
  }
  EXPECT_EQ(Identifier("Ind1", "data object"), "Ind1");
  EXPECT_EQ(ErrorOf([] { Identifier(std::nullopt, "dataset"); }), "Invalid dataset: None");
  EXPECT_EQ(ErrorOf([] { LDInst("-x", "logical device"); }), "Invalid logical device: '-x'");
  EXPECT_EQ(ErrorOf([] { Identifier("it's", "dataset"); }), "Invalid dataset: \"it's\"");
}

TEST(NameRules, ElementNames) {
  const Document doc = ParseDocument(
      "<SCL><IED name='P1'><LDevice inst='CTRL'/><LDevice inst='PROT' ldName='Prot_A'/>"
      "<LN lnClass='XCBR'/><LN prefix='Q' lnClass='XCBR' inst='1'/>"
      "<LN0 prefix='Q' lnClass='LLN0' inst='9'/></IED></SCL>");
  const auto lds = doc.root->Find("IED")->FindAll("LDevice");
  EXPECT_EQ(LDName(*lds[0], "P1"), "P1CTRL");
  EXPECT_EQ(LDName(*lds[1], "P1"), "Prot_A");
  const auto lns = doc.root->Find("IED")->FindAll("LN");
  EXPECT_EQ(LNName(*lns[0]), "XCBR");
  EXPECT_EQ(LNName(*lns[1]), "QXCBR1");
  EXPECT_EQ(LNName(*doc.root->Find("IED/LN0")), "LLN0");
}

TEST(ErrorLocation, LocatedAndForIED) {
  const apperr::Error base = apperr::ValueError("bad");
  const apperr::Error once = Located(base, "P1CTRL/GGIO1.Ind1");
  EXPECT_EQ(once.message(), "at P1CTRL/GGIO1.Ind1: bad");
  EXPECT_EQ(once.kind(), apperr::Kind::kInvalid);
  EXPECT_EQ(Located(once, "elsewhere").message(), once.message());
  EXPECT_EQ(ForIED(once, "P1").message(), "IED P1 at P1CTRL/GGIO1.Ind1: bad");
  EXPECT_EQ(ForIED(apperr::New("Invalid logical device: ''"), "P1").message(),
            "IED P1: Invalid logical device: ''");
  const apperr::Error coded = ForIED(apperr::New("x"), "P1");
  EXPECT_EQ(coded.code(), "validation");
}

TEST(RandomID, VersionFourHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = RandomID();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id[12], '4');
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace scl

#include "mms/alternate_access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asn1/test_hex.h"

namespace mms {
namespace {

using asn1::test::Hex;
using asn1::test::HexText;
using E = AccessStep;

// Known encodings both ways: a last step is selectAccess ([1] component, [2] index), a step with
// more below it is selectAlternateAccess [0] with the rest in a SEQUENCE.
TEST(AlternateAccess, KnownEncodingsRoundTrip) {
  const struct {
    std::vector<AccessStep> steps;
    std::string hex;
    std::string text;
  } cases[] = {
      {{E::Element(2)}, "820102", "(2)"},
      {{E::Component("d")}, "810164", ".d"},
      {{E::Element(1), E::Component("stVal")},
       "a00c8101013007810573745661 6c", "(1).stVal"},
      {{E::Element(2), E::Component("mag"), E::Component("f")},
       "a011810102300ca00a80036d6167300381 0166", "(2).mag.f"},
      {{E::Component("a"), E::Element(300)}, "a009800161300482 02012c", ".a(300)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<uint8_t> bytes = EncodeAlternateAccess(c.steps);
    EXPECT_EQ(bytes, Hex(c.hex)) << HexText(bytes);
    EXPECT_EQ(DecodeAlternateAccess(bytes), c.steps);
    EXPECT_EQ(AccessStepsText(c.steps), c.text);
    EXPECT_EQ(ParseAccessSteps(c.text), c.steps);
  }
}

// Forms that do not name one part, and bytes that do not decode, are not understood.
TEST(AlternateAccess, OtherFormsAreNotUnderstood) {
  for (const char* hex : {
           "",                          // nothing
           "820102820103",              // two selections at the top
           "a306800101810102",          // selectAccess indexRange
           "8400",                      // selectAccess allElements
           "a506800161820102",      // named access
           "a004830030 00",          // selectAlternateAccess with allElements
           "a003810102",                // selectAlternateAccess without the rest
           "a0078101013002 8100",       // an empty component name
           "82050100000000",            // an index past 32 bits
           "8201",                      // a cut element
           "ff",                        // no element at all
       }) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(DecodeAlternateAccess(Hex(hex)), std::nullopt);
  }
  for (const char* text : {"(", "()", "(x)", "(1", ".", "(1).", "(-1)", "x", "(1)..a",
                           "(4294967296)"}) {
    EXPECT_EQ(ParseAccessSteps(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace mms

/*
 * Runs ChooseAccess on JSON texts and compares its whole result as compact JSON. The expected
 * texts therefore fix the order of datasets, the member order and the exact wording of the notes.
 */
#include <gtest/gtest.h>

#include "acquisition/livedom/livedom.h"

namespace acquisition::livedom {
namespace {

// The two decoded values stay in locals because ChooseAccess gets plain pointers into them. A text
// that is no object, such as "null", arrives as a null pointer.
std::string Choose(std::string_view ied, std::string_view states, std::string_view access) {
  const Value i = pyjson::Decode(ied), s = pyjson::Decode(states);
  return pyjson::Compact(ChooseAccess(i.GetObject(), s.GetObject(), access));
}

// B comes before A so that the expected order proves the sorting, and A has two blocks so that the
// choice within a dataset shows. The last three entries (null reference, empty reference, a bare
// number) must leave no trace in the result.
constexpr std::string_view kTwoDatasets = R"({"reports": [
  {"ref": "LD/LLN0.BR.brcbB", "dataset_ref": "LD/LLN0$B"},
  {"ref": "LD/LLN0.RP.urcbA1", "dataset_ref": "LD/LLN0$A"},
  {"ref": "LD/LLN0.RP.urcbA2", "dataset_ref": "LD/LLN0$A"},
  {"ref": "LD/LLN0.RP.none", "dataset_ref": null},
  {"ref": "LD/LLN0.RP.empty", "dataset_ref": ""},
  7]})";

TEST(LivedomAccessTest, Table) {
  struct Case {
    std::string_view ied, states, access, want;
  };
  // In the second case urcbA1 is readable but not free, so the search moves on to urcbA2 and A is
  // reported through it. B's flags are 1 and 0 instead of booleans, which shows that truthiness
  // decides. In the third case the free member is absent and counts as not free.
  const Case cases[] = {
      {kTwoDatasets, "{}", "polling",
       R"({"reports":[],"polling_datasets":["LD/LLN0$A","LD/LLN0$B"],"notes":["Read-only polling is selected, so Trevalinor will not use any report block."]})"},
      // The second block of A is free; B's block is readable but in use.
      {kTwoDatasets,
       R"({"LD/LLN0.RP.urcbA1": {"readable": true, "free": false},
           "LD/LLN0.RP.urcbA2": {"readable": true, "free": true},
           "LD/LLN0.BR.brcbB": {"readable": 1, "free": 0}})",
       "auto_reports",
       R"({"reports":["LD/LLN0.RP.urcbA2"],"polling_datasets":["LD/LLN0$B"],"notes":["Trevalinor will use report block urcbA2 for 'A' because the IED shows it as free. It is given back when you press Stop.","All 1 report block(s) for 'B' are in use by other clients (for example SCADA or a gateway). Trevalinor will not take them and will poll these values instead."]})"},
      // Both of A's blocks busy; B's block absent from the states (no answer).
      {kTwoDatasets,
       R"({"LD/LLN0.RP.urcbA1": {"readable": true}, "LD/LLN0.RP.urcbA2": {"readable": true},
           "LD/LLN0.BR.brcbB": "not an object"})",
       "",
       R"({"reports":[],"polling_datasets":["LD/LLN0$A","LD/LLN0$B"],"notes":["All 2 report block(s) for 'A' are in use by other clients (for example SCADA or a gateway). Trevalinor will not take them and will poll these values instead.","The IED did not answer for the report blocks of 'B', so Trevalinor will poll these values instead."]})"},
      // A reference that is no text is never chosen; a dataset key that is no text is quoted.
      {R"({"reports": [{"ref": 5, "dataset_ref": 3}, {"dataset_ref": "NoDollar"}]})", "null", "",
       R"({"reports":[],"polling_datasets":["3","NoDollar"],"notes":["The IED did not answer for the report blocks of '3', so Trevalinor will poll these values instead.","The IED did not answer for the report blocks of 'NoDollar', so Trevalinor will poll these values instead."]})"},
      {"{}", "{}", "auto", R"({"reports":[],"polling_datasets":[],"notes":[]})"},
      {"{}", "{}", "polling",
       R"({"reports":[],"polling_datasets":[],"notes":["Read-only polling is selected, so Trevalinor will not use any report block."]})"},
  };
  // The states text labels a failure, since the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(Choose(c.ied, c.states, c.access), c.want) << c.states;
}

}  // namespace
}  // namespace acquisition::livedom

#include "project/service/cow.h"

#include <gtest/gtest.h>

#include "pyjson/value.h"

namespace project::service {
namespace {

using pyjson::Decode;
using pyjson::Value;

TEST(CopyOnWrite, DraftCopiesTheProjectAndItsIEDsOnlyAndSharesEverythingBelow) {
  Value project =
      Decode(R"({"id":"p","ieds":[{"id":"a","live":{"x":1}},7],"diagram":{"nodes":[]}})");
  const auto& original = *project.AsObject();
  auto draft = Draft(original);

  EXPECT_NE(draft.get(), project.AsObject().get());
  EXPECT_EQ(draft->MarshalJSON(), original.MarshalJSON());
  const auto& old_ieds = *original.Find("ieds")->GetList();
  const auto& new_ieds = *draft->Find("ieds")->GetList();
  EXPECT_NE(&old_ieds, &new_ieds);
  EXPECT_NE(new_ieds[0].GetObject(), old_ieds[0].GetObject());
  // Below the copied levels values are shared, and non-object elements are kept.
  EXPECT_EQ(new_ieds[0].GetObject()->Find("live")->GetObject(),
            old_ieds[0].GetObject()->Find("live")->GetObject());
  EXPECT_EQ(new_ieds[1].AsInt(), 7);
  EXPECT_EQ(draft->Find("diagram")->GetObject(), original.Find("diagram")->GetObject());

  // Editing the draft leaves the original as it was.
  new_ieds[0].GetObject()->Set("ip", "127.50.0.2");
  draft->Set("name", "x");
  EXPECT_EQ(original.MarshalJSON(),
            R"({"id":"p","ieds":[{"id":"a","live":{"x":1}},7],"diagram":{"nodes":[]}})");
}

TEST(CopyOnWrite, DraftWithoutAnIEDListBindsAnEmptyList) {
  struct Case {
    const char* project;
    const char* draft;
  };
  const Case cases[] = {
      {R"({"id":"p","name":"n"})", R"({"id":"p","name":"n","ieds":[]})"},
      {R"({"id":"p","ieds":{"a":1},"name":"n"})", R"({"id":"p","ieds":[],"name":"n"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Draft(*Decode(c.project).AsObject())->MarshalJSON(), c.draft) << c.project;
  }
}

TEST(CopyOnWrite, IEDListTakesTheObjectElementsOnly) {
  EXPECT_EQ(IEDList(*Decode(R"({"ieds":[{"id":"a"},1,null,{"id":"b"}]})").AsObject()).size(), 2u);
  EXPECT_TRUE(IEDList(*Decode(R"({"ieds":"x"})").AsObject()).empty());
  EXPECT_TRUE(IEDList(*Decode(R"({})").AsObject()).empty());
}

}  // namespace
}  // namespace project::service

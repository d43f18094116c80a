/*
 * Checks how far a draft is separated from the project it came from and when that separation is
 * undone. Comparing object addresses tells a shared object from an equal copy, while comparing the
 * JSON text covers content and key order. The cases run from drafting, through IED lists that are
 * missing or of the wrong type, to resharing after edits.
 */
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
  // The list itself must be new as well, or appending to the draft's list would also change the
  // committed one.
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
    // Comparing the whole text also pins where the empty list lands: after name when the key was
    // absent, before it when an object was replaced.
    EXPECT_EQ(Draft(*Decode(c.project).AsObject())->MarshalJSON(), c.draft) << c.project;
  }
}

TEST(CopyOnWrite, IEDListTakesTheObjectElementsOnly) {
  // The number and the null are dropped, so four elements give a list of two.
  EXPECT_EQ(IEDList(*Decode(R"({"ieds":[{"id":"a"},1,null,{"id":"b"}]})").AsObject()).size(), 2u);
  EXPECT_TRUE(IEDList(*Decode(R"({"ieds":"x"})").AsObject()).empty());
  EXPECT_TRUE(IEDList(*Decode(R"({})").AsObject()).empty());
}

}  // namespace
}  // namespace project::service

namespace project::service {
namespace {

TEST(CopyOnWrite, ReshareTakesBackOnlyTheCopiesThatStayedEqual) {
  Value project = pyjson::Decode(
      R"({"ieds":[{"id":"a","ip":""},{"id":"b","ip":""},{"id":"c","ip":""},{"id":"d"}]})");
  const pyjson::Object& original = *project.AsObject();
  const pyjson::List& published = *original.Find("ieds")->GetList();
  // The list outlives the temporary draft, and its elements are still the draft's IED copies, so
  // the edits below do not touch the original.
  pyjson::List copies = *Draft(original)->Find("ieds")->GetList();
  copies[1].AsObject()->Set("ip", "127.50.0.2");  // changed value
  copies[2].AsObject()->Set("port", 102);         // added key
  copies.push_back(published[0]);                 // beyond the published list: kept as it is
  Reshare(copies, original);
  EXPECT_EQ(copies[0].GetObject(), published[0].GetObject());
  EXPECT_NE(copies[1].GetObject(), published[1].GetObject());
  EXPECT_NE(copies[2].GetObject(), published[2].GetObject());
  // This IED has a single key and was not edited, so it is taken back although its two neighbours
  // were not.
  EXPECT_EQ(copies[3].GetObject(), published[3].GetObject());
  EXPECT_EQ(copies[1].GetObject()->Find("ip")->AsString(), "127.50.0.2");
}

}  // namespace
}  // namespace project::service

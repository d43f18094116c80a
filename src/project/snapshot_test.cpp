#include "project/snapshot.h"

#include <gtest/gtest.h>

#include "project/test_util.h"

namespace project {
namespace {

using testing::Decode;

TEST(Snapshot, KeysInOrderWithoutHiddenData) {
  Value doc = Decode(R"({"id":"p","sources":[{"ied_id":"i","ref":"r","spec":{"mode":"csv",)"
                     R"("csv_text":"t,v","points":[[0.0,1.0]],"row_count":1}}],"name":"n",)"
                     R"("ieds":[{"id":"i","source":"<SCL/>","cfg":"m","signals":[1,2,3],)"
                     R"("controls":[{"ref":"c"}]},{"id":"j","signals":{}}],"diagram":{"nodes":[]},)"
                     R"("gateway":{},"snmp":{},"network":{"mode":"loopback"}})");
  ObjectPtr snap = Snapshot(*doc.AsObject(), Decode(R"({"messages":["x"]})"), "s1", 7);
  EXPECT_EQ(pyjson::Compact(Value(snap)),
            R"({"id":"p","name":"n","diagram":{"nodes":[]},"network":{"mode":"loopback"},)"
            R"("sources":[{"ied_id":"i","ref":"r","spec":{"mode":"csv","row_count":1}}],)"
            R"("ieds":[{"id":"i","controls":[{"ref":"c"}],"signal_count":3},)"
            R"({"id":"j","signal_count":0}],"migration_notice":{"messages":["x"]},)"
            R"("session_id":"s1","revision":7})");
  // A deep copy: changing the snapshot leaves the document alone.
  snap->Find("diagram")->GetObject()->Find("nodes")->GetList()->push_back(Value(1));
  snap->Find("ieds")->GetList()->at(0).GetObject()->Find("controls")->GetList()->clear();
  EXPECT_EQ(pyjson::Compact(*doc.AsObject()->Find("diagram")), R"({"nodes":[]})");
  EXPECT_EQ(doc.AsObject()
                ->Find("ieds")
                ->GetList()
                ->at(0)
                .GetObject()
                ->Find("controls")
                ->GetList()
                ->size(),
            1u);
  EXPECT_EQ(pyjson::Compact(*doc.AsObject()
                                 ->Find("sources")
                                 ->GetList()
                                 ->at(0)
                                 .GetObject()
                                 ->Find("spec")
                                 ->GetObject()
                                 ->Find("points")),
            "[[0.0,1.0]]");
}

TEST(Snapshot, NoticeOnlyWhenTruthyAndMissingListsReadEmpty) {
  Value doc = Decode(R"({"id":"p","ieds":5})");
  for (const char* notice : {"null", "{}"}) {
    EXPECT_EQ(pyjson::Compact(Value(Snapshot(*doc.AsObject(), Decode(notice), "s", 1))),
              R"({"id":"p","sources":[],"ieds":[],"session_id":"s","revision":1})");
  }
}

}  // namespace
}  // namespace project

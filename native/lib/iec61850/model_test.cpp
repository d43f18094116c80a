/*
 * Exercises the data model: lookup by reference, updates under the model lock, and the nodes that
 * control blocks get. Tests load a fixture file or build configuration text and then check the
 * nodes they find. Update tests share a fixture whose recorder turns listener calls into strings,
 * so both the order and the content of notifications are compared. An update reports its triggers
 * at once under the lock, and the per-dataset summary follows when the lock is released. The
 * control-block tests flatten nodes to text and compare the two editions.
 */
#include "iec61850/model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "iec61850/model_reader.h"
#include "iec61850/test_util.h"

namespace iec61850 {
namespace {

using testing::LoadFixture;

// The table pairs a reference and an optional constraint with the node that must come back. A
// wrong constraint, an array addressed without an index, an index on something that is no array
// and an empty path step must each give nullptr.
TEST(ModelLookup, FindsNodesByReferenceWithAndWithoutConstraint) {
  auto model = LoadFixture("feeder.cfg");
  struct Case {
    const char* reference;
    std::optional<Fc> fc;
    const char* found;  // the found node's reference, or nullptr
  };
  const Case cases[] = {
      {"F1CTRL/XCBR1.Pos.stVal", std::nullopt, "F1CTRL/XCBR1.Pos.stVal"},
      {"F1CTRL/XCBR1.Pos", std::nullopt, "F1CTRL/XCBR1.Pos"},
      {"F1CTRL/XCBR1.Pos.Oper.origin.orCat", std::nullopt, "F1CTRL/XCBR1.Pos.Oper.origin.orCat"},
      {"F1CTRL/GGIO1.Arr(1).Sub.v", std::nullopt, "F1CTRL/GGIO1.Arr(1).Sub.v"},
      {"F1CTRL/GGIO1.Arr(1)", std::nullopt, "F1CTRL/GGIO1.Arr(1)"},
      {"Prot_A/PTOC1.Op.general", std::nullopt, "Prot_A/PTOC1.Op.general"},
      {"F1CTRL/XCBR1.Pos.stVal", Fc::kST, "F1CTRL/XCBR1.Pos.stVal"},
      {"F1CTRL/XCBR1.Pos", Fc::kCO, "F1CTRL/XCBR1.Pos"},
      {"F1CTRL/XCBR1.Pos.stVal", Fc::kCF, nullptr},
      {"F1CTRL/MMXU1.TotW.db", Fc::kMX, nullptr},
      {"F1CTRL/GGIO1.Arr(2).stVal", std::nullopt, nullptr},
      {"F1CTRL/GGIO1.Arr.stVal", std::nullopt, nullptr},
      {"F1CTRL/GGIO1.Ind1(0)", std::nullopt, nullptr},
      {"F1CTRL/GGIO1.Arr(x)", std::nullopt, nullptr},
      {"F1CTRL/GGIO1.Arr(0).0", std::nullopt, nullptr},
      {"F1CTRL/XCBR1.Pos..stVal", std::nullopt, nullptr},
      {"PROT/PTOC1.Op.general", std::nullopt, nullptr},  // the device name, not its inst
      {"F1CTRL/XCBR1", std::nullopt, nullptr},
      {"XCBR1.Pos", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    // Both overloads of Find are covered: rows without a constraint take the one-argument form.
    Node* node = c.fc ? model->Find(c.reference, *c.fc) : model->Find(c.reference);
    if (c.found == nullptr) {
      EXPECT_EQ(node, nullptr);
    } else {
      // Stops the test here, because the next line dereferences the node.
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(node->Reference(), c.found);
    }
  }
  // Find returned this same reference in the table, so the difference lies in the kind of node.
  EXPECT_EQ(model->FindAttribute("F1CTRL/XCBR1.Pos"), nullptr);  // a data object
  EXPECT_EQ(model->FindDeviceByInst("PROT"), model->FindDevice("Prot_A"));
  // The dot and dollar spellings must lead to the same object. Two nullptr results would also
  // compare equal, which is why the next line rules that out.
  EXPECT_EQ(model->FindDataSet("F1CTRL/LLN0.Events"), model->FindDataSet("F1CTRL/LLN0$Events"));
  ASSERT_NE(model->FindDataSet("F1CTRL/LLN0$Events"), nullptr);
  EXPECT_EQ(model->FindDataSet("F1CTRL/LLN0$Events")->Reference(), "F1CTRL/LLN0$Events");
  EXPECT_EQ(model->FindDataSet("F1CTRL/LLN0$Nope"), nullptr);
  EXPECT_EQ(model->GooseControlCount(), 2u);
}

// Records what the model tells its listeners.
class Recorder : public UpdateListener {
 public:
  void OnTrigger(const DataSetMembership& membership, const DataAttribute& attribute,
                 uint8_t reasons) override {
    // Gives texts such as "Events[0] stVal 1": dataset, member index, attribute name and the
    // reasons as a number. The expected lists below depend on this exact form.
    triggers.push_back(membership.data_set->name() + "[" + std::to_string(membership.member) +
                       "] " + attribute.name() + " " + std::to_string(reasons));
    // Overwritten by each trigger, so the flag tells about the latest one.
    held_during_trigger = attribute.logical_node().device().model().HeldByThisThread();
  }
  void OnUnlocked(std::span<const ChangedDataSet> changed) noexcept override {
    std::string line;
    for (const ChangedDataSet& entry : changed) {
      // Every entry ends in a space, hence the trailing space in expectations such as "Events:5
      // Old:2 ".
      line += entry.data_set->name() + ":" + std::to_string(entry.reasons) + " ";
    }
    // One string is added per call, so the length of the list is also the number of notifications.
    unlocked.push_back(line);
  }

  std::vector<std::string> triggers;
  std::vector<std::string> unlocked;
  bool held_during_trigger = false;
};

// Gives each test a freshly loaded model with the recorder attached, so values and triggers do not
// carry over between tests.
class ModelUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    model = LoadFixture("feeder.cfg");
    model->AddListener(&recorder);
  }
  DataAttribute& Attr(const char* reference) {
    DataAttribute* attribute = model->FindAttribute(reference);
    // ASSERT_NE needs a function returning void, so a missing attribute is reported with EXPECT_NE
    // and its reference.
    EXPECT_NE(attribute, nullptr) << reference;
    return *attribute;
  }
  // The number written here is the one BitsBe reads back, so Dbpos(2) is later compared with 2u.
  static mms::Value Dbpos(uint32_t position) {
    mms::Value bits = mms::Value::BitString(2);
    bits.SetBitsBe(position);
    return bits;
  }

  std::unique_ptr<Model> model;
  Recorder recorder;
};

TEST_F(ModelUpdate, RaisesTheAttributesTriggersForEveryDataSetThatHoldsIt) {
  DataAttribute& pos = Attr("F1CTRL/XCBR1.Pos.stVal");     // dchg, Events[0]
  DataAttribute& mag = Attr("F1CTRL/MMXU1.TotW.mag.f");    // dchg + dupd, Events[2]
  DataAttribute& q = Attr("F1CTRL/GGIO1.Ind1.q");          // qchg, Old[1]
  DataAttribute& lone = Attr("F1CTRL/GGIO10.Ind1.stVal");  // dchg, in no dataset
  mms::Value invalid = mms::Value::BitString(13);
  // One set bit is enough to make the quality differ from the stored one, which is what raises
  // qchg.
  invalid.SetBit(0, true);
  {
    // The inner scope ends the lock in the middle of the test, so the notification sent on release
    // can be checked afterwards.
    ModelLock lock(*model);
    EXPECT_EQ(model->Update(pos, Dbpos(2)), kTrgDchg);
    EXPECT_EQ(model->Update(pos, Dbpos(2)), 0);  // unchanged: nothing fires
    // The value equals the stored one, so dchg stays out and dupd fires alone. The later 2.5
    // differs and raises both.
    EXPECT_EQ(model->Update(mag, mms::Value::Float(1.5f)), kTrgDupd);
    EXPECT_EQ(model->Update(q, invalid), kTrgQchg);
    EXPECT_EQ(model->Update(mag, mms::Value::Float(2.5f)), kTrgDchg | kTrgDupd);
    // Update returns the reason although no dataset holds the attribute; the trigger list below
    // has no line for it.
    EXPECT_EQ(model->Update(lone, mms::Value::Boolean(true)), kTrgDchg);
    EXPECT_TRUE(recorder.unlocked.empty());  // only after the lock is released
  }
  EXPECT_EQ(recorder.triggers, (std::vector<std::string>{
                                   "Events[0] stVal 1",
                                   "Events[2] f 4",
                                   "Old[1] q 2",
                                   "Events[2] f 5",
                               }));
  EXPECT_TRUE(recorder.held_during_trigger);
  // Reasons are merged per dataset over the whole lock: Events collected 1, 4 and 5, which combine
  // to 5, and Old collected 2. Both arrive in one call.
  EXPECT_EQ(recorder.unlocked, std::vector<std::string>{"Events:5 Old:2 "});
  EXPECT_EQ(pos.value().BitsBe(), 2u);
  EXPECT_EQ(mag.value().ToFloat(), 2.5f);

  // A lock without triggers tells the listeners nothing; the next batch starts afresh.
  { ModelLock lock(*model); }
  {
    ModelLock lock(*model);
    // The result must be "Events:1 " and not 5, which shows that the reasons of the earlier lock
    // were cleared.
    model->Update(Attr("Prot_A/PTOC1.Op.general"), mms::Value::Boolean(true));
  }
  EXPECT_EQ(recorder.unlocked, (std::vector<std::string>{"Events:5 Old:2 ", "Events:1 "}));
}

TEST_F(ModelUpdate, CoversArrayElementsThroughIndexedMembers) {
  ModelLock lock(*model);
  // This element lies under the indexed member Events[4], so the change reaches the dataset
  // through its parent.
  EXPECT_EQ(model->Update(Attr("F1CTRL/GGIO1.Arr(0).stVal"), mms::Value::Boolean(true)), kTrgDchg);
  // Element 1 changes as well and returns dchg, but no dataset member covers it, so the recorder
  // sees one trigger.
  EXPECT_EQ(model->Update(Attr("F1CTRL/GGIO1.Arr(1).stVal"), mms::Value::Boolean(false)), kTrgDchg);
  EXPECT_EQ(recorder.triggers, std::vector<std::string>{"Events[4] stVal 1"});
}

TEST_F(ModelUpdate, KeepsTheAttributesIntegerWidth) {
  DataAttribute& over = Attr("F1CTRL/GGIO1.Big.over");  // INT8
  ModelLock lock(*model);
  // 300 is 256 + 44, so the low 8 bits hold 44. The width of the incoming value does not replace
  // that of the attribute.
  model->Update(over, mms::Value::Integer(300, 32));
  EXPECT_EQ(over.value().IntegerBits(), 8);
  EXPECT_EQ(over.value().ToInt64(), 44);  // 300 cut to 8 bits, as the stored type holds it
  DataAttribute& u32 = Attr("F1CTRL/GGIO1.Big.u32");
  // The opposite direction: a value given in 8 bits is held in the attribute's 32.
  model->Update(u32, mms::Value::Unsigned(5, 8));
  EXPECT_EQ(u32.value().IntegerBits(), 32);
}

TEST_F(ModelUpdate, RefusesWhatItCannotStore) {
  DataAttribute& pos = Attr("F1CTRL/XCBR1.Pos.stVal");
  // Must come before the lock is taken, since it checks that an update without the lock is
  // refused.
  EXPECT_THROW(model->Update(pos, Dbpos(1)), std::logic_error);  // no lock
  ModelLock lock(*model);
  EXPECT_THROW(model->Update(pos, mms::Value::Boolean(true)), std::invalid_argument);
  // The type is right but the length is not: the attribute holds two bits.
  EXPECT_THROW(model->Update(pos, mms::Value::BitString(3)), std::invalid_argument);
  EXPECT_THROW(model->Update(Attr("F1CTRL/XCBR1.Pos.Oper"), mms::Value::Structure({})),
               std::invalid_argument);
  // The refused updates must leave the value untouched and raise no trigger.
  EXPECT_EQ(pos.value().BitsBe(), 0u);
  EXPECT_TRUE(recorder.triggers.empty());
}

// Children lists grow in the node arena and hand their old room to the next list of that size;
// lists that grow side by side (an array's elements each filling up, then the logical node's
// next objects) must keep every child, in order, and findable.
TEST(ModelLookup, KeepsLargeAndInterleavedChildListsInOrder) {
  std::string text = "MODEL(IED){\nLD(LD0){\nLN(GGIO1){\n";
  constexpr int kObjects = 70;
  constexpr int kElements = 33;
  for (int o = 0; o < kObjects; ++o) {
    text += "DO(Ind" + std::to_string(o) + " 0){\n";
    // Objects get 1 to 9 attributes in turn, so lists of many sizes grow and leave room behind.
    // Object 10 has 10 % 9 + 1 = 2 attributes, with the values 100 and 101.
    for (int a = 0; a <= o % 9; ++a) {
      text += "DA(a" + std::to_string(a) + " 0 3 0 1 0)=" + std::to_string(o * 10 + a) + ";\n";
    }
    text += "}\n";
  }
  text += "DO(Arr " + std::to_string(kElements) + "){\n";
  for (int e = 0; e < kElements; ++e) {
    // Each element is filled with three children before the next one opens, while the array's own
    // list keeps growing around them.
    text += "[" + std::to_string(e) + "]{\nDA(v 0 3 0 1 0)=" + std::to_string(e) +
            ";\nDA(w 0 3 0 1 0);\nDA(x 0 3 0 1 0);\n}\n";
  }
  text += "}\n}\n}\n}\n";
  auto model = ReadModel(text);
  // The device reference joins the IED name and the device instance: IED and LD0 give IEDLD0.
  const LogicalNode* ln = model->FindLogicalNode("IEDLD0/GGIO1");
  ASSERT_NE(ln, nullptr);
  // The 70 plain objects plus the array.
  ASSERT_EQ(ln->nodes().size(), static_cast<size_t>(kObjects + 1));
  for (int o = 0; o < kObjects; ++o) {
    const Node& object = *ln->nodes()[o];
    ASSERT_EQ(object.children().size(), static_cast<size_t>(o % 9 + 1));
    for (int a = 0; a <= o % 9; ++a) {
      const std::string ref = "IEDLD0/GGIO1.Ind" + std::to_string(o) + ".a" + std::to_string(a);
      const DataAttribute* attribute = model->FindAttribute(ref);
      ASSERT_NE(attribute, nullptr) << ref;
      // Comparing addresses ties the two views together: the child at this position must be the
      // very node that lookup finds.
      EXPECT_EQ(object.children()[a].get(), attribute);
      EXPECT_EQ(&attribute->logical_node(), ln);
      EXPECT_EQ(attribute->parent(), &object);
      // o * 10 + a is unique because a stays below 10, so a swapped or overwritten child would
      // show here.
      EXPECT_EQ(attribute->initial_text(), std::to_string(o * 10 + a));
    }
  }
  const Node& array = *ln->nodes().back();
  ASSERT_EQ(array.children().size(), static_cast<size_t>(kElements));
  for (int e = 0; e < kElements; ++e) {
    const Node& element = *array.children()[e];
    // An element's name is its bare index, while its reference writes that index in parentheses
    // after the array's name.
    EXPECT_EQ(element.name(), std::to_string(e));
    ASSERT_EQ(element.children().size(), 3u);
    EXPECT_EQ(element.children()[0]->Reference(),
              "IEDLD0/GGIO1.Arr(" + std::to_string(e) + ").v");
    EXPECT_EQ(&element.children()[2]->logical_node(), ln);
  }
}

TEST(ModelLockTest, ExcludesOtherThreadsAndRefusesMisuse) {
  auto model = LoadFixture("worked_example.cfg");
  EXPECT_THROW(model->Unlock(), std::logic_error);
  model->Lock();
  EXPECT_TRUE(model->HeldByThisThread());
  // Locking twice from one thread is reported as an error instead of hanging.
  EXPECT_THROW(model->Lock(), std::logic_error);
  std::atomic<bool> entered = false;
  // Can be a plain bool, as the thread writes it and the test reads it after join.
  bool unlock_refused = false;
  std::thread other([&] {
    try {
      // The main thread holds the lock or nobody does; in either case this thread may not release
      // it.
      model->Unlock();
    } catch (const std::logic_error&) {
      unlock_refused = true;
    }
    ModelLock lock(*model);
    entered = true;
  });
  // Gives the thread time to get in if the lock failed to exclude it. A slow thread could hide
  // such a failure but not cause a false one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.load());
  // Must come before join, since the other thread waits for this lock.
  model->Unlock();
  other.join();
  EXPECT_TRUE(entered.load());
  EXPECT_TRUE(unlock_refused);
  EXPECT_FALSE(model->HeldByThisThread());
}

// Children of a control-block node as "name=value" (structures as their member names).
std::string Components(const Node& node) {
  std::string text;
  for (const auto& child : node.children()) {
    // The cast relies on a control block's node having nothing but attributes as children.
    const auto& attribute = static_cast<const DataAttribute&>(*child);
    text += child->name() + "=";
    if (attribute.is_structure()) {
      // Goes one level down, which is enough for DstAddress, the structure in the texts expected
      // below.
      for (const auto& member : child->children()) {
        text += member->name() + ":" +
                mms::ToString(static_cast<const DataAttribute&>(*member).value()) + ",";
      }
    } else {
      text += mms::ToString(attribute.value());
    }
    text += " ";
  }
  return text;
}

TEST(ControlBlocks, InstallTheEditionsStructuresWithTheModelsValues) {
  auto ed2 = LoadFixture("feeder.cfg");
  ed2->InstallControlBlocks(Edition::kEdition2);
  const LogicalNode* lln0 = ed2->FindLogicalNode("F1CTRL/LLN0");
  const ReportControl& brcb = *lln0->reports()[0];
  ASSERT_NE(brcb.node, nullptr);
  // The link must hold both ways, from the block to its node and back.
  EXPECT_EQ(brcb.node->report(), &brcb);
  EXPECT_EQ(ed2->Find("F1CTRL/LLN0.brcbEv01", Fc::kBR), brcb.node);
  EXPECT_EQ(Components(*brcb.node),
            "RptID=Events RptEna=false DatSet=F1CTRL/LLN0$Events ConfRev=3 "
            "OptFlds=0111111110 BufTm=50 SqNum=0 TrgOps=011001 IntgPd=1000 GI=false "
            "PurgeBuf=false EntryID=0000000000000000 TimeofEntry=1984-01-01T00:00:00.000Z "
            "ResvTms=0 Owner= ");
  // An unbuffered block has Resv, and lacks PurgeBuf, EntryID, TimeofEntry and ResvTms.
  EXPECT_EQ(Components(*lln0->reports()[2]->node),
            "RptID=urcbNone01 RptEna=false Resv=false DatSet= ConfRev=1 OptFlds=0000000000 "
            "BufTm=0 SqNum=0 TrgOps=000001 IntgPd=1000 GI=false Owner= ");
  const GooseControl& gcb = *lln0->gooses()[0];
  EXPECT_EQ(Components(*gcb.node),
            "GoEna=false GoID=F1_TRIP DatSet=F1CTRL/LLN0$Old ConfRev=4294967295 NdsCom=false "
            "DstAddress=Addr:010ccd010010,PRIORITY:4,VID:0,APPID:4097, MinTime=4 MaxTime=0 "
            "FixedOffs=true ");
  const auto* sq_num = ed2->FindAttribute("F1CTRL/LLN0.urcbEv01.SqNum");
  ASSERT_NE(sq_num, nullptr);
  // Sequence numbers are 8 bits wide in unbuffered blocks and 16 bits in buffered ones.
  EXPECT_EQ(sq_num->type(), BasicType::kInt8U);
  EXPECT_EQ(sq_num->fc(), Fc::kRP);
  EXPECT_EQ(ed2->FindAttribute("F1CTRL/LLN0.brcbEv01.SqNum")->type(), BasicType::kInt16U);
  const std::vector<std::string>& warnings = ed2->warnings();
  ASSERT_GE(warnings.size(), 2u);
  // Counted from the end, so warnings given earlier do not disturb the check.
  EXPECT_EQ(warnings[warnings.size() - 2],
            "line 32: the confRev 9223372036854775807 of F1CTRL/LLN0.gcb01 does not fit INT32U; "
            "it holds 4294967295");
  // A block whose name MMS cannot carry still publishes, but has no node.
  EXPECT_EQ(warnings.back(),
            "line 35: GOOSE control block \"gcb 02\" has a name that MMS names cannot hold; MMS "
            "clients do not see it");
  EXPECT_EQ(lln0->gooses()[1]->node, nullptr);
  // Installing is allowed once per model, so edition 1 below needs a model of its own.
  EXPECT_THROW(ed2->InstallControlBlocks(Edition::kEdition2), std::logic_error);

  auto ed1 = LoadFixture("feeder.cfg");
  ed1->InstallControlBlocks(Edition::kEdition1);
  const LogicalNode* ed1_lln0 = ed1->FindLogicalNode("F1CTRL/LLN0");
  // Edition 1 lacks ResvTms and Owner here, and MinTime, MaxTime and FixedOffs in the GOOSE block.
  EXPECT_EQ(Components(*ed1_lln0->reports()[0]->node),
            "RptID=Events RptEna=false DatSet=F1CTRL/LLN0$Events ConfRev=3 "
            "OptFlds=0111111110 BufTm=50 SqNum=0 TrgOps=011001 IntgPd=1000 GI=false "
            "PurgeBuf=false EntryID=0000000000000000 TimeofEntry=1984-01-01T00:00:00.000Z ");
  EXPECT_EQ(Components(*ed1_lln0->gooses()[0]->node),
            "GoEna=false GoID=F1_TRIP DatSet=F1CTRL/LLN0$Old ConfRev=4294967295 NdsCom=false "
            "DstAddress=Addr:010ccd010010,PRIORITY:4,VID:0,APPID:4097, ");
  EXPECT_EQ(ed1->FindAttribute("F1CTRL/LLN0.brcbEv01.RptID")->type(), BasicType::kVisString65);
}

}  // namespace
}  // namespace iec61850

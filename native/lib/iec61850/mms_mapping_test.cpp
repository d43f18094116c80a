/*
 * Checks the mapping of the data model onto MMS names, types and values, first against a fixture
 * model and then against golden model texts on disk. Most tests look a variable up by domain and
 * item and compare its type description, value or dataset entry with a literal written out here.
 * CheckEveryName instead ties the functions to each other: it takes each listed name through
 * lookup, naming, typing, valuing and splitting and requires the results to agree. Control blocks
 * are installed straight after loading, before names are listed, and code that calls ValueOf takes
 * a ModelLock first.
 */
#include "iec61850/mms_mapping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "iec61850/test_util.h"
#include "mms/type_description.h"

namespace iec61850 {
namespace {

using mms::Type;
using mms::TypeSpec;
using testing::LoadFixture;

// GoogleTest builds a new fixture object for each test, so each one loads its own model and cannot
// disturb the next.
class MmsMapping : public ::testing::Test {
 protected:
  void SetUp() override {
    model = LoadFixture("feeder.cfg");
    model->InstallControlBlocks(Edition::kEdition2);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed lookup
  // is therefore recorded and the test goes on with an empty variable whose logical_node is null.
  MmsVariable Var(const char* domain, const char* item) {
    std::optional<MmsVariable> variable = FindMmsVariable(*model, domain, item);
    EXPECT_TRUE(variable.has_value()) << domain << "/" << item;
    return variable.value_or(MmsVariable{});
  }
  // Variables and attributes found in the tests are bare pointers into this model, so they must
  // not outlive it.
  std::unique_ptr<Model> model;
};

// Keeps the order of the components, so a comparison with a list checks their order as well as
// their names.
std::vector<std::string> ComponentNames(const TypeSpec& spec) {
  std::vector<std::string> names;
  for (const TypeSpec& child : spec.children) names.push_back(child.name);
  return names;
}

TEST_F(MmsMapping, ListsNamesSortedByBytes) {
  EXPECT_EQ(DomainNames(*model), (std::vector<std::string>{"F1CTRL", "Prot_A"}));
  EXPECT_EQ(VariableNames(*model->FindDevice("Prot_A")),
            (std::vector<std::string>{"PTOC1", "PTOC1$ST", "PTOC1$ST$Op", "PTOC1$ST$Op$general",
                                      "PTOC1$ST$Op$q"}));
  const std::vector<std::string> names = VariableNames(*model->FindDevice("F1CTRL"));
  // Also the precondition of the binary_search calls below, which mean nothing on an unsorted
  // list.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  std::vector<std::string> ggio;
  // The prefix matches GGIO10 as well, which lets the expected list show where the names of the
  // two nodes meet.
  std::copy_if(names.begin(), names.end(), std::back_inserter(ggio),
               [](const std::string& name) { return name.starts_with("GGIO1"); });
  // "$" sorts before the digits, so GGIO1's names all come before GGIO10; nothing inside the
  // array Arr has a name of its own.
  EXPECT_EQ(ggio, (std::vector<std::string>{
                      "GGIO1",
                      "GGIO1$SP",
                      "GGIO1$SP$Big",
                      "GGIO1$SP$Big$dbl",
                      "GGIO1$SP$Big$flt",
                      "GGIO1$SP$Big$huge",
                      "GGIO1$SP$Big$i64",
                      "GGIO1$SP$Big$over",
                      "GGIO1$SP$Big$txt",
                      "GGIO1$SP$Big$u32",
                      "GGIO1$SP$Big$uni",
                      "GGIO1$ST",
                      "GGIO1$ST$Arr",
                      "GGIO1$ST$Ind1",
                      "GGIO1$ST$Ind1$q",
                      "GGIO1$ST$Ind1$stVal",
                      "GGIO10",
                      "GGIO10$ST",
                      "GGIO10$ST$Ind1",
                      "GGIO10$ST$Ind1$stVal",
                  }));
  for (const char* name :
       {"LLN0$BR$brcbEv01$EntryID", "LLN0$RP$urcbEv01$Resv", "LLN0$GO$gcb01$DstAddress$APPID",
        "XCBR1$CO$Pos$Oper$origin$orCat", "XCBR1$CF$Pos$ctlModel", "MMXU1$CF$TotW$db"}) {
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), name)) << name;
  }
  EXPECT_EQ(VariableListNames(*model->FindDevice("F1CTRL")),
            (std::vector<std::string>{"LLN0$Events", "LLN0$Old"}));
  EXPECT_TRUE(VariableListNames(*model->FindDevice("Prot_A")).empty());
}

// `value` with one element too few and one too many at each level down its chain of first
// elements (the deepest one last), each a shape that does not conform.
std::vector<mms::Value> Misshapen(const mms::Value& value) {
  // For {{1.5},q,t} this gives four values: {{1.5},q}, then {{1.5},q,t,t}, then {{},q,t} and
  // {{1.5,1.5},q,t} from the recursion into the first element.
  std::vector<mms::Value> out;
  // A leaf has no element count to get wrong, so it yields nothing; this also ends the recursion.
  if (!value.Is(Type::kStructure) && !value.Is(Type::kArray)) return out;
  // Keeps the kind of `value`, so that a result differs from it in element count only and not by
  // being an array instead of a structure.
  auto rebuilt = [&](std::vector<mms::Value> elements) {
    return value.Is(Type::kArray) ? mms::Value::Array(std::move(elements))
                                  : mms::Value::Structure(std::move(elements));
  };
  std::vector<mms::Value> elements = value.elements();
  if (!elements.empty()) {
    out.push_back(rebuilt({elements.begin(), elements.end() - 1}));
    std::vector<mms::Value> more = elements;
    // Repeating the last element adds one that is valid in itself, so only the count can make the
    // value fail.
    more.push_back(elements.back());
    out.push_back(rebuilt(std::move(more)));
    for (mms::Value& inner : Misshapen(elements.front())) {
      std::vector<mms::Value> changed = elements;
      changed.front() = std::move(inner);
      out.push_back(rebuilt(std::move(changed)));
    }
  } else {
    // Nothing can be taken away from an empty structure or array, so one element too many is the
    // only wrong shape here.
    out.push_back(rebuilt({mms::Value::Boolean(true)}));
  }
  return out;
}

// Every listed name resolves back to itself, has a value of its type and shape, and splits into
// the values of its attributes; a value of another shape does not conform. Returns how many
// names were checked.
size_t CheckEveryName(Model& model) {
  // Held for the whole walk: ValueOf requires it, and the stored values compared further down must
  // not change after they were assembled.
  ModelLock lock(model);
  size_t count = 0;
  for (const auto& device : model.devices()) {
    for (const std::string& name : VariableNames(*device)) {
      SCOPED_TRACE(device->name() + "/" + name);
      std::optional<MmsVariable> variable = FindMmsVariable(*device, name);
      // Without a variable the checks below have nothing to work on, so the name is reported, left
      // out of the count and the walk goes on.
      if (!variable) {
        ADD_FAILURE() << "not found";
        continue;
      }
      EXPECT_EQ(MmsItemName(*variable), name);
      const TypeSpec type = TypeOf(*variable);
      const mms::Value value = ValueOf(*variable);
      EXPECT_TRUE(mms::Conforms(value, type)) << mms::ToString(value);
      EXPECT_TRUE(HasShapeOf(*variable, value));
      // A lone boolean has the shape of any leaf, whatever the leaf's type, because HasShapeOf
      // does not compare leaves. Only structures and arrays may refuse it.
      EXPECT_EQ(HasShapeOf(*variable, mms::Value::Boolean(true)),
                type.type != Type::kStructure && type.type != Type::kArray);
      for (const mms::Value& other : Misshapen(value)) {
        EXPECT_FALSE(HasShapeOf(*variable, other)) << mms::ToString(other);
        EXPECT_FALSE(mms::Conforms(other, type)) << mms::ToString(other);
      }
      // Splitting the assembled value must hand every attribute its own stored value back, which
      // shows that SplitValue and ValueOf walk the attributes in the same order.
      for (const auto& [attribute, part] : SplitValue(*variable, value)) {
        EXPECT_EQ(part, attribute->value()) << attribute->Reference();
      }
      ++count;
    }
  }
  return count;
}

TEST_F(MmsMapping, EveryListedNameResolvesAndHasAValueOfItsType) {
  // The lower bound keeps the test from passing on a listing that is empty or has lost most of its
  // names.
  EXPECT_GT(CheckEveryName(*model), 100u);
}

// The model texts that the SCL import writes for its test files.
TEST(MmsMappingGolden, ImportedModelsLoadAndMapOntoMms) {
  const std::filesystem::path folder =
      std::filesystem::path(TRV_SOURCE_DIR) / "src/scl/testdata/golden";
  // A missing folder skips the test, while a folder that exists but holds no .cfg file fails it at
  // the final count.
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no golden model texts";
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".cfg") continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::unique_ptr<Model> model;
    // ASSERT rather than EXPECT, because the model is dereferenced on the next line and would be
    // null after a throw.
    ASSERT_NO_THROW(model = ReadModelFile(entry.path().string()));
    model->InstallControlBlocks(Edition::kEdition2);
    EXPECT_GT(CheckEveryName(*model), 0u);
    ++files;
  }
  EXPECT_GT(files, 0u);
}

TEST_F(MmsMapping, DescribesTypes) {
  EXPECT_EQ(TypeOf(Var("F1CTRL", "MMXU1$MX$TotW")),
            TypeSpec::Structure({
                TypeSpec::Structure({TypeSpec::Basic(Type::kFloat, 32, "f")}, "mag"),
                TypeSpec::Basic(Type::kBitString, 13, "q"),
                TypeSpec::Basic(Type::kUtcTime, 0, "t"),
            }));
  // The element type carries no name: elements are told apart by index, and only the components
  // inside them are named.
  EXPECT_EQ(
      TypeOf(Var("F1CTRL", "GGIO1$ST$Arr")),
      TypeSpec::Array(2, TypeSpec::Structure({
                             TypeSpec::Basic(Type::kBoolean, 0, "stVal"),
                             TypeSpec::Structure({TypeSpec::Basic(Type::kInteger, 32, "v")}, "Sub"),
                         })));
  EXPECT_EQ(TypeOf(Var("F1CTRL", "XCBR1$ST$Pos$stVal")), TypeSpec::Basic(Type::kBitString, 2));
  // A negative size gives a maximum length instead of a fixed one: -32 allows up to 32 characters,
  // and AssemblesAndSplitsValues shows that 33 are refused.
  EXPECT_EQ(TypeOf(Var("F1CTRL", "GGIO1$SP$Big$txt")), TypeSpec::Basic(Type::kVisibleString, -32));
  EXPECT_EQ(TypeOf(Var("F1CTRL", "GGIO1$SP$Big$uni")), TypeSpec::Basic(Type::kMmsString, -255));

  const TypeSpec lln0 = TypeOf(Var("F1CTRL", "LLN0"));
  // The components follow the order of Fc, not the alphabet, so ST comes before CF here although
  // the name lists are sorted by bytes.
  EXPECT_EQ(ComponentNames(lln0), (std::vector<std::string>{"ST", "CF", "DC", "RP", "BR", "GO"}));
  EXPECT_EQ(ComponentNames(*lln0.Component("RP")),
            (std::vector<std::string>{"urcbEv01", "urcbNone01"}));
  EXPECT_EQ(ComponentNames(TypeOf(Var("F1CTRL", "LLN0$BR$brcbEv01"))),
            (std::vector<std::string>{"RptID", "RptEna", "DatSet", "ConfRev", "OptFlds", "BufTm",
                                      "SqNum", "TrgOps", "IntgPd", "GI", "PurgeBuf", "EntryID",
                                      "TimeofEntry", "ResvTms", "Owner"}));
  EXPECT_EQ(TypeOf(Var("F1CTRL", "LLN0$GO$gcb01$DstAddress")),
            TypeSpec::Structure({
                TypeSpec::Basic(Type::kOctetString, 6, "Addr"),
                TypeSpec::Basic(Type::kUnsigned, 8, "PRIORITY"),
                TypeSpec::Basic(Type::kUnsigned, 16, "VID"),
                TypeSpec::Basic(Type::kUnsigned, 16, "APPID"),
            }));
  // A data object appears under every constraint it has attributes of, with those only.
  EXPECT_EQ(ComponentNames(TypeOf(Var("F1CTRL", "XCBR1$CF$Pos"))),
            (std::vector<std::string>{"ctlModel", "sboTimeout"}));
  EXPECT_EQ(ComponentNames(TypeOf(Var("F1CTRL", "XCBR1"))),
            (std::vector<std::string>{"ST", "CF", "CO"}));
}

TEST_F(MmsMapping, FindsOnlyNamedVariables) {
  const LogicalDevice& ctrl = *model->FindDevice("F1CTRL");
  // The items fail at different levels: an unknown node, an unknown constraint, one the node
  // lacks, an attribute of another constraint, a name below a leaf, names inside an array, and
  // empty parts left by a doubled or trailing "$".
  for (const char* item : {"NOPE", "XCBR1$XX", "XCBR1$SP", "XCBR1$CF$Pos$stVal",
                           "XCBR1$ST$Pos$stVal$x", "GGIO1$ST$Arr$stVal", "GGIO1$ST$Arr$0",
                           "LLN0$GO$gcb 02", "XCBR1$ST$", "XCBR1$$Pos", "XCBR1$ST$Pos$"}) {
    EXPECT_FALSE(FindMmsVariable(ctrl, item).has_value()) << item;
  }
  EXPECT_FALSE(FindMmsVariable(*model, "F1PROT", "PTOC1").has_value());
  EXPECT_EQ(MmsItemName(MmsVariable{ctrl.FindLogicalNode("XCBR1"), Fc::kST, nullptr}), "XCBR1$ST");
  // The node exists and the model finds it by reference, but it lies inside an array element and
  // so has no item name.
  EXPECT_THROW(MmsItemName(MmsVariable{ctrl.FindLogicalNode("GGIO1"), Fc::kST,
                                       model->Find("F1CTRL/GGIO1.Arr(1).stVal")}),
               std::invalid_argument);
  // stVal belongs to ST, so asking for its name under CF must throw instead of giving a name that
  // would not resolve.
  EXPECT_THROW(MmsItemName(MmsVariable{ctrl.FindLogicalNode("XCBR1"), Fc::kCF,
                                       model->Find("F1CTRL/XCBR1.Pos.stVal")}),
               std::invalid_argument);
}

TEST_F(MmsMapping, AssemblesAndSplitsValues) {
  ModelLock lock(*model);
  EXPECT_EQ(mms::ToString(ValueOf(Var("F1CTRL", "GGIO1$ST$Arr"))), "[{false,{-5}},{true,{7}}]");
  EXPECT_EQ(mms::ToString(ValueOf(Var("F1CTRL", "MMXU1$MX$TotW"))),
            "{{1.5},0000000000000,1970-01-01T00:00:00.000Z}");
  // The braces nest by level: the node holds MX and CF, each of these holds TotW, and TotW holds
  // only the attributes of that constraint, so 100000 stands alone under CF.
  EXPECT_EQ(mms::ToString(ValueOf(Var("F1CTRL", "MMXU1"))),
            "{{{{1.5},0000000000000,1970-01-01T00:00:00.000Z}},{{100000}}}");

  const MmsVariable mag = Var("F1CTRL", "MMXU1$MX$TotW$mag");
  auto parts = SplitValue(mag, mms::Value::Structure({mms::Value::Float(3.5f)}));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].first, model->FindAttribute("F1CTRL/MMXU1.TotW.mag.f"));
  EXPECT_EQ(parts[0].second.ToFloat(), 3.5f);
  // The shape is right and only the leaf differs, a double where a 32-bit float is described, so
  // this needs the full type check and not just HasShapeOf.
  EXPECT_THROW(SplitValue(mag, mms::Value::Structure({mms::Value::Double(3.5)})),
               std::invalid_argument);
  EXPECT_THROW(SplitValue(Var("F1CTRL", "GGIO1$SP$Big$txt"),
                          mms::Value::VisibleString(std::string(33, 'x'))),
               std::invalid_argument);
  // Two elements with two leaves each, stVal and Sub.v, give four parts; index 3 is therefore
  // Sub.v of element 1.
  auto array = SplitValue(Var("F1CTRL", "GGIO1$ST$Arr"), ValueOf(Var("F1CTRL", "GGIO1$ST$Arr")));
  ASSERT_EQ(array.size(), 4u);
  EXPECT_EQ(array[3].first, model->FindAttribute("F1CTRL/GGIO1.Arr(1).Sub.v"));
}

TEST_F(MmsMapping, MapsDataSetMembersToListEntries) {
  const DataSet& events = *model->FindDataSet("F1CTRL/LLN0$Events");
  EXPECT_EQ(MmsMemberOf(events, 0), (MmsListMember{"F1CTRL", "XCBR1$ST$Pos$stVal", {}, ""}));
  EXPECT_EQ(MmsMemberOf(events, 2), (MmsListMember{"F1CTRL", "MMXU1$MX$TotW", {}, ""}));
  EXPECT_EQ(MmsMemberOf(events, 3), (MmsListMember{"Prot_A", "PTOC1$ST$Op$general", {}, ""}));
  // The item stops at the array, the last level with a name; the element index and the component
  // below it go into fields of their own.
  EXPECT_EQ(MmsMemberOf(events, 4), (MmsListMember{"F1CTRL", "GGIO1$ST$Arr", 1, "stVal"}));
  // GGIO1 has no such object under ST, yet the member still maps to the name it would have.
  EXPECT_EQ(MmsMemberOf(events, 5), (MmsListMember{"F1CTRL", "GGIO1$ST$Missing$stVal", {}, ""}));

  // The only device is ML, from model M and instance L. The prefix X matches no device, so the
  // domain becomes M followed by X, and "a 2 b$c" splits into item, index 2 and component.
  auto other = ReadModel("MODEL(M){\nLD(L){\nLN(N){\nDS(D){\nDE(X/N$ST$a 2 b$c);\n}\n}\n}\n}\n");
  EXPECT_EQ(MmsMemberOf(*other->FindDataSet("ML/N$D"), 0),
            (MmsListMember{"MX", "N$ST$a", 2, "b$c"}));
  // An unknown device in a dataset member does not stop the model from loading; it leaves a
  // warning that counts lines from 1.
  EXPECT_EQ(other->warnings(),
            std::vector<std::string>{"line 5: dataset member X/N$ST$a 2 b$c names the logical "
                                     "device X, which the model does not have"});
}

}  // namespace
}  // namespace iec61850

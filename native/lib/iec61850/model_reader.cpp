#include "iec61850/model_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace iec61850 {

ModelError::ModelError(size_t line, std::string reason)
    : std::runtime_error(line == 0 ? reason : fmt::format("line {}: {}", line, reason)),
      line_(line),
      reason_(std::move(reason)) {}

namespace detail {
namespace {

// Blocks may nest this deep below a logical node (data objects, array elements and structure
// attributes together); far beyond what SCL models use, well within what MMS type descriptions
// carry.
constexpr size_t kMaxNesting = 64;
// MODEL, LD and LN.
constexpr size_t kOuterBlocks = 3;

// A decimal integer: an optional "-" and at least one digit. Values beyond the 64-bit range are
// saturated and flagged.
struct Integer {
  int64_t value = 0;
  bool overflow = false;
};

std::optional<Integer> ParseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      overflow = true;
    } else if (!overflow) {
      magnitude = magnitude * 10 + digit;
    }
  }
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  Integer result;
  if (negative) {
    if (overflow || magnitude > kMaxPositive + 1) {
      result.value = std::numeric_limits<int64_t>::min();
      result.overflow = true;
    } else {
      result.value = static_cast<int64_t>(0 - magnitude);
    }
  } else if (overflow || magnitude > kMaxPositive) {
    result.value = std::numeric_limits<int64_t>::max();
    result.overflow = true;
  } else {
    result.value = static_cast<int64_t>(magnitude);
  }
  return result;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

struct IntegerRange {
  int64_t min;
  int64_t max;
};

// The range an integer initial value of this type can hold.
IntegerRange RangeOf(BasicType type) {
  switch (type) {
    case BasicType::kInt8:
    case BasicType::kEnum:
      return {-128, 127};
    case BasicType::kInt16:
      return {-32768, 32767};
    case BasicType::kInt32:
      return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    case BasicType::kInt8U:
      return {0, 255};
    case BasicType::kInt16U:
      return {0, 65535};
    case BasicType::kInt24U:
      return {0, (1 << 24) - 1};
    case BasicType::kInt32U:
      return {0, std::numeric_limits<uint32_t>::max()};
    case BasicType::kOptFlds:
      return {0, (1 << 10) - 1};
    case BasicType::kTrgOps:
      return {0, (1 << 6) - 1};
    default:
      return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  }
}

}  // namespace

class ModelReader {
 public:
  std::unique_ptr<Model> Read(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++line_;
      Line(line);
      start = end + 1;
    }
    if (!model_) Fail(1, "the model text is empty");
    if (!stack_.empty()) {
      Fail(stack_.back().line, "this block is not closed before the end of the text");
    }
    model_->ComputeFcMasks();
    Resolve();
    std::unordered_map<const std::string*, uint32_t>().swap(model_->initial_numbers_);
    return std::move(model_);
  }

 private:
  enum class Block {
    kModel,
    kDevice,
    kLogicalNode,
    kDataObject,
    kArrayElement,
    kStructure,
    kDataSet,
    kGoose,
  };

  struct Open {
    Block block;
    size_t line;
    LogicalDevice* device = nullptr;
    LogicalNode* ln = nullptr;
    Node* node = nullptr;  // data object, array element or structure attribute
    DataSet* data_set = nullptr;
    GooseControl* goose = nullptr;
    uint32_t elements = 0;  // array elements read so far
    bool has_address = false;
  };

  [[noreturn]] void Fail(size_t line, std::string reason) {
    throw ModelError(line, std::move(reason));
  }
  [[noreturn]] void Fail(std::string reason) { Fail(line_, std::move(reason)); }

  void Warn(std::string text) {
    model_->warnings_.push_back(fmt::format("line {}: {}", line_, text));
  }

  static std::string_view Where(const Open* top) {
    if (top == nullptr) return "outside the model block";
    switch (top->block) {
      case Block::kModel:
        return "in the model block";
      case Block::kDevice:
        return "in a logical-device block";
      case Block::kLogicalNode:
        return "in a logical-node block";
      case Block::kDataObject:
        return static_cast<DataObject*>(top->node)->count() > 0
                   ? "in an array data object, which holds [k]{ elements only"
                   : "in a data-object block";
      case Block::kArrayElement:
        return "in an array element";
      case Block::kStructure:
        return "in a structure attribute";
      case Block::kDataSet:
        return "in a dataset block";
      case Block::kGoose:
        return "in a GOOSE control block";
    }
    return "";
  }

  // The innermost block, which must be one of `allowed`.
  Open& Parent(std::string_view what, std::initializer_list<Block> allowed) {
    Open* top = stack_.empty() ? nullptr : &stack_.back();
    if (top != nullptr) {
      for (Block block : allowed) {
        if (top->block != block) continue;
        if (block == Block::kDataObject && static_cast<DataObject*>(top->node)->count() > 0 &&
            what != "[k]") {
          break;
        }
        return *top;
      }
    }
    if (model_ && top == nullptr) Fail("text after the end of the model block");
    Fail(fmt::format("{} line is not allowed {}", what, Where(top)));
  }

  // The text between `prefix` and `suffix`, which the line must begin and end with.
  std::string_view Body(std::string_view line, std::string_view prefix, std::string_view suffix) {
    if (line.size() < prefix.size() + suffix.size() || !line.ends_with(suffix)) {
      const std::string_view kind = prefix == "[" ? "[k]" : prefix.substr(0, prefix.size() - 1);
      Fail(fmt::format("a {} line ends with \"{}\"", kind, suffix));
    }
    return line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  }

  // Fields separated by single spaces.
  std::vector<std::string_view> Fields(std::string_view body, std::string_view kind,
                                       size_t min_count, size_t max_count, std::string_view form) {
    std::vector<std::string_view> fields = Split(body, ' ');
    if (fields.size() < min_count || fields.size() > max_count) {
      Fail(fmt::format("a {} line has the form {}", kind, form));
    }
    for (std::string_view field : fields) {
      if (field.empty()) Fail(fmt::format("empty field in a {} line", kind));
    }
    return fields;
  }

  std::string Name(std::string_view text, std::string_view what) {
    if (text.empty()) Fail(fmt::format("the {} name is empty", what));
    if (!IsValidName(text)) {
      Fail(fmt::format("the {} name \"{}\" holds a character that names cannot hold", what, text));
    }
    return std::string(text);
  }

  // A decimal integer within [min, max].
  int64_t Number(std::string_view text, std::string_view what, int64_t min, int64_t max) {
    std::optional<Integer> number = ParseInteger(text);
    if (!number) Fail(fmt::format("the {} \"{}\" is not a decimal integer", what, text));
    if (number->overflow || number->value < min || number->value > max) {
      Fail(fmt::format("the {} {} is outside {} to {}", what, text, min, max));
    }
    return number->value;
  }

  // A decimal integer of any size, saturated to the 64-bit range with a warning.
  int64_t WideNumber(std::string_view text, std::string_view what) {
    std::optional<Integer> number = ParseInteger(text);
    if (!number) Fail(fmt::format("the {} \"{}\" is not a decimal integer", what, text));
    if (number->overflow) {
      Warn(fmt::format("the {} {} is outside the 64-bit range; {} is kept", what, text,
                       number->value));
    }
    return number->value;
  }

  void Line(std::string_view line) {
    if (line.empty()) Fail("empty line");
    if (line == "}") return Close();
    if (stack_.size() >= kOuterBlocks + kMaxNesting && line.back() == '{') {
      Fail(fmt::format("blocks nest deeper than {} levels below a logical node", kMaxNesting));
    }
    if (line.starts_with("DA(")) return Attribute(line);
    if (line.starts_with("DO(")) return DataObjectLine(line);
    if (line.starts_with("[")) return ElementLine(line);
    if (line.starts_with("DE(")) return MemberLine(line);
    if (line.starts_with("LN(")) return LogicalNodeLine(line);
    if (line.starts_with("LD(")) return DeviceLine(line);
    if (line.starts_with("DS(")) return DataSetLine(line);
    if (line.starts_with("RC(")) return ReportLine(line);
    if (line.starts_with("GC(")) return GooseLine(line);
    if (line.starts_with("PA(")) return AddressLine(line);
    if (line.starts_with("MODEL(")) return ModelLine(line);
    Fail(
        fmt::format("unknown line \"{}\"; lines begin with MODEL(, LD(, LN(, DO(, [, DA(, DS(, "
                    "DE(, RC(, GC(, PA( or are a lone }}",
                    line.substr(0, 40)));
  }

  void ModelLine(std::string_view line) {
    if (model_) {
      if (stack_.empty()) Fail("text after the end of the model block");
      Fail(fmt::format("MODEL line is not allowed {}", Where(&stack_.back())));
    }
    std::string name = Name(Body(line, "MODEL(", "){"), "IED");
    model_.reset(new Model(std::move(name)));
    stack_.push_back(Open{Block::kModel, line_});
  }

  void DeviceLine(std::string_view line) {
    Parent("LD", {Block::kModel});
    std::vector<std::string_view> fields =
        Fields(Body(line, "LD(", "){"), "LD", 1, 2, "LD(inst){ or LD(inst ldName){");
    std::string inst = Name(fields[0], "logical-device inst");
    std::string ld_name = fields.size() > 1 ? Name(fields[1], "logical-device") : std::string();
    std::string name = ld_name.empty() ? model_->ied_name() + inst : ld_name;
    if (model_->FindDeviceByInst(inst) != nullptr) {
      Fail(fmt::format("a second logical device with the inst {}", inst));
    }
    if (model_->FindDevice(name) != nullptr) {
      Fail(fmt::format("a second logical device named {}", name));
    }
    auto device = std::unique_ptr<LogicalDevice>(
        new LogicalDevice(std::move(inst), std::move(ld_name), std::move(name), model_.get()));
    Open open{Block::kDevice, line_};
    open.device = device.get();
    model_->devices_.push_back(std::move(device));
    stack_.push_back(open);
  }

  void LogicalNodeLine(std::string_view line) {
    Open& parent = Parent("LN", {Block::kDevice});
    std::string name = Name(Body(line, "LN(", "){"), "logical-node");
    LogicalDevice* device = parent.device;
    if (device->FindLogicalNode(name) != nullptr) {
      Fail(fmt::format("a second logical node named {} in {}", name, device->name()));
    }
    auto ln = std::unique_ptr<LogicalNode>(new LogicalNode(std::move(name), device));
    Open open{Block::kLogicalNode, line_};
    open.device = device;
    open.ln = ln.get();
    device->AddLogicalNode(std::move(ln));
    stack_.push_back(open);
  }

  // Adds a data object or attribute below the innermost block, refusing a second one of its
  // name.
  Node* AddNode(Open& parent, std::unique_ptr<Node> node) {
    if (parent.node == nullptr) {
      if (parent.ln->FindNode(node->name()) != nullptr) {
        Fail(fmt::format("a second data object named {} in {}", node->name(),
                         parent.ln->Reference()));
      }
      parent.ln->nodes_.push_back(std::move(node));
      return parent.ln->nodes_.back().get();
    }
    if (parent.node->Child(node->name()) != nullptr) {
      Fail(fmt::format("a second element named {} in {}", node->name(), parent.node->Reference()));
    }
    return parent.node->AddChild(std::move(node));
  }

  void DataObjectLine(std::string_view line) {
    Open& parent = Parent("DO", {Block::kLogicalNode, Block::kDataObject, Block::kArrayElement});
    std::vector<std::string_view> fields =
        Fields(Body(line, "DO(", "){"), "DO", 2, 2, "DO(name count){");
    std::string name = Name(fields[0], "data-object");
    const auto count = static_cast<uint32_t>(
        Number(fields[1], "data-object count", 0, std::numeric_limits<uint32_t>::max()));
    Open open{Block::kDataObject, line_, parent.device, parent.ln};
    open.node = AddNode(parent, std::unique_ptr<Node>(new (*model_) DataObject(
                                    std::move(name), count, parent.node, parent.ln)));
    stack_.push_back(open);
  }

  void ElementLine(std::string_view line) {
    Open& parent = Parent("[k]", {Block::kDataObject});
    auto* array = static_cast<DataObject*>(parent.node);
    if (array->count() == 0) {
      Fail(fmt::format("[k]{{ line in {}, which is not an array (count 0)", array->Reference()));
    }
    const std::string_view digits = Body(line, "[", "]{");
    const int64_t index = Number(digits, "array index", 0, std::numeric_limits<uint32_t>::max());
    if (index != parent.elements) {
      Fail(fmt::format("array element [{}] where [{}] comes next", index, parent.elements));
    }
    if (index >= array->count()) {
      Fail(fmt::format("array element [{}] of {}, which has {} elements", index, array->Reference(),
                       array->count()));
    }
    ++parent.elements;
    Open open{Block::kArrayElement, line_, parent.device, parent.ln};
    open.node = array->AddChild(std::unique_ptr<Node>(
        new (*model_) ArrayElement(static_cast<uint32_t>(index), array, parent.ln)));
    stack_.push_back(open);
  }

  void Attribute(std::string_view line) {
    Open& parent = Parent("DA", {Block::kDataObject, Block::kArrayElement, Block::kStructure});
    const size_t close = line.find(')');
    if (close == std::string_view::npos) Fail("a DA line has no closing parenthesis");
    std::vector<std::string_view> fields =
        Fields(line.substr(3, close - 3), "DA", 6, 6, "DA(name 0 type fc trg 0) + value or {");
    std::string name = Name(fields[0], "data-attribute");
    const int64_t count =
        Number(fields[1], "attribute count", 0, std::numeric_limits<int64_t>::max());
    if (count != 0) Fail(fmt::format("attribute arrays are not supported (count {})", count));
    const int64_t type_number = Number(fields[2], "attribute type", 0, 32);
    const std::optional<BasicType> type = BasicTypeFromNumber(type_number);
    if (!type) Fail(fmt::format("attribute type {} is not a basic type", type_number));
    const auto fc = FcFromNumber(Number(fields[3], "functional constraint", 0, kFcCount - 1));
    const auto triggers =
        static_cast<uint8_t>(Number(fields[4], "trigger options", 0, kAttributeTriggerMask));
    const auto short_address = static_cast<uint32_t>(
        Number(fields[5], "short address", 0, std::numeric_limits<uint32_t>::max()));
    auto attribute = std::unique_ptr<DataAttribute>(new (*model_) DataAttribute(
        std::move(name), *type, *fc, triggers, short_address, parent.node, parent.ln));
    DataAttribute* raw = attribute.get();

    const std::string_view rest = line.substr(close + 1);
    if (rest == "{") {
      if (*type != BasicType::kStruct) {
        Fail(fmt::format("only a structure attribute (type 27) opens a block, not a {}",
                         BasicTypeName(*type)));
      }
      Open open{Block::kStructure, line_, parent.device, parent.ln};
      open.node = AddNode(parent, std::move(attribute));
      stack_.push_back(open);
      return;
    }
    if (*type == BasicType::kStruct) Fail("a structure attribute (type 27) opens a block with {");
    if (!rest.ends_with(';')) Fail("a leaf DA line ends with \";\"");
    std::string_view initial = rest.substr(0, rest.size() - 1);
    if (!initial.empty()) {
      if (initial.front() != '=') Fail("an initial value follows \"=\"");
      initial.remove_prefix(1);
      // The attribute's reference is needed for warnings; link it before reading the value.
      AddNode(parent, std::move(attribute));
      InitialValue(*raw, initial);
      return;
    }
    AddNode(parent, std::move(attribute));
  }

  void InitialValue(DataAttribute& attribute, std::string_view text) {
    const BasicType type = attribute.type();
    switch (InitialKindOf(type)) {
      case InitialKind::kNone:
        Fail(fmt::format("a {} attribute takes no initial value", BasicTypeName(type)));
      case InitialKind::kBoolean:
        if (text != "0" && text != "1") Fail("a BOOLEAN initial value is 1 or 0");
        attribute.value_ = mms::Value::Boolean(text == "1");
        break;
      case InitialKind::kInteger:
        IntegerValue(attribute, text);
        break;
      case InitialKind::kFloat:
        FloatValue(attribute, text);
        break;
      case InitialKind::kText: {
        if (text.size() < 2 || text.front() != '"') {
          Fail("a text initial value is written in double quotes");
        }
        const size_t end = text.find('"', 1);
        if (end != text.size() - 1) {
          Fail(end == std::string_view::npos ? "the text initial value has no closing quote"
                                             : "characters after the closing quote");
        }
        std::string value(text.substr(1, end - 1));
        attribute.initial_text_ = model_->InitialTextNumber(value);
        attribute.value_ = type == BasicType::kUnicode255
                               ? mms::Value::MmsString(std::move(value))
                               : mms::Value::VisibleString(std::move(value));
        return;
      }
    }
    attribute.initial_text_ = model_->InitialTextNumber(text);
  }

  void IntegerValue(DataAttribute& attribute, std::string_view text) {
    const std::optional<Integer> number = ParseInteger(text);
    if (!number) Fail(fmt::format("the initial value \"{}\" is not a decimal integer", text));
    const IntegerRange range = RangeOf(attribute.type());
    const int64_t value = std::clamp(number->value, range.min, range.max);
    if (number->overflow || value != number->value) {
      Warn(fmt::format("the initial value {} of {} is outside the range of {}; it holds {}", text,
                       attribute.Reference(), BasicTypeName(attribute.type()), value));
    }
    mms::Value& stored = attribute.value_;
    if (stored.Is(mms::Type::kInteger)) {
      stored.SetInt64(value);
    } else if (stored.Is(mms::Type::kUnsigned)) {
      stored.SetUint64(static_cast<uint64_t>(value));
    } else {
      stored.SetBitsLe(static_cast<uint32_t>(value));  // OptFlds and TrgOps
    }
  }

  void FloatValue(DataAttribute& attribute, std::string_view text) {
    double value = 0;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(text.data(), last, value);
    if (text.empty() || end != last ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      Fail(fmt::format("the initial value \"{}\" is not a number", text));
    }
    // from_chars leaves the value alone when it is out of range; strtod gives the overflow's
    // sign or the underflow's nearest value.
    if (ec == std::errc::result_out_of_range)
      value = std::strtod(std::string(text).c_str(), nullptr);
    const double limit =
        attribute.type() == BasicType::kFloat32 ? double{FLT_MAX} : double{DBL_MAX};
    const bool overflow =
        std::isinf(value) ? ec == std::errc::result_out_of_range : std::fabs(value) > limit;
    if (overflow) {
      value = std::copysign(limit, value);
      Warn(fmt::format("the initial value {} of {} is outside the range of {}; it holds {}", text,
                       attribute.Reference(), BasicTypeName(attribute.type()), value));
    }
    attribute.value_.SetDouble(value);
  }

  void DataSetLine(std::string_view line) {
    Open& parent = Parent("DS", {Block::kLogicalNode});
    std::string name = Name(Body(line, "DS(", "){"), "dataset");
    LogicalNode* ln = parent.ln;
    auto& sets = ln->data_sets_;
    for (auto it = sets.begin(); it != sets.end(); ++it) {
      if ((*it)->name() == name) {
        sets.erase(it);  // the later dataset of one name holds
        break;
      }
    }
    sets.push_back(std::unique_ptr<DataSet>(new DataSet(std::move(name), ln, line_)));
    Open open{Block::kDataSet, line_, parent.device, ln};
    open.data_set = sets.back().get();
    stack_.push_back(open);
  }

  // [inst/]LN$FC$DO[$...][ index[ DA$...]]
  void MemberLine(std::string_view line) {
    Open& parent = Parent("DE", {Block::kDataSet});
    const std::string_view body = Body(line, "DE(", ");");
    DataSetMember member;
    member.text = std::string(body);
    member.line = line_;
    std::vector<std::string_view> fields =
        Fields(body, "DE", 1, 3, "DE([inst/]LN$FC$DO...[ index[ DA...]]);");
    std::string_view reference = fields[0];
    const size_t slash = reference.find('/');
    if (slash != std::string_view::npos) {
      member.device_inst = Name(reference.substr(0, slash), "dataset member device");
      reference.remove_prefix(slash + 1);
    }
    std::vector<std::string_view> parts = Split(reference, '$');
    if (parts.size() < 3) Fail("a dataset member names a logical node, a constraint and data");
    member.logical_node = Name(parts[0], "dataset member logical-node");
    const std::optional<Fc> fc = FcFromName(parts[1]);
    if (!fc) Fail(fmt::format("unknown functional constraint \"{}\"", parts[1]));
    member.fc = *fc;
    for (size_t i = 2; i < parts.size(); ++i) {
      member.path.push_back(Name(parts[i], "dataset member"));
    }
    if (fields.size() > 1) {
      member.index = static_cast<uint32_t>(
          Number(fields[1], "dataset member index", 0, std::numeric_limits<uint32_t>::max()));
    }
    if (fields.size() > 2) {
      for (std::string_view part : Split(fields[2], '$')) {
        member.index_path.push_back(Name(part, "dataset member"));
      }
    }
    parent.data_set->members_.push_back(std::move(member));
  }

  void ReportLine(std::string_view line) {
    Open& parent = Parent("RC", {Block::kLogicalNode});
    std::vector<std::string_view> fields =
        Fields(Body(line, "RC(", ");"), "RC", 9, 9,
               "RC(name rptID buffered dataset confRev trgOps optFlds bufTime intgPd);");
    auto report = std::make_unique<ReportControl>();
    report->name = Name(fields[0], "report control block");
    report->rpt_id = std::string(fields[1]);
    report->buffered = Number(fields[2], "buffered flag", 0, 1) == 1;
    if (fields[3] != "-") report->data_set_name = Name(fields[3], "report dataset");
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    report->conf_rev = Number(fields[4], "confRev", kMin, kMax);
    report->trg_ops = static_cast<uint8_t>(Number(fields[5], "trigger options", 0, 31));
    report->opt_flds = static_cast<uint16_t>(Number(fields[6], "optional fields", 0, 255));
    report->buf_time = Number(fields[7], "bufTime", kMin, kMax);
    report->intg_pd = Number(fields[8], "intgPd", kMin, kMax);
    report->line = line_;
    report->logical_node = parent.ln;
    DropEarlier(parent.ln->reports_, report->name, "report control block");
    parent.ln->reports_.push_back(std::move(report));
  }

  // Of two control blocks of one name in a logical node the later one holds.
  template <typename ControlBlock>
  void DropEarlier(std::vector<std::unique_ptr<ControlBlock>>& blocks, const std::string& name,
                   std::string_view what) {
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
      if ((*it)->name != name) continue;
      Warn(
          fmt::format("a second {} named {} replaces the one of line {}", what, name, (*it)->line));
      blocks.erase(it);
      return;
    }
  }

  // The block's own name may hold spaces, so the six fields after it are taken from the right.
  void GooseLine(std::string_view line) {
    Open& parent = Parent("GC", {Block::kLogicalNode});
    std::string_view body = Body(line, "GC(", "){");
    std::vector<std::string_view> fields;
    for (int i = 0; i < 6; ++i) {
      const size_t space = body.rfind(' ');
      if (space == std::string_view::npos) {
        Fail("a GC line has the form GC(name goID dataset confRev fixedOffs minTime maxTime){");
      }
      fields.insert(fields.begin(), body.substr(space + 1));
      body = body.substr(0, space);
    }
    for (std::string_view field : fields) {
      if (field.empty()) Fail("empty field in a GC line");
    }
    if (body.empty()) Fail("the GOOSE control block name is empty");
    auto goose = std::make_unique<GooseControl>();
    goose->name = std::string(body);
    goose->go_id = std::string(fields[0]);
    goose->data_set_name = Name(fields[1], "GOOSE dataset");
    goose->conf_rev = WideNumber(fields[2], "confRev");
    goose->fixed_offs = Number(fields[3], "fixedOffs flag", 0, 1) == 1;
    goose->min_time = Time(fields[4], "minTime");
    goose->max_time = Time(fields[5], "maxTime");
    goose->line = line_;
    goose->logical_node = parent.ln;
    DropEarlier(parent.ln->gooses_, goose->name, "GOOSE control block");
    parent.ln->gooses_.push_back(std::move(goose));
    Open open{Block::kGoose, line_, parent.device, parent.ln};
    open.goose = parent.ln->gooses_.back().get();
    stack_.push_back(open);
  }

  std::optional<int64_t> Time(std::string_view text, std::string_view what) {
    if (text == "-1") return std::nullopt;
    const int64_t value = WideNumber(text, what);
    if (value < 0) Fail(fmt::format("the {} {} is negative (-1 means none)", what, text));
    return value;
  }

  void AddressLine(std::string_view line) {
    Open& parent = Parent("PA", {Block::kGoose});
    if (parent.has_address) Fail("a GOOSE control block holds one PA line");
    std::vector<std::string_view> fields =
        Fields(Body(line, "PA(", ");"), "PA", 4, 4, "PA(vlanPriority vlanId appId MAC);");
    GooseControl& goose = *parent.goose;
    goose.vlan_priority = static_cast<uint8_t>(Number(fields[0], "VLAN priority", 0, 7));
    goose.vlan_id = static_cast<uint16_t>(Number(fields[1], "VLAN id", 0, 4095));
    goose.app_id = static_cast<uint16_t>(Number(fields[2], "APPID", 0, 65535));
    const std::string_view mac = fields[3];
    if (mac.size() != 12)
      Fail(fmt::format("the MAC address \"{}\" is not 12 hexadecimal digits", mac));
    for (size_t i = 0; i < 6; ++i) {
      const auto [end, ec] =
          std::from_chars(mac.data() + 2 * i, mac.data() + 2 * i + 2, goose.mac[i], 16);
      if (ec != std::errc() || end != mac.data() + 2 * i + 2) {
        Fail(fmt::format("the MAC address \"{}\" is not 12 hexadecimal digits", mac));
      }
    }
    parent.has_address = true;
  }

  void Close() {
    if (stack_.empty()) {
      Fail(model_ ? "text after the end of the model block" : "} without an open block");
    }
    const Open& top = stack_.back();
    switch (top.block) {
      case Block::kDataObject: {
        auto* object = static_cast<DataObject*>(top.node);
        if (top.elements != object->count()) {
          Fail(fmt::format("{} has count {} but {} elements", object->Reference(), object->count(),
                           top.elements));
        }
        break;
      }
      case Block::kArrayElement: {
        const Node* array = top.node->parent();
        const Node& first = *array->children().front();
        if (top.node != &first && !SameElements(first, *top.node)) {
          Fail(fmt::format("element [{}] of {} differs in shape from element [0]", top.node->name(),
                           array->Reference()));
        }
        break;
      }
      case Block::kGoose:
        if (!top.has_address) {
          Fail(fmt::format("GOOSE control block {} has no PA line", top.goose->name));
        }
        break;
      default:
        break;
    }
    stack_.pop_back();
  }

  // Elements of one array must look alike to MMS: their contents are compared, not their names.
  static bool SameElements(const Node& a, const Node& b) {
    if (a.children().size() != b.children().size()) return false;
    for (size_t i = 0; i < a.children().size(); ++i) {
      if (!a.children()[i]->SameShape(*b.children()[i])) return false;
    }
    return true;
  }

  // Links dataset members to the nodes they name and the control blocks to their datasets.
  void Resolve() {
    for (const auto& device : model_->devices()) {
      for (const auto& ln : device->logical_nodes()) {
        for (const auto& data_set : ln->data_sets()) {
          for (size_t i = 0; i < data_set->members_.size(); ++i) {
            ResolveMember(*data_set, i);
          }
        }
        for (const auto& report : ln->reports()) {
          if (report->data_set_name.empty()) continue;
          report->data_set = ln->FindDataSet(report->data_set_name);
          if (report->data_set == nullptr) {
            Fail(report->line,
                 fmt::format("report control block {} names dataset {}, which {} does not have",
                             report->name, report->data_set_name, ln->Reference()));
          }
        }
        for (const auto& goose : ln->gooses()) {
          goose->data_set = ln->FindDataSet(goose->data_set_name);
          if (goose->data_set == nullptr) {
            Fail(goose->line,
                 fmt::format("GOOSE control block {} names dataset {}, which {} does not have",
                             goose->name, goose->data_set_name, ln->Reference()));
          }
        }
      }
    }
  }

  void ResolveMember(DataSet& data_set, size_t index) {
    DataSetMember& member = data_set.members_[index];
    line_ = member.line;
    const std::string& inst = member.device_inst;
    member.device =
        inst.empty() ? &data_set.logical_node().device() : model_->FindDeviceByInst(inst);
    if (member.device == nullptr) {
      Warn(
          fmt::format("dataset member {} names the logical device {}, which the model does not "
                      "have",
                      member.text, inst));
      return;
    }
    Node* node = Walk(member);
    if (node == nullptr) {
      Warn(
          fmt::format("dataset member {} names nothing in {}", member.text, member.device->name()));
      return;
    }
    member.node = node;
    CollectLeaves(*node, member.fc, member.attributes);
    for (DataAttribute* attribute : member.attributes) {
      model_->AddMembership(*attribute, DataSetMembership{&data_set, index});
    }
  }

  static Node* Walk(const DataSetMember& member) {
    LogicalNode* ln = member.device->FindLogicalNode(member.logical_node);
    if (ln == nullptr) return nullptr;
    Node* node = nullptr;
    for (const std::string& name : member.path) {
      node = node == nullptr ? ln->FindNode(name) : node->Child(name);
      if (node == nullptr || !node->HasFc(member.fc)) return nullptr;
    }
    if (member.index) {
      if (node->kind() != NodeKind::kDataObject ||
          *member.index >= static_cast<DataObject*>(node)->count()) {
        return nullptr;
      }
      node = node->children()[*member.index].get();
      for (const std::string& name : member.index_path) {
        node = node->Child(name);
        if (node == nullptr || !node->HasFc(member.fc)) return nullptr;
      }
    }
    return node;
  }

  static void CollectLeaves(Node& node, Fc fc, std::vector<DataAttribute*>& out) {
    if (node.kind() == NodeKind::kDataAttribute && node.children().empty()) {
      auto& attribute = static_cast<DataAttribute&>(node);
      if (attribute.fc() == fc && !attribute.is_structure()) out.push_back(&attribute);
      return;
    }
    for (const auto& child : node.children()) {
      if (child->HasFc(fc)) CollectLeaves(*child, fc, out);
    }
  }

  std::unique_ptr<Model> model_;
  std::vector<Open> stack_;
  size_t line_ = 0;
};

}  // namespace detail

std::unique_ptr<Model> ReadModel(std::string_view text) { return detail::ModelReader().Read(text); }

std::unique_ptr<Model> ReadModelFile(const std::string& path) {
  // Opened without blocking, so a named pipe cannot hold the start; only a regular file of a
  // sane size is read (a device such as /dev/zero would be read for ever).
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    throw ModelError(0,
                     fmt::format("cannot open the model file {}: {}", path, std::strerror(errno)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw ModelError(0, fmt::format("the model file {} is not a regular file", path));
  }
  if (st.st_size > static_cast<off_t>(kMaxModelFileBytes)) {
    throw ModelError(0, fmt::format("the model file {} is larger than {} bytes", path,
                                    kMaxModelFileBytes));
  }
  std::string content(static_cast<size_t>(st.st_size), '\0');
  size_t have = 0;
  char more[4096];
  for (;;) {
    // Past the size the file had when opened, in small steps: it may still grow, never past
    // the limit.
    const bool inside = have < content.size();
    char* into = inside ? content.data() + have : more;
    const size_t room = inside ? content.size() - have : sizeof more;
    const ssize_t n = ::read(fd, into, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ModelError(0, fmt::format("cannot read the model file {}", path));
    if (n == 0) break;
    if (!inside) {
      content.resize(have);
      content.append(more, static_cast<size_t>(n));
    }
    have += static_cast<size_t>(n);
    if (have > kMaxModelFileBytes) {
      throw ModelError(0, fmt::format("the model file {} is larger than {} bytes", path,
                                      kMaxModelFileBytes));
    }
  }
  content.resize(have);
  return ReadModel(content);
}

}  // namespace iec61850

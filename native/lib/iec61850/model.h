// The IEC 61850 data model of one simulated IED: logical devices, logical nodes, data objects
// and data attributes, datasets, report and GOOSE control blocks, the data-model lock and the
// attribute update that raises dchg/qchg/dupd for the datasets that hold an attribute.
//
// A Model is built by the model reader (model_reader.h) and is then fixed in shape: nodes are
// never added or removed afterwards, except once by InstallControlBlocks, which the server
// calls before it serves anything. Pointers to nodes stay valid for the model's lifetime.
//
// Thread safety: the shape may be read from any thread without a lock. Attribute values may be
// read or written only while the data-model lock is held (Lock/Unlock or ModelLock).
//
// Memory: a model of a large IED holds tens of thousands of nodes, so a node stays small: its
// name and an attribute's initial text are held once per model (the model's text pool, an
// attribute numbering its text there), only a top-level node keeps its logical node (the others
// reach it through their parents), and the dataset memberships are kept by the model for the
// few attributes that datasets cover. Nodes and their lists of children are placed one after
// another in the model's node arena, without a heap block each, and are freed with the model in
// one piece.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "iec61850/types.h"
#include "mms/value.h"

namespace iec61850 {

class Model;
class LogicalDevice;
class LogicalNode;
class DataSet;
class DataAttribute;
struct ReportControl;
struct GooseControl;

namespace detail {
class ModelReader;
class ControlBlockBuilder;

// Memory handed out in order from large blocks and given back only all at once, when the arena
// is destroyed. Not thread-safe: a model allocates only while it is built.
class NodeArena {
 public:
  NodeArena() = default;
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;
  // `size` bytes aligned for any node.
  void* Allocate(size_t size);
  // Room for `count` pointers (a power of two), and its return once a larger one took over:
  // returned room is handed out again for the same count, so a node's growing list of children
  // leaves no holes behind.
  void* AllocateSlots(size_t count);
  void FreeSlots(void* slots, size_t count);

 private:
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  // Returned slots by power of two, each linked through its first pointer.
  std::array<void*, 33> free_slots_{};
  std::byte* next_ = nullptr;
  size_t left_ = 0;
  size_t block_size_ = 0;
};
}  // namespace detail

enum class NodeKind : uint8_t {
  kDataObject,    // a data object or sub-data object; an array when count() > 0
  kArrayElement,  // one element of an array data object, named by its index
  kDataAttribute,
  kControlBlock,  // a report or GOOSE control block seen as a node (InstallControlBlocks)
};

// One node below a logical node.
class Node {
 public:
  virtual ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Every node is made with `new (model) ...` in its model's node arena, whose memory goes with
  // the model: deleting a node runs its destructor only.
  static void* operator new(size_t size, Model& model);
  static void operator delete(void*, Model&) noexcept {}
  static void operator delete(void*) noexcept {}

  NodeKind kind() const { return kind_; }
  // The node's own name; an array element's name is its index in decimal.
  const std::string& name() const { return *name_; }
  // The enclosing node, or nullptr directly below the logical node.
  Node* parent() const {
    return (up_ & kUpIsLogicalNode) != 0 ? nullptr : reinterpret_cast<Node*>(up_);
  }
  LogicalNode& logical_node() const;
  std::span<const std::unique_ptr<Node>> children() const { return {children_, child_count_}; }
  // The child called `name`, or nullptr. Array elements are reached through children() by
  // their index, never by name.
  Node* Child(std::string_view name) const;

  // Whether this node is, or holds, a data attribute of constraint `fc`.
  bool HasFc(Fc fc) const { return (fc_mask_ >> static_cast<int>(fc)) & 1u; }

  // The object reference without constraint: device name, "/", logical node, then the names
  // below it joined by ".", an array element as "(k)" after its array's name
  // (IED1LD0/GGIO1.Ind(2).stVal).
  std::string Reference() const;

  // Same kinds, names, basic types, constraints and array sizes throughout (values and trigger
  // options are not compared).
  bool SameShape(const Node& other) const;

 protected:
  // The name is kept in the model's text pool (the logical node's device's model).
  Node(NodeKind kind, std::string_view name, Node* parent, LogicalNode* logical_node);

 private:
  friend class detail::ModelReader;
  friend class Model;

  // Sets fc_mask_ here and below; returns it.
  uint32_t ComputeFcMask();
  Node* AddChild(std::unique_ptr<Node> child);

  // The parent node, or (with the low bit set) the logical node of a top-level node.
  static constexpr uintptr_t kUpIsLogicalNode = 1;

  const std::string* name_;  // in the model's text pool
  uintptr_t up_;
  // In the node arena, with room for the next power of two of children.
  std::unique_ptr<Node>* children_ = nullptr;
  uint32_t child_count_ = 0;
  uint32_t fc_mask_ = 0;
  NodeKind kind_;  // last: a derived class's small members fill the padding after it
};

class DataObject : public Node {
 public:
  // 0 for a single object; n for an array whose n children are its elements [0] to [n-1].
  uint32_t count() const { return count_; }

 private:
  friend class detail::ModelReader;
  DataObject(std::string_view name, uint32_t count, Node* parent, LogicalNode* logical_node)
      : Node(NodeKind::kDataObject, name, parent, logical_node), count_(count) {}
  uint32_t count_;
};

class ArrayElement : public Node {
 public:
  uint32_t index() const { return index_; }

 private:
  friend class detail::ModelReader;
  ArrayElement(uint32_t index, Node* parent, LogicalNode* logical_node)
      : Node(NodeKind::kArrayElement, std::to_string(index), parent, logical_node), index_(index) {}
  uint32_t index_;
};

// A dataset member that covers an attribute: the dataset and the member's position in it.
struct DataSetMembership {
  DataSet* data_set = nullptr;
  size_t member = 0;
};

class DataAttribute : public Node {
 public:
  Fc fc() const { return fc_; }
  BasicType type() const { return type_; }
  bool is_structure() const { return type_ == BasicType::kStruct; }
  // Sum of kTrgDchg, kTrgQchg and kTrgDupd.
  uint8_t triggers() const { return triggers_ & kAttributeTriggerMask; }
  uint32_t short_address() const { return short_address_; }
  // The initial value exactly as the model text gives it after "=" (without the quotes of a
  // text); empty when the line has none.
  const std::string& initial_text() const;

  // The current value of a leaf attribute (a structure has none; ValueOf in mms_mapping.h
  // assembles one). Read it only under the data-model lock.
  const mms::Value& value() const { return value_; }

  // The dataset members that cover this attribute, in model order.
  const std::vector<DataSetMembership>& memberships() const;

 private:
  friend class detail::ModelReader;
  friend class Model;
  DataAttribute(std::string_view name, BasicType type, Fc fc, uint8_t triggers,
                uint32_t short_address, Node* parent, LogicalNode* logical_node);
  Model& model() const;

  // Set in triggers_ (beside the trigger options) once a dataset member covers the attribute.
  static constexpr uint8_t kCovered = 0x80;

  Fc fc_;
  BasicType type_;
  uint8_t triggers_;
  uint32_t short_address_;
  uint32_t initial_text_ = 0;  // the model's initial_texts_ entry; 0 is the empty text
  mms::Value value_;
};

// A report or GOOSE control block as a node of its logical node, with one data attribute per
// component of its MMS structure (constraint BR, RP or GO). Exactly one of the two pointers is
// set.
class ControlBlockNode : public Node {
 public:
  ReportControl* report() const { return report_; }
  GooseControl* goose() const { return goose_; }

 private:
  friend class Model;
  ControlBlockNode(std::string_view name, LogicalNode* logical_node)
      : Node(NodeKind::kControlBlock, name, nullptr, logical_node) {}
  ReportControl* report_ = nullptr;
  GooseControl* goose_ = nullptr;
};

// One "DE" line of a dataset.
struct DataSetMember {
  std::string text;                 // the member as written, e.g. "PROT/PTOC1$ST$Op$general"
  size_t line = 0;                  // its line in the model text
  std::string device_inst;          // the "inst/" prefix; empty for the dataset's own device
  LogicalDevice* device = nullptr;  // nullptr when the prefix names no device
  std::string logical_node;         // the logical node's name
  Fc fc = Fc::kST;
  std::vector<std::string> path;        // names below the logical node, up to an array index
  std::optional<uint32_t> index;        // the array index, when the member has one
  std::vector<std::string> index_path;  // names below the array element
  Node* node = nullptr;  // the data object, element or attribute named; nullptr if unresolved
  // The leaf attributes of constraint `fc` at or below `node`, in model order.
  std::vector<DataAttribute*> attributes;
};

class DataSet {
 public:
  const std::string& name() const { return name_; }
  LogicalNode& logical_node() const { return *logical_node_; }
  size_t line() const { return line_; }
  const std::vector<DataSetMember>& members() const { return members_; }
  // Device name, "/", logical node, "$", dataset name: the form that report and GOOSE control
  // blocks carry in DatSet (IED1LD0/LLN0$DS1).
  std::string Reference() const;

 private:
  friend class detail::ModelReader;
  friend class Model;
  DataSet(std::string name, LogicalNode* logical_node, size_t line)
      : name_(std::move(name)), logical_node_(logical_node), line_(line) {}

  std::string name_;
  LogicalNode* logical_node_;
  size_t line_;
  std::vector<DataSetMember> members_;
  // 1 + the dataset's index in the model's list of datasets changed under the lock; 0 when it
  // is not in that list. Guarded by the lock.
  size_t pending_slot_ = 0;
};

// An "RC" line. Values as the model text gives them; the report engine applies their ranges.
struct ReportControl {
  std::string name;  // instance name
  std::string rpt_id;
  bool buffered = false;
  std::string data_set_name;    // empty when the line gives "-"
  DataSet* data_set = nullptr;  // nullptr when the line gives "-"
  int64_t conf_rev = 0;
  uint8_t trg_ops = 0;    // sum of the TriggerOption values
  uint16_t opt_flds = 0;  // sum of the OptionalField values
  int64_t buf_time = 0;
  int64_t intg_pd = 0;
  size_t line = 0;
  LogicalNode* logical_node = nullptr;
  ControlBlockNode* node = nullptr;  // set by InstallControlBlocks
};

// A "GC" block with its "PA" line.
struct GooseControl {
  std::string name;
  std::string go_id;
  std::string data_set_name;
  DataSet* data_set = nullptr;
  int64_t conf_rev = 0;  // saturated to the 64-bit range (the text may be larger)
  bool fixed_offs = false;
  std::optional<int64_t> min_time;  // milliseconds; absent for "-1"
  std::optional<int64_t> max_time;
  uint8_t vlan_priority = 0;
  uint16_t vlan_id = 0;
  uint16_t app_id = 0;
  std::array<uint8_t, 6> mac{};
  size_t line = 0;
  LogicalNode* logical_node = nullptr;
  ControlBlockNode* node = nullptr;  // set by InstallControlBlocks
};

class LogicalNode {
 public:
  LogicalNode(const LogicalNode&) = delete;
  LogicalNode& operator=(const LogicalNode&) = delete;

  const std::string& name() const { return name_; }
  LogicalDevice& device() const { return *device_; }
  // Data objects in model order, followed by the control-block nodes once installed.
  const std::vector<std::unique_ptr<Node>>& nodes() const { return nodes_; }
  const std::vector<std::unique_ptr<DataSet>>& data_sets() const { return data_sets_; }
  const std::vector<std::unique_ptr<ReportControl>>& reports() const { return reports_; }
  const std::vector<std::unique_ptr<GooseControl>>& gooses() const { return gooses_; }

  Node* FindNode(std::string_view name) const;
  DataSet* FindDataSet(std::string_view name) const;
  bool HasFc(Fc fc) const { return (fc_mask_ >> static_cast<int>(fc)) & 1u; }
  // Device name, "/", logical node name.
  std::string Reference() const;

 private:
  friend class detail::ModelReader;
  friend class Model;
  LogicalNode(std::string name, LogicalDevice* device) : name_(std::move(name)), device_(device) {}

  std::string name_;
  LogicalDevice* device_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::unique_ptr<DataSet>> data_sets_;
  std::vector<std::unique_ptr<ReportControl>> reports_;
  std::vector<std::unique_ptr<GooseControl>> gooses_;
  uint32_t fc_mask_ = 0;
};

class LogicalDevice {
 public:
  LogicalDevice(const LogicalDevice&) = delete;
  LogicalDevice& operator=(const LogicalDevice&) = delete;

  const std::string& inst() const { return inst_; }
  // Empty when the model gives none.
  const std::string& ld_name() const { return ld_name_; }
  // The device's name and MMS domain: ld_name(), or the IED name followed by inst().
  const std::string& name() const { return name_; }
  Model& model() const { return *model_; }
  const std::vector<std::unique_ptr<LogicalNode>>& logical_nodes() const { return nodes_; }
  LogicalNode* FindLogicalNode(std::string_view name) const;

 private:
  friend class detail::ModelReader;
  LogicalDevice(std::string inst, std::string ld_name, std::string name, Model* model)
      : inst_(std::move(inst)),
        ld_name_(std::move(ld_name)),
        name_(std::move(name)),
        model_(model) {}

  // Appends `ln`, keeping by_name_ in order.
  LogicalNode* AddLogicalNode(std::unique_ptr<LogicalNode> ln);

  std::string inst_;
  std::string ld_name_;
  std::string name_;
  Model* model_;
  std::vector<std::unique_ptr<LogicalNode>> nodes_;
  // The same sorted by name: a large device has a thousand logical nodes, and a start looks one
  // up for every control and status it binds.
  std::vector<LogicalNode*> by_name_;
};

// A dataset in which triggers fired while the lock was held, with the union of their reasons.
struct ChangedDataSet {
  DataSet* data_set = nullptr;
  uint8_t reasons = 0;
};

// What report and GOOSE engines hear of attribute updates. Listeners are added before the model
// is used from more than one thread and must outlive it or be removed first.
class UpdateListener {
 public:
  virtual ~UpdateListener() = default;
  // Under the data-model lock, on the updating thread, right after `attribute` took its new
  // value: once per dataset member that covers it, when at least one trigger fired. Must not
  // take the lock or update attributes.
  virtual void OnTrigger(const DataSetMembership& membership, const DataAttribute& attribute,
                         uint8_t reasons) = 0;
  // Still under the lock, on the thread that releases it, when at least one trigger fired while
  // it was held: the values are now those of the whole batch (a report takes its snapshot here).
  // Must not take the lock or update attributes.
  virtual void OnBatchEnd(std::span<const ChangedDataSet> changed) noexcept { (void)changed; }
  // After the updating thread released the lock: every dataset that saw a trigger while it held
  // the lock, each once, in the order of their first trigger. May take the lock.
  virtual void OnUnlocked(std::span<const ChangedDataSet> changed) noexcept = 0;
};

class Model {
 public:
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  ~Model();

  const std::string& ied_name() const { return ied_name_; }
  const std::vector<std::unique_ptr<LogicalDevice>>& devices() const { return devices_; }
  // Notes about things that were accepted but could not be kept as written (integer values out
  // of their type's range, dataset members that name nothing, control-block values that do not
  // fit their MMS types), each "line N: ...": from the model reader, then InstallControlBlocks.
  const std::vector<std::string>& warnings() const { return warnings_; }

  // The device by its name (MMS domain), or nullptr.
  LogicalDevice* FindDevice(std::string_view name) const;
  // The device by its inst, or nullptr.
  LogicalDevice* FindDeviceByInst(std::string_view inst) const;
  // The logical node named by "LD/LN", or nullptr.
  LogicalNode* FindLogicalNode(std::string_view reference) const;
  // The node named by an object reference without constraint (see Node::Reference), or
  // nullptr. With `fc`, every node on the path must hold attributes of that constraint.
  Node* Find(std::string_view reference) const;
  Node* Find(std::string_view reference, Fc fc) const;
  // The attribute named by `reference`, or nullptr when nothing or something else is named.
  DataAttribute* FindAttribute(std::string_view reference) const;
  // The dataset named "LD/LN.DS" or "LD/LN$DS", or nullptr.
  DataSet* FindDataSet(std::string_view reference) const;

  size_t GooseControlCount() const;

  // Adds one node per report and GOOSE control block to its logical node, with the attributes
  // of its MMS structure for `edition`, holding the values of the model text. Called once, before
  // the model is shared between threads; throws std::logic_error on a second call.
  void InstallControlBlocks(Edition edition);
  bool control_blocks_installed() const { return control_blocks_installed_; }

  // The data-model lock. Not recursive: taking it twice on one thread, or releasing it on a
  // thread that does not hold it, throws std::logic_error. Unlock calls the listeners'
  // OnBatchEnd before releasing and OnUnlocked after.
  void Lock();
  void Unlock();
  bool HeldByThisThread() const { return owner_.load() == std::this_thread::get_id(); }

  // Stores `value` into the leaf attribute and returns the triggers that fired: dchg and qchg
  // (as far as the attribute carries them) when the value differs from the old one, dupd (when
  // carried) on every update. Each fired trigger is passed to the listeners for every dataset
  // member that covers the attribute. Requires the lock on this thread (std::logic_error
  // otherwise); a structure attribute or a value of another type than the attribute's throws
  // std::invalid_argument and changes nothing.
  uint8_t Update(DataAttribute& attribute, mms::Value value);

  void AddListener(UpdateListener* listener);
  void RemoveListener(UpdateListener* listener);

 private:
  friend class detail::ModelReader;
  friend class detail::ControlBlockBuilder;
  friend class Node;
  friend class DataAttribute;
  explicit Model(std::string ied_name) : ied_name_(std::move(ied_name)) {}
  // Sets the constraint masks of every logical node and node, after the shape changed.
  void ComputeFcMasks();
  // A control-block attribute (triggers and short address 0) appended to `parent`.
  static DataAttribute* NewControlAttribute(Node& parent, std::string_view name, BasicType type,
                                            Fc fc, mms::Value value);
  // The pool's copy of `text`, added on first use. Only while the model is built (one thread).
  const std::string* Intern(std::string_view text);
  // The same numbered in initial_texts_ (0 for the empty text).
  uint32_t InitialTextNumber(std::string_view text);
  void AddMembership(DataAttribute& attribute, DataSetMembership membership);

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  // Names and initial texts, each held once; declared first, so it outlives every node.
  std::unordered_set<std::string, TextHash, std::equal_to<>> texts_;
  // The nodes' memory; declared before everything that holds nodes, so it goes last.
  detail::NodeArena node_arena_;
  std::vector<const std::string*> initial_texts_;
  std::unordered_map<const std::string*, uint32_t> initial_numbers_;  // only while building
  std::unordered_map<const DataAttribute*, std::vector<DataSetMembership>> memberships_;
  std::string ied_name_;
  std::vector<std::unique_ptr<LogicalDevice>> devices_;
  std::vector<std::string> warnings_;
  bool control_blocks_installed_ = false;

  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  std::vector<ChangedDataSet> pending_;  // guarded by mutex_
  std::vector<UpdateListener*> listeners_;
};

// Holds the data-model lock for its scope.
class ModelLock {
 public:
  explicit ModelLock(Model& model) : model_(model) { model_.Lock(); }
  ~ModelLock() { model_.Unlock(); }
  ModelLock(const ModelLock&) = delete;
  ModelLock& operator=(const ModelLock&) = delete;

 private:
  Model& model_;
};

}  // namespace iec61850

/*
 * Implements the data model: it stores the node tree, finds nodes and datasets by name or
 * reference, and changes attribute values under a lock. Child lists and nodes are placed in an
 * arena of the model and names are interned there, so a node depends on its model for as long as
 * it lives. Constraint masks are gathered from the leaves up and stored, so ComputeFcMasks has to
 * follow the building of the tree. Update checks and stores a value, notes the touched datasets in
 * pending_ and calls the listeners; Unlock then closes the batch, telling them once before the
 * mutex is released and once after.
 */
#include "iec61850/model.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <new>
#include <charconv>
#include <stdexcept>

namespace iec61850 {

// --- Node ---

namespace {

// One object stands for all empty texts, so callers can be given a reference or pointer that stays
// valid without a pool entry.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}

}  // namespace

namespace detail {

// Hands out memory by moving next_ through the current block. Single pieces are not given back,
// and when a request does not fit, the rest of the old block is left unused.
void* NodeArena::Allocate(size_t size) {
  // Every node type is aligned to 8 (pointers and 64-bit values); a 16-byte alignment would
  // add 8 bytes to most attributes.
  constexpr size_t kAlign = alignof(void*);
  constexpr size_t kFirstBlock = 4096;
  constexpr size_t kLargestBlock = 256 * 1024;
  // Rounds up to a multiple of kAlign, which keeps next_ aligned for the following request; with
  // 8, a size of 20 becomes 24. The mask works only because kAlign is a power of two.
  size = (size + kAlign - 1) & ~(kAlign - 1);
  if (size > left_) {
    // Blocks grow 4096, 8192, 16384 and so on up to 262144 bytes, so small models stay small and
    // large ones need few blocks.
    block_size_ = block_size_ == 0 ? kFirstBlock : std::min(block_size_ * 2, kLargestBlock);
    // A request larger than the block size gets a block of just its own size, without raising
    // block_size_ for later ones.
    const size_t block = std::max(block_size_, size);
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(block));
    next_ = blocks_.back().get();
    left_ = block;
  }
  void* out = next_;
  next_ += size;
  left_ -= size;
  return out;
}

// `count` must be a power of two, since its exponent picks the free list: 1 uses list 0, 2 uses
// list 1, 8 uses list 3. Runs are reused only for the same count.
void* NodeArena::AllocateSlots(size_t count) {
  void*& free = free_slots_[std::countr_zero(count)];
  if (free == nullptr) return Allocate(count * sizeof(void*));
  void* out = free;
  // The first word of a free run holds the address of the next one, so the free lists need no
  // memory of their own.
  free = *static_cast<void**>(out);
  return out;
}

// The caller must have destroyed what was in the slots, as the first is overwritten here, and must
// pass the count they were allocated with, or the run lands in the wrong list.
void NodeArena::FreeSlots(void* slots, size_t count) {
  void*& free = free_slots_[std::countr_zero(count)];
  *static_cast<void**>(slots) = free;
  free = slots;
}

}  // namespace detail

// The arena cannot take back a single node, so this memory stays in use until the arena itself
// goes.
void* Node::operator new(size_t size, Model& model) { return model.node_arena_.Allocate(size); }

// One word, up_, holds either the parent or, for a top-level node, the logical node marked by a
// tag bit. `logical_node` must be given even when there is a parent, because the name is interned
// through it.
Node::Node(NodeKind kind, std::string_view name, Node* parent, LogicalNode* logical_node)
    : name_(logical_node->device().model().Intern(name)),
      up_(parent != nullptr ? reinterpret_cast<uintptr_t>(parent)
                            : reinterpret_cast<uintptr_t>(logical_node) | kUpIsLogicalNode),
      kind_(kind) {
  // The tag can share the word only while real addresses have that bit clear, which this alignment
  // guarantees.
  static_assert(alignof(Node) > kUpIsLogicalNode && alignof(LogicalNode) > kUpIsLogicalNode);
}

// The children were constructed in place in arena slots, so their destructors have to be called by
// hand, here from last to first. The slots are not put back on a free list.
Node::~Node() {
  for (uint32_t i = child_count_; i > 0; --i) children_[i - 1].~unique_ptr();
}

LogicalNode& Node::logical_node() const {
  const Node* node = this;
  while ((node->up_ & kUpIsLogicalNode) == 0) node = reinterpret_cast<const Node*>(node->up_);
  // The tag must be masked off before the word is used as an address again.
  return *reinterpret_cast<LogicalNode*>(node->up_ & ~kUpIsLogicalNode);
}

// Array elements are passed over: they are reached by index through children(), not by name.
Node* Node::Child(std::string_view name) const {
  for (const auto& child : children()) {
    if (*child->name_ == name && child->kind_ != NodeKind::kArrayElement) return child.get();
  }
  return nullptr;
}

// Adding five children moves the list at counts 0, 1, 2 and 4, to room for 1, 2, 4 and 8. A move
// changes the addresses of the slots but not of the nodes, so Node pointers stay valid and
// references into the list do not.
Node* Node::AddChild(std::unique_ptr<Node> child) {
  // Full at 0 and at every power of two: the list moves to room for twice as many.
  if ((child_count_ & (child_count_ - 1)) == 0) {
    detail::NodeArena& arena = logical_node().device().model().node_arena_;
    const size_t room = child_count_ == 0 ? 1 : size_t{child_count_} * 2;
    auto* moved = static_cast<std::unique_ptr<Node>*>(arena.AllocateSlots(room));
    for (uint32_t i = 0; i < child_count_; ++i) {
      // The new slots are raw memory, so each pointer is constructed there and not assigned, and
      // the old one is destroyed before its slot goes to the free list.
      new (&moved[i]) std::unique_ptr<Node>(std::move(children_[i]));
      children_[i].~unique_ptr();
    }
    // The list is full at this point, so child_count_ equals the room it was allocated with and
    // selects the right free list.
    if (children_ != nullptr) arena.FreeSlots(children_, child_count_);
    children_ = moved;
  }
  new (&children_[child_count_]) std::unique_ptr<Node>(std::move(child));
  return children_[child_count_++].get();
}

// Children come first, so each node's mask is the union of the constraints below it, one bit per
// Fc value. A data object without attributes gets 0.
uint32_t Node::ComputeFcMask() {
  uint32_t mask = 0;
  for (const auto& child : children()) mask |= child->ComputeFcMask();
  if (kind_ == NodeKind::kDataAttribute && child_count_ == 0) {
    // A leaf, or a structure without members: visible under its own constraint.
    mask |= 1u << static_cast<int>(static_cast<const DataAttribute*>(this)->fc());
  }
  fc_mask_ = mask;
  return mask;
}

// Collects the nodes from this one upwards, then writes them in reverse, giving texts like
// "F1CTRL/GGIO1.Arr(1).stVal" that Model::Find can read back.
std::string Node::Reference() const {
  std::vector<const Node*> chain;
  for (const Node* node = this; node != nullptr; node = node->parent()) chain.push_back(node);
  std::string text = logical_node().Reference();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->kind_ == NodeKind::kArrayElement) {
      text += '(';
      text += *(*it)->name_;
      text += ')';
    } else {
      text += '.';
      text += *(*it)->name_;
    }
  }
  return text;
}

// Children are compared pairwise by position, so the same members in another order make a
// different shape. Values, triggers and short addresses are not compared.
bool Node::SameShape(const Node& other) const {
  if (kind_ != other.kind_ || *name_ != *other.name_ ||
      child_count_ != other.child_count_) {
    return false;
  }
  if (kind_ == NodeKind::kDataObject && static_cast<const DataObject*>(this)->count() !=
                                            static_cast<const DataObject&>(other).count()) {
    return false;
  }
  if (kind_ == NodeKind::kDataAttribute) {
    const auto& a = static_cast<const DataAttribute&>(*this);
    const auto& b = static_cast<const DataAttribute&>(other);
    if (a.type() != b.type() || a.fc() != b.fc()) return false;
  }
  for (uint32_t i = 0; i < child_count_; ++i) {
    if (!children_[i]->SameShape(*other.children_[i])) return false;
  }
  return true;
}

// The default value also settles what the attribute accepts later, since Update checks a new value
// against the type of the stored one.
DataAttribute::DataAttribute(std::string_view name, BasicType type, Fc fc, uint8_t triggers,
                             uint32_t short_address, Node* parent, LogicalNode* logical_node)
    : Node(NodeKind::kDataAttribute, name, parent, logical_node),
      fc_(fc),
      type_(type),
      triggers_(triggers),
      short_address_(short_address),
      value_(DefaultValueOf(type)) {}

// Tens of thousands of attributes in a large model: with the usual 64-bit standard library an
// attribute takes 104 bytes of the node arena.
#if defined(__GLIBCXX__) && defined(__x86_64__)
static_assert(sizeof(DataAttribute) <= 104);
#endif

Model& DataAttribute::model() const { return logical_node().device().model(); }

// Number 0 means no initial text and is answered without looking into the model's table.
const std::string& DataAttribute::initial_text() const {
  return initial_text_ == 0 ? EmptyText() : *model().initial_texts_[initial_text_];
}

// The kCovered bit spares attributes outside all datasets the map lookup. AddMembership sets the
// bit and the map entry together, so at() finds an entry whenever the bit is set.
const std::vector<DataSetMembership>& DataAttribute::memberships() const {
  static const std::vector<DataSetMembership> none;
  return (triggers_ & kCovered) != 0 ? model().memberships_.at(this) : none;
}

// --- containers ---

namespace {

// The first of `items` whose `key` is `name`, or nullptr.
template <typename T, typename Key>
T* FindIn(const std::vector<std::unique_ptr<T>>& items, std::string_view name, Key key) {
  for (const auto& item : items) {
    if (key(*item) == name) return item.get();
  }
  return nullptr;
}

}  // namespace

std::string DataSet::Reference() const { return logical_node_->Reference() + "$" + name_; }

Node* LogicalNode::FindNode(std::string_view name) const {
  return FindIn(nodes_, name, [](const Node& node) -> const std::string& { return node.name(); });
}

DataSet* LogicalNode::FindDataSet(std::string_view name) const {
  return FindIn(data_sets_, name,
                [](const DataSet& set) -> const std::string& { return set.name(); });
}

std::string LogicalNode::Reference() const { return device_->name() + "/" + name_; }

namespace {

bool NameBefore(const LogicalNode* ln, std::string_view name) { return ln->name() < name; }

}  // namespace

// A binary search, which relies on by_name_ staying sorted; a node's name must not change once it
// has been added.
LogicalNode* LogicalDevice::FindLogicalNode(std::string_view name) const {
  auto it = std::lower_bound(by_name_.begin(), by_name_.end(), name, NameBefore);
  // lower_bound gives the first name not less than the one sought, which may be a different name
  // or the end, hence both checks.
  return it != by_name_.end() && (*it)->name() == name ? *it : nullptr;
}

// nodes_ owns the nodes in the order they were added, while by_name_ holds bare pointers sorted
// for lookup. Both must be kept in step.
LogicalNode* LogicalDevice::AddLogicalNode(std::unique_ptr<LogicalNode> ln) {
  LogicalNode* added = ln.get();
  nodes_.push_back(std::move(ln));
  by_name_.insert(std::lower_bound(by_name_.begin(), by_name_.end(), added->name(), NameBefore),
                  added);
  return added;
}

// --- Model lookups ---

Model::~Model() = default;

// Nodes keep the returned address, so texts_ has to be a container whose elements stay in place as
// it grows. Equal texts give the same address.
const std::string* Model::Intern(std::string_view text) {
  if (text.empty()) return &EmptyText();
  auto it = texts_.find(text);
  if (it == texts_.end()) it = texts_.emplace(text).first;
  return &*it;
}

uint32_t Model::InitialTextNumber(std::string_view text) {
  if (text.empty()) return 0;
  // Takes place 0, which stands for the empty text, so the first real text gets number 1.
  if (initial_texts_.empty()) initial_texts_.push_back(&EmptyText());
  const std::string* pooled = Intern(text);
  // The number offered is the index the text will have once appended. Adding "a", "b" and "a"
  // again gives 1, 2 and 1, with nothing appended the third time.
  auto [it, added] =
      initial_numbers_.try_emplace(pooled, static_cast<uint32_t>(initial_texts_.size()));
  if (added) initial_texts_.push_back(pooled);
  return it->second;
}

void Model::AddMembership(DataAttribute& attribute, DataSetMembership membership) {
  attribute.triggers_ |= DataAttribute::kCovered;
  memberships_[&attribute].push_back(membership);
}

LogicalDevice* Model::FindDevice(std::string_view name) const {
  return FindIn(devices_, name,
                [](const LogicalDevice& device) -> const std::string& { return device.name(); });
}

LogicalDevice* Model::FindDeviceByInst(std::string_view inst) const {
  return FindIn(devices_, inst,
                [](const LogicalDevice& device) -> const std::string& { return device.inst(); });
}

LogicalNode* Model::FindLogicalNode(std::string_view reference) const {
  const size_t slash = reference.find('/');
  if (slash == std::string_view::npos) return nullptr;
  LogicalDevice* device = FindDevice(reference.substr(0, slash));
  return device == nullptr ? nullptr : device->FindLogicalNode(reference.substr(slash + 1));
}

namespace {

// Walks "LD/LN.A.B(k).C"; with `fc`, every node passed must hold that constraint.
Node* FindPath(const Model& model, std::string_view reference, std::optional<Fc> fc) {
  // "F1CTRL/GGIO1.Arr(1).Sub.v" splits at the first dot into the logical node and the parts
  // Arr(1), Sub and v, which the loop resolves one level at a time.
  const size_t dot = reference.find('.');
  if (dot == std::string_view::npos) return nullptr;
  LogicalNode* ln = model.FindLogicalNode(reference.substr(0, dot));
  if (ln == nullptr) return nullptr;
  std::string_view rest = reference.substr(dot + 1);
  Node* node = nullptr;
  while (true) {
    const size_t next = rest.find('.');
    std::string_view part = rest.substr(0, next);
    std::optional<uint32_t> index;
    if (!part.empty() && part.back() == ')') {
      const size_t open = part.find('(');
      if (open == std::string_view::npos) return nullptr;
      // Leaves out both parentheses: for "Arr(1)" the size is 6 and the opening one is at 3, so
      // the length is 6 - 3 - 2 = 1.
      std::string_view digits = part.substr(open + 1, part.size() - open - 2);
      uint32_t k = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
      // The number must fill the parentheses completely, so "()", "(1x)" and an index too large
      // for 32 bits all find nothing.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return nullptr;
      }
      index = k;
      part = part.substr(0, open);
    }
    // Catches doubled and trailing dots, and an index without a name in front of it.
    if (part.empty()) return nullptr;
    // The first part is looked up in the logical node, later ones among the children of the node
    // reached so far.
    node = node == nullptr ? ln->FindNode(part) : node->Child(part);
    if (node == nullptr || (fc && !node->HasFc(*fc))) return nullptr;
    if (index) {
      // Only a data object can be indexed, and the bound check has to come before children() is
      // read at that position.
      if (node->kind() != NodeKind::kDataObject ||
          *index >= static_cast<DataObject*>(node)->count()) {
        return nullptr;
      }
      node = node->children()[*index].get();
    }
    if (next == std::string_view::npos) return node;
    rest = rest.substr(next + 1);
  }
}

}  // namespace

Node* Model::Find(std::string_view reference) const {
  return FindPath(*this, reference, std::nullopt);
}

Node* Model::Find(std::string_view reference, Fc fc) const {
  return FindPath(*this, reference, fc);
}

DataAttribute* Model::FindAttribute(std::string_view reference) const {
  Node* node = Find(reference);
  return node != nullptr && node->kind() == NodeKind::kDataAttribute
             ? static_cast<DataAttribute*>(node)
             : nullptr;
}

DataSet* Model::FindDataSet(std::string_view reference) const {
  const size_t slash = reference.find('/');
  if (slash == std::string_view::npos) return nullptr;
  // Either separator is accepted, "LD/LN.DS" or "LD/LN$DS". The search starts at the slash so that
  // such a character in the device name is not mistaken for it.
  const size_t sep = reference.find_first_of(".$", slash);
  if (sep == std::string_view::npos) return nullptr;
  LogicalNode* ln = FindLogicalNode(reference.substr(0, sep));
  return ln == nullptr ? nullptr : ln->FindDataSet(reference.substr(sep + 1));
}

// AddChild does not touch the masks, so they are out of date after the tree changes until this
// runs again.
void Model::ComputeFcMasks() {
  for (const auto& device : devices_) {
    for (const auto& ln : device->logical_nodes()) {
      uint32_t mask = 0;
      for (const auto& node : ln->nodes_) mask |= node->ComputeFcMask();
      ln->fc_mask_ = mask;
    }
  }
}

size_t Model::GooseControlCount() const {
  size_t count = 0;
  for (const auto& device : devices_) {
    for (const auto& ln : device->logical_nodes()) count += ln->gooses().size();
  }
  return count;
}

// --- lock and update ---

void Model::Lock() {
  // Checked before waiting, so that a second Lock on the same thread ends in an exception and not
  // in a wait for itself.
  if (HeldByThisThread()) throw std::logic_error("The data-model lock is already held");
  mutex_.lock();
  owner_.store(std::this_thread::get_id());
}

void Model::Unlock() {
  if (!HeldByThisThread()) {
    throw std::logic_error("The data-model lock is not held by this thread");
  }
  // Still under the lock, so listeners see the values just as the batch left them. A batch without
  // pending datasets makes no call.
  if (!pending_.empty()) {
    for (UpdateListener* listener : listeners_) listener->OnBatchEnd(pending_);
  }
  std::vector<ChangedDataSet> changed;
  // Moves the list into a local, because another thread may start filling pending_ as soon as the
  // mutex is free.
  changed.swap(pending_);
  // Must happen before the release: a slot left over from this batch would make the next Update
  // index into a list that no longer has that entry.
  for (const ChangedDataSet& entry : changed) entry.data_set->pending_slot_ = 0;
  // Cleared before the mutex is released; afterwards it could wipe out the id of the thread that
  // took the lock next.
  owner_.store(std::thread::id());
  mutex_.unlock();
  if (changed.empty()) return;
  // Runs without the lock and works on the local copy.
  for (UpdateListener* listener : listeners_) listener->OnUnlocked(changed);
}

namespace {

// Integers keep the width of the attribute, as a stored value of that type would.
mms::Value Normalized(const mms::Value& current, mms::Value value) {
  // A 5 that arrives with 64 bits for a 32-bit attribute is stored as a 32-bit 5. Other types pass
  // through unchanged.
  if (value.Is(mms::Type::kInteger) && value.IntegerBits() != current.IntegerBits()) {
    return mms::Value::Integer(value.ToInt64(), current.IntegerBits());
  }
  if (value.Is(mms::Type::kUnsigned) && value.IntegerBits() != current.IntegerBits()) {
    return mms::Value::Unsigned(value.ToUint64(), current.IntegerBits());
  }
  return value;
}

}  // namespace

// Returns the trigger reasons that applied, 0 if none. All checks come before the store, so an
// update that is refused leaves the attribute and the pending list as they were.
uint8_t Model::Update(DataAttribute& attribute, mms::Value value) {
  if (!HeldByThisThread()) {
    throw std::logic_error("Attribute update without the data-model lock");
  }
  if (attribute.is_structure()) {
    throw std::invalid_argument(
        fmt::format("{} is a structure and has no value of its own", attribute.Reference()));
  }
  if (!mms::SameType(attribute.value_, value)) {
    throw std::invalid_argument(fmt::format("A {} value does not fit {} ({})",
                                            mms::TypeName(value.type()), attribute.Reference(),
                                            BasicTypeName(attribute.type())));
  }
  value = Normalized(attribute.value_, std::move(value));
  const bool changed = !(value == attribute.value_);
  attribute.value_ = std::move(value);
  // kTrgDupd applies to every write, even of an equal value, while the other two need a change. An
  // attribute with kTrgDchg and kTrgDupd that is written its old value returns kTrgDupd alone.
  uint8_t reasons = attribute.triggers_ & kTrgDupd;
  if (changed) reasons |= attribute.triggers_ & (kTrgDchg | kTrgQchg);
  // The value is already stored here; only the bookkeeping for datasets is left out when nothing
  // triggered or no dataset holds the attribute.
  if (reasons == 0 || (attribute.triggers_ & DataAttribute::kCovered) == 0) return reasons;
  for (const DataSetMembership& membership : memberships_.at(&attribute)) {
    DataSet& data_set = *membership.data_set;
    // pending_slot_ is the position in pending_ plus one, with 0 for not listed. The first dataset
    // touched gets slot 1 and entry 0, and later triggers in the same batch merge their reasons
    // into that entry.
    if (data_set.pending_slot_ == 0) {
      pending_.push_back(ChangedDataSet{&data_set, reasons});
      data_set.pending_slot_ = pending_.size();
    } else {
      pending_[data_set.pending_slot_ - 1].reasons |= reasons;
    }
    // Called for each membership, so a dataset that lists the attribute twice triggers twice
    // though it is pending once. Listeners run with the lock held.
    for (UpdateListener* listener : listeners_) {
      listener->OnTrigger(membership, attribute, reasons);
    }
  }
  return reasons;
}

// The listener is not owned, so it has to be removed before it is destroyed. Listeners are called
// in the order they were added.
void Model::AddListener(UpdateListener* listener) { listeners_.push_back(listener); }

// Drops every registration of the listener; one that was not registered changes nothing.
void Model::RemoveListener(UpdateListener* listener) {
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

}  // namespace iec61850

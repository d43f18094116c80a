// The engine's one document model: JSON values, the insertion-ordered Object, the parser and
// the three text forms.
#pragma once

#include <atomic>
#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace pyjson {

class Object;
class Value;
class LazyList;
namespace detail {
struct ObjectAccess;
}

using BigInt = boost::multiprecision::cpp_int;
using List = std::vector<Value>;
// Lists and objects are held by reference: storing one in two places shares it.
using ListPtr = std::shared_ptr<List>;
using ObjectPtr = std::shared_ptr<Object>;
// An immutable text held by several values at once (e.g. one SCL file behind many IEDs).
using SharedText = std::shared_ptr<const std::string>;
using LazyListPtr = std::shared_ptr<LazyList>;

// A big integer held apart from the value, so that every other kind keeps a value small (a
// big integer inline would make each value 48 bytes instead of 40). Immutable: copies share it.
// Compares by value.
class BigIntBox {
 public:
  explicit BigIntBox(BigInt b) : p_(std::make_shared<const BigInt>(std::move(b))) {}
  const BigInt& get() const { return *p_; }
  friend bool operator==(const BigIntBox& a, const BigIntBox& b) {
    return a.p_ == b.p_ || *a.p_ == *b.p_;
  }

 private:
  std::shared_ptr<const BigInt> p_;
};

// A parse or encode failure; what() is the whole text ("pyjson: ... at char N").
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Kind : uint8_t { kNull, kBool, kInt, kBigInt, kFloat, kString, kList, kObject };

// One JSON value. Copying a Value copies scalars and strings, and shares lists and objects.
// A shared text (Value::Shared) is a string to every reader; copying it shares the text, and
// the mutable AsString() first makes the value its own copy.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                             !std::is_same_v<I, char>,
                                         int> = 0>
  Value(I i) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= 8) {
      if (i > static_cast<uint64_t>(INT64_MAX)) {
        v_ = BigIntBox(BigInt(static_cast<uint64_t>(i)));
        return;
      }
    }
    v_ = static_cast<int64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(ListPtr l) : v_(std::move(l)) {}
  Value(ObjectPtr o) : v_(std::move(o)) {}
  // A big integer that fits 64 bits becomes a plain integer, as the parser does.
  static Value FromBigInt(BigInt b);
  // A string value that holds text by reference; a null pointer gives the empty string.
  static Value Shared(SharedText text);
  // A list value whose items are made from the given list (see LazyList); a null pointer
  // gives an empty list.
  static Value Lazy(LazyListPtr list);

  Kind kind() const {
    size_t i = v_.index();
    if (i == kSharedIndex) return Kind::kString;
    if (i == kLazyIndex) return Kind::kList;
    return static_cast<Kind>(i);
  }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsInt() const { return kind() == Kind::kInt; }
  bool IsBigInt() const { return kind() == Kind::kBigInt; }
  bool IsInteger() const { return IsInt() || IsBigInt(); }
  bool IsFloat() const { return kind() == Kind::kFloat; }
  bool IsNumber() const { return IsInteger() || IsFloat(); }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsList() const { return kind() == Kind::kList; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // Accessors throw std::bad_variant_access on the wrong kind.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  const BigInt& AsBigInt() const { return std::get<BigIntBox>(v_).get(); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const& {
    if (auto p = std::get_if<SharedText>(&v_)) return **p;
    return std::get<std::string>(v_);
  }
  // Makes a shared text this value's own string first, so other holders never see the change.
  // A temporary reads through the const form, so reading one copies nothing.
  std::string& AsString() & {
    if (auto p = std::get_if<SharedText>(&v_)) v_ = std::string(**p);
    return std::get<std::string>(v_);
  }
  // A lazy list makes its items here on first use.
  const ListPtr& AsList() const {
    if (auto p = std::get_if<ListPtr>(&v_)) return *p;
    return LazyItems();
  }
  const ObjectPtr& AsObject() const { return std::get<ObjectPtr>(v_); }

  // Pointers for "is it this kind, and if so give it me" checks; nullptr otherwise.
  const bool* GetBool() const { return std::get_if<bool>(&v_); }
  const int64_t* GetInt() const { return std::get_if<int64_t>(&v_); }
  const BigInt* GetBigInt() const {
    auto p = std::get_if<BigIntBox>(&v_);
    return p ? &p->get() : nullptr;
  }
  const double* GetFloat() const { return std::get_if<double>(&v_); }
  const std::string* GetString() const {
    if (auto p = std::get_if<SharedText>(&v_)) return p->get();
    return std::get_if<std::string>(&v_);
  }
  // The shared text this value holds, or a null pointer (for any other kind, and for a string
  // of its own).
  const SharedText& SharedString() const {
    static const SharedText kNone;
    auto p = std::get_if<SharedText>(&v_);
    return p ? *p : kNone;
  }
  // A lazy list makes its items here on first use.
  List* GetList() const {
    if (auto p = std::get_if<ListPtr>(&v_)) return p->get();
    return v_.index() == kLazyIndex ? LazyItems().get() : nullptr;
  }
  // The lazy list this value holds, or a null pointer (for any other kind, and for a list of
  // its own): what encoders read to write the items without making them.
  const LazyListPtr& LazyListOf() const {
    static const LazyListPtr kNone;
    auto p = std::get_if<LazyListPtr>(&v_);
    return p ? *p : kNone;
  }
  Object* GetObject() const {
    auto p = std::get_if<ObjectPtr>(&v_);
    return p ? p->get() : nullptr;
  }

  // The alternatives follow Kind, with a shared text (its kind is kString) and a lazy list (its
  // kind is kList) last: a visit must treat std::string and SharedText alike, and ListPtr and
  // LazyListPtr.
  using Variant = std::variant<std::monostate, bool, int64_t, BigIntBox, double, std::string,
                               ListPtr, ObjectPtr, SharedText, LazyListPtr>;
  const Variant& variant() const { return v_; }

 private:
  // The items of the lazy list held; throws std::bad_variant_access for any other kind.
  const ListPtr& LazyItems() const;

  static constexpr size_t kSharedIndex = 8;
  static constexpr size_t kLazyIndex = 9;
  static_assert(
      std::is_same_v<std::variant_alternative_t<static_cast<size_t>(Kind::kBigInt), Variant>,
                     BigIntBox>);
  static_assert(std::is_same_v<std::variant_alternative_t<kSharedIndex, Variant>, SharedText>);
  static_assert(std::is_same_v<std::variant_alternative_t<kLazyIndex, Variant>, LazyListPtr>);
  Variant v_;
};

// The items of a list held in a compact form of their own (one IED's signal table, say), to be
// made into values only when someone reads them. Immutable once made; any thread.
class ListSource {
 public:
  virtual ~ListSource() = default;
  virtual size_t Size() const = 0;
  // Item i as a fresh value: each call makes a new one, equal to the last.
  virtual Value Item(size_t i) const = 0;
  // The first item that is an object whose member `key` is the text, without keeping what it
  // reads; a source of records answers from them.
  virtual std::optional<size_t> FindText(std::string_view key, std::string_view text) const;
};

// A list that is a ListSource until first read through Value::AsList or GetList, and from then
// on the plain list made of its items (the source is let go). Readers see a list either way;
// an encoder that asks for Pending() first writes the items without making them. Any thread:
// the items are made once.
class LazyList {
 public:
  explicit LazyList(std::shared_ptr<const ListSource> source) : source_(std::move(source)) {}
  LazyList(const LazyList&) = delete;
  LazyList& operator=(const LazyList&) = delete;

  // The list, made from the source on the first call.
  const ListPtr& Items();
  // The source while the items are not made, else a null pointer.
  std::shared_ptr<const ListSource> Pending() const;
  // The number of items, made or not.
  size_t Size() const;
  // A new lazy list over the same source while the items are not made, else null: a deep copy
  // that stays compact (each copy makes items of its own if it is ever read as a list).
  std::shared_ptr<LazyList> Fork() const;

  // How many lazy lists this process has made into items so far: what a test reads to see that
  // a piece of work left every compact table as it was.
  static uint64_t MadeCount();

 private:
  mutable std::mutex mu_;
  std::atomic<bool> made_{false};
  ListPtr items_;
  std::shared_ptr<const ListSource> source_;
};

// The number of items of a list value, a lazy list's without making them; 0 for any other kind.
size_t ListSize(const Value& v);

// Calls fn with each item of a list value in order, a pending lazy list's as fresh values made
// one at a time and let go (the list stays compact); fn returns false to stop. Nothing for any
// other kind. Gives whether every item was visited.
bool ForEachItem(const Value& v, const std::function<bool(const Value&)>& fn);

// Whether both values are strings of the same text; one shared text is equal to itself without
// a byte comparison.
inline bool SameString(const Value& a, const Value& b) {
  const std::string* x = a.GetString();
  const std::string* y = b.GetString();
  return x && y && (x == y || *x == *y);
}

// The process's pool of shared texts by key (the SHA-256 digest of the text, say), so that one
// text read or imported twice is held once: the text that some holder still keeps under the
// key, else make()'s text, which the key names from then on while anyone holds it. size is the
// length of make()'s text: a held text of another length is never taken (a key names one text).
// Any thread; make() runs outside the pool's lock, and another thread's text may still win.
SharedText PooledText(std::string_view key, size_t size, const std::function<SharedText()>& make);
// The number of keys whose text is still held (for tests).
size_t PooledTexts();

// Makes a new shared list / object.
inline ListPtr NewList() { return std::make_shared<List>(); }
inline ListPtr NewList(List items) { return std::make_shared<List>(std::move(items)); }

// The insertion-ordered JSON object. New keys are appended; replacing a key keeps its place.
// Above kIndexAfter members a key index exists, and stays once made. No lock: many readers, or
// one writer alone.
class Object {
 public:
  static constexpr size_t kIndexAfter = 16;

  struct Entry {
    std::string key;
    Value value;
  };

 private:
  // The key index: entry positions by key hash in one open-addressed block, so that making and
  // freeing the index of an object costs one allocation and no key is copied. Each slot holds
  // 32 bits of the key's hash above its position + 1 (0 is an empty slot); slot 0 of the block
  // holds the mask of the table after it. Filled to at most three quarters.
  class Index {
   public:
    Index() = default;
    // The index of the n entries at entries (whose keys are unique).
    static Index Of(const Entry* entries, size_t n);
    static uint64_t Hash(std::string_view key);
    explicit operator bool() const { return slots_ != nullptr; }
    // The position of key (whose Hash is hash) among the entries it indexes, or -1.
    ptrdiff_t Find(const Entry* entries, std::string_view key, uint64_t hash) const;
    // Adds the key at pos (whose Hash is hash), which must be new; count is the number of keys
    // held after it, by which the table grows.
    void Add(uint64_t hash, size_t pos, size_t count);
    // Drops the key at pos (whose Hash is hash); every later position moves down one, as the
    // entries do. count is the number of keys held after it.
    void Remove(uint64_t hash, size_t pos, size_t count);

   private:
    size_t Mask() const { return static_cast<size_t>(slots_[0]); }
    uint64_t* Table() const { return slots_.get() + 1; }
    void Make(size_t room);
    void Place(uint64_t slot);

    std::unique_ptr<uint64_t[]> slots_;
  };
  friend struct detail::ObjectAccess;

 public:
  Object() = default;

  // Adds or replaces one member; returns *this for chaining.
  Object& Set(std::string_view key, Value value);
  // The member's value, or nullopt when absent.
  std::optional<Value> Get(std::string_view key) const;
  // The member's value, or nullptr when absent (no copy).
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  bool Has(std::string_view key) const { return Position(key) >= 0; }
  void Delete(std::string_view key);
  // A fresh list of the keys in insertion order.
  std::vector<std::string> Keys() const;
  size_t Len() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  bool HasIndex() const { return static_cast<bool>(index_); }
  void Reserve(size_t n) { entries_.reserve(n); }

  // The object in the compact text form.
  std::string MarshalJSON() const;

  // Takes the given entries as its own (keys must be unique); builds the index when needed.
  static ObjectPtr FromEntries(std::vector<Entry> entries);

 private:
  ptrdiff_t Position(std::string_view key) const;
  void Reindex();
  Object& SetIndexed(std::string_view key, Value value);

  std::vector<Entry> entries_;
  Index index_;
};

inline ObjectPtr NewObject() { return std::make_shared<Object>(); }
inline ObjectPtr NewObjectSize(size_t n) {
  auto o = std::make_shared<Object>();
  o->Reserve(n);
  return o;
}

// What one decode may build from a text: the values it makes, the depth it nests to, and the
// bytes it allocates as it reads (values, list and object storage, key and string text, big
// integers, and the parser's own stacks), counted before each allocation. A decode that would
// pass a budget stops there with a BudgetError, inside a long string as anywhere else.
struct Budget {
  // The bytes a decode may build for each byte of text it reads, in ForInput: enough for any
  // JSON text (lists of one-digit numbers or of empty objects are the densest, with the
  // parser's stacks counted as they grow), so that a decode under it is refused for no text,
  // yet costs at most this many bytes per byte of input (what the allocator really holds is
  // less: at most 48 a byte, measured).
  static constexpr uint64_t kBytesPerInputByte = 128;
  // What ForInput allows any text, however short.
  static constexpr uint64_t kFloorBytes = uint64_t{64} << 10;

  uint64_t values = UINT64_MAX;
  uint64_t bytes = UINT64_MAX;
  int depth = 1000;

  // The budget of a text of n bytes: every value costs at least one byte of text, and at most
  // kBytesPerInputByte bytes are built per byte read.
  static Budget ForInput(size_t n) {
    return Budget{n + 1, kBytesPerInputByte * n + kFloorBytes, 1000};
  }
};

// A decode stopped at its budget; what() is "pyjson: Decode budget exceeded: more than N bytes
// built at char P" (or "... N values ..."), at the byte where the budget was passed.
class BudgetError : public Error {
 public:
  using Error::Error;
};

// Parses exactly one JSON text (white space around it allowed). Throws pyjson::Error with
// "pyjson: <message> at char <offset>". Accepts NaN, Infinity, -Infinity; keeps big integers;
// a repeated key keeps its first place and takes its last value. Does not check UTF-8. Builds
// at most what Budget::ForInput(data.size()) allows, which no text passes.
Value Decode(std::string_view data);
// The same under the given budget, which a caller sets from the limit of what it reads; throws
// BudgetError when the text would build more.
Value Decode(std::string_view data, const Budget& budget);

// How a text form writes.
struct Style {
  bool sort_keys;
  const char* item_sep;
  const char* key_sep;
  bool final_line;
};
inline constexpr Style kStyleAnswer{true, ",", ":", true};
inline constexpr Style kStyleSpaced{false, ", ", ": ", false};
inline constexpr Style kStyleCompact{false, ",", ":", false};

// The whole text of a value. Throws pyjson::Error "pyjson: cannot encode %T" for a value
// outside the model (a null list or object pointer); nothing is written then.
std::string EncodeWith(const Value& v, const Style& style);
inline std::string Dumps(const Value& v) { return EncodeWith(v, kStyleSpaced); }
inline std::string Compact(const Value& v) { return EncodeWith(v, kStyleCompact); }
inline std::string Answer(const Value& v) { return EncodeWith(v, kStyleAnswer); }

// Appends the JSON string literal of text (ASCII only, \u escapes). Never fails.
std::string& AppendString(std::string& dst, std::string_view text);
// Appends the UTF-8 form of one code point (surrogates are written as they are).
std::string& AppendUTF8(std::string& dst, uint32_t code_point);
// Appends NaN / Infinity / -Infinity or Repr(f).
std::string& AppendFloat(std::string& dst, double f);
// Appends the value in the given style; throws like EncodeWith (dst may then hold a partial
// text; EncodeWith writes into its own buffer so callers never see one).
std::string& AppendValue(std::string& dst, const Value& v, const Style& style);
// The shortest round-trip decimal text of a finite float ("1.0", "1e-05", "1e+16").
std::string Repr(double f);

// The truth rule of document values: null, false, 0, 0.0, "", an empty list and an empty object
// are false; everything else (NaN included) is true.
bool Truthy(const Value& v);

// Name of a value's kind for messages ("NoneType", "int", "str", ...).
const char* TypeName(const Value& v);

}  // namespace pyjson

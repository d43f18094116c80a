// The signals of one compiled IED in compact form: one record per signal, the reference texts
// packed in blocks, each kind and description text held once, the enumeration objects held once.
// The IED object's "signals" member is a lazy list over this table, so its signal objects are
// made only when someone reads them; an encoder writes them from the records directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pyjson/value.h"

namespace scl {

class SignalTable final : public pyjson::ListSource {
 public:
  struct Record {
    std::string_view ref;               // into the table's reference blocks
    const std::string* kind = nullptr;  // the basic type, held once by the table
    const std::string* description = nullptr;
    pyjson::Value value;     // the initial value
    uint32_t enums = 0;      // index into the table's enumeration objects
    int32_t quality = -1;    // the quality companion's record, or -1
    int32_t timestamp = -1;  // the timestamp companion's record, or -1
    uint8_t fc = 0;          // index into kFunctionalConstraints
    bool writable = false;
  };

  SignalTable() = default;
  SignalTable(const SignalTable&) = delete;
  SignalTable& operator=(const SignalTable&) = delete;

  // Appends a signal and returns its index; the texts are copied into the table. A reference
  // text never moves once stored (records do, as the table grows).
  size_t Add(std::string_view ref, int fc_index, std::string_view kind, pyjson::Value value,
             std::string_view description, const pyjson::ObjectPtr& enums, bool writable);
  size_t size() const { return records_.size(); }
  const Record& operator[](size_t i) const { return records_[i]; }
  Record& operator[](size_t i) { return records_[i]; }
  std::string_view fc(const Record& r) const;
  const pyjson::ObjectPtr& enums(const Record& r) const { return enums_[r.enums]; }
  // Records that the quality and timestamp companions are linked: from then on the signal
  // objects carry quality_ref and timestamp_ref.
  void SetLinked() { linked_ = true; }
  // The quality / timestamp companion of r that its object names, or nullptr (none, or not
  // linked yet).
  const Record* QualityOf(const Record& r) const { return Companion(r.quality); }
  const Record* TimestampOf(const Record& r) const { return Companion(r.timestamp); }
  // Gives back the room kept for growth once the table is complete.
  void Shrink();

  // The signal object of record i, as the builder's objects always were.
  size_t Size() const override { return records_.size(); }
  pyjson::Value Item(size_t i) const override;
  // The member of Item(i) under key (null when it has none), without making the object.
  pyjson::Value Field(size_t i, std::string_view key) const;
  // By "ref" from the records; any other key as a list source does.
  std::optional<size_t> FindText(std::string_view key, std::string_view text) const override;
  // A floor under the length of the text of this list (see MinTextBytes), from the records
  // alone: no signal object is made.
  int64_t MinTextBytes() const;

 private:
  const Record* Companion(int32_t at) const {
    return linked_ && at >= 0 ? &records_[static_cast<size_t>(at)] : nullptr;
  }
  std::string_view Store(std::string_view text);
  const std::string* Intern(std::string_view text);

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::vector<Record> records_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_left_ = 0;
  char* block_next_ = nullptr;
  std::unordered_set<std::string, TextHash, std::equal_to<>> texts_;
  const std::string* last_description_ = nullptr;
  std::vector<pyjson::ObjectPtr> enums_;
  std::unordered_map<const pyjson::Object*, uint32_t> enum_index_;
  bool linked_ = false;
};

// The signals list value as a compact table when every element is a signal object exactly as
// a table gives it (the same keys in the same order, the companions' values as their records
// hold them), else the value unchanged. Models read back from text (the model cache) hold plain
// objects; a project keeps them in the import's compact form.
pyjson::Value CompactSignals(const pyjson::Value& signals);

// A floor under the length of v's text in the spaced style (as the model cache stores it):
// never above it, and close to it for compiled IED objects, whose unmade signal lists are
// counted from their records without making them. It lets a caller that holds a size limit give
// up on a text before encoding any of it (a large station's models run to hundreds of MB).
int64_t MinTextBytes(const pyjson::Value& v);

// The signals of a compiled IED: the table behind a lazy list value. Iterating (or front())
// makes the signal objects once; size() never does.
class SignalList {
 public:
  SignalList() : SignalList(std::make_shared<SignalTable>()) {}
  explicit SignalList(std::shared_ptr<const SignalTable> table);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The list value that the IED object holds.
  const pyjson::Value& value() const { return value_; }

  class const_iterator {
   public:
    explicit const_iterator(pyjson::List::const_iterator it) : it_(it) {}
    const pyjson::ObjectPtr& operator*() const { return it_->AsObject(); }
    const pyjson::ObjectPtr* operator->() const { return &it_->AsObject(); }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return it_ == o.it_; }
    bool operator!=(const const_iterator& o) const { return it_ != o.it_; }

   private:
    pyjson::List::const_iterator it_;
  };
  const_iterator begin() const { return const_iterator(value_.AsList()->cbegin()); }
  const_iterator end() const { return const_iterator(value_.AsList()->cend()); }
  const pyjson::ObjectPtr& front() const { return *begin(); }

 private:
  pyjson::Value value_;
  size_t size_ = 0;
};

}  // namespace scl

// GOOSE messages of one IED as values a user can look at and send from the drawing: the
// catalogue of the IED's published control blocks with their dataset members and the data
// points (leaves) each member covers, and the link of a drawing symbol to one message with the
// rules that check it. Everything here works on the IED object alone (no worker is asked).
// Catalogues are immutable once built and may be shared by any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pyjson/value.h"

namespace goosemsg {

// The basic types that hold numbers, in their usual order.
inline constexpr std::string_view kNumberKinds[] = {"INT8",   "INT16",   "INT32",  "INT64",
                                                    "INT128", "INT8U",   "INT16U", "INT24U",
                                                    "INT32U", "FLOAT32", "FLOAT64"};
bool IsNumberKind(std::string_view kind);

// The value class of a leaf kind: "onoff" for BOOLEAN, "position" for Dbpos, "number" for the
// number kinds, and the empty text for every other kind.
std::string_view ValueClass(std::string_view kind);

// One data point of the IED that a dataset member covers.
struct Leaf {
  std::string ref;
  std::string kind;
  std::string fc;
  std::string description;
  bool writable = false;  // only when the signal's `writable` is the boolean true

  // Writable, not of FC "CF", and of a kind with a value class.
  bool Sendable() const;
};

// One dataset member of a block, as the user reads it, with the leaves it covers.
struct Member {
  int64_t position = 0;  // 1 for the first member
  std::string text;
  std::string fc;
  std::vector<Leaf> leaves;
};

// One published GOOSE control block.
class Block {
 public:
  std::string gocb_ref;
  std::string name;
  std::string dataset;
  std::string go_id;
  pyjson::Value app_id;    // as stored; null when missing
  pyjson::Value conf_rev;  // as stored; null when missing
  std::vector<Member> members;

  // The block's leaf of that reference, or nullptr.
  const Leaf* FindLeaf(std::string_view ref) const;

 private:
  friend class CatalogBuilder;
  std::unordered_map<std::string, Leaf> leaves_;  // each leaf of the block once
};

// The GOOSE control blocks an IED publishes, in the order of its `goose.publishes` list.
class Catalog {
 public:
  std::string ied_id;
  std::string name;
  std::vector<std::shared_ptr<const Block>> blocks;

  // The block of that reference (a later block with the same reference wins), or nullptr.
  const Block* FindBlock(std::string_view gocb_ref) const;
  // The references of the blocks whose dataset carries that leaf, in block order; empty when
  // none does.
  const std::vector<std::string>& BlocksOf(std::string_view leaf_ref) const;

 private:
  friend class CatalogBuilder;
  std::unordered_map<std::string, const Block*> by_ref_;
  std::unordered_map<std::string, std::vector<std::string>> by_leaf_;
};

// The catalogue of the IED object, built afresh. Never fails: missing or mistyped keys read as
// empty.
std::shared_ptr<const Catalog> Build(const pyjson::Object& ied);

// The cached catalogue of the IED: built on first use and kept per IED id, rebuilt when a
// different IED object (by identity, not content) arrives with the same id. Thread-safe; the
// cache holds the IED object it was built from weakly, and an entry goes once its IED has gone.
// Never fails.
std::shared_ptr<const Catalog> For(const pyjson::ObjectPtr& ied);

// One value to write into the publishing IED.
struct Write {
  std::string ref;
  pyjson::Value value;
};

// A drawing symbol's link to one GOOSE message of one publishing IED. A mode other than
// "contacts" is handled as "one".
struct Link {
  std::string ied_id;
  std::string gocb_ref;
  std::string mode;
  std::string one;
  std::string open;
  std::string closed;

  // Checks the link against the symbol's kind and the publisher's catalogue. Throws
  // apperr::Error kind 0 "validation" with the refusal; returns when the link is sound.
  void Check(std::string_view kind, const Catalog& publisher) const;

  // The writes an action on the symbol causes ("open"/"closed" for switches and positions,
  // "on"/"off" for on/off values, "value" with a typed value for numbers). Called after Check,
  // with the catalogue's block of gocb_ref. Throws apperr::Error kind 0 "validation".
  std::vector<Write> Plan(std::string_view kind, const Block& block, std::string_view action,
                          const pyjson::Value& value) const;
};

// The one write of a value into one sendable leaf of the block; throws like Plan.
std::vector<Write> PlanValue(const Block& block, std::string_view ref, const pyjson::Value& value);

// The value written for a typed value into the leaf (by its value class); throws like Plan.
pyjson::Value WireValue(const Leaf& leaf, const pyjson::Value& value);

// Why the IED cannot send GOOSE now (its name first), or the empty text when it may.
std::string Refusal(const pyjson::Object& ied, bool running);

// One publisher and subscriber pair of one block, from the GOOSE link map.
struct Partner {
  std::string gocb_ref;
  std::string publisher;
  std::string subscriber;
  std::string block;
  std::string status;
};

// The present value of a leaf reference, or nullopt when the reader has none.
using ValueReader = std::function<std::optional<pyjson::Value>(const std::string& ref)>;

// The message view of one IED for the front end: its blocks with members, leaves and (while
// running, with a reader) their values, the subscribers of each block and what the IED
// receives.
pyjson::ObjectPtr Messages(const Catalog& catalog, std::string_view role,
                           const std::vector<Partner>& partners, const ValueReader* reader,
                           bool running, std::string_view refusal);

// {"ieds": {IED id: {block reference: [leaf references of its members, in member order]}}} for
// the IEDs that publish blocks.
pyjson::ObjectPtr LeafRefs(const std::vector<pyjson::ObjectPtr>& ieds);

// The link held by a `goose_link` value: the texts of `ied_id`, `gocb_ref`, `mode`, `one`,
// `open` and `closed` (empty when missing or not a text); nullopt when the value is not an
// object. Never fails.
std::optional<Link> ParseLink(const pyjson::Value& value);

// A proposed drawing position for an IED that uses GOOSE but has no symbol yet.
struct Placement {
  std::string ied_id;
  std::string name;
  double x = 0;
  double y = 0;
};

// Whether the IED publishes GOOSE (a non-empty `goose.publishes` list) or else subscribes to
// it (a non-empty `goose.subscribes` list). Never fails.
bool UsesGoose(const pyjson::Object& ied);

// Positions for the IEDs, in their order, that use GOOSE and have no IED symbol (data kind
// "IED" with their `ied_id`) among the drawing's nodes: one row 240 apart on a 20-unit grid,
// right of the drawn IEDs, else above the drawing, else from the origin. Items of nodes that
// are not objects are ignored. Never fails.
std::vector<Placement> Propose(const pyjson::List& nodes,
                               const std::vector<pyjson::ObjectPtr>& ieds);

}  // namespace goosemsg

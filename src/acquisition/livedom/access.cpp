/*
 * Decides for each dataset of an IED whether its values come through a report block or by polling.
 * The report blocks are first grouped by dataset, then each group is searched for a block whose
 * state says it is both readable and free. A dataset without one goes to the polling list, and a
 * note explains each decision to the user. Nothing is reserved here: the result is only a plan,
 * built from the states passed in.
 */
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "acquisition/livedom/livedom.h"
#include "acquisition/pyv/pyv.h"

namespace acquisition::livedom {

namespace {

using pyv::TextOf;

// A text without the separator comes back whole, so "LD/LLN0$A" gives "A" and "NoDollar" stays as
// it is.
std::string AfterLast(const std::string& text, char sep) {
  const size_t at = text.rfind(sep);
  return at == std::string::npos ? text : text.substr(at + 1);
}

// A block's state: the member under its reference when it is an object, an empty state when
// the reference is a text without one, and none for a reference that is no text.
ObjectPtr BlockState(const Object* states, const Value& ref) {
  const std::string* key = ref.GetString();
  if (key == nullptr) return nullptr;
  if (ObjectPtr state = pyv::GetObj(states, *key)) return state;
  return pyjson::NewObject();
}

}  // namespace

ObjectPtr ChooseAccess(const Object* ied, const Object* states, std::string_view access) {
  std::vector<std::string> keys;
  std::unordered_map<std::string, std::vector<Value>> groups;
  for (const Value& entry : pyv::GetList(ied, "reports")) {
    const Object* block = entry.GetObject();
    if (block == nullptr) continue;
    const Value dataset = pyv::GetOr(block, "dataset_ref");
    // A null or empty dataset reference leaves the block out entirely: it is neither used nor
    // polled.
    if (!pyv::Truthy(dataset)) continue;
    const std::string key = TextOf(dataset);
    auto [it, fresh] = groups.try_emplace(key);
    // Only the first block of a dataset adds its key, so each dataset is handled once below.
    if (fresh) keys.push_back(key);
    it->second.push_back(pyv::GetOr(block, "ref"));
  }
  // Sorting makes the result independent of the order in which the IED lists its datasets. Within
  // a group the listed order stays, and it decides which free block wins.
  std::sort(keys.begin(), keys.end());

  auto reports = pyjson::NewList();
  auto polling = pyjson::NewList();
  auto notes = pyjson::NewList();
  // Only this exact text selects polling; any other value, even an empty one, takes the automatic
  // choice.
  if (access == "polling") {
    for (const auto& key : keys) polling->push_back(key);
    notes->push_back("Read-only polling is selected, so Trevalinor will not use any report block.");
  } else {
    for (const auto& key : keys) {
      const std::string label = AfterLast(key, '$');
      const std::vector<Value>& blocks = groups[key];
      bool any_readable = false;
      // Points into the group's vector, which no longer changes once grouping is done.
      const Value* chosen = nullptr;
      for (const Value& ref : blocks) {
        ObjectPtr state = BlockState(states, ref);
        const bool readable = state && pyv::Truthy(pyv::GetOr(state, "readable"));
        // Remembered across the group because it picks the note: in use by others, or no answer at
        // all.
        any_readable = any_readable || readable;
        if (readable && pyv::Truthy(pyv::GetOr(state, "free"))) {
          chosen = &ref;
          break;
        }
      }
      if (chosen != nullptr) {
        reports->push_back(*chosen);
        notes->push_back("Trevalinor will use report block " + AfterLast(TextOf(*chosen), '.') +
                         " for '" + label +
                         "' because the IED shows it as free. It is given back when you press "
                         "Stop.");
        continue;
      }
      polling->push_back(key);
      if (any_readable) {
        notes->push_back("All " + std::to_string(blocks.size()) + " report block(s) for '" + label +
                         "' are in use by other clients (for example SCADA or a gateway). "
                         "Trevalinor will not take them and will poll these values instead.");
      } else {
        notes->push_back("The IED did not answer for the report blocks of '" + label +
                         "', so Trevalinor will poll these values instead.");
      }
    }
  }
  return pyv::O({"reports", reports, "polling_datasets", polling, "notes", notes});
}

}  // namespace acquisition::livedom

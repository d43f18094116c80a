#include "project/edits/removal.h"

#include "apperr/error.h"

namespace project {

namespace {
[[noreturn]] void NotYet() { throw apperr::RuntimeError("IED removal is not available yet"); }
}  // namespace

ObjectPtr RemovalPreview(const Object&, std::string_view) { NotYet(); }
ObjectPtr BulkPreview(const Object&, const Value&) { NotYet(); }
BulkRemoval BulkRemove(const Object&, const Value&, const Value&) { NotYet(); }
std::vector<std::string> SelectedKeys(const Value&) { NotYet(); }
std::string Fingerprint(const Object&, const std::vector<std::string>&) { NotYet(); }
ObjectPtr Impacts(const Object&, const IDSet&) { NotYet(); }
ObjectPtr WithoutIEDs(const Object&, const IDSet&) { NotYet(); }
bool UsesIED(const Object&, const IDSet&) { NotYet(); }
void DropNodeLinks(Object&, const IDSet&) { NotYet(); }
std::vector<std::pair<std::string, std::string>> BindingKeys(const Value&) { NotYet(); }
ListPtr DiagramNodes(const Object&) { NotYet(); }
void WithoutIEDComponents(Object&, const IDSet&) { NotYet(); }
Object& AppendAll(Object&, const Object&) { NotYet(); }
void SettleTapCommand(Object&) { NotYet(); }

}  // namespace project

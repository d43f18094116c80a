#include "apperr/error.h"
#include "project/diagram/diagram.h"

namespace project {

ObjectPtr ValidateDiagram(const Value&, const ListPtr&) { throw apperr::New("not ready"); }
ObjectPtr ValidateDiagramWith(const Value&, const Lookup&) { throw apperr::New("not ready"); }
ObjectPtr CrossCheck(const ObjectPtr&, const Lookup&, const SettleSet*) {
  throw apperr::New("not ready");
}
void CheckGooseLink(const Object&, std::string_view, const Lookup&) {
  throw apperr::New("not ready");
}
GooseCatalogSource SetGooseCatalogSource(GooseCatalogSource) { return {}; }
ObjectPtr NodeDataDiagram(const Object&, std::string_view, const Object&, const Lookup&, bool) {
  throw apperr::New("not ready");
}

}  // namespace project

#include <stdexcept>

#include "project/bindings/bindings.h"

namespace project {

bool IsNumberKind(std::string_view) { throw std::logic_error("not built yet"); }
bool IsWholeNumberKind(std::string_view) { throw std::logic_error("not built yet"); }
Object* BindingSignal(const Object*, const Lookup&) { throw std::logic_error("not built yet"); }
Object* ValidateSignalBinding(const Object*, const Lookup&, std::string_view) {
  throw std::logic_error("not built yet");
}
void ValidateState(const Object&, std::string_view, const Lookup&) {
  throw std::logic_error("not built yet");
}
void ValidateControl(const Object&, std::string_view, const Lookup&) {
  throw std::logic_error("not built yet");
}
void CheckCommandOptions(const Object&, std::string_view) { throw std::logic_error("not built yet"); }
void CheckDoubleButton(const Object&, std::string_view) { throw std::logic_error("not built yet"); }
void ValidateButtonCommands(const Object&, std::string_view, const Lookup&) {
  throw std::logic_error("not built yet");
}
ListPtr ExtendedControlsOf(const Object&) { throw std::logic_error("not built yet"); }
ExtendedControlsSource SetExtendedControlsOf(ExtendedControlsSource) {
  throw std::logic_error("not built yet");
}

}  // namespace project

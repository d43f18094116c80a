// Feeds arbitrary text to the model reader. A text it accepts must map onto MMS consistently:
// every listed name resolves back to itself and its value has the shape of its type description
// (texts may be longer than their declared size: the reader keeps them as written).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "iec61850/mms_mapping.h"
#include "iec61850/model_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<iec61850::Model> model;
  try {
    model = iec61850::ReadModel(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const iec61850::ModelError&) {
    return 0;
  }
  model->InstallControlBlocks(size % 2 == 0 ? iec61850::Edition::kEdition2
                                            : iec61850::Edition::kEdition1);
  iec61850::ModelLock lock(*model);
  for (const auto& device : model->devices()) {
    for (const std::string& name : iec61850::VariableNames(*device)) {
      const auto variable = iec61850::FindMmsVariable(*device, name);
      if (!variable || iec61850::MmsItemName(*variable) != name) __builtin_trap();
      if (!mms::SameType(iec61850::ValueOf(*variable),
                         mms::DefaultValue(iec61850::TypeOf(*variable)))) {
        __builtin_trap();
      }
    }
    for (const auto& ln : device->logical_nodes()) {
      for (const auto& data_set : ln->data_sets()) {
        for (size_t i = 0; i < data_set->members().size(); ++i) {
          iec61850::MmsMemberOf(*data_set, i);
        }
      }
    }
  }
  return 0;
}

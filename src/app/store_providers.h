// The project side's factories of DefaultProviders.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "app/providers.h"
#include "project/gateway/gateway.h"

namespace app {

// The schema verdict service with its tavrin_xsd worker, started on first need.
std::shared_ptr<SchemaValidator> MakeValidator(const ValidatorSettings& settings);
// The project store on the data folder, importing through the settings' validator.
std::shared_ptr<ProjectService> MakeProjects(const ProjectSettings& settings);

// The master point rules that the project store checks an opened project's master lists with.
std::shared_ptr<const project::gateway::MasterPoints> MasterPointRules();
// Moves the unusable journal into the recovery folder; the notice merges into the outcome.
JournalNotice QuarantineJournal(const std::string& data_dir, std::exception_ptr fold_error);

}  // namespace app

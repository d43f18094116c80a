// The single-instance hand-off: a second start on a data folder that another instance holds
// brings that instance's window forward and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/logger.h"

namespace desktop {

inline constexpr std::string_view kAlreadyRunning =
    "Trevalinor is already running; its window was brought to the front.";

// kShowEventPrefix + the first 24 lower-case hexadecimal digits of the SHA-256 of
// Normcase(Abspath(data folder)), so every spelling of one folder gives one name.
std::string ShowEventName(const std::string& data_dir);

// Sets the show event of the instance that listens for the data folder; false when none does.
bool RequestShow(const std::string& data_dir);

// Starts the task that calls show each time a second start asks for the window (a failure
// that escapes show is logged and the task listens on). Gives the stop operation: it ends the
// task, waiting at most 2 s; calling it again does nothing. When the event cannot be had, no
// task starts and the stop operation does nothing.
std::function<void()> StartShowListener(const std::string& data_dir, std::function<void()> show,
                                        std::shared_ptr<Logger> log);

// The second start: focuses the window named in the launch record, else sets the show event.
// Shown: exit code 0 (with kAlreadyRunning on standard error when there is a console). Not
// shown: the lease error is told to the user, exit code 1.
int ShowRunningInstance(const std::string& data_dir, const std::string& lease_error);

}  // namespace desktop

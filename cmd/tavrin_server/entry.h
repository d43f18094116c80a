// The main program's entry: modes, options, folders, lease, log, engine, listener, window, and
// the ordered stop.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tavrin_server {

// The whole start-up and run; the process exits with the result. args come without the program
// path.
int Run(const std::vector<std::string>& args);

// The --fold-journal mode with the arguments after it.
int FoldJournal(const std::vector<std::string>& args);

// Whether a TCP connection to the URL's host and port (443 for https, else 80) opens within the
// wait, trying every 250 ms with 1 s per try. False at once for an address that does not parse.
bool FrontendReady(const std::string& url, std::chrono::milliseconds wait);

// Whether this program runs from an installed layout rather than from its build tree.
bool Installed();

}  // namespace tavrin_server

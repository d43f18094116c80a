// The signal-flow graph of one SCL file: GOOSE and report blocks, the links from publishers to
// subscribers and report clients with the signals each carries, and diagnostics about links that
// are broken or lead outside the file; and the project operations that list the files, build a
// file's graph and export one link's signals as CSV. Pure computations over the caller's
// values; safe on any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "pyjson/value.h"
#include "scl/readers.h"

namespace project::flow {

// The graph {ieds, blocks, edges, diagnostics, summary}. `loaded` holds the names of the
// project's IEDs; focus empty means the whole file. Never fails.
pyjson::ObjectPtr BuildGraph(const scl::Flow& flow, const std::set<std::string>& loaded,
                             std::string_view focus);

// The first 16 hex digits of SHA-256 of the parts joined by "|".
std::string ID(std::initializer_list<std::string_view> parts);

// Whether name occurs in message with no ASCII letter, digit or underscore right beside it.
bool NamesWord(std::string_view message, std::string_view name);

// One stored SCL file per entry: {id, filename, ieds}.
pyjson::ListPtr FlowSources(const pyjson::Object& project);

// {source, filename, ieds, blocks, edges, diagnostics, summary} of one stored file. Throws the
// not-found error of an unknown source and the read errors of the file.
pyjson::ObjectPtr FlowGraph(const pyjson::Object& project, std::string_view source_id,
                            std::string_view focus);

struct EdgeExport {
  std::string csv;
  // publisher + "-to-" + subscriber + "-" + type + ".csv", the texts as they are: the HTTP
  // layer must make it safe before it goes into a header.
  std::string filename;
};

// The signals of one link as CSV. Throws apperr::Error (kind 0, "not_found", "Unknown
// signal-flow link") for an id that is not an edge of the file's graph.
EdgeExport EdgeCSV(const pyjson::Object& project, std::string_view source_id,
                   std::string_view edge_id);

}  // namespace project::flow

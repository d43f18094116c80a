// The SCL texts of a live project: every IED keeps the complete text of the SCL file it came
// from under `source`, and IEDs of one file share one text. A source id names a text by the
// first 16 characters of its SHA-256 digest; StoredSources lists the distinct texts of a
// project with the names of their IEDs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "project/document.h"

namespace project {

// One distinct SCL text of a live project.
struct StoredSource {
  std::string id;                 // the first 16 characters of the text's digest
  Value filename;                 // `filename` of the first IED with this text (null if none)
  std::vector<std::string> ieds;  // names of the IEDs with this text, in IED order
  std::string_view text;          // the SCL text, held by owner
  ObjectPtr owner;                // the first IED with this text

  // The IED names as a list of string values.
  ListPtr IEDNames() const;
};

// The source id of a text: the first 16 characters of SourceDigest(text).
std::string SourceID(std::string_view text);
// The same for the `source` text that ied holds, through the program's source-id memo (keyed by
// the text's storage; at most 1000 entries, emptied when full). Safe from any thread.
std::string SourceID(const ObjectPtr& ied, const std::string& text);

// The distinct SCL texts of the project's IEDs in the order of their first IED; an IED without
// a string `source` counts as having the empty text. Never fails; reads the document only.
std::vector<StoredSource> StoredSources(const Object& project);

// The stored source with the given id. Throws apperr::Error kind 0 "This SCL file is not in the
// project" with the code "not_found".
StoredSource RequireSource(const Object& project, std::string_view id);

namespace detail {
// The number of entries of the program's source-id memo (for tests).
size_t SourceIDMemoSize();
}  // namespace detail

}  // namespace project

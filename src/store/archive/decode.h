// Reading project archives: the shape and limits of the ZIP file (its end records judged before
// the ZIP reader indexes its directory), the member "project.json", its text encoding (UTF-8,
// UTF-16 or UTF-32, with or without a byte-order mark) and its JSON, and the members that hold
// the SCL texts its `scl_sources` table names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pyjson/value.h"
#include "store/archive/encoder.h"

namespace store::archive {

// The limit on a member's declared unpacked size: 1 GiB.
inline constexpr int64_t kLegacyRecoveryLimit = 1'073'741'824;

// The document an archive holds, as stored, each SCL text of its table put back from its member
// (an archive of project.json alone holds its texts in the table, and opens as it always did).
// An archive packed again by other tools opens too: empty folder entries ("scl_sources/") are
// passed over, and a project whose members all lie in one top folder ("proj/project.json") is
// read from within it. Keeps no state; safe from any thread. Throws apperr::Error: kind 0
// "validation" with "Project archive exceeds 177 MB", "Invalid project archive" (followed,
// when one member is at fault, by ": member 'scl_sources/1' " and the reason, such as "fails its
// CRC-32 check"), "Expected a single project.json entry" (also for a directory that declares
// more members than a project archive holds, folder entries included, or none),
// "Unpacked project exceeds the 1 GB legacy recovery limit", "Unpacked project exceeds the 48 MB
// project limit", "Unpacked SCL files exceed the 128 MB project limit", "Project data exceeds
// the N MB that opening a project may build" or "Unsupported project format"; kind 1 with the
// text decoding message ("'utf-16' codec can't decode byte 0x41 in position 8: truncated
// data"). The ZIP reader indexes at most 501 directory entries of at most 1,326 bytes each. A
// damaged archive never makes the reader hold more than the bytes it really unpacks, and at
// most the declared sizes plus one; the decode stops at ProjectBudget().
pyjson::ObjectPtr Decode(std::string_view bytes);

// The text of project.json's bytes by the encoding rules of archives. Throws the kind-1 error.
std::string DecodeText(std::string_view bytes);

// The CRC-32 and declared unpacked size of the project.json of a project archive (what
// Encoder::Sum gives for the document it holds); nullopt when the bytes are not one. Reads no
// member data.
std::optional<Checksum> ProjectEntry(std::string_view bytes);

// Whether every member of a ZIP archive opens and decompresses to its end without error (its
// CRC included); nullopt when the bytes are not a ZIP archive of a project archive's shape.
std::optional<bool> TestZip(std::string_view bytes);

}  // namespace store::archive

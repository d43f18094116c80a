// Files that an elevated program writes for the user who started it: only into a folder that
// user owns and nobody else may write in, never through a symbolic link, as a 0600 file handed
// to that user. The elevated program can then never be steered into writing or replacing a file
// elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The user who asked for the elevation: `given` when it is not negative, else PKEXEC_UID when
// it holds a number, else the real user.
long InvokingUser(long given = -1);

// Writes text to path for user uid. With replace false the file must not exist yet (created
// with O_EXCL); with replace true it is written under a new temporary name beside it and
// renamed over the old one. False (nothing left behind) when the folder is not the user's own,
// others may write in it, or any step fails.
bool WriteUserFile(const std::string& path, std::string_view text, long uid, bool replace);

// Opens for reading a regular file that user uid owns and that has no other name (a link count
// of 1), in a folder as WriteUserFile wants it, never through a symbolic link and without waiting
// on a FIFO or a device: the descriptor (the caller closes it), or -1.
int OpenUserFile(const std::string& path, long uid);

// Whether nothing, not even a link, has the name in a folder as WriteUserFile wants it: what
// WriteUserFile with replace false will then be able to create.
bool UserFileAbsent(const std::string& path, long uid);

}  // namespace platform

// The portable launcher: one program file that carries Trevalinor as a payload, keeps a copy of
// it in "Trevalinor-data/app/<key>" beside itself and starts the main program from that copy
// with "Trevalinor-data" as its data folder.
//
// Everything runs on one thread. Several launchers may stage the same payload at once: each
// copies into its own staging folder and the first rename wins; the others accept the finished
// copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace portable {

inline constexpr std::string_view kNoFiles = "this portable exe has no Trevalinor files";
inline constexpr std::string_view kDataFolder = "Trevalinor-data";
inline constexpr std::string_view kKeyEntry = "payload.key";
inline constexpr std::string_view kMainProgram = "Trevalinor";
inline constexpr std::string_view kStartFailed = "Trevalinor could not start: ";
inline constexpr int kRenameTries = 120;
inline constexpr std::chrono::milliseconds kRenamePause{250};

// A failure of the launcher's own (a damaged payload, a failed copy or rename); what() is the
// text shown after kStartFailed. Failures of the system come as std::system_error.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// One file of the payload: its slash-separated path inside the payload and its size in bytes.
struct PayloadFile {
  std::string name;
  int64_t size = 0;
  bool operator==(const PayloadFile&) const = default;
};

// A stream of bytes read from the payload or written to a file.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to size bytes into buffer; 0 at the end. Throws on a read error.
  virtual size_t Read(char* buffer, size_t size) = 0;
};
class Writer {
 public:
  // Closes without reporting when Close was not called.
  virtual ~Writer() = default;
  virtual void Write(const char* data, size_t size) = 0;
  // Flushes and closes; throws when that fails.
  virtual void Close() = 0;
};

// The read-only file tree carried by the launcher.
class Payload {
 public:
  struct Entry {
    std::string path;  // as stored, folders may end with "/"
    bool folder = false;
    int64_t size = 0;
  };
  virtual ~Payload() = default;
  // Every entry, in any order. Throws when the tree cannot be read.
  virtual std::vector<Entry> Walk() const = 0;
  // The bytes of one file. Throws when it is missing or cannot be read.
  virtual std::unique_ptr<Reader> Open(const std::string& path) const = 0;
};

// What the launcher needs of the file system, the clock and the process; the real one is
// SystemFiles(), tests use a fake that can fail and count.
class Files {
 public:
  enum class Type { kMissing, kRegular, kFolder, kLink, kOther };
  struct Status {
    Type type = Type::kMissing;
    int64_t size = 0;
    uint32_t uid = 0;
    uint32_t mode = 0;  // permission bits
  };
  virtual ~Files() = default;
  // The entry itself, links not followed; kMissing when it does not exist or cannot be read.
  virtual Status Lstat(const std::string& path) = 0;
  // The user this process runs as.
  virtual uint32_t UserID() = 0;
  // Makes the folder and its parents, mode 0755. Throws std::system_error.
  virtual void MakeFolders(const std::string& path) = 0;
  // Removes the entry and everything below it, following no link; failures are not reported.
  virtual void RemoveAll(const std::string& path) = 0;
  // Renames a folder. Throws std::system_error.
  virtual void Rename(const std::string& from, const std::string& to) = 0;
  // Opens a file for writing with mode 0755, made or cut to zero length; a link in the file's
  // place is refused. Throws std::system_error.
  virtual std::unique_ptr<Writer> Create(const std::string& path) = 0;
  virtual void Sleep(std::chrono::milliseconds pause) = 0;
  // The process id that names this launcher's staging folder.
  virtual int ProcessID() = 0;
  // Held while a launcher puts its copy in place; let go when destroyed.
  class Hold {
   public:
    virtual ~Hold() = default;
  };
  // Waits until no other launcher holds the folder, then holds it. Null when it cannot be held
  // (the copy is then put in place unheld); by default nothing is held.
  virtual std::unique_ptr<Hold> HoldFolder(const std::string& folder) {
    (void)folder;
    return nullptr;
  }
};

// The process's own file system, clock and id.
Files& SystemFiles();

// The payload key: payload.key with white space at both ends removed, which must be exactly
// 16 characters of "0123456789abcdef". Throws Error(kNoFiles) otherwise or when it is missing.
std::string ContentKey(const Payload& payload);

// Every file of the payload but payload.key, in lexical order of paths. A path that is
// absolute, holds a backslash, an empty part, "." or ".." is a damaged payload:
// Error(kNoFiles). Errors of the walk propagate.
std::vector<PayloadFile> ListPayload(const Payload& payload);

// Whether the folder holds every listed file with its size (contents are not compared) and
// could not have been planted by someone else: each file is a regular file (checked without
// following links) owned by this user and not writable by group or others. An empty list is
// never complete.
bool Complete(Files& files, const std::string& folder, const std::vector<PayloadFile>& list);

// Copies the listed files into the folder, making parent folders (0755) as needed. A failed
// folder is thrown as it is; a failed copy as Error("copy <file name>: <reason>").
void CopyPayload(const Payload& payload, const std::vector<PayloadFile>& list,
                 const std::string& folder, Files& files);

// Copies one payload file to the destination (made or cut, mode 0755, never through a link).
void CopyOne(const Payload& payload, const std::string& name, const std::string& destination,
             Files& files);

// Renames the folder, trying kRenameTries times with kRenamePause after every failed try (also
// the last); throws the last failure. When taken is given and says, after a failed try, that
// the destination is already done (another launcher completed it), the failure is thrown at
// once: a folder in place of the destination never goes away by itself on Linux.
void RenameWhenFree(Files& files, const std::string& from, const std::string& to,
                    const std::function<bool()>& taken = {});

// Makes sure that a complete copy of the payload lies in data_dir/app/<key> and gives that
// folder. An incomplete one is rebuilt through "<target>.partial-<pid>"; a target that another
// launcher completed meanwhile (before this one would remove it, or after its rename failed)
// is accepted and left as it is, since that launcher's main program may already run from it. Throws
// Error or std::system_error; a failed copy or rename leaves no staging folder behind.
std::string Stage(const Payload& payload, const std::string& data_dir, Files& files);

// The main program's arguments: the user's as they are when the first is "--network-helper"
// or "--fold-journal" or any is "--data-dir" or starts with "--data-dir="; otherwise
// "--data-dir", data_dir and then the user's.
std::vector<std::string> MainArguments(const std::vector<std::string>& args,
                                       const std::string& data_dir);

// The process around the launcher: every part replaceable for tests.
struct Host {
  std::function<void()> attach_terminal;
  std::function<std::string()> executable_path;
  // Opens the payload carried by the launcher file; Error(kNoFiles) when it has none.
  std::function<std::unique_ptr<Payload>(const std::string& launcher)> open_payload;
  Files* files = nullptr;
  // Starts the main program in the folder and gives its exit code (see platform::RunInPlace).
  std::function<int(const std::string& program, const std::vector<std::string>& args,
                    const std::string& folder)>
      start;
  std::function<void(std::string_view text, bool is_error)> tell_user;
};
// The real process: the desktop's terminal and messages, the own program file, its appended
// ZIP payload, SystemFiles() and platform::RunInPlace.
Host SystemHost();

// The whole launcher: stages the payload beside the launcher file and runs the main program
// from the copy with the arguments of MainArguments. Gives the exit code: the main program's,
// or 1 after telling the user kStartFailed and the failure.
int Run(const std::vector<std::string>& args, const Host& host);

// Tells the user kStartFailed + message as an error and gives 1.
int Fail(const Host& host, std::string_view message);

}  // namespace portable

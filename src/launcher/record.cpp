#include "launcher/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "base/file.h"
#include "pyjson/value.h"

namespace launcher {

void WriteRecord(const std::string& data_dir, const std::string& address, int64_t window_pid) {
  auto record = pyjson::NewObject();
  record->Set("url", address);
  if (window_pid != 0) record->Set("window_pid", window_pid);
  std::string text = pyjson::Dumps(record);
  std::string path = data_dir + "/" + std::string(kRecordFile);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      throw std::system_error(err, std::generic_category(), "write " + path);
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close " + path);
}

int64_t ReadWindowPID(const std::string& data_dir) {
  std::optional<std::string> text = base::ReadWholeFile(data_dir + "/" + std::string(kRecordFile));
  if (!text) return 0;
  try {
    pyjson::Value record = pyjson::Decode(*text);
    const pyjson::Object* object = record.GetObject();
    if (object == nullptr) return 0;
    const pyjson::Value* pid = object->Find("window_pid");
    if (pid == nullptr || !pid->IsInt()) return 0;
    return pid->AsInt();
  } catch (const pyjson::Error&) {
    return 0;
  }
}

}  // namespace launcher

// The launcher log: records of the program's start, window and hand-off, in a daily file of
// the data folder when the program has no console, else on standard error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace desktop {

// Thread-safe: records from several tasks never interleave. After Close every record is
// dropped without a failure.
class Logger {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // Records go to fd; a timed logger starts each with the local date and time from now, an
  // untimed one has the form "LEVEL:name:message". owns_fd: Close closes fd.
  Logger(int fd, bool owns_fd, Now now);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // A logger that drops every record.
  static std::shared_ptr<Logger> Discard();

  // Writes one record line ending with CR LF in one write; a failed write is ignored.
  void Write(std::string_view level, std::string_view name, std::string_view message);
  void Warning(std::string_view name, std::string_view message) { Write("WARNING", name, message); }
  void Error(std::string_view name, std::string_view message) { Write("ERROR", name, message); }
  // Closes the file (when there is one); later records are dropped. A second call does nothing.
  void Close();

 private:
  std::mutex mu_;
  int fd_;
  bool owns_fd_;
  Now now_;  // empty: untimed
};

// The launcher log of the data folder: without a console the daily file (OpenLogFile with the
// wall clock), otherwise an untimed logger on standard error.
std::shared_ptr<Logger> OpenLog(const std::string& data_dir);

// Makes the folder "logs" in the data folder and appends to "launcher-YYYYMMDD.log" (the local
// date of now when opened; the file is not changed at midnight). A folder or file that cannot
// be made gives a logger that drops its records.
std::shared_ptr<Logger> OpenLogFile(const std::string& data_dir, const Logger::Now& now);

}  // namespace desktop

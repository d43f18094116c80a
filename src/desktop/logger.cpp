#include "desktop/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <ctime>

#include "desktop/console.h"
#include "platform/paths.h"

namespace desktop {
namespace {

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm = {};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

Logger::Logger(int fd, bool owns_fd, Now now) : fd_(fd), owns_fd_(owns_fd), now_(std::move(now)) {}

Logger::~Logger() { Close(); }

std::shared_ptr<Logger> Logger::Discard() { return std::make_shared<Logger>(-1, false, nullptr); }

void Logger::Write(std::string_view level, std::string_view name, std::string_view message) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  std::string line;
  if (now_) {
    auto t = now_();
    std::tm tm = LocalTime(t);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    line = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03} {} {}: {}\r\n", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, level, name,
                       message);
  } else {
    line = fmt::format("{}:{}:{}\r\n", level, name, message);
  }
  [[maybe_unused]] auto n = write(fd_, line.data(), line.size());
}

void Logger::Close() {
  std::lock_guard lock(mu_);
  if (owns_fd_ && fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::shared_ptr<Logger> OpenLogFile(const std::string& data_dir, const Logger::Now& now) {
  std::string dir = data_dir + "/logs";
  try {
    platform::MakeFolders(dir, 0755);
  } catch (const std::system_error&) {
    return Logger::Discard();
  }
  std::tm tm = LocalTime(now());
  std::string path = fmt::format("{}/launcher-{:04}{:02}{:02}.log", dir, tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday);
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Logger::Discard();
  return std::make_shared<Logger>(fd, true, now);
}

std::shared_ptr<Logger> OpenLog(const std::string& data_dir) {
  if (Headless()) {
    return OpenLogFile(data_dir, [] { return std::chrono::system_clock::now(); });
  }
  return std::make_shared<Logger>(STDERR_FILENO, false, nullptr);
}

}  // namespace desktop

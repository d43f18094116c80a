#include "runtime/record/run_log.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <list>
#include <unordered_map>

#include "base/hex.h"
#include "base/random.h"
#include "platform/paths.h"
#include "runtime/pyval/pyval.h"

namespace runtime {
namespace {

constexpr size_t kBufferBytes = 65536;
constexpr int kFlushLines = 100;
constexpr auto kTick = std::chrono::seconds(1);

int OpenAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write errors are not reported
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

int64_t SecondsOf(base::Clock::WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The line kind of the manifest and runs.jsonl.
pyjson::ObjectPtr ManifestLine(std::string_view kind, const std::string& run_id,
                               const base::Clock& clock) {
  auto line = pyjson::NewObjectSize(4);
  line->Set("kind", kind).Set("run_id", run_id).Set("at", base::ISOTime(clock.Now()));
  return line;
}

// The generator signal events of one IED and second.
struct Window {
  std::string ied;
  int64_t second = 0;
  int64_t samples = 0;
  pyjson::Value from_id;
  pyjson::Value to_id;
  pyjson::ObjectPtr values = pyjson::NewObject();
};

class Summaries {
 public:
  void Add(const pyjson::Object& record, int64_t second) {
    const std::string& ied = pyval::Str(&record, "ied_id");
    auto it = newest_.find(ied);
    Window* w = it == newest_.end() ? nullptr : it->second;
    if (!w || w->second != second) {
      open_.push_back(Window{ied, second, 0, record.Get("id").value_or(pyjson::Value()), {}, {}});
      w = &open_.back();
      w->values = pyjson::NewObject();
      newest_[ied] = w;
    }
    w->samples++;
    w->to_id = record.Get("id").value_or(pyjson::Value());
    w->values->Set(pyval::Str(&record, "ref"), record.Get("value").value_or(pyjson::Value()));
  }

  // The summary lines of the windows that are due, in the order of their opening.
  std::vector<pyjson::ObjectPtr> Due(int64_t second, bool all) {
    std::vector<pyjson::ObjectPtr> out;
    for (auto it = open_.begin(); it != open_.end();) {
      if (!all && it->second >= second) {
        ++it;
        continue;
      }
      auto n = newest_.find(it->ied);
      if (n != newest_.end() && n->second == &*it) newest_.erase(n);
      auto line = pyjson::NewObjectSize(8);
      line->Set("kind", "signal_summary")
          .Set("ied_id", it->ied)
          .Set("source", "generator")
          .Set("second", it->second)
          .Set("samples", it->samples)
          .Set("from_id", it->from_id)
          .Set("to_id", it->to_id)
          .Set("values", it->values);
      out.push_back(std::move(line));
      it = open_.erase(it);
    }
    return out;
  }

 private:
  std::list<Window> open_;
  std::unordered_map<std::string, Window*> newest_;
};

// The event files of one run: numbered segments of at most kSegmentLimit bytes, written
// through a buffer.
class Segment {
 public:
  Segment(const std::string& run_id, const std::string& folder, const base::Clock& clock)
      : run_id_(run_id), folder_(folder), clock_(clock) {}
  ~Segment() { Close(); }

  void Write(const pyjson::Object& record) {
    std::string line;
    try {
      auto out = pyjson::NewObjectSize(record.Len() + 1);
      out->Set("run_id", run_id_);
      for (const auto& e : record.entries()) out->Set(e.key, e.value);
      line = pyjson::Compact(pyjson::Value(out));
    } catch (const pyjson::Error&) {
      return;  // a record that cannot be encoded is skipped
    }
    line += '\n';
    if (fd_ >= 0 && written_ + line.size() > kSegmentLimit) {
      Close();
      number_++;
      written_ = 0;
    }
    if (fd_ < 0) {
      const std::string name = fmt::format("events-{:04d}.jsonl", number_);
      fd_ = OpenAppend(folder_ + "/" + name);
      if (fd_ < 0) return;  // lost; the next record tries the same name again
      buffer_.clear();
      buffer_.reserve(kBufferBytes);
      auto opened = ManifestLine("segment_opened", run_id_, clock_);
      opened->Set("file", name);
      AppendLine(folder_ + "/manifest.jsonl", *opened);
    }
    Buffer(line);
    written_ += line.size();
    lines_++;
    const pyjson::Value* kind = record.Find("kind");
    const bool signal = kind && kind->IsString() && kind->AsString() == "signal";
    if (lines_ >= kFlushLines || !signal) {
      Flush();
      lines_ = 0;
    }
  }

  void Close() {
    if (fd_ < 0) return;
    Flush();
    ::close(fd_);
    fd_ = -1;
  }

 private:
  // Like a buffered writer: a line that does not fit writes the buffer out first, and a line
  // larger than the buffer goes straight to the file.
  void Buffer(const std::string& line) {
    if (buffer_.size() + line.size() > kBufferBytes) Flush();
    if (line.size() > kBufferBytes) {
      WriteAll(fd_, line);
    } else {
      buffer_ += line;
    }
  }
  void Flush() {
    if (fd_ >= 0 && !buffer_.empty()) WriteAll(fd_, buffer_);
    buffer_.clear();
  }

  const std::string& run_id_;
  const std::string& folder_;
  const base::Clock& clock_;
  int fd_ = -1;
  std::string buffer_;
  int number_ = 0;
  size_t written_ = 0;
  int lines_ = 0;
};

// The whole second of a record's numeric "timestamp".
std::optional<int64_t> EventSecond(const pyjson::Object& record) {
  const pyjson::Value* ts = record.Find("timestamp");
  if (!ts) return std::nullopt;
  auto [f, ok] = pyval::Float(*ts);
  if (!ok || !std::isfinite(f)) return std::nullopt;
  return static_cast<int64_t>(std::floor(f));
}

bool Summarised(const pyjson::Object& record) {
  const pyjson::Value* kind = record.Find("kind");
  const pyjson::Value* source = record.Find("source");
  return kind && kind->IsString() && kind->AsString() == "signal" && source && source->IsString() &&
         source->AsString() == "generator";
}

}  // namespace

void AppendLine(const std::string& path, const pyjson::Object& line) {
  std::string text;
  try {
    text = line.MarshalJSON();
  } catch (const pyjson::Error&) {
    return;
  }
  text += '\n';
  const int fd = OpenAppend(path);
  if (fd < 0) return;
  WriteAll(fd, text);
  ::close(fd);
}

RunLog::RunLog(std::string root, std::string run_id, const base::Clock& clock)
    : root_(std::move(root)),
      run_id_(std::move(run_id)),
      path_(root_ + "/" + run_id_),
      clock_(clock),
      records_(kRunLogQueue) {}

std::unique_ptr<RunLog> RunLog::Open(const std::string& root, const std::string& application,
                                     const base::Clock& clock) {
  std::unique_ptr<RunLog> log(new RunLog(root, base::HexLower(base::RandomBytes(16)), clock));
  platform::MakeFolders(log->path_, 0755);
  auto started = ManifestLine("run_started", log->run_id_, clock);
  started->Set("application", application.empty() ? "unknown" : application);
  AppendLine(log->path_ + "/manifest.jsonl", *started);
  AppendLine(root + "/runs.jsonl", *started);
  log->writer_ = std::thread([raw = log.get()] { raw->Run(); });
  return log;
}

RunLog::~RunLog() { Close(); }

void RunLog::Write(pyjson::ObjectPtr record) { records_.Push(std::move(record)); }

void RunLog::Close() {
  records_.Close();
  if (writer_.joinable()) writer_.join();
}

void RunLog::Run() {
  Segment segment(run_id_, path_, clock_);
  Summaries summaries;
  auto write_due = [&](int64_t second, bool all) {
    for (const auto& line : summaries.Due(second, all)) segment.Write(*line);
  };
  auto next_tick = std::chrono::steady_clock::now() + kTick;
  for (;;) {
    std::optional<pyjson::ObjectPtr> record = records_.PopUntil(next_tick);
    if (record) {
      const pyjson::Object& r = **record;
      const std::optional<int64_t> second = EventSecond(r);
      if (second) write_due(*second, false);
      if (second && Summarised(r)) {
        summaries.Add(r, *second);
      } else {
        segment.Write(r);
      }
    } else if (records_.Drained()) {
      break;
    }
    // Ticks also come while records keep arriving.
    if (const auto now = std::chrono::steady_clock::now(); now >= next_tick) {
      write_due(SecondsOf(clock_.Now()) - 1, false);
      next_tick += kTick;
      if (next_tick <= now) next_tick = now + kTick;
    }
  }
  write_due(0, true);
  segment.Close();
  auto closed = ManifestLine("run_closed", run_id_, clock_);
  AppendLine(path_ + "/manifest.jsonl", *closed);
  AppendLine(root_ + "/runs.jsonl", *closed);
}

}  // namespace runtime

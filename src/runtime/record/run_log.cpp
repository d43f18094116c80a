#include "runtime/record/run_log.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <list>
#include <unordered_map>

#include "base/hex.h"
#include "base/random.h"
#include "platform/paths.h"
#include "runtime/pyval/pyval.h"
#include "runtime/record/run_budget.h"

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

// The compact line of a record with the run id first and a line feed; nullopt when the record
// cannot be encoded.
std::optional<std::string> EncodeLine(const std::string& run_id, const pyjson::Object& record) {
  try {
    auto out = pyjson::NewObjectSize(record.Len() + 1);
    out->Set("run_id", run_id);
    for (const auto& e : record.entries()) out->Set(e.key, e.value);
    std::string line = pyjson::Compact(pyjson::Value(out));
    line += '\n';
    return line;
  } catch (const pyjson::Error&) {
    return std::nullopt;
  }
}

bool IsKind(const pyjson::Object& record, std::string_view kind) {
  const pyjson::Value* k = record.Find("kind");
  return k && k->IsString() && k->AsString() == kind;
}

// The address part of a peer text ("a.b.c.d:port", "[v6]:port"): a peer that reconnects from
// new ports is one peer.
std::string PeerHost(const pyjson::Value* peer) {
  const std::string* text = peer ? peer->GetString() : nullptr;
  if (!text) return {};
  if (text->starts_with('[')) {
    const size_t close = text->find(']');
    return close == std::string::npos ? *text : text->substr(0, close + 1);
  }
  const size_t colon = text->rfind(':');
  return colon == std::string::npos ? *text : text->substr(0, colon);
}

// The worker events of the current second: the first ones are written as they are, within a
// share of lines and bytes a second (and a few per IED, event and peer); the others are counted,
// one count per IED, event and peer, and past a number of counts one count for all the rest.
class WorkerFolds {
 public:
  explicit WorkerFolds(const RunLogLimits& limits) : limits_(limits) {}

  // Whether the record goes out as its own line; otherwise it was counted. Records of an
  // earlier second than the newest seen count towards the newest.
  bool Admit(const pyjson::Object& record, int64_t second, size_t line_bytes) {
    // A record of a second already written out (it came late) is only counted.
    const bool late = flushed_ != kNone && second <= flushed_;
    if (second > second_) second_ = second;
    const std::string ied = pyval::Str(&record, "ied_id");
    const std::string kind = pyval::Str(&record, "kind");
    const bool connection = kind == "connection";
    std::string peer = connection ? PeerHost(record.Find("peer")) : std::string();
    std::string key = ied;
    key.append(1, '\0').append(kind).append(1, '\0').append(peer);
    if (!late && lines_ < limits_.worker_lines && bytes_ + line_bytes <= limits_.worker_bytes) {
      auto it = own_.find(key);
      if (it == own_.end() || it->second < limits_.worker_lines_per_key) {
        if (it == own_.end()) it = own_.emplace(key, 0).first;
        it->second++;
        lines_++;
        bytes_ += line_bytes;
        return true;
      }
    }
    Count* count = nullptr;
    if (auto it = counts_.find(key); it != counts_.end()) {
      count = &it->second;
    } else if (counts_.size() < limits_.worker_summaries) {
      count = &counts_.emplace(key, Count{}).first->second;
      count->ied = ied;
      count->kind = kind;
      count->connection = connection;
      count->peer = std::move(peer);
      order_.push_back(count);
    } else {
      count = &rest_;
    }
    const pyjson::Value id = record.Get("id").value_or(pyjson::Value());
    if (count->events == 0) count->from_id = id;
    count->to_id = id;
    count->events++;
    if (connection) {
      const pyjson::Value* connected = record.Find("connected");
      (connected && connected->IsBool() && connected->AsBool() ? count->connected
                                                               : count->closed)++;
    }
    return false;
  }

  // The count lines of the current second when it is before `second` (or `all`), in the order
  // of their opening and the rest last; the second starts afresh then.
  std::vector<pyjson::ObjectPtr> Due(int64_t second, bool all) {
    std::vector<pyjson::ObjectPtr> out;
    if (second_ == kNone || (!all && second_ >= second)) return out;
    for (const Count* c : order_) out.push_back(Line(*c, false));
    if (rest_.events > 0) out.push_back(Line(rest_, true));
    own_.clear();
    counts_.clear();
    order_.clear();
    rest_ = Count{};
    lines_ = 0;
    bytes_ = 0;
    flushed_ = std::max(flushed_, second_);
    second_ = kNone;
    return out;
  }

 private:
  static constexpr int64_t kNone = INT64_MIN;
  struct Count {
    std::string ied;
    std::string kind;
    bool connection = false;
    std::string peer;
    int64_t events = 0;
    int64_t connected = 0;
    int64_t closed = 0;
    pyjson::Value from_id;
    pyjson::Value to_id;
  };

  pyjson::ObjectPtr Line(const Count& c, bool rest) const {
    auto line = pyjson::NewObjectSize(10);
    line->Set("kind", "event_summary");
    if (rest) {
      line->Set("ied_id", pyjson::Value()).Set("event", pyjson::Value());
    } else {
      line->Set("ied_id", c.ied).Set("event", c.kind);
      if (c.connection) line->Set("peer", c.peer);
    }
    line->Set("second", second_).Set("count", c.events);
    if (c.connection) line->Set("connected", c.connected).Set("closed", c.closed);
    line->Set("from_id", c.from_id).Set("to_id", c.to_id);
    return line;
  }

  const RunLogLimits& limits_;
  int64_t second_ = kNone;
  int64_t flushed_ = kNone;
  size_t lines_ = 0;
  size_t bytes_ = 0;
  std::unordered_map<std::string, size_t> own_;
  std::unordered_map<std::string, Count> counts_;
  std::vector<const Count*> order_;
  Count rest_;
};

// The manifest of one run. It grows by a line at each segment opened or removed; past its limit
// it is written again with the start, one line that counts the removed segments and the lines
// of the segments kept.
class Manifest {
 public:
  Manifest(std::string path, std::string started_line, const RunLogLimits& limits)
      : path_(std::move(path)), started_(std::move(started_line)), limits_(limits) {
    bytes_ = started_.size();
  }

  size_t Bytes() const { return bytes_; }

  void Opened(const std::string& file, const pyjson::Object& line) {
    opened_.emplace_back(file, Append(line));
    Bound();
  }
  // The segment file was removed; the line tells so and how many were removed in all.
  void Removed(const std::string& file, const pyjson::Object& line) {
    removed_line_ = Append(line);
    std::erase_if(opened_, [&](const auto& entry) { return entry.first == file; });
    Bound();
  }
  void Closed(const pyjson::Object& line) { Append(line); }

 private:
  std::string Append(const pyjson::Object& line) {
    std::string text;
    try {
      text = line.MarshalJSON() + "\n";
    } catch (const pyjson::Error&) {
      return {};
    }
    const int fd = OpenAppend(path_);
    if (fd < 0) return text;
    WriteAll(fd, text);
    ::close(fd);
    bytes_ += text.size();
    return text;
  }

  void Bound() {
    if (bytes_ <= limits_.manifest_bytes) return;
    std::string text = started_;
    text += removed_line_;
    for (const auto& [file, line] : opened_) text += line;
    if (detail::ReplaceFile(path_, text)) bytes_ = text.size();
  }

  std::string path_;
  std::string started_;
  const RunLogLimits& limits_;
  size_t bytes_ = 0;
  std::string removed_line_;
  std::deque<std::pair<std::string, std::string>> opened_;
};

// The event files of one run: numbered segments of at most the segment limit, written through
// a buffer, the oldest removed while the run's files would pass its budget.
class Segment {
 public:
  Segment(const std::string& run_id, const std::string& folder, const base::Clock& clock,
          const RunLogLimits& limits, Manifest& manifest, const RunLog::Notice& notice)
      : run_id_(run_id),
        folder_(folder),
        clock_(clock),
        limits_(limits),
        manifest_(manifest),
        notice_(notice) {}
  ~Segment() { Close(); }

  void Write(const pyjson::Object& record) {
    std::optional<std::string> line = EncodeLine(run_id_, record);
    // A record that cannot be encoded is skipped.
    if (line) WriteLine(*line, !IsKind(record, "signal"));
  }

  // One encoded line; `flush` writes the buffer out at once.
  void WriteLine(const std::string& line, bool flush) {
    if (fd_ >= 0 && written_ + line.size() > limits_.segment_bytes) {
      Close();
      closed_.emplace_back(Name(), written_);
      closed_bytes_ += written_;
      number_++;
      written_ = 0;
    }
    KeepWithinBudget(line.size());
    if (fd_ < 0) {
      const std::string name = Name();
      fd_ = OpenAppend(folder_ + "/" + name);
      if (fd_ < 0) return;  // lost; the next record tries the same name again
      buffer_.clear();
      buffer_.reserve(kBufferBytes);
      auto opened = ManifestLine("segment_opened", run_id_, clock_);
      opened->Set("file", name);
      manifest_.Opened(name, *opened);
    }
    Buffer(line);
    written_ += line.size();
    lines_++;
    if (lines_ >= kFlushLines || flush) {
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

  // The removals not yet told, told now (at the close).
  void NoteRest() { Note(); }

 private:
  std::string Name() const { return fmt::format("events-{:04d}.jsonl", number_); }

  // Removes the oldest segments left behind while they, the open one with the next line and the
  // manifest would pass the run's budget.
  void KeepWithinBudget(size_t next) {
    std::vector<std::string> removed;
    uint64_t bytes = 0;
    while (!closed_.empty() &&
           closed_bytes_ + written_ + next + manifest_.Bytes() > limits_.run_bytes) {
      auto [name, size] = closed_.front();
      closed_.pop_front();
      closed_bytes_ -= size;
      ::unlink((folder_ + "/" + name).c_str());
      removed_in_all_++;
      auto line = ManifestLine("segments_removed", run_id_, clock_);
      auto files = pyjson::NewList();
      files->push_back(name);
      line->Set("files", files).Set("count", removed_in_all_);
      manifest_.Removed(name, *line);
      removed.push_back(name);
      bytes += size;
    }
    if (removed.empty()) return;
    noted_files_.insert(noted_files_.end(), removed.begin(), removed.end());
    noted_bytes_ += bytes;
    // The user hears of the first removal at once and of later ones at most once a minute.
    const auto now = std::chrono::steady_clock::now();
    if (noted_ && now - last_note_ < kNoteEvery) return;
    Note();
    noted_ = true;
    last_note_ = now;
  }

  void Note() {
    if (!notice_ || noted_files_.empty()) return;
    auto payload = pyjson::NewObjectSize(4);
    auto files = pyjson::NewList();
    for (const auto& f : noted_files_) files->push_back(f);
    payload->Set("run_id", run_id_)
        .Set("message",
             fmt::format("The run log keeps the newest {} MiB of each run: the oldest events of "
                         "this run were removed ({} segment files).",
                         limits_.run_bytes >> 20, noted_files_.size()))
        .Set("removed", files)
        .Set("bytes", static_cast<int64_t>(noted_bytes_));
    noted_files_.clear();
    noted_bytes_ = 0;
    notice_(payload);
  }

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

  static constexpr auto kNoteEvery = std::chrono::minutes(1);

  const std::string& run_id_;
  const std::string& folder_;
  const base::Clock& clock_;
  const RunLogLimits& limits_;
  Manifest& manifest_;
  const RunLog::Notice& notice_;
  int fd_ = -1;
  std::string buffer_;
  int number_ = 0;
  size_t written_ = 0;
  int lines_ = 0;
  std::deque<std::pair<std::string, size_t>> closed_;
  uint64_t closed_bytes_ = 0;
  int64_t removed_in_all_ = 0;
  std::vector<std::string> noted_files_;
  uint64_t noted_bytes_ = 0;
  bool noted_ = false;
  std::chrono::steady_clock::time_point last_note_;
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
  const pyjson::Value* source = record.Find("source");
  return IsKind(record, "signal") && source && source->IsString() &&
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

RunLog::RunLog(std::string root, std::string run_id, const base::Clock& clock, Notice notice,
               const RunLogLimits& limits)
    : root_(std::move(root)),
      run_id_(std::move(run_id)),
      path_(root_ + "/" + run_id_),
      clock_(clock),
      notice_(std::move(notice)),
      limits_(limits),
      records_(kRunLogQueue) {}

std::unique_ptr<RunLog> RunLog::Open(const std::string& root, const std::string& application,
                                     const base::Clock& clock, Notice notice, RunLogLimits limits) {
  // The other runs leave room for this one's budget.
  const uint64_t others =
      limits.all_bytes > limits.run_bytes ? limits.all_bytes - limits.run_bytes : 0;
  const detail::Removed removed =
      detail::PruneRuns(root, others, limits.max_runs > 0 ? limits.max_runs - 1 : 0);
  std::unique_ptr<RunLog> log(
      new RunLog(root, base::HexLower(base::RandomBytes(16)), clock, std::move(notice), limits));
  platform::MakeFolders(log->path_, 0755);
  detail::MarkOpen(log->run_id_);
  auto started = ManifestLine("run_started", log->run_id_, clock);
  started->Set("application", application.empty() ? "unknown" : application);
  AppendLine(log->path_ + "/manifest.jsonl", *started);
  detail::TrimIndex(root, limits.index_bytes);
  AppendLine(root + "/runs.jsonl", *started);
  try {
    log->started_line_ = started->MarshalJSON() + "\n";
  } catch (const pyjson::Error&) {
  }
  if (!removed.names.empty() && log->notice_) {
    auto payload = pyjson::NewObjectSize(4);
    auto names = pyjson::NewList();
    for (const auto& name : removed.names) names->push_back(name);
    payload->Set("run_id", log->run_id_)
        .Set("message", fmt::format("The run logs keep at most {} MiB and {} runs: the logs of "
                                    "the {} oldest runs were removed.",
                                    limits.all_bytes >> 20, limits.max_runs, removed.names.size()))
        .Set("removed", names)
        .Set("bytes", static_cast<int64_t>(removed.bytes));
    log->notice_(payload);
  }
  log->writer_ = std::thread([raw = log.get()] { raw->Run(); });
  return log;
}

RunLog::~RunLog() { Close(); }

void RunLog::Write(pyjson::ObjectPtr record, Source source) {
  records_.Push(Queued{std::move(record), source});
}

void RunLog::Close() {
  records_.Close();
  if (writer_.joinable()) writer_.join();
}

void RunLog::Run() {
  Manifest manifest(path_ + "/manifest.jsonl", started_line_, limits_);
  Segment segment(run_id_, path_, clock_, limits_, manifest, notice_);
  Summaries summaries;
  WorkerFolds folds(limits_);
  auto write_due = [&](int64_t second, bool all) {
    for (const auto& line : summaries.Due(second, all)) segment.Write(*line);
    for (const auto& line : folds.Due(second, all)) segment.Write(*line);
  };
  auto next_tick = std::chrono::steady_clock::now() + kTick;
  for (;;) {
    std::optional<Queued> queued = records_.PopUntil(next_tick);
    if (queued) {
      const pyjson::Object& r = *queued->record;
      const std::optional<int64_t> second = EventSecond(r);
      if (second) write_due(*second, false);
      if (second && Summarised(r)) {
        summaries.Add(r, *second);
      } else if (queued->source == Source::kWorker) {
        // A worker event without a time counts towards the newest second.
        std::optional<std::string> line = EncodeLine(run_id_, r);
        if (line && folds.Admit(r, second.value_or(0), line->size())) {
          segment.WriteLine(*line, !IsKind(r, "signal"));
        }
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
  segment.NoteRest();
  auto closed = ManifestLine("run_closed", run_id_, clock_);
  manifest.Closed(*closed);
  AppendLine(root_ + "/runs.jsonl", *closed);
  detail::MarkClosed(run_id_);
}

}  // namespace runtime

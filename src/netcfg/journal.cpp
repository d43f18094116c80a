#include "netcfg/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

#include "apperr/error.h"
#include "base/clock.h"
#include "base/parallel.h"
#include "netcfg/changeplan.h"
#include "netcfg/helper.h"
#include "netcfg/items.h"
#include "netcfg/values.h"
#include "pycompat/pycompat.h"
#include "store/fileio/fileio.h"

namespace netcfg {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEvents[] = {"applied", "removed", "failed", "skipped", "requested"};

// The process-wide state of the late results, guarded by one lock taken before any journal's.
std::mutex late_mu;
std::set<std::string> waiting_requests;
std::set<std::string> seen_results;

// Each byte of a bad UTF-8 sequence counts as one character.
std::string CutResult(std::string_view text, size_t n) {
  size_t at = 0;
  for (size_t count = 0; at < text.size() && count < n; ++count) {
    const size_t len = pycompat::IsValidUTF8(text.substr(at, 1)) ? 1 : [&] {
      for (size_t k = 2; k <= 4 && at + k <= text.size(); ++k) {
        if (pycompat::IsValidUTF8(text.substr(at, k))) return k;
      }
      return size_t{1};
    }();
    at += len;
  }
  return std::string(text.substr(0, at));
}

void MakePrivateFolders(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::system_error(ec, "mkdir " + folder);
  // Never through a link, and only a folder of this process's user: an elevated process must
  // not change the mode of whatever a link points at.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + folder);
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid()) fchmod(fd, 0700);
  close(fd);
}

// The journal and the helper's request and result files are only ever plain files that this
// program writes, in the user's own folders: a name there that is a link, a file of anybody but
// `owner`, a file with another name besides (a hard link to a file of root or of another user,
// which the owner may make where links are not protected) or anything but a plain file is
// never read or written (a root clean-up would read or change another user's files). All of it
// is judged on the opened descriptor, so a name swapped meanwhile changes nothing. With
// O_CREAT a missing file is made (never opened through an existing name) and given to `owner`.
// -1 with errno for one that does not exist or cannot be opened; throws std::runtime_error for
// one that is not the owner's plain file of one name. A descriptor's own path (a file its
// caller opened and checked) names that file, not a link to follow.
int OpenOwn(const std::string& path, int flags, uid_t owner) {
  constexpr std::string_view kDescriptors = "/proc/self/fd/";
  const bool descriptor =
      path.rfind(kDescriptors, 0) == 0 && path.find('/', kDescriptors.size()) == std::string::npos;
  if (!descriptor) flags |= O_NOFOLLOW;
  const bool create = (flags & O_CREAT) != 0;
  flags = (flags & ~O_CREAT) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = open(path.c_str(), flags);
  bool made = false;
  if (fd < 0 && errno == ENOENT && create) {
    fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    made = fd >= 0;
    // Made by another process meanwhile: opened as it is, and judged below.
    if (fd < 0 && errno == EEXIST) fd = open(path.c_str(), flags);
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (made && geteuid() != owner && fchown(fd, owner, static_cast<gid_t>(-1)) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner || st.st_nlink != 1) {
    close(fd);
    throw std::runtime_error(path +
                             " is not a plain file of its user's own with a single name, "
                             "so it was neither read nor changed");
  }
  return fd;
}

// The path of an open descriptor: what it names is the opened file, whatever its name becomes.
std::string FDPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The whole plain file, or nullopt when it does not exist.
std::optional<std::string> ReadOwn(const std::string& path, uid_t owner) {
  const int fd = OpenOwn(path, O_RDONLY, owner);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "open " + path);
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  std::optional<std::string> bytes = store::fileio::ReadIfExists(FDPath(fd));
  if (!bytes) throw std::system_error(ENOENT, std::generic_category(), "open " + FDPath(fd));
  return bytes;
}

std::string TextOrRepr(const pyjson::Value& v) { return v.IsString() ? v.AsString() : PyRepr(v); }

std::vector<pyjson::ObjectPtr> ObjectsOf(const pyjson::Value* v) {
  std::vector<pyjson::ObjectPtr> out;
  if (!v) return out;
  if (v->IsObject()) out.push_back(v->AsObject());
  if (v->IsList()) {
    for (const pyjson::Value& e : *v->AsList()) {
      if (e.IsObject()) out.push_back(e.AsObject());
    }
  }
  return out;
}

}  // namespace

Journal::Journal(std::string path, Now now, long owner)
    : path_(std::move(path)),
      now_(std::move(now)),
      owner_(owner < 0 ? geteuid() : static_cast<uid_t>(owner)) {}

std::string Journal::PathIn(const std::string& data_dir) {
  return (fs::path(data_dir) / "network" / "journal.jsonl").string();
}

pyjson::ObjectPtr Journal::Append(const std::string& event, pyjson::ObjectPtr item,
                                  const std::string& fingerprint, const pyjson::Value& result) {
  return AppendAll({{event, std::move(item), fingerprint, result}}).front();
}

std::vector<pyjson::ObjectPtr> Journal::AppendAll(const std::vector<Entry>& entries) {
  std::vector<pyjson::ObjectPtr> records;
  std::string line;
  for (const Entry& e : entries) {
    if (std::find(std::begin(kEvents), std::end(kEvents), e.event) == std::end(kEvents)) {
      throw apperr::ValueError("Unknown journal event");
    }
    pyjson::ObjectPtr record = pyjson::NewObjectSize(5);
    record->Set("at", base::ISOTime(now_()));
    record->Set("event", e.event);
    record->Set("fingerprint", e.fingerprint);
    record->Set("item", e.item);
    record->Set("result", CutResult(TextOrRepr(e.result), kMessageLimit));
    line += DumpsSorted(record) + "\r\n";
    records.push_back(std::move(record));
  }
  if (records.empty()) return records;

  std::lock_guard lock(mu_);
  MakePrivateFolders(fs::path(path_).parent_path().string());
  const int fd = OpenOwn(path_, O_RDWR | O_CREAT, owner_);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path_);
  // A torn last line (a crash in the middle of an append) is closed with a bare LF, so that the
  // new record stands on a line of its own and the torn one stays recognisable as torn.
  bool torn = false;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    torn = pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
  }
  // Appended to the file just opened and checked, never to what its name may name by now.
  store::fileio::AppendFile file;
  try {
    file = store::fileio::AppendFile::Open(FDPath(fd));
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  file.Append(torn ? "\n" + line : line);
  file.Close();
  return records;
}

std::vector<pyjson::ObjectPtr> Journal::Records() const {
  std::optional<std::string> bytes;
  {
    std::lock_guard lock(mu_);
    bytes = ReadOwn(path_, owner_);
  }
  if (!bytes) return {};
  return Parse(*bytes);
}

std::string Journal::WholeLinesFrom(int64_t offset) const {
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    const int fd = OpenOwn(path_, O_RDONLY, owner_);
    if (fd < 0) {
      if (errno == ENOENT) return {};
      throw std::system_error(errno, std::generic_category(), "open " + path_);
    }
    // Read straight into the text at its known size; a file that grows meanwhile is read on
    // to its end all the same.
    struct stat st {};
    size_t want = 65536;
    if (fstat(fd, &st) == 0 && st.st_size > offset) {
      want = static_cast<size_t>(st.st_size - offset) + 1;
    }
    size_t have = 0;
    bytes.resize(want);
    for (;;) {
      if (have == bytes.size()) bytes.resize(bytes.size() * 2);
      const ssize_t n =
          pread(fd, bytes.data() + have, bytes.size() - have, offset + static_cast<int64_t>(have));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        close(fd);
        throw std::system_error(err, std::generic_category(), "read " + path_);
      }
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    close(fd);
    bytes.resize(have);
  }
  // A line still being written stays for the next read.
  const size_t end = bytes.rfind('\n');
  bytes.resize(end == std::string::npos ? 0 : end + 1);
  return bytes;
}

std::vector<pyjson::ObjectPtr> Journal::RecordsFrom(int64_t& offset) const {
  const std::string bytes = WholeLinesFrom(offset);
  std::vector<pyjson::ObjectPtr> out = Parse(bytes);
  offset += static_cast<int64_t>(bytes.size());
  return out;
}

std::vector<pyjson::ObjectPtr> Journal::Parse(std::string_view bytes) const {
  std::vector<pyjson::ObjectPtr> out;
  std::vector<std::optional<pyjson::ObjectPtr>> kept;
  Parse(bytes, PickInto<pyjson::ObjectPtr>(out, kept, [](pyjson::ObjectPtr r) { return r; }));
  return out;
}

void Journal::Parse(std::string_view bytes, const Sink& sink) const {
  // Every record ends in CR LF. A line without it (at the end of the file, or closed by the
  // bare LF that Append puts after it) is what a crash in the middle of an append left.
  struct Segment {
    std::string_view text;
    bool whole = false;
    // Filled by the decoding: a plain line's record went to the sink, or why it is none.
    enum { kBlank, kRecord, kTorn, kNoJSON, kNoObject, kSplit } state = kBlank;
    std::string error;
  };
  std::vector<Segment> segments;
  segments.reserve(static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    Segment& seg = segments.emplace_back();
    seg.text = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    seg.whole = lf != std::string_view::npos && !seg.text.empty() && seg.text.back() == '\r';
    if (seg.whole) seg.text.remove_suffix(1);
  }
  sink.lines(segments.size());
  // Records are written ASCII-only: a segment of printable ASCII is one line, and only blanks
  // can make it empty. Those are decoded in place, side by side in large journals, and handed
  // to the sink on the thread that decoded them; anything else is split as the line rules
  // say, in file order below.
  constexpr size_t kChunk = 1024;
  const size_t chunks = (segments.size() + kChunk - 1) / kChunk;
  base::EachInParallel(chunks, [&segments, &sink](size_t chunk) {
    const size_t end = std::min(segments.size(), (chunk + 1) * kChunk);
    for (size_t k = chunk * kChunk; k < end; ++k) {
      Segment& seg = segments[k];
      if (!std::all_of(seg.text.begin(), seg.text.end(),
                       [](char c) { return c >= 0x20 && c < 0x7f; })) {
        seg.state = Segment::kSplit;
        continue;
      }
      if (seg.text.find_first_not_of(' ') == std::string_view::npos) continue;
      pyjson::Value v;
      try {
        v = pyjson::Decode(seg.text);
      } catch (const pyjson::Error& e) {
        seg.state = seg.whole ? Segment::kNoJSON : Segment::kTorn;
        seg.error = e.what();
        continue;
      } catch (const std::exception& e) {
        seg.state = Segment::kNoJSON;
        seg.error = e.what();
        continue;
      }
      if (!v.IsObject()) {
        seg.state = Segment::kNoObject;
        continue;
      }
      seg.state = Segment::kRecord;
      sink.keep(k, v.AsObject());
    }
  });
  // A line feed never lies inside a UTF-8 sequence and plain lines are ASCII, so the text is
  // valid UTF-8 exactly when its other lines are.
  for (const Segment& seg : segments) {
    if (seg.state == Segment::kSplit && !pycompat::IsValidUTF8(seg.text)) {
      throw apperr::ValueError("'utf-8' codec can't decode the network journal");
    }
  }
  auto torn = [this] {
    if (log) log("A record of " + path_ + " was cut short by a crash and is skipped");
  };
  for (size_t k = 0; k < segments.size(); ++k) {
    const Segment& seg = segments[k];
    switch (seg.state) {
      case Segment::kBlank:
        break;
      case Segment::kRecord:
        sink.kept(k);
        break;
      case Segment::kTorn:
        torn();
        break;
      case Segment::kNoJSON:
        throw apperr::ValueError(seg.error);
      case Segment::kNoObject:
        throw apperr::ValueError("journal record is not an object");
      case Segment::kSplit: {
        std::string text(seg.text);
        std::replace(text.begin(), text.end(), '\r', '\n');
        for (const std::string& line : PySplitlines(text)) {
          if (PyStrip(line).empty()) continue;
          pyjson::Value v;
          try {
            v = pyjson::Decode(line);
          } catch (const pyjson::Error& e) {
            if (seg.whole) throw apperr::ValueError(e.what());
            torn();
            continue;
          }
          if (!v.IsObject()) throw apperr::ValueError("journal record is not an object");
          sink.give(v.AsObject());
        }
        break;
      }
    }
  }
}

std::vector<pyjson::ObjectPtr> Journal::Outstanding() const {
  pyjson::Object fold;
  for (const pyjson::ObjectPtr& record : Records()) {
    const pyjson::Value* item = record->Find("item");
    if (!item) throw apperr::KeyError("item");
    if (!item->IsObject()) throw apperr::ValueError("journal item is not an object");
    const pyjson::Value* owned = item->AsObject()->Find("owned");
    if (!owned || !Truthy(*owned)) continue;
    const pyjson::Value* event = record->Find("event");
    if (!event) throw apperr::KeyError("event");
    if (!event->IsString()) continue;
    if (event->AsString() == "applied") {
      fold.Set(ItemKey(*item->AsObject()), *item);
    } else if (event->AsString() == "removed") {
      fold.Delete(ItemKey(*item->AsObject()));
    }
  }
  std::vector<pyjson::ObjectPtr> out;
  for (const auto& entry : fold.entries()) out.push_back(entry.value.AsObject());
  return out;
}

std::vector<pyjson::ObjectPtr> Journal::Leftovers(
    const std::function<bool(const pyjson::Object&)>& filter) const {
  std::vector<pyjson::ObjectPtr> out;
  for (pyjson::ObjectPtr& item : Outstanding()) {
    if (filter(*item)) out.push_back(std::move(item));
  }
  return out;
}

std::map<std::string, pyjson::ObjectPtr> ReadHelperResult(const std::string& path, long owner) {
  const std::optional<std::string> text =
      ReadOwn(path, owner < 0 ? geteuid() : static_cast<uid_t>(owner));
  if (!text) throw apperr::New(kNoHelperResult);
  pyjson::Value v;
  try {
    v = pyjson::Decode(*text);
  } catch (const pyjson::Error& e) {
    throw apperr::ValueError(e.what());
  }
  if (!v.IsObject()) throw apperr::ValueError("helper result is not an object");
  const pyjson::Object& result = *v.AsObject();
  if (const pyjson::Value* refused = result.Find("refused"); refused && Truthy(*refused)) {
    throw apperr::New("The network helper refused the request: " + Field(result, "reason"));
  }
  const pyjson::Value* results = result.Find("results");
  if (!results) throw apperr::KeyError("results");
  std::map<std::string, pyjson::ObjectPtr> out;
  for (const pyjson::ObjectPtr& entry : ObjectsOf(results)) {
    if (!entry->Has("key")) throw apperr::KeyError("key");
    out[Field(*entry, "key")] = entry;
  }
  return out;
}

pyjson::ListPtr JournalResults(Journal& journal, const std::string& action,
                               const std::vector<pyjson::ObjectPtr>& items,
                               const std::string& fingerprint,
                               const std::map<std::string, pyjson::ObjectPtr>& results) {
  const bool apply = action == "apply";
  auto out = std::make_shared<pyjson::List>();
  for (const pyjson::ObjectPtr& item : items) {
    const std::string key = ItemKey(*item);
    pyjson::ObjectPtr result;
    if (auto found = results.find(key); found != results.end()) {
      result = found->second;
    } else {
      result = pyjson::NewObjectSize(2);
      result->Set("ok", false);
      result->Set("message", "No result");
    }
    const pyjson::Value* ok = result->Find("ok");
    if (!ok) throw apperr::KeyError("ok");
    const pyjson::Value* message = result->Find("message");
    journal.Append(Truthy(*ok) ? (apply ? "applied" : "removed") : "failed", item, fingerprint,
                   message ? *message : pyjson::Value(""));
    pyjson::ObjectPtr entry = pyjson::NewObjectSize(result->Len() + 1);
    for (const auto& e : result->entries()) entry->Set(e.key, e.value);
    entry->Set("description", apply ? Describe(*item) : DescribeRemoval(*item));
    out->push_back(entry);
  }
  return out;
}

void WaitFor(const std::string& request_path, bool waiting) {
  std::lock_guard lock(late_mu);
  if (waiting) {
    waiting_requests.insert(request_path);
  } else {
    waiting_requests.erase(request_path);
  }
}

std::string JournaledMark(const std::string& request_path) { return request_path + ".journaled"; }

void MarkJournaled(const std::string& request_path) {
  const std::string mark = JournaledMark(request_path);
  // Only ever made new: a name already there (whatever it names) is the mark, and is not opened.
  const int fd =
      open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) return;
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + mark);
  close(fd);
}

void CatchUp(Journal& journal, const std::string& requests_dir) {
  std::lock_guard lock(late_mu);
  constexpr std::string_view kSuffix = ".result.json";
  std::vector<std::string> kept;
  std::error_code ec;
  for (fs::directory_iterator it(requests_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) {
      continue;
    }
    const std::string result = it->path().string();
    const std::string request = result.substr(0, result.size() - kSuffix.size()) + ".json";
    if (seen_results.count(result) || waiting_requests.count(request)) continue;
    kept.push_back(result);
  }
  if (kept.empty()) return;
  (void)journal.Records();  // a journal that cannot be read stops the catch-up
  std::sort(kept.begin(), kept.end());
  for (const std::string& result : kept) {
    seen_results.insert(result);
    const std::string request = result.substr(0, result.size() - kSuffix.size()) + ".json";
    // A run journaled by its waiter (or an earlier catch-up) carries the mark; the same plan
    // applied again after a clean-up has a known fingerprint but is a new run all the same.
    if (fs::exists(JournaledMark(request), ec)) continue;
    const std::string file = fs::path(request).filename().string();
    const std::string action = file.substr(0, file.find('-'));
    if (action != "apply" && action != "remove") continue;
    pyjson::ObjectPtr q;
    try {
      const std::optional<std::string> text = ReadOwn(request, journal.Owner());
      if (!text) continue;
      const pyjson::Value v = pyjson::Decode(*text);
      if (!v.IsObject()) continue;
      q = v.AsObject();
    } catch (const std::exception&) {
      continue;
    }
    const pyjson::Value* q_action = q->Find("action");
    if (!q_action || !q_action->IsString() || q_action->AsString() != action) continue;
    const pyjson::Value* fp = q->Find("fingerprint");
    const std::string fingerprint = fp ? TextOrRepr(*fp) : "";
    if (fingerprint.empty()) continue;
    std::map<std::string, pyjson::ObjectPtr> results;
    try {
      results = ReadHelperResult(result, journal.Owner());
    } catch (const std::exception&) {
      continue;
    }
    JournalResults(journal, action, ObjectsOf(q->Find("items")), fingerprint, results);
    MarkJournaled(request);
  }
}

namespace detail {
void ForgetSeenResults() {
  std::lock_guard lock(late_mu);
  seen_results.clear();
}
}  // namespace detail

}  // namespace netcfg

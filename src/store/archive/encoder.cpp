#include "store/archive/encoder.h"

#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <semaphore>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "apperr/error.h"
#include "base/megabytes.h"
#include "pyjson/measure.h"

namespace store::archive {
namespace {

std::atomic<int64_t> g_max_project_bytes{kMaxProjectBytes};
std::atomic<int64_t> g_max_source_bytes{kMaxSourceBytes};

constexpr size_t kChunkBytes = 1'048'576;
constexpr size_t kMaxSources = 40;
constexpr size_t kMaxLiterals = 160;
constexpr uint64_t kSweepEvery = 8;
constexpr int kMemoDepth = 2;
// A memoised value whose text reaches this size is kept as segments of its own (its large
// members' segments and the text between them) instead of one text: a parent that changed is
// put together from its unchanged members' segments, texts, CRCs and deflate output.
constexpr size_t kCutBytes = 65'536;

// ---- CRC combination -------------------------------------------------------------------------

constexpr uint32_t kPoly = 0xEDB88320u;

constexpr uint32_t MultModP(uint32_t a, uint32_t b) {
  uint32_t m = 0x80000000u;
  uint32_t p = 0;
  for (;;) {
    if (a & m) {
      p ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    m >>= 1;
    b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
  }
  return p;
}

// x^(2^i) modulo the polynomial, for i = 0 to 31.
constexpr std::array<uint32_t, 32> kX2nTable = [] {
  std::array<uint32_t, 32> t{};
  uint32_t p = 0x40000000u;  // x^1
  t[0] = p;
  for (int i = 1; i < 32; ++i) t[i] = p = MultModP(p, p);
  return t;
}();

uint32_t X2nModP(uint64_t n, unsigned k) {
  uint32_t p = 0x80000000u;  // x^0
  while (n != 0) {
    if (n & 1) p = MultModP(kX2nTable[k & 31], p);
    n >>= 1;
    ++k;
  }
  return p;
}

uint32_t Crc32(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!bytes.empty()) {
    const auto n = static_cast<uInt>(std::min<size_t>(bytes.size(), 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), n);
    bytes.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

// ---- Deflate ---------------------------------------------------------------------------------

int UsableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// The process-wide limit on deflate runs and the pool of raw-deflate compressors.
class Deflaters {
 public:
  static Deflaters& Get() {
    static Deflaters* d = new Deflaters();  // lives until the process ends
    return *d;
  }

  int slots() const { return slots_; }

  // One independent raw deflate run at level 6 that ends in a sync flush.
  std::string DeflateFlushed(std::string_view in) {
    slot_.acquire();
    z_stream* z = Take();
    std::string out;
    out.resize(in.size() / 4 + 64);
    size_t used = 0;
    const auto* next = reinterpret_cast<const Bytef*>(in.data());
    size_t left = in.size();
    for (;;) {
      const auto feed = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
      z->next_in = const_cast<Bytef*>(next);
      z->avail_in = feed;
      const int flush = feed == left ? Z_SYNC_FLUSH : Z_NO_FLUSH;
      do {
        if (used == out.size()) out.resize(out.size() * 2);
        z->next_out = reinterpret_cast<Bytef*>(out.data() + used);
        z->avail_out = static_cast<uInt>(std::min<size_t>(out.size() - used, 1u << 30));
        const uInt before = z->avail_out;
        deflate(z, flush);  // cannot fail on a valid stream with room to write
        used += before - z->avail_out;
      } while (z->avail_out == 0 || z->avail_in != 0);
      next += feed;
      left -= feed;
      if (flush == Z_SYNC_FLUSH) break;
    }
    out.resize(used);
    Put(z);
    slot_.release();
    return out;
  }

 private:
  Deflaters() : slots_(UsableProcessors()), slot_(slots_) {}

  z_stream* Take() {
    {
      std::lock_guard lock(mu_);
      if (!pool_.empty()) {
        z_stream* z = pool_.back();
        pool_.pop_back();
        deflateReset(z);
        return z;
      }
    }
    auto* z = new z_stream{};
    if (deflateInit2(z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      delete z;
      throw std::bad_alloc();
    }
    return z;
  }
  void Put(z_stream* z) {
    std::lock_guard lock(mu_);
    pool_.push_back(z);
  }

  const int slots_;
  std::counting_semaphore<> slot_;
  std::mutex mu_;
  std::vector<z_stream*> pool_;
};

// Runs work(i) for i in [0, n) on up to `threads` tasks (the caller's included).
template <typename F>
void Parallel(size_t n, size_t threads, const F& work) {
  if (n == 0) return;
  threads = std::max<size_t>(1, std::min(n, threads));
  std::atomic<size_t> next{0};
  auto loop = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) work(i);
  };
  std::vector<std::jthread> helpers;
  helpers.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(loop);
  loop();
}

// ---- Segments --------------------------------------------------------------------------------

struct Segment {
  Segment(std::string bytes, bool keep) : raw(std::move(bytes)), keep_raw(keep) {
    crc = Crc32(raw);
    size = static_cast<int64_t>(raw.size());
  }

  // Compresses once; concurrent callers wait for the first. The bytes deflated are added to
  // `deflated`.
  void Compress(std::atomic<int64_t>& deflated) {
    std::call_once(once, [this, &deflated] {
      deflated.fetch_add(size, std::memory_order_relaxed);
      Deflaters& d = Deflaters::Get();
      if (raw.size() <= kChunkBytes) {
        compressed = d.DeflateFlushed(raw);
      } else {
        const size_t chunks = (raw.size() + kChunkBytes - 1) / kChunkBytes;
        std::vector<std::string> outs(chunks);
        Parallel(chunks, static_cast<size_t>(d.slots()), [&](size_t i) {
          outs[i] = d.DeflateFlushed(std::string_view(raw).substr(i * kChunkBytes, kChunkBytes));
        });
        size_t total = 0;
        for (const auto& o : outs) total += o.size();
        compressed.reserve(total);
        for (const auto& o : outs) compressed += o;
      }
      if (!keep_raw) std::string().swap(raw);
      done.store(true, std::memory_order_release);
    });
  }

  std::string raw;
  const bool keep_raw;
  uint32_t crc = 0;
  int64_t size = 0;
  std::once_flag once;
  std::atomic<bool> done{false};
  std::string compressed;
};
using SegmentPtr = std::shared_ptr<Segment>;
using Segments = std::vector<SegmentPtr>;

// A text being put together: whole segments, then an open tail. A large part is spliced in as
// its segments (the tail before it becomes a segment of its own), a small one is copied.
struct Rope {
  Segments parts;
  std::string tail;

  void Splice(const Segments& more) {
    Cut();
    parts.insert(parts.end(), more.begin(), more.end());
  }
  // Ends the tail as a segment.
  void Cut() {
    if (tail.empty()) return;
    parts.push_back(std::make_shared<Segment>(std::move(tail), true));
    tail.clear();
  }
  std::string Flat() const {
    std::string out;
    for (const auto& s : parts) out += s->raw;
    out += tail;
    return out;
  }
};

struct SourceEntry {
  // The text as the document held it: a shared text stays shared, so an unchanged text is
  // recognised without comparing its bytes.
  pyjson::Value text;
  SegmentPtr seg;
};

struct Identity {
  const void* ptr;
  int64_t size;
  bool operator==(const Identity&) const = default;
};
struct IdentityHash {
  size_t operator()(const Identity& id) const {
    return std::hash<const void*>()(id.ptr) ^
           (static_cast<size_t>(id.size) * 0x9E3779B97F4A7C15ull);
  }
};

struct MemoEntry {
  pyjson::Value value;  // keeps the value, and with it its address, alive
  // The text: one string when it is small, else its segments (with their CRCs and, once
  // compressed, their deflate output), which go back with the entry.
  std::shared_ptr<const std::string> data;
  std::shared_ptr<const Segments> parts;
  std::shared_ptr<const pyjson::Measure> measure;  // what opening the text builds
  uint64_t gen;
};

struct Plan {
  std::vector<SegmentPtr> segments;  // project.json
  std::vector<SegmentPtr> sources;   // one member each, in table order
  Checksum sum;
  int64_t source_bytes = 0;
  pyjson::Measure measure;  // what decoding project.json builds
};

const char* NonFinite(double f) {
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  return nullptr;
}

}  // namespace

void CheckFinite(const pyjson::Value& v) {
  if (const double* f = v.GetFloat()) {
    if (const char* what = NonFinite(*f)) {
      throw apperr::ValueError(std::string("Out of range float values are not JSON compliant: ") +
                               what);
    }
  } else if (const pyjson::List* l = v.GetList()) {
    for (const auto& e : *l) CheckFinite(e);
  } else if (const pyjson::Object* o = v.GetObject()) {
    for (const auto& e : o->entries()) CheckFinite(e.value);
  }
}

namespace {

// A lazy list whose items are not made yet (an IED's signals after an import) is written from its
// source item by item, so that saving a project does not make and keep every signal object.
// False when the value is no such list.
// Its measure is what opening the text builds.
bool AppendPending(std::string& buf, const pyjson::Value& v, pyjson::Measure& measure) {
  const pyjson::LazyListPtr& lazy = v.LazyListOf();
  const std::shared_ptr<const pyjson::ListSource> source = lazy ? lazy->Pending() : nullptr;
  if (!source) return false;
  buf += '[';
  pyjson::ListMeasure list;
  const size_t n = source->Size();
  for (size_t i = 0; i < n; ++i) {
    if (i) buf += ", ";
    const pyjson::Value item = source->Item(i);
    CheckFinite(item);
    pyjson::AppendValue(buf, item, pyjson::kStyleSpaced);
    list.Add(pyjson::Measure::Of(item));
  }
  buf += ']';
  measure = list.Done();
  return true;
}

// An object whose values are all texts (an empty one qualifies).
bool SourceTable(const pyjson::Value& v) {
  const pyjson::Object* o = v.GetObject();
  if (o == nullptr) return false;
  for (const auto& e : o->entries()) {
    if (!e.value.IsString()) return false;
  }
  return true;
}

// The entry of an SCL text in project.json's table: the member that holds it, its length and its
// CRC-32 (so that the text of project.json tells whether two archives hold the same texts).
void AppendReference(std::string& out, size_t number, const Segment& source) {
  out += "{\"member\": ";
  pyjson::AppendString(out, SourceMember(number));
  out += ", \"size\": " + std::to_string(source.size) +
         ", \"crc32\": " + std::to_string(source.crc) + "}";
}

// What opening the reference that AppendReference writes builds.
pyjson::Measure ReferenceMeasure(size_t number, const Segment& source) {
  pyjson::ObjectMeasure m;
  m.Add("member", pyjson::Measure::Of(pyjson::Value(SourceMember(number))));
  m.Add("size", pyjson::Measure::Of(pyjson::Value(source.size)));
  m.Add("crc32", pyjson::Measure::Of(pyjson::Value(source.crc)));
  return m.Done();
}

}  // namespace

pyjson::Budget ProjectBudget() {
  const auto limit = static_cast<uint64_t>(MaxProjectBytes());
  return pyjson::Budget{limit / 4 + 1024, 4 * limit + pyjson::Budget::kFloorBytes, 1000};
}

std::string BuildLimitMessage() {
  return "Engineering project exceeds the " + std::to_string(ProjectBudget().bytes >> 20) +
         " MB that opening a project may build; nothing was written";
}

std::string SourceMember(size_t number) { return "scl_sources/" + std::to_string(number); }

int64_t MaxProjectBytes() { return g_max_project_bytes.load(std::memory_order_relaxed); }
int64_t MaxSourceBytes() { return g_max_source_bytes.load(std::memory_order_relaxed); }
int64_t MaxArchiveBytes() { return MaxProjectBytes() + MaxSourceBytes() + kArchiveOverheadBytes; }
void SetMaxProjectBytes(int64_t n) { g_max_project_bytes.store(n, std::memory_order_relaxed); }
void SetMaxSourceBytes(int64_t n) { g_max_source_bytes.store(n, std::memory_order_relaxed); }

bool SourcesFit(int64_t bytes) { return bytes <= MaxSourceBytes(); }

std::string SourceLimitMessage(int64_t bytes) {
  return "The project's SCL files come to " + base::Megabytes(bytes) +
         " MB; a project holds at most " + std::to_string(kMaxSourceBytes / base::kMegabyte) +
         " MB of SCL files; nothing was written";
}

std::string WillNotFitMessage(int64_t held, int64_t added) {
  if (SourcesFit(held + added)) return "";
  const int64_t left = std::max<int64_t>(0, MaxSourceBytes() - held);
  return "This file needs " + base::Megabytes(added) +
         " MB of the project's room for SCL files, and " + base::Megabytes(left) + " MB of its " +
         std::to_string(kMaxSourceBytes / base::kMegabyte) +
         " MB are left: remove the IEDs of other SCL files first, or import it into a new project";
}

uint32_t CombineCRC(uint32_t crc1, uint32_t crc2, int64_t len2) {
  return MultModP(X2nModP(static_cast<uint64_t>(len2), 3), crc1) ^ crc2;
}

struct Encoder::Caches {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const SourceEntry>> sources;
  std::unordered_map<std::string, SegmentPtr> literals;
  std::unordered_map<Identity, MemoEntry, IdentityHash> memo;
  uint64_t gen = 0;
  std::atomic<int64_t> deflated{0};

  uint64_t NextGeneration() {
    std::lock_guard lock(mu);
    return ++gen;
  }

  uint64_t Generation() {
    std::lock_guard lock(mu);
    return gen;
  }

  SegmentPtr Literal(const std::string& name, std::string bytes) {
    {
      std::lock_guard lock(mu);
      auto it = literals.find(name);
      if (it != literals.end() && it->second->raw == bytes) return it->second;
    }
    auto seg = std::make_shared<Segment>(std::move(bytes), true);
    std::lock_guard lock(mu);
    literals[name] = seg;
    return seg;
  }

  SegmentPtr Source(const std::string& name, const pyjson::Value& text) {
    std::shared_ptr<const SourceEntry> entry;
    {
      std::lock_guard lock(mu);
      auto it = sources.find(name);
      if (it != sources.end()) entry = it->second;
    }
    if (entry && pyjson::SameString(entry->text, text)) {
      // The same bytes in another text object (an opened archive of the text just imported):
      // the entry takes the document's object, so that it holds no second copy of the text.
      if (entry->text.GetString() != text.GetString()) {
        auto same = std::make_shared<SourceEntry>(SourceEntry{text, entry->seg});
        std::lock_guard lock(mu);
        if (auto it = sources.find(name); it != sources.end() && it->second == entry) {
          it->second = std::move(same);
        }
      }
      return entry->seg;
    }
    // The member holds the text as it is: opening it costs its size, with no JSON to undo.
    auto fresh = std::make_shared<SourceEntry>(
        SourceEntry{text, std::make_shared<Segment>(text.AsString(), false)});
    std::lock_guard lock(mu);
    sources[name] = fresh;
    return fresh->seg;
  }

  void Evict(const std::unordered_set<std::string>& used) {
    std::lock_guard lock(mu);
    // A text that only its entry still holds belongs to no document any more (each new version
    // of a station brings another text under another id): its entry would keep the whole text
    // and its compressed form alive until kMaxSources others had come.
    std::erase_if(sources, [&](const auto& kv) {
      const pyjson::SharedText& text = kv.second->text.SharedString();
      return !used.contains(kv.first) && text && text.use_count() == 1;
    });
    if (sources.size() > kMaxSources) {
      std::erase_if(sources, [&](const auto& kv) { return !used.contains(kv.first); });
    }
    if (literals.size() > kMaxLiterals) literals.clear();
  }

  // How many hold the value's object or list; the memo's own entry is one of them.
  static long Owners(const pyjson::Value& v) {
    if (v.GetObject() != nullptr) return v.AsObject().use_count();
    if (const pyjson::LazyListPtr& lazy = v.LazyListOf()) return lazy.use_count();
    if (v.IsList()) return v.AsList().use_count();
    return 2;
  }

  void Sweep(uint64_t generation) {
    std::lock_guard lock(mu);
    // A value that only the memo still holds was let go by the project and its history: no
    // later document can hold it again, and its entry would keep a whole old section alive
    // (a replaced SNMP device, an edited label table). Parents go first, which can leave their
    // children held by the memo alone, hence the passes (entries are at most three deep).
    for (int pass = 0; pass <= kMemoDepth; ++pass) {
      if (std::erase_if(memo, [](const auto& kv) { return Owners(kv.second.value) == 1; }) == 0) {
        break;
      }
    }
    if (generation % kSweepEvery != 0) return;
    std::erase_if(memo, [&](const auto& kv) { return kv.second.gen + kSweepEvery < generation; });
  }

  // Appends the value's text; gives what decoding that text builds.
  pyjson::Measure AppendMemo(Rope& buf, const pyjson::Value& v, int depth, uint64_t generation) {
    Identity id{nullptr, 0};
    const bool pending = v.LazyListOf() && v.LazyListOf()->Pending();
    if (depth <= kMemoDepth) {
      if (const pyjson::Object* o = v.GetObject()) {
        id = {o, -1};
      } else if (pending) {
        id = {v.LazyListOf().get(), -2};
      } else if (const pyjson::List* l = v.GetList(); l != nullptr && !l->empty()) {
        id = {l, static_cast<int64_t>(l->size())};
      }
    }
    pyjson::Measure measure;
    if (id.ptr == nullptr) {
      if (AppendPending(buf.tail, v, measure)) return measure;
      CheckFinite(v);
      pyjson::AppendValue(buf.tail, v, pyjson::kStyleSpaced);
      return pyjson::Measure::Of(v);
    }
    {
      std::unique_lock lock(mu);
      auto it = memo.find(id);
      if (it != memo.end()) {
        it->second.gen = generation;
        auto data = it->second.data;
        auto parts = it->second.parts;
        auto known = it->second.measure;
        lock.unlock();
        if (parts) {
          buf.Splice(*parts);
        } else {
          buf.tail += *data;
        }
        return *known;
      }
    }
    Rope text;
    if (pending && AppendPending(text.tail, v, measure)) {
      // written from the list's source
    } else if (const pyjson::List* l = v.GetList()) {
      text.tail += '[';
      pyjson::ListMeasure list;
      bool first = true;
      for (const auto& e : *l) {
        if (!first) text.tail += ", ";
        first = false;
        list.Add(AppendMemo(text, e, depth + 1, generation));
      }
      text.tail += ']';
      measure = list.Done();
    } else {
      text.tail += '{';
      pyjson::ObjectMeasure object;
      bool first = true;
      for (const auto& e : v.GetObject()->entries()) {
        if (!first) text.tail += ", ";
        first = false;
        pyjson::AppendString(text.tail, e.key);
        text.tail += ": ";
        object.Add(e.key, AppendMemo(text, e.value, depth + 1, generation));
      }
      text.tail += '}';
      measure = object.Done();
    }
    std::shared_ptr<const std::string> data;
    std::shared_ptr<const Segments> parts;
    if (text.parts.empty() && text.tail.size() < kCutBytes) {
      buf.tail += text.tail;
      data = std::make_shared<const std::string>(std::move(text.tail));
    } else {
      text.Cut();
      buf.Splice(text.parts);
      parts = std::make_shared<const Segments>(std::move(text.parts));
    }
    auto known = std::make_shared<const pyjson::Measure>(measure);
    std::lock_guard lock(mu);
    memo[id] = MemoEntry{v, std::move(data), std::move(parts), std::move(known), generation};
    return measure;
  }

  Plan PlanSegments(const pyjson::Object& doc) {
    const uint64_t generation = NextGeneration();
    struct SweepAtEnd {
      Caches* c;
      uint64_t g;
      ~SweepAtEnd() { c->Sweep(g); }
    } sweep{this, generation};

    Plan plan;
    std::vector<SegmentPtr>& segs = plan.segments;
    std::unordered_set<std::string> used;
    pyjson::ObjectMeasure measure;
    std::string pending = "{";
    bool first = true;
    for (const auto& e : doc.entries()) {
      if (!first) pending += ", ";
      first = false;
      pyjson::AppendString(pending, e.key);
      pending += ": ";
      if (e.key == "scl_sources" && SourceTable(e.value)) {
        pending += '{';
        pyjson::ObjectMeasure table;
        bool first_source = true;
        for (const auto& s : e.value.GetObject()->entries()) {
          if (!first_source) pending += ", ";
          first_source = false;
          pyjson::AppendString(pending, s.key);
          pending += ": ";
          SegmentPtr source = Source(s.key, s.value);
          plan.sources.push_back(source);
          plan.source_bytes += source->size;
          AppendReference(pending, plan.sources.size(), *source);
          table.Add(s.key, ReferenceMeasure(plan.sources.size(), *source));
          used.insert(s.key);
        }
        pending += '}';
        measure.Add(e.key, table.Done());
      } else {
        // A small section is one segment with the key before it, as a literal. A large one is
        // its own segments (which end it: the next key starts the next segment) after the
        // text before it, which the rope cut as a fresh segment of its own and which becomes
        // the literal.
        Rope section;
        section.tail = std::move(pending);
        measure.Add(e.key, AppendMemo(section, e.value, 0, generation));
        if (section.parts.empty()) {
          segs.push_back(Literal(e.key, std::move(section.tail)));
        } else {
          section.parts.front() = Literal(e.key, std::move(section.parts.front()->raw));
          segs.insert(segs.end(), section.parts.begin(), section.parts.end());
        }
        pending.clear();
      }
    }
    pending += '}';
    segs.push_back(Literal(std::string("\0end", 4), std::move(pending)));
    Evict(used);
    plan.measure = measure.Done();
    return plan;
  }

  Plan Prepare(const pyjson::Object& doc) {
    Plan p = PlanSegments(doc);
    for (const auto& s : p.segments) {
      p.sum.crc = CombineCRC(p.sum.crc, s->crc, s->size);
      p.sum.length += s->size;
    }
    if (p.sum.length > MaxProjectBytes()) {
      throw apperr::New("Engineering project exceeds the 48 MB save limit; nothing was written");
    }
    if (!SourcesFit(p.source_bytes) || static_cast<int64_t>(p.sources.size()) > kMaxSourceFiles) {
      throw apperr::New(SourceLimitMessage(p.source_bytes));
    }
    // What opening the archive builds is judged here, where it is written, by the counts that
    // the decode of the same text keeps: a project that saves is a project that opens.
    const pyjson::Budget budget = ProjectBudget();
    if (p.measure.Depth() > budget.depth) {
      throw apperr::New("Engineering project nests deeper than " + std::to_string(budget.depth) +
                        " levels; nothing was written");
    }
    if (!p.measure.Within(budget)) throw apperr::New(BuildLimitMessage());
    return p;
  }

  void CompressAll(const Plan& plan) {
    std::vector<Segment*> todo;
    for (const auto* list : {&plan.segments, &plan.sources}) {
      for (const auto& s : *list) {
        if (!s->done.load(std::memory_order_acquire)) todo.push_back(s.get());
      }
    }
    Parallel(todo.size(), static_cast<size_t>(Deflaters::Get().slots()),
             [&](size_t i) { todo[i]->Compress(deflated); });
  }
};

namespace {

void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

struct DosTime {
  uint16_t date;
  uint16_t time;
};

DosTime DosDateTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const int year = tm.tm_year + 1900;
  return {static_cast<uint16_t>((year - 1980) * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday),
          static_cast<uint16_t>(tm.tm_hour * 2048 + tm.tm_min * 32 + tm.tm_sec / 2)};
}

}  // namespace

Encoder::Encoder(const base::Clock* clock) : clock_(clock), caches_(std::make_unique<Caches>()) {}
Encoder::~Encoder() = default;

int64_t Encoder::DeflatedBytes() const { return caches_->deflated.load(std::memory_order_relaxed); }

Checksum Encoder::Sum(const pyjson::Object& document) { return caches_->Prepare(document).sum; }

void Encoder::Warm(const pyjson::Object& document) {
  caches_->CompressAll(caches_->Prepare(document));
}

std::string Encoder::Dumps(const pyjson::Value& value) {
  Rope out;
  caches_->AppendMemo(out, value, 0, caches_->Generation());
  return out.Flat();
}

std::string Encoder::Encode(const pyjson::Object& document) {
  Plan plan = caches_->Prepare(document);
  caches_->CompressAll(plan);
  const DosTime dos = DosDateTime(clock_ ? clock_->Now() : std::chrono::system_clock::now());
  static constexpr std::string_view kEnd("\x01\x00\x00\xFF\xFF", 5);  // final empty block

  struct Member {
    std::string name;
    const std::vector<SegmentPtr>* parts;
    uint32_t crc;
    uint32_t compressed;
    uint32_t length;
    uint32_t offset = 0;
  };
  std::vector<Member> members;
  members.reserve(1 + plan.sources.size());
  auto compressed = [](const std::vector<SegmentPtr>& parts) {
    size_t n = kEnd.size();
    for (const auto& s : parts) n += s->compressed.size();
    return static_cast<uint32_t>(n);
  };
  members.push_back({"project.json", &plan.segments, plan.sum.crc, compressed(plan.segments),
                     static_cast<uint32_t>(plan.sum.length)});
  std::vector<std::vector<SegmentPtr>> single(plan.sources.size());
  for (size_t i = 0; i < plan.sources.size(); ++i) {
    const SegmentPtr& s = plan.sources[i];
    single[i] = {s};
    members.push_back({SourceMember(i + 1), &single[i], s->crc, compressed(single[i]),
                       static_cast<uint32_t>(s->size)});
  }
  size_t total = 22;
  for (const Member& m : members) total += 30 + 46 + 2 * m.name.size() + m.compressed;

  std::string out;
  out.reserve(total);
  // The fields that the local header and the directory header share, from "version needed".
  auto put_common = [&](const Member& m) {
    Put16(out, 20);  // version needed
    Put16(out, 0);   // flags: no data descriptor, no UTF-8 flag
    Put16(out, 8);   // deflate
    Put16(out, dos.time);
    Put16(out, dos.date);
    Put32(out, m.crc);
    Put32(out, m.compressed);
    Put32(out, m.length);
    Put16(out, static_cast<uint32_t>(m.name.size()));
    Put16(out, 0);  // extra length
  };
  for (Member& m : members) {
    m.offset = static_cast<uint32_t>(out.size());
    Put32(out, 0x04034B50);
    put_common(m);
    out += m.name;
    for (const auto& s : *m.parts) out += s->compressed;
    out += kEnd;
  }
  const auto directory = static_cast<uint32_t>(out.size());
  for (const Member& m : members) {
    Put32(out, 0x02014B50);
    Put16(out, 20);  // version made by: 2.0, host 0
    put_common(m);
    Put16(out, 0);           // comment length
    Put16(out, 0);           // disk number
    Put16(out, 0);           // internal attributes
    Put32(out, 0x01800000);  // external attributes
    Put32(out, m.offset);    // offset of the local header
    out += m.name;
  }
  const auto directory_size = static_cast<uint32_t>(out.size() - directory);
  // End of central directory.
  Put32(out, 0x06054B50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(members.size()));
  Put16(out, static_cast<uint32_t>(members.size()));
  Put32(out, directory_size);
  Put32(out, directory);
  Put16(out, 0);
  return out;
}

}  // namespace store::archive

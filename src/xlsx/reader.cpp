#include <malloc.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scl/xmldoc/xmldoc.h"
#include "xlsx/xlsx.h"

namespace xlsx {
namespace {

namespace xd = scl::xmldoc;

[[noreturn]] void Bad(const std::string& why) { throw Error("xlsx: " + why); }

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The attribute of that local name, whatever its namespace ("r:id" and "id" alike).
std::string_view AttrLocal(const xd::Element& e, std::string_view local) {
  for (const xd::Attr& a : e.attrs()) {
    if (a.local() == local) return a.value();
  }
  return {};
}

// The folder part of a part name, with its trailing "/".
std::string FolderOf(std::string_view part) {
  const size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// A relationship target resolved against the folder of the part that names it.
std::string Resolve(std::string_view folder, std::string_view target) {
  std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                               : std::string(folder) + std::string(target);
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= joined.size()) {
    const size_t slash = joined.find('/', at);
    const std::string piece =
        joined.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// "B12" as column 1 and row 12; nullopt when it is no cell reference.
struct CellRef {
  int64_t column;
  int64_t row;
};
std::optional<CellRef> ParseRef(std::string_view r) {
  int64_t column = 0;
  size_t i = 0;
  while (i < r.size() && r[i] >= 'A' && r[i] <= 'Z' && i < 3) {
    column = column * 26 + (r[i] - 'A' + 1);
    ++i;
  }
  if (i == 0 || column > kMaxColumns) return std::nullopt;
  int64_t row = 0;
  auto [end, ec] = std::from_chars(r.data() + i, r.data() + r.size(), row);
  if (ec != std::errc() || end != r.data() + r.size() || row < 1 || row > kMaxRows) {
    return std::nullopt;
  }
  return CellRef{column - 1, row};
}

std::optional<int64_t> ParseRow(std::string_view r) {
  int64_t row = 0;
  auto [end, ec] = std::from_chars(r.data(), r.data() + r.size(), row);
  if (ec != std::errc() || end != r.data() + r.size() || row < 1 || row > kMaxRows) {
    return std::nullopt;
  }
  return row;
}

// A number as the general format shows it: a whole number as its digits, else as stored.
std::string NumberText(std::string_view v) {
  double d = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec == std::errc() && end == v.data() + v.size() && std::isfinite(d) && d == std::trunc(d) &&
      std::fabs(d) < 1e15) {
    return std::to_string(static_cast<int64_t>(d));
  }
  return std::string(v);
}

// SpreadsheetML nests a few levels deep and gives an element a few dozen attributes at most;
// anything far beyond is no workbook, and these bounds keep what the XML reader holds small.
constexpr size_t kMaxNesting = 256;
constexpr size_t kMaxAttributes = 1000;

// Workbooks are read one at a time in the whole process: a read holds up to a few parts of
// kMaxPartBytes and their texts at once, and uploads that arrive together must not multiply
// that.
std::mutex& ReadLock() {
  static std::mutex lock;
  return lock;
}

// Held for one read: the process's only read, and, once the read's own storage has ended, the
// allocator's free room given back to the system, so that reads on several threads (each with
// an allocator arena of its own) do not each keep a read's peak.
class OneRead {
 public:
  OneRead() : lock_(ReadLock()) {}
  ~OneRead() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
  }
  OneRead(const OneRead&) = delete;
  OneRead& operator=(const OneRead&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

// The texts one read holds at once: the shared strings and the cells' texts together. Shared
// strings let a small part name one long text from every cell, so what the cells expand to is
// capped as a part's unpacked bytes are.
class TextBudget {
 public:
  void Take(size_t bytes) {
    if (bytes > kMaxPartBytes - used_) Bad("the workbook's texts come to more than 32 MiB");
    used_ += bytes;
  }

 private:
  size_t used_ = 0;
};

// A part read as a stream of elements: what it holds is only what the reader keeps of it, never
// a tree of the part. Counts the depth (the root at 1) and collects the text of one element up
// to its first child, as an element's text reads in a tree.
class PartReader : public xd::Handler {
 public:
  void Start(const xd::Element& e) final {
    if (++depth_ > kMaxNesting) Bad("elements nest more than 256 deep");
    if (++elements_ > kMaxElements) Bad("a part holds more than 4194304 elements");
    capture_ = nullptr;
    Open(e);
  }
  void Text(std::string_view text) final {
    if (capture_ != nullptr && depth_ == capture_depth_) capture_->append(text);
  }
  void End(const xd::Element& e) final {
    Close(e);
    if (depth_ == capture_depth_) capture_ = nullptr;
    --depth_;
  }

  void Read(const std::string& name, std::string_view text) {
    try {
      xd::Stream(text, *this, kMaxAttributes);
    } catch (const xd::Error& e) {
      Bad("the part " + name + " is no readable XML: " + e.text());
    }
  }

 protected:
  virtual void Open(const xd::Element& e) = 0;
  virtual void Close(const xd::Element&) {}
  // The text of the element just opened goes to the end of into.
  void Capture(std::string& into) {
    capture_ = &into;
    capture_depth_ = depth_;
  }

  size_t depth_ = 0;

 private:
  std::string* capture_ = nullptr;
  size_t capture_depth_ = 0;
  size_t elements_ = 0;
};

// Relationship id to resolved target and type.
using RelMap = std::unordered_map<std::string, std::pair<std::string, std::string>>;

class RelsReader : public PartReader {
 public:
  RelsReader(std::string folder, RelMap& out) : folder_(std::move(folder)), out_(out) {}

 private:
  void Open(const xd::Element& e) override {
    if (depth_ != 2 || e.tag() != "Relationship") return;
    // Every relationship a workbook uses names a part of the archive.
    if (++count_ > static_cast<size_t>(kMaxEntries)) Bad("a part names too many relationships");
    out_[std::string(AttrLocal(e, "Id"))] = {Resolve(folder_, AttrLocal(e, "Target")),
                                             std::string(AttrLocal(e, "Type"))};
  }

  std::string folder_;
  RelMap& out_;
  size_t count_ = 0;
};

// The name and relationship id of each sheet of the workbook part.
class WorkbookReader : public PartReader {
 public:
  std::vector<std::pair<std::string, std::string>> sheets;

 private:
  void Open(const xd::Element& e) override {
    if (depth_ == 2) in_sheets_ = e.tag() == "sheets";
    if (depth_ != 3 || !in_sheets_ || e.tag() != "sheet") return;
    if (sheets.size() >= static_cast<size_t>(kMaxEntries))
      Bad("the workbook names too many sheets");
    sheets.emplace_back(AttrLocal(e, "name"), AttrLocal(e, "id"));
  }
  void Close(const xd::Element&) override {
    if (depth_ == 2) in_sheets_ = false;
  }

  bool in_sheets_ = false;
};

// The shared-string table: every item's text (its <t>, else its runs' <t> joined) end to end in
// one text, found by where each ends, so that a million short items cost little more than their
// letters.
class SharedReader : public PartReader {
 public:
  std::string text;
  std::vector<uint32_t> ends;  // a part of at most 32 MiB holds less than 4 GiB of text

  std::string_view Item(size_t i) const {
    const uint32_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }

 private:
  void Open(const xd::Element& e) override {
    if (depth_ == 2) {
      in_item_ = e.tag() == "si";
    } else if (depth_ == 3 && in_item_) {
      in_run_ = e.tag() == "r";
      if (e.tag() == "t") Capture(text);
    } else if (depth_ == 4 && in_run_ && e.tag() == "t") {
      Capture(text);
    }
  }
  void Close(const xd::Element&) override {
    if (depth_ == 3) in_run_ = false;
    if (depth_ != 2 || !in_item_) return;
    in_item_ = false;
    ends.push_back(static_cast<uint32_t>(text.size()));
  }

  bool in_item_ = false, in_run_ = false;
};

}  // namespace

struct Reader::Impl {
  std::string bytes;
  std::unique_ptr<zip_t, ZipCloser> zip;
  struct Sheet {
    std::string name, part;
  };
  std::vector<Sheet> sheets;
  std::string shared_part;

  // One part, read as it unpacks and refused beyond the cap.
  std::optional<std::string> Part(const std::string& name) const {
    const zip_int64_t index = zip_name_locate(zip.get(), name.c_str(), 0);
    if (index < 0) return std::nullopt;
    std::unique_ptr<zip_file_t, FileCloser> f(
        zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(index), 0));
    if (!f) Bad("cannot open the part " + name);
    std::string out;
    // Room for what the entry says it unpacks to, so that the text is not copied as it grows.
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(index), 0, &st) == 0 &&
        (st.valid & ZIP_STAT_SIZE) != 0) {
      out.reserve(static_cast<size_t>(std::min<zip_uint64_t>(st.size, kMaxPartBytes)));
    }
    char buf[65536];
    zip_int64_t got = 0;
    while ((got = zip_fread(f.get(), buf, sizeof buf)) > 0) {
      if (out.size() + static_cast<size_t>(got) > kMaxPartBytes) {
        Bad("the part " + name + " unpacks to more than 32 MiB");
      }
      out.append(buf, static_cast<size_t>(got));
    }
    if (got < 0) Bad("the part " + name + " is damaged");
    return out;
  }

  std::string NeedPart(const std::string& name) const {
    std::optional<std::string> p = Part(name);
    if (!p) Bad("the part " + name + " is missing");
    return std::move(*p);
  }

  // The relationships of a part, from its rels part.
  RelMap Rels(const std::string& part) const {
    const std::string rels =
        FolderOf(part) + "_rels/" + part.substr(FolderOf(part).size()) + ".rels";
    RelMap out;
    if (std::optional<std::string> text = Part(rels)) {
      RelsReader(FolderOf(part), out).Read(rels, *text);
    }
    return out;
  }

  // The shared-string table, its text taken from the read's budget.
  std::unique_ptr<SharedReader> Shared(TextBudget& budget) const {
    auto shared = std::make_unique<SharedReader>();
    if (shared_part.empty()) return shared;
    if (std::optional<std::string> text = Part(shared_part)) shared->Read(shared_part, *text);
    budget.Take(shared->text.size());
    return shared;
  }
};

namespace {

// The rows of a sheet part, each cell's text as the sheet shows it, built as the part streams.
class SheetReader : public PartReader {
 public:
  // shared reads the workbook's shared-string table against the read's budget.
  using SharedLoader = std::function<std::unique_ptr<SharedReader>(TextBudget&)>;
  SheetReader(SharedLoader shared, const Reader::RowFn& each)
      : load_shared_(std::move(shared)), each_(each) {}

 private:
  void Open(const xd::Element& e) override {
    switch (depth_) {
      case 2:
        in_data_ = e.tag() == "sheetData";
        break;
      case 3:
        in_row_ = in_data_ && e.tag() == "row";
        if (in_row_) StartRow(e);
        break;
      case 4:
        in_cell_ = in_row_ && e.tag() == "c";
        if (in_cell_) StartCell(e);
        break;
      case 5:
        // The cell's first <v> and first <is> count.
        if (!in_cell_) break;
        if (e.tag() == "v" && !has_v_) {
          has_v_ = true;
          Capture(value_);
        } else if (e.tag() == "is" && !has_is_) {
          has_is_ = in_is_ = true;
        }
        break;
      case 6:
        if (!in_is_) break;
        in_run_ = e.tag() == "r";
        if (e.tag() == "t") Capture(inline_);
        break;
      case 7:
        if (in_run_ && e.tag() == "t") Capture(inline_);
        break;
      default:
        break;
    }
  }

  void Close(const xd::Element&) override {
    switch (depth_) {
      case 2:
        in_data_ = false;
        break;
      case 3:
        if (in_row_) each_(row_, cells_of_row_);
        in_row_ = false;
        break;
      case 4:
        if (in_cell_) EndCell();
        in_cell_ = false;
        break;
      case 5:
        in_is_ = false;
        break;
      case 6:
        in_run_ = false;
        break;
      default:
        break;
    }
  }

  void StartRow(const xd::Element& row) {
    const std::string_view r = AttrLocal(row, "r");
    const int64_t next = row_ + 1;
    const std::optional<int64_t> number =
        r.empty() ? (next > kMaxRows ? std::nullopt : std::optional<int64_t>(next)) : ParseRow(r);
    if (!number || *number <= row_) Bad("a row is out of order");
    cells_of_row_.clear();
    row_ = *number;
  }

  void StartCell(const xd::Element& c) {
    std::vector<std::string>& out = cells_of_row_;
    const std::string_view ref = AttrLocal(c, "r");
    int64_t column = static_cast<int64_t>(out.size());
    if (!ref.empty()) {
      const std::optional<CellRef> cr = ParseRef(ref);
      if (!cr || cr->row != row_ || cr->column < static_cast<int64_t>(out.size())) {
        Bad("a cell is out of place");
      }
      column = cr->column;
    }
    if (column >= kMaxColumns) Bad("a cell lies beyond the last column");
    cells_ += static_cast<size_t>(column) + 1 - out.size();
    if (cells_ > kMaxCells) Bad("the sheet holds too many cells");
    out.resize(static_cast<size_t>(column) + 1);
    type_.assign(AttrLocal(c, "t"));
    has_v_ = has_is_ = false;
    value_.clear();
    inline_.clear();
  }

  void EndCell() {
    std::string& text = cells_of_row_.back();
    if (type_ == "s") {
      size_t index = 0;
      auto [end, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), index);
      if (!shared_) shared_ = load_shared_(budget_);
      if (ec != std::errc() || end != value_.data() + value_.size() ||
          index >= shared_->ends.size()) {
        Bad("a cell names a shared string that does not exist");
      }
      text = shared_->Item(index);
    } else if (type_ == "inlineStr") {
      text = inline_;
    } else if (type_ == "b") {
      text = !has_v_ ? "" : (value_ == "1" ? "TRUE" : "FALSE");
    } else if (type_ == "n" || type_.empty()) {
      text = NumberText(value_);
    } else {
      text = value_;  // str (a formula's text), e (an error), d (a date text)
    }
    budget_.Take(text.size());
  }

  SharedLoader load_shared_;
  const Reader::RowFn& each_;
  // Only the open row is held: what a sheet of many rows costs is what the caller keeps of it.
  std::vector<std::string> cells_of_row_;
  TextBudget budget_;
  std::unique_ptr<SharedReader> shared_;  // read at the first cell that names a shared string
  size_t cells_ = 0;
  int64_t row_ = 0;
  bool in_data_ = false, in_row_ = false, in_cell_ = false, in_is_ = false, in_run_ = false;
  // The open cell.
  std::string type_, value_, inline_;
  bool has_v_ = false, has_is_ = false;
};

}  // namespace

Reader::Reader(std::string bytes) : impl_(std::make_unique<Impl>()) {
  const OneRead one;
  impl_->bytes = std::move(bytes);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(impl_->bytes.data(), impl_->bytes.size(), 0, &err);
  if (src == nullptr) {
    zip_error_fini(&err);
    Bad("cannot read the bytes");
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (z == nullptr) {
    zip_source_free(src);
    Bad("not a ZIP archive");
  }
  impl_->zip.reset(z);
  if (zip_get_num_entries(z, 0) > kMaxEntries) Bad("the archive holds more than 10000 entries");

  // The workbook part: the package's office document, else the usual name.
  std::string workbook = "xl/workbook.xml";
  for (const auto& [id, rel] : impl_->Rels("")) {
    if (rel.second.ends_with("/officeDocument")) workbook = rel.first;
  }
  WorkbookReader book;
  book.Read(workbook, impl_->NeedPart(workbook));
  const RelMap rels = impl_->Rels(workbook);
  for (const auto& [id, rel] : rels) {
    if (rel.second.ends_with("/sharedStrings")) impl_->shared_part = rel.first;
  }
  for (auto& [name, id] : book.sheets) {
    auto it = rels.find(id);
    impl_->sheets.push_back({std::move(name), it == rels.end() ? "" : it->second.first});
  }
}

Reader::~Reader() = default;

std::vector<std::string> Reader::Sheets() const {
  std::vector<std::string> names;
  for (const auto& s : impl_->sheets) names.push_back(s.name);
  return names;
}

void Reader::EachRow(std::string_view sheet, const RowFn& each) const {
  const Impl::Sheet* found = nullptr;
  for (const auto& s : impl_->sheets) {
    if (s.name == sheet) {
      found = &s;
      break;
    }
  }
  if (found == nullptr) Bad("no sheet \"" + std::string(sheet) + "\"");
  if (found->part.empty()) Bad("the sheet \"" + found->name + "\" has no part");
  const OneRead one;
  SheetReader reader([this](TextBudget& budget) { return impl_->Shared(budget); }, each);
  reader.Read(found->part, impl_->NeedPart(found->part));
}

Table Reader::Rows(std::string_view sheet) const {
  Table rows;
  EachRow(sheet, [&rows](int64_t row, std::vector<std::string>& cells) {
    rows.resize(static_cast<size_t>(row) - 1);
    rows.push_back(std::move(cells));
  });
  return rows;
}

}  // namespace xlsx

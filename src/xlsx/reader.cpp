#include <zip.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>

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

std::vector<const xd::Element*> Children(const xd::Element* e, std::string_view tag) {
  std::vector<const xd::Element*> out;
  if (e == nullptr) return out;
  for (const xd::Element* c : e->children()) {
    if (c->tag() == tag) out.push_back(c);
  }
  return out;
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

// The text of a rich or plain string item (<si> or <is>): its <t>, else its runs' <t> joined.
std::string StringItem(const xd::Element& item) {
  std::string out;
  for (const xd::Element* c : item.children()) {
    if (c->tag() == "t") {
      out.append(c->text());
    } else if (c->tag() == "r") {
      for (const xd::Element* t : Children(c, "t")) out.append(t->text());
    }
  }
  return out;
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

}  // namespace

struct Reader::Impl {
  std::string bytes;
  std::unique_ptr<zip_t, ZipCloser> zip;
  struct Sheet {
    std::string name, part;
  };
  std::vector<Sheet> sheets;
  std::string shared_part;
  mutable std::optional<std::vector<std::string>> shared;

  // One part, read as it unpacks and refused beyond the cap.
  std::optional<std::string> Part(const std::string& name) const {
    const zip_int64_t index = zip_name_locate(zip.get(), name.c_str(), 0);
    if (index < 0) return std::nullopt;
    std::unique_ptr<zip_file_t, FileCloser> f(
        zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(index), 0));
    if (!f) Bad("cannot open the part " + name);
    std::string out;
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

  static xd::Document ParseXML(const std::string& name, const std::string& text) {
    try {
      return xd::Parse(text, false);
    } catch (const xd::Error& e) {
      Bad("the part " + name + " is no readable XML: " + e.text());
    }
  }

  // Relationship id to resolved target, of the rels part of a part.
  std::unordered_map<std::string, std::pair<std::string, std::string>> Rels(
      const std::string& part) const {
    const std::string rels =
        FolderOf(part) + "_rels/" + part.substr(FolderOf(part).size()) + ".rels";
    std::unordered_map<std::string, std::pair<std::string, std::string>> out;
    std::optional<std::string> text = Part(rels);
    if (!text) return out;
    const xd::Document doc = ParseXML(rels, *text);
    for (const xd::Element* r : Children(doc.root, "Relationship")) {
      out[std::string(AttrLocal(*r, "Id"))] = {Resolve(FolderOf(part), AttrLocal(*r, "Target")),
                                               std::string(AttrLocal(*r, "Type"))};
    }
    return out;
  }

  const std::vector<std::string>& Shared() const {
    if (shared) return *shared;
    shared.emplace();
    if (shared_part.empty()) return *shared;
    std::optional<std::string> text = Part(shared_part);
    if (!text) return *shared;
    const xd::Document doc = ParseXML(shared_part, *text);
    for (const xd::Element* si : Children(doc.root, "si")) shared->push_back(StringItem(*si));
    return *shared;
  }
};

Reader::Reader(std::string bytes) : impl_(std::make_unique<Impl>()) {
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
  const xd::Document doc = Impl::ParseXML(workbook, impl_->NeedPart(workbook));
  const auto rels = impl_->Rels(workbook);
  for (const auto& [id, rel] : rels) {
    if (rel.second.ends_with("/sharedStrings")) impl_->shared_part = rel.first;
  }
  for (const xd::Element* sheets : Children(doc.root, "sheets")) {
    for (const xd::Element* s : Children(sheets, "sheet")) {
      auto it = rels.find(std::string(AttrLocal(*s, "id")));
      impl_->sheets.push_back(
          {std::string(AttrLocal(*s, "name")), it == rels.end() ? "" : it->second.first});
    }
  }
}

Reader::~Reader() = default;

std::vector<std::string> Reader::Sheets() const {
  std::vector<std::string> names;
  for (const auto& s : impl_->sheets) names.push_back(s.name);
  return names;
}

Table Reader::Rows(std::string_view sheet) const {
  const Impl::Sheet* found = nullptr;
  for (const auto& s : impl_->sheets) {
    if (s.name == sheet) {
      found = &s;
      break;
    }
  }
  if (found == nullptr) Bad("no sheet \"" + std::string(sheet) + "\"");
  if (found->part.empty()) Bad("the sheet \"" + found->name + "\" has no part");
  const xd::Document doc = Impl::ParseXML(found->part, impl_->NeedPart(found->part));
  Table rows;
  size_t cells = 0;
  // Shared strings let a small part name one long text from every cell, so the texts the cells
  // expand to are capped as a part's unpacked bytes are.
  size_t text_bytes = 0;
  for (const xd::Element* data : Children(doc.root, "sheetData")) {
    for (const xd::Element* row : Children(data, "row")) {
      const std::string_view r = AttrLocal(*row, "r");
      const std::optional<int64_t> number =
          r.empty() ? std::optional<int64_t>(static_cast<int64_t>(rows.size()) + 1) : ParseRow(r);
      if (!number || *number <= static_cast<int64_t>(rows.size())) Bad("a row is out of order");
      rows.resize(static_cast<size_t>(*number));
      std::vector<std::string>& out = rows.back();
      for (const xd::Element* c : Children(row, "c")) {
        const std::string_view ref = AttrLocal(*c, "r");
        int64_t column = static_cast<int64_t>(out.size());
        if (!ref.empty()) {
          const std::optional<CellRef> cr = ParseRef(ref);
          if (!cr || cr->row != *number || cr->column < static_cast<int64_t>(out.size())) {
            Bad("a cell is out of place");
          }
          column = cr->column;
        }
        if (column >= kMaxColumns) Bad("a cell lies beyond the last column");
        cells += static_cast<size_t>(column) + 1 - out.size();
        if (cells > kMaxCells) Bad("the sheet holds too many cells");
        out.resize(static_cast<size_t>(column) + 1);
        std::string& text = out.back();
        const std::string_view type = AttrLocal(*c, "t");
        const xd::Element* v = c->Find("v");
        const std::string_view value = v ? v->text() : std::string_view();
        if (type == "s") {
          size_t index = 0;
          auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), index);
          const auto& shared = impl_->Shared();
          if (ec != std::errc() || end != value.data() + value.size() || index >= shared.size()) {
            Bad("a cell names a shared string that does not exist");
          }
          text = shared[index];
        } else if (type == "inlineStr") {
          if (const xd::Element* is = c->Find("is")) text = StringItem(*is);
        } else if (type == "b") {
          text = v == nullptr ? "" : (value == "1" ? "TRUE" : "FALSE");
        } else if (type == "n" || type.empty()) {
          text = NumberText(value);
        } else {
          text = std::string(value);  // str (a formula's text), e (an error), d (a date text)
        }
        text_bytes += text.size();
        if (text_bytes > kMaxPartBytes) Bad("the sheet's cells hold more than 32 MiB of text");
      }
    }
  }
  return rows;
}

}  // namespace xlsx

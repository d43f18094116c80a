/*
 * Flattens a station health report into a table of nine columns and writes it as CSV or as a
 * self-contained HTML page. ExportRows walks the IEDs and their checks and collects pointers to
 * the cells, and both writers turn each cell into text through CellText. They differ in how they
 * escape that text, and the page also shows labels in place of the known result codes. The cells
 * are borrowed from the report, so it must stay alive and unchanged while rows are in use.
 */
#include <algorithm>
#include <array>
#include <cctype>

#include "acquisition/health/detail.h"
#include "acquisition/health/health.h"
#include "pycompat/utf8.h"

namespace acquisition::health {

using detail::TextOf;

namespace {

// The order here is the column order of both outputs. Names from the third on are also the member
// keys looked up in a check, while the first two are filled by position.
constexpr std::array<std::string_view, 9> kColumns = {
    "ied", "role", "area", "item", "result", "message", "observed_at", "source", "stale"};

// One line per check row: the IED's name and role, then the row's members (null when absent).
std::vector<std::array<const Value*, 9>> ExportRows(const Object& report) {
  std::vector<std::array<const Value*, 9>> rows;
  for (const Value& e : pyv::GetList(&report, "ieds")) {
    const Object* entry = e.GetObject();
    // Entries and checks that are not objects are skipped, and an IED without checks adds no row.
    if (entry == nullptr) continue;
    const Value* name = &detail::Member(entry, "name");
    const Value* role = &detail::Member(entry, "role");
    for (const Value& c : pyv::GetList(entry, "checks")) {
      const Object* check = c.GetObject();
      if (check == nullptr) continue;
      std::array<const Value*, 9> row;
      row[0] = name;
      row[1] = role;
      // A missing member gives a pointer to a static null value, never nullptr, so the writers can
      // dereference every cell.
      for (size_t i = 2; i < kColumns.size(); ++i) row[i] = &detail::Member(check, kColumns[i]);
      rows.push_back(row);
    }
  }
  return rows;
}

// The cell's text: empty for null, a text as it is, anything else by its display form (kept in
// buffer).
std::string_view CellText(const Value& v, std::string& buffer) {
  // The view may point into buffer and then lasts only until the next call that reuses it, so
  // callers append it at once.
  if (v.IsNull()) return {};
  return detail::TextView(v, buffer);
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a, "b" becomes "a, ""b""".
void AppendCSVField(std::string& out, std::string_view text) {
  // One pass over the text: find_first_of would search the four special bytes per byte.
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    return c == ',' || c == '"' || c == '\r' || c == '\n';
  });
  if (plain) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Goes by code point, not by byte, and advances by the size the decoder reports, so that size must
// be at least 1 for the loop to end.
void AppendHTMLEscaped(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = static_cast<unsigned char>(text[i]);
    size_t size = 1;
    if (cp >= 0x80) {
      // Anything beyond ASCII goes through the decoder, which reads U+FFFD for a bad byte.
      const auto rune = pycompat::DecodeRune(text.substr(i));
      cp = static_cast<uint32_t>(rune.cp);
      size = rune.size;
    }
    i += size;
    switch (cp) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else {
          // Encoded again from the code point, which is how a bad byte such as 0xFF leaves as the
          // three bytes of U+FFFD.
          pyjson::AppendUTF8(out, cp);
        }
    }
  }
}

// An empty view means "no label": the caller then shows the value's own text. The labels are
// literals, so they do not depend on v staying alive.
std::string_view ResultLabel(const Value& v) {
  const std::string* s = v.GetString();
  if (s == nullptr) return {};
  if (*s == "ok") return "OK";
  if (*s == "warning") return "Check";
  if (*s == "problem") return "Problem";
  if (*s == "not_checked") return "Not checked";
  return {};
}

std::string Capitalize(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    // std::toupper and std::tolower are undefined for negative values, which a plain char beyond
    // ASCII can be.
    const auto c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

constexpr std::string_view kStyle =
    "body{font:14px system-ui,sans-serif;margin:24px;color:#0f172a}"
    "table{border-collapse:collapse;width:100%}"
    "th,td{border:1px solid #a9b1bd;padding:6px 8px;text-align:left;vertical-align:top}"
    "th{background:#eef1f5}";

}  // namespace

std::string CSVField(std::string_view text) {
  std::string out;
  AppendCSVField(out, text);
  return out;
}

std::string CSVText(const Object& report) {
  const auto rows = ExportRows(report);
  std::string out;
  // Only a guess at the size; longer rows just make the string grow.
  out.reserve(64 + rows.size() * 160);
  for (size_t i = 0; i < kColumns.size(); ++i) {
    if (i > 0) out += ',';
    out += kColumns[i];
  }
  out += '\n';
  // One buffer serves all cells, since each view is appended before the next CellText call
  // overwrites it.
  std::string buffer;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ',';
      AppendCSVField(out, CellText(*row[i], buffer));
    }
    out += '\n';
  }
  return out;
}

std::string HTMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendHTMLEscaped(out, text);
  return out;
}

std::string HTMLReport(const Object& report, std::string_view title, std::string_view run) {
  const std::string escaped_title = HTMLEscape(title);
  const Value verdict = pyv::GetOr(&report, "verdict");
  const std::string_view verdict_label = ResultLabel(verdict);
  std::string out;
  out +=
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Station health - ";
  out += escaped_title;
  out += "</title><style>";
  out += kStyle;
  out += "</style></head><body><h1>Station health: ";
  out += escaped_title;
  out += "</h1><p>Overall: <strong>";
  // A known verdict is a literal label and needs no escaping; any other is shown as its own text,
  // escaped.
  out += verdict_label.empty() ? HTMLEscape(TextOf(verdict)) : std::string(verdict_label);
  out += "</strong> \u00b7 checked ";
  out += HTMLEscape(TextOf(pyv::GetOr(&report, "checked_at")));
  out += " \u00b7 run ";
  out += HTMLEscape(run);
  out += "</p><table><thead><tr>";
  for (std::string_view column : kColumns) {
    std::string name(column);
    // "observed_at" becomes "observed at" here and "Observed at" once capitalized.
    std::replace(name.begin(), name.end(), '_', ' ');
    out += "<th>" + HTMLEscape(Capitalize(name)) + "</th>";
  }
  out += "</tr></thead><tbody>";
  const auto rows = ExportRows(report);
  out.reserve(out.size() + rows.size() * 260 + 64);
  std::string buffer;
  for (const auto& row : rows) {
    out += "<tr>";
    for (size_t i = 0; i < row.size(); ++i) {
      // Only the result column is relabelled: "warning" shows as "Check", while an unknown
      // "strange" has no label and falls back to its text.
      const std::string_view label = kColumns[i] == "result" ? ResultLabel(*row[i]) : "";
      out += "<td>";
      AppendHTMLEscaped(out, label.empty() ? CellText(*row[i], buffer) : label);
      out += "</td>";
    }
    out += "</tr>";
  }
  out += "</tbody></table></body></html>\n";
  return out;
}

}  // namespace acquisition::health

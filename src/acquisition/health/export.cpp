#include <algorithm>
#include <array>
#include <cctype>

#include "acquisition/health/detail.h"
#include "acquisition/health/health.h"
#include "pycompat/utf8.h"

namespace acquisition::health {

using detail::TextOf;

namespace {

constexpr std::array<std::string_view, 9> kColumns = {
    "ied", "role", "area", "item", "result", "message", "observed_at", "source", "stale"};

// One line per check row: the IED's name and role, then the row's members.
std::vector<std::array<Value, 9>> ExportRows(const Object& report) {
  std::vector<std::array<Value, 9>> rows;
  for (const Value& e : pyv::GetList(&report, "ieds")) {
    const Object* entry = e.GetObject();
    if (entry == nullptr) continue;
    for (const Value& c : pyv::GetList(entry, "checks")) {
      const Object* check = c.GetObject();
      if (check == nullptr) continue;
      std::array<Value, 9> row;
      row[0] = pyv::GetOr(entry, "name");
      row[1] = pyv::GetOr(entry, "role");
      for (size_t i = 2; i < kColumns.size(); ++i) row[i] = pyv::GetOr(check, kColumns[i]);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::string CellText(const Value& v) { return v.IsNull() ? std::string() : TextOf(v); }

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
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string CSVText(const Object& report) {
  std::string out;
  for (size_t i = 0; i < kColumns.size(); ++i) {
    if (i > 0) out += ',';
    out += kColumns[i];
  }
  out += '\n';
  for (const auto& row : ExportRows(report)) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ',';
      out += CSVField(CellText(row[i]));
    }
    out += '\n';
  }
  return out;
}

std::string HTMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto rune = pycompat::DecodeRune(text.substr(i));
    switch (rune.cp) {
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
        pyjson::AppendUTF8(out, rune.cp);
    }
    i += rune.size;
  }
  return out;
}

std::string HTMLReport(const Object& report, std::string_view title, std::string_view run) {
  const std::string escaped_title = HTMLEscape(title);
  const Value verdict = pyv::GetOr(&report, "verdict");
  const std::string_view verdict_label = ResultLabel(verdict);
  std::string out;
  out += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Station health - ";
  out += escaped_title;
  out += "</title><style>";
  out += kStyle;
  out += "</style></head><body><h1>Station health: ";
  out += escaped_title;
  out += "</h1><p>Overall: <strong>";
  out += verdict_label.empty() ? HTMLEscape(TextOf(verdict)) : std::string(verdict_label);
  out += "</strong> \u00b7 checked ";
  out += HTMLEscape(TextOf(pyv::GetOr(&report, "checked_at")));
  out += " \u00b7 run ";
  out += HTMLEscape(run);
  out += "</p><table><thead><tr>";
  for (std::string_view column : kColumns) {
    std::string name(column);
    std::replace(name.begin(), name.end(), '_', ' ');
    out += "<th>" + HTMLEscape(Capitalize(name)) + "</th>";
  }
  out += "</tr></thead><tbody>";
  for (const auto& row : ExportRows(report)) {
    out += "<tr>";
    for (size_t i = 0; i < row.size(); ++i) {
      const std::string_view label = kColumns[i] == "result" ? ResultLabel(row[i]) : "";
      out += "<td>";
      out += HTMLEscape(label.empty() ? CellText(row[i]) : std::string(label));
      out += "</td>";
    }
    out += "</tr>";
  }
  out += "</tbody></table></body></html>\n";
  return out;
}

}  // namespace acquisition::health

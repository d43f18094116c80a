// Test helper: a ZIP archive in memory from named parts, and a minimal workbook around sheets.
#pragma once

#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace xlsx::testing {

inline std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& parts) {
  char path[] = "/tmp/trv-xlsx-test-XXXXXX";
  const int fd = mkstemp(path);
  close(fd);
  int err = 0;
  zip_t* z = zip_open(path, ZIP_TRUNCATE, &err);
  for (const auto& [name, data] : parts) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
  }
  zip_close(z);  // reads the buffers, which live until here
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  unlink(path);
  return out.str();
}

inline constexpr const char* kRelNS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// A workbook with the given sheets (name and sheet XML) and shared strings XML (may be empty).
inline std::string MakeWorkbook(const std::vector<std::pair<std::string, std::string>>& sheets,
                                const std::string& shared = "") {
  std::string book =
      std::string(
          "<?xml version=\"1.0\"?><workbook xmlns=\"http://schemas.openxmlformats.org/"
          "spreadsheetml/2006/main\" xmlns:r=\"") +
      kRelNS + "\"><sheets>";
  std::string rels =
      "<?xml version=\"1.0\"?><Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::vector<std::pair<std::string, std::string>> parts;
  for (size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    book += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + kRelNS +
            "/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    parts.push_back({"xl/worksheets/sheet" + n + ".xml", sheets[i].second});
  }
  book += "</sheets></workbook>";
  if (!shared.empty()) {
    rels += std::string("<Relationship Id=\"rIdS\" Type=\"") + kRelNS +
            "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    parts.push_back({"xl/sharedStrings.xml", shared});
  }
  rels += "</Relationships>";
  parts.push_back({"xl/workbook.xml", book});
  parts.push_back({"xl/_rels/workbook.xml.rels", rels});
  return MakeZip(parts);
}

// Sheet XML around the given rows markup.
inline std::string SheetXML(const std::string& rows) {
  return "<?xml version=\"1.0\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/"
         "spreadsheetml/2006/main\"><sheetData>" +
         rows + "</sheetData></worksheet>";
}

// A workbook whose sheet "Points" names one 100,000-byte shared string from each of 400 cells:
// 40 MB of cell text from an upload of a few kilobytes.
inline std::string SharedStringBomb() {
  const std::string shared =
      "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><si><t>" +
      std::string(100000, 'x') + "</t></si></sst>";
  std::string rows;
  for (int i = 0; i < 400; ++i) rows += "<row><c t=\"s\"><v>0</v></c></row>";
  return MakeWorkbook({{"Points", SheetXML(rows)}}, shared);
}

}  // namespace xlsx::testing

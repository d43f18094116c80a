#include "store/jsonfile/jsonfile.h"

#include "platform/paths.h"
#include "releasetext/releasetext.h"
#include "store/fileio/fileio.h"

namespace store::jsonfile {

std::string Encode(const pyjson::Value& value) {
  std::string text;
  releasetext::AppendIndented(text, value);
  // Texts are written ASCII-only, so every line feed is a line end.
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void Write(const std::string& path, const pyjson::Value& value) {
  const std::string text = Encode(value);
  const std::string folder = fileio::FolderOf(path);
  platform::MakeFolders(folder, 0777);
  fileio::ReplaceSynced(path, path + ".tmp", text);
}

std::optional<pyjson::Value> Read(const std::string& path) {
  std::optional<std::string> data;
  try {
    data = fileio::ReadIfExists(path, kMaxFileBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // As releasetext::ReadJSON reads a file: UTF-8 without a byte-order mark.
  if (!data || std::string_view(*data).starts_with("\xEF\xBB\xBF")) return std::nullopt;
  try {
    return releasetext::LoadsBytes(*data);
  } catch (const pyjson::Error&) {
    return std::nullopt;
  } catch (const releasetext::Error&) {
    return std::nullopt;
  }
}

}  // namespace store::jsonfile

// The web front end as the server serves it: from the package frontend.pak, read into memory
// once, or from a plain folder read on every request (a development build).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "httpapi/http.h"

namespace httpapi {

// A package that cannot be used; the engine does not start.
class PackageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Frontend {
 public:
  using Files = std::map<std::string, std::string, std::less<>>;

  Frontend(std::string folder, std::optional<Files> files)
      : folder_(std::move(folder)), files_(std::move(files)) {}

  const std::string& folder() const { return folder_; }
  // The package's files by name ("index.html", "assets/..."); null for a folder.
  const Files* files() const { return files_ ? &*files_ : nullptr; }
  // Whether there is an index.html to serve.
  bool Available() const;

  // Answers one file of the package: 404 "Not found" when missing, else 200 with its cache rule.
  void Memory(ResponseWriter& w, std::string_view name) const;
  // Answers one file of a folder with validators, conditional and range answers.
  void Send(ResponseWriter& w, const Request& r, const std::string& folder,
            std::string_view name) const;

 private:
  std::string folder_;
  std::optional<Files> files_;
};

// A path ending in ".pak" (any case) names the package; otherwise the package is frontend.pak
// inside the folder. Without a regular package file the folder is served (existing or not).
// Throws PackageError for a damaged package, pyjson::Error for an index that is no JSON, and
// std::system_error when the package cannot be read.
std::shared_ptr<const Frontend> LoadFrontend(std::string_view path);

// The package format, shared with the tool that writes packages.
inline constexpr std::string_view kPackageMagic = "QHPAK1";
// Combines the body with the SHAKE-256 keystream of key and nonce (the same call scrambles and
// unscrambles).
void ScrambleBody(std::string& body, const std::array<uint8_t, 32>& key, std::string_view nonce);
// The file map of a package's bytes.
Frontend::Files UnpackFrontend(std::string_view bytes);
// A package holding the files (names with "/" separators) in name order, each deflated at the
// best level, scrambled under PackageKey() with the 16-byte nonce.
std::string PackFrontend(const Frontend::Files& files, std::string_view nonce);

// Media types without parameters: by extension, with "text/javascript" for every packaged .js.
std::string GuessMime(std::string_view name);
std::string PackedMime(std::string_view name);
// The type with "; charset=utf-8" when it is text, +xml, or one of the script/XML types.
std::string WithCharset(const std::string& type);
// folder + "/" + the cleaned name, or nullopt for a name that leaves the folder.
std::optional<std::string> SafeJoin(std::string_view folder, std::string_view name);

// The content rules of RFC 9110 for a file on disk: Last-Modified, conditional requests (304,
// 412), single and multipart ranges (206, 416), Accept-Ranges, HEAD without body. Headers the
// caller set (Content-Type, ETag, Cache-Control) are kept.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view content,
                  int64_t mtime_seconds);

}  // namespace httpapi

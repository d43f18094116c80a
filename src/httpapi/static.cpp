#include "httpapi/static.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/file.h"
#include "base/random.h"
#include "httpapi/disposition.h"
#include "httpapi/inflate.h"
#include "httpapi/respond.h"
#include "httpapi/settings.h"
#include "pyjson/value.h"

namespace httpapi {

namespace {

constexpr size_t kHeaderSize = 22;  // magic and nonce

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The extensions every installation knows, whatever the system registers.
constexpr std::pair<std::string_view, std::string_view> kMediaTypes[] = {
    {".html", "text/html"},      {".htm", "text/html"},        {".css", "text/css"},
    {".js", "text/javascript"},  {".mjs", "text/javascript"},  {".json", "application/json"},
    {".xml", "text/xml"},        {".svg", "image/svg+xml"},    {".png", "image/png"},
    {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
    {".webp", "image/webp"},     {".avif", "image/avif"},      {".wasm", "application/wasm"},
    {".pdf", "application/pdf"}, {".txt", "text/plain"},       {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},      {".woff2", "font/woff2"},     {".ttf", "font/ttf"},
    {".otf", "font/otf"},        {".map", "application/json"}, {".csv", "text/csv"},
};

// The system's registered types (/etc/mime.types), read once.
const std::unordered_map<std::string, std::string>& SystemTypes() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, std::string>();
    std::istringstream in(base::ReadWholeFile("/etc/mime.types").value_or(""));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      words >> type;
      while (words >> ext) t->emplace("." + Lower(ext), type);
    }
    return t;
  }();
  return *table;
}

// --- RFC 9110 conditional and range answers ---

std::string HTTPDate(int64_t unix_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(unix_seconds);
  tm g{};
  gmtime_r(&t, &g);
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday], g.tm_mday,
           kMonths[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

// Parses the three HTTP date forms; nullopt when none fits.
std::optional<int64_t> ParseHTTPDate(const std::string& text) {
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    tm t{};
    const char* end = strptime(text.c_str(), form, &t);
    if (end && *end == '\0') return static_cast<int64_t>(timegm(&t));
  }
  return std::nullopt;
}

struct ETag {
  std::string tag;  // with quotes
  bool weak;
};

// Scans one entity tag at the start of s; advances s past it.
std::optional<ETag> ScanETag(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  bool weak = false;
  if (s.starts_with("W/")) {
    weak = true;
    s.remove_prefix(2);
  }
  if (s.size() < 2 || s.front() != '"') return std::nullopt;
  size_t end = s.find('"', 1);
  if (end == std::string_view::npos) return std::nullopt;
  for (size_t i = 1; i < end; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return std::nullopt;
  }
  ETag e{std::string(s.substr(0, end + 1)), weak};
  s.remove_prefix(end + 1);
  return e;
}

// Whether a header list (If-Match / If-None-Match) holds the tag.
bool ListMatches(std::string_view list, const std::string& etag, bool strong) {
  std::string_view current = etag;
  auto mine = ScanETag(current);
  while (true) {
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t' || list.front() == ','))
      list.remove_prefix(1);
    if (list.empty()) return false;
    if (list.front() == '*') return true;  // the file exists
    auto other = ScanETag(list);
    if (!other) return false;
    if (mine && other->tag == mine->tag && (!strong || (!other->weak && !mine->weak))) {
      return true;
    }
  }
}

struct Range {
  int64_t start;
  int64_t length;
};

// nullopt: a malformed header, or no range fits; an empty list: the header names no range.
std::optional<std::vector<Range>> ParseRange(std::string_view s, int64_t size) {
  if (!s.starts_with("bytes=")) return std::nullopt;
  s.remove_prefix(6);
  std::vector<Range> out;
  bool no_overlap = false;
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  auto number = [](std::string_view v, int64_t& n) {
    if (v.empty() || v.size() > 18) return false;
    n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    return true;
  };
  while (true) {
    size_t comma = s.find(',');
    std::string_view part = trim(s.substr(0, comma));
    if (!part.empty()) {
      size_t dash = part.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view a = trim(part.substr(0, dash)), b = trim(part.substr(dash + 1));
      int64_t first = 0, last = size - 1, n = 0;
      if (a.empty()) {  // the last n bytes
        if (!number(b, n)) return std::nullopt;
        if (n == 0) {
          no_overlap = true;
        } else {
          out.push_back({size - std::min(n, size), std::min(n, size)});
        }
      } else {
        if (!number(a, first)) return std::nullopt;
        if (!b.empty() && (!number(b, last) || last < first)) return std::nullopt;
        if (first >= size) {
          no_overlap = true;
        } else {
          last = std::min(last, size - 1);
          out.push_back({first, last - first + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (out.empty() && no_overlap) return std::nullopt;
  return out;
}

std::string NewBoundary() {
  const std::string raw = base::RandomBytes(30);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string CleanPath(std::string_view name) {
  bool rooted = !name.empty() && name.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

uint32_t ReadLE32(std::string_view b) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[3])) << 24;
}

std::string ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

void ScrambleBody(std::string& body, const std::array<uint8_t, 32>& key, std::string_view nonce) {
  std::vector<unsigned char> stream(body.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, key.data(), key.size()) == 1 &&
            EVP_DigestUpdate(ctx, nonce.data(), nonce.size()) == 1 &&
            (stream.empty() || EVP_DigestFinalXOF(ctx, stream.data(), stream.size()) == 1);
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("SHAKE-256 is not available");
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ stream[i]);
}

Frontend::Files UnpackFrontend(std::string_view bytes) {
  if (bytes.size() < kHeaderSize + 4 || !bytes.starts_with(kPackageMagic)) {
    throw PackageError("frontend.pak is not a Trevalinor frontend package");
  }
  std::string body(bytes.substr(kHeaderSize));
  ScrambleBody(body, PackageKey(), bytes.substr(kPackageMagic.size(), 16));
  uint64_t index_len = ReadLE32(body);
  if (4 + index_len > body.size()) throw PackageError("frontend.pak header is damaged");
  pyjson::Value index = pyjson::Decode(std::string_view(body).substr(4, index_len));
  if (!index.IsObject()) throw PackageError("frontend.pak header is damaged");
  std::string_view data = std::string_view(body).substr(4 + index_len);
  Frontend::Files files;
  for (const auto& member : index.AsObject()->entries()) {
    const pyjson::List* pair = member.value.GetList();
    if (!pair || pair->size() != 2 || !(*pair)[0].IsInt() || !(*pair)[1].IsInt()) {
      throw PackageError("frontend.pak index is damaged");
    }
    int64_t offset = (*pair)[0].AsInt(), size = (*pair)[1].AsInt();
    if (offset < 0 || size < 0 || static_cast<uint64_t>(offset) > data.size() ||
        static_cast<uint64_t>(size) > data.size() - static_cast<uint64_t>(offset)) {
      throw PackageError("frontend.pak index is damaged");
    }
    files[member.key] =
        detail::Inflate(data.substr(static_cast<size_t>(offset), static_cast<size_t>(size)));
  }
  return files;
}

std::string PackFrontend(const Frontend::Files& files, std::string_view nonce) {
  if (nonce.size() != 16) throw std::invalid_argument("the package nonce must be 16 bytes");
  auto index = pyjson::NewObject();
  std::string data;
  for (const auto& [name, bytes] : files) {
    uLongf len = compressBound(static_cast<uLong>(bytes.size()));
    std::string packed(len, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &len,
                  reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()),
                  Z_BEST_COMPRESSION) != Z_OK) {
      throw std::runtime_error("cannot compress " + name);
    }
    packed.resize(len);
    index->Set(name, pyjson::NewList({pyjson::Value(data.size()), pyjson::Value(packed.size())}));
    data += packed;
  }
  std::string text = pyjson::Compact(index);
  std::string body;
  auto n = static_cast<uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  body += text;
  body += data;
  ScrambleBody(body, PackageKey(), nonce);
  return std::string(kPackageMagic) + std::string(nonce) + body;
}

std::shared_ptr<const Frontend> LoadFrontend(std::string_view path) {
  std::string p(path);
  size_t dot = p.rfind('.');
  bool pak = dot != std::string::npos && p.find_first_of("/\\", dot) == std::string::npos &&
             Lower(std::string_view(p).substr(dot)) == ".pak";
  std::string package = pak ? p : p + "/frontend.pak";
  struct stat st {};
  if (::stat(package.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::make_shared<Frontend>(p, std::nullopt);
  }
  return std::make_shared<Frontend>(p, UnpackFrontend(ReadWhole(package)));
}

bool Frontend::Available() const {
  if (files_) return files_->count("index.html") > 0;
  struct stat st {};
  return ::lstat((folder_ + "/index.html").c_str(), &st) == 0;
}

std::string GuessMime(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext = Lower(name.substr(dot));
  for (const auto& [e, type] : kMediaTypes) {
    if (e == ext) return std::string(type);
  }
  const auto& system = SystemTypes();
  if (auto it = system.find(ext); it != system.end()) {
    std::string type = it->second.substr(0, it->second.find(';'));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    return type;
  }
  return "application/octet-stream";
}

std::string PackedMime(std::string_view name) {
  if (name.ends_with(".js")) return "text/javascript";
  return GuessMime(name);
}

std::string WithCharset(const std::string& type) {
  static constexpr std::string_view kTextual[] = {
      "application/ecmascript", "application/javascript", "application/sql",
      "application/xml",        "application/xml-dtd",    "application/xml-external-parsed-entity"};
  bool textual = type.starts_with("text/") || type.ends_with("+xml");
  for (auto t : kTextual) textual = textual || type == t;
  return textual ? type + "; charset=utf-8" : type;
}

std::optional<std::string> SafeJoin(std::string_view folder, std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string clean = CleanPath(name);
  if (clean.find_first_of("\\:") != std::string::npos || clean.starts_with("/") || clean == ".." ||
      clean.starts_with("../")) {
    return std::nullopt;
  }
  return std::string(folder) + "/" + clean;
}

void Frontend::Memory(ResponseWriter& w, std::string_view name) const {
  auto it = files_->find(name);
  if (it == files_->end()) {
    WriteBody(w, 404, "text/plain; charset=utf-8", "Not found");
    return;
  }
  w.Header().Set("Cache-Control",
                 name == "index.html" ? "no-cache" : "public, max-age=31536000, immutable");
  WriteBody(w, 200, WithCharset(PackedMime(name)), it->second);
}

void Frontend::Send(ResponseWriter& w, const Request& r, const std::string& folder,
                    std::string_view name) const {
  auto joined = SafeJoin(folder, name);
  if (!joined) {
    WriteError(w, ErrNotFound());
    return;
  }
  struct stat st {};
  std::string content;
  try {
    if (::stat(joined->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw ErrNotFound();
    content = ReadWhole(*joined);
  } catch (const std::exception&) {
    WriteError(w, ErrNotFound());
    return;
  }
  double mtime =
      static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
  uLong checksum = adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(joined->data()),
                           static_cast<uInt>(joined->size()));
  std::string etag = "\"" + pyjson::Repr(mtime) + "-" + std::to_string(st.st_size) + "-" +
                     std::to_string(static_cast<uint32_t>(checksum)) + "\"";
  auto& h = w.Header();
  h.Set("Content-Type", WithCharset(GuessMime(name)));
  h.Set("Cache-Control", "no-cache");
  h.Set("ETag", etag);
  h.Set("Content-Disposition",
        ContentDisposition("inline", std::string_view(*joined).substr(joined->rfind('/') + 1)));
  ServeContent(w, r, content, static_cast<int64_t>(st.st_mtim.tv_sec));
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view content, int64_t mtime) {
  auto& h = w.Header();
  const std::string etag = h.Get("ETag") ? *h.Get("ETag") : std::string();
  const bool get_or_head = r.method == "GET" || r.method == "HEAD";
  auto header = [&](std::string_view name) {
    const std::string* v = r.headers.Get(name);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  };
  auto not_modified = [&] {
    h.Del("Content-Type");
    h.Del("Content-Length");
    h.Del("Content-Encoding");
    if (h.Has("ETag")) h.Del("Last-Modified");
    w.WriteHeader(304);
  };

  // Preconditions, in the order RFC 9110 section 13.2.2 gives them.
  if (auto im = header("If-Match")) {
    if (!ListMatches(*im, etag, true)) {
      w.WriteHeader(412);
      return;
    }
  } else if (auto ius = header("If-Unmodified-Since")) {
    auto t = ParseHTTPDate(*ius);
    if (t && mtime > *t) {
      w.WriteHeader(412);
      return;
    }
  }
  if (auto inm = header("If-None-Match")) {
    if (ListMatches(*inm, etag, false)) {
      h.Set("Last-Modified", HTTPDate(mtime));
      if (get_or_head) {
        not_modified();
      } else {
        w.WriteHeader(412);
      }
      return;
    }
  } else if (auto ims = header("If-Modified-Since"); ims && get_or_head) {
    auto t = ParseHTTPDate(*ims);
    if (t && mtime <= *t) {
      h.Set("Last-Modified", HTTPDate(mtime));
      not_modified();
      return;
    }
  }
  auto range = header("Range");
  if (auto ir = header("If-Range"); ir && range && get_or_head) {
    std::string_view v = *ir;
    if (auto tag = ScanETag(v)) {
      std::string_view mine = etag;
      auto current = ScanETag(mine);
      if (tag->weak || !current || current->weak || tag->tag != current->tag) range.reset();
    } else if (auto t = ParseHTTPDate(*ir); !t || *t != mtime) {
      range.reset();
    }
  }

  h.Set("Last-Modified", HTTPDate(mtime));
  h.Set("Accept-Ranges", "bytes");
  const auto size = static_cast<int64_t>(content.size());
  const std::string type = h.Get("Content-Type") ? *h.Get("Content-Type") : "";
  if (range && size > 0) {
    auto ranges = ParseRange(*range, size);
    if (!ranges) {
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      WriteBody(w, 416, "text/plain; charset=utf-8", "invalid range\n");
      return;
    }
    int64_t total = 0;
    for (const auto& rg : *ranges) total += rg.length;
    if (!ranges->empty() && total <= size) {
      auto slice = [&](const Range& rg) {
        return content.substr(static_cast<size_t>(rg.start), static_cast<size_t>(rg.length));
      };
      auto content_range = [&](const Range& rg) {
        return "bytes " + std::to_string(rg.start) + "-" +
               std::to_string(rg.start + rg.length - 1) + "/" + std::to_string(size);
      };
      if (ranges->size() == 1) {
        h.Set("Content-Range", content_range(ranges->front()));
        h.Set("Content-Length", std::to_string(ranges->front().length));
        w.WriteHeader(206);
        w.Write(slice(ranges->front()));
        return;
      }
      std::string boundary = NewBoundary();
      std::string body;
      for (size_t i = 0; i < ranges->size(); ++i) {
        body += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
        if (!type.empty()) body += "Content-Type: " + type + "\r\n";
        body += "Content-Range: " + content_range((*ranges)[i]) + "\r\n\r\n";
        body += slice((*ranges)[i]);
      }
      body += "\r\n--" + boundary + "--\r\n";
      h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
      h.Set("Content-Length", std::to_string(body.size()));
      w.WriteHeader(206);
      w.Write(body);
      return;
    }
  }
  h.Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  w.Write(content);
}

}  // namespace httpapi

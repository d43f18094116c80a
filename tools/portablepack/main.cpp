// Assembles a portable launcher: the bare launcher program followed by its payload, a ZIP
// archive whose offsets count from the start of the file (so unzip reads the result as it is).
//
//   portablepack --launcher FILE --out FILE [--depfile FILE] [--licenses PREFIX]
//                [--license-package PACKAGE]... ENTRY=SOURCE... [--optional ENTRY=SOURCE]...
//
// A SOURCE file goes in as ENTRY; a SOURCE folder (links followed) puts every regular file
// below it in under ENTRY/ with its relative path; an --optional source that does not exist is
// left out. --licenses puts PREFIX/<package>/copyright, the Debian copyright file of every
// package that holds a shared library one of the payload's programs links, and of every
// --license-package (libraries used through their headers alone). payload.key is the first 16
// hexadecimal digits of the SHA-256 over every entry's path, a zero byte, its size in decimal,
// a zero byte and its bytes, in path order. Entries are deflated at level 1. The depfile names
// every input, every folder read and the folder of every missing --optional source, so that a
// new file in one of them repacks.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "elf_needed.h"

namespace fs = std::filesystem;

namespace {

struct Input {
  std::string name;    // the entry's path in the payload
  std::string source;  // the file it is read from
};

struct Options {
  std::string launcher, out, depfile, licenses;
  std::vector<std::string> license_packages;
  std::vector<std::pair<std::string, bool>> sources;  // ENTRY=SOURCE, optional
};

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--launcher") {
      o.launcher = value();
    } else if (a == "--out") {
      o.out = value();
    } else if (a == "--depfile") {
      o.depfile = value();
    } else if (a == "--licenses") {
      o.licenses = value();
    } else if (a == "--license-package") {
      o.license_packages.push_back(value());
    } else if (a == "--optional") {
      o.sources.emplace_back(value(), true);
    } else if (a.rfind("--", 0) == 0) {
      Fail("unknown option " + a);
    } else {
      o.sources.emplace_back(a, false);
    }
  }
  if (o.launcher.empty() || o.out.empty()) Fail("--launcher and --out are needed");
  return o;
}

// The payload's files, sorted by entry path, with the folders that were read.
struct Collected {
  std::vector<Input> inputs;
  std::set<std::string> folders;
};

Collected Collect(const Options& o) {
  Collected c;
  for (const auto& [spec, optional] : o.sources) {
    auto eq = spec.find('=');
    if (eq == std::string::npos || eq == 0) Fail("not ENTRY=SOURCE: " + spec);
    std::string entry = spec.substr(0, eq), source = spec.substr(eq + 1);
    std::error_code ec;
    if (!fs::exists(source, ec)) {
      if (!optional) Fail("missing " + source);
      // Its folder changes when it appears, which repacks.
      c.folders.insert(fs::path(source).parent_path().string());
      continue;
    }
    if (!fs::is_directory(source)) {
      c.inputs.push_back({entry, source});
      continue;
    }
    c.folders.insert(source);
    for (auto it = fs::recursive_directory_iterator(
             source, fs::directory_options::follow_directory_symlink);
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory()) c.folders.insert(it->path().string());
      if (!it->is_regular_file()) continue;
      c.inputs.push_back(
          {entry + "/" + fs::relative(it->path(), source).generic_string(), it->path().string()});
    }
  }
  return c;
}

// The Debian package holding each shared library (by file name) under /lib or /usr/lib.
std::map<std::string, std::string> PackagesOf(const std::set<std::string>& sonames) {
  std::map<std::string, std::string> found;
  for (const auto& list : fs::directory_iterator("/var/lib/dpkg/info")) {
    if (list.path().extension() != ".list") continue;
    std::string package = list.path().stem().string();
    package = package.substr(0, package.find(':'));
    std::ifstream in(list.path());
    std::string line;
    while (std::getline(in, line)) {
      auto slash = line.rfind('/');
      if (slash == std::string::npos || !sonames.count(line.substr(slash + 1))) continue;
      if (line.rfind("/usr/lib/debug/", 0) == 0) continue;
      if (line.rfind("/lib/", 0) != 0 && line.rfind("/usr/lib/", 0) != 0) continue;
      found.emplace(line.substr(slash + 1), package);
    }
  }
  return found;
}

void AddLicenses(const Options& o, std::vector<Input>& inputs) {
  std::set<std::string> sonames;
  for (const auto& in : inputs) {
    for (auto& so : portablepack::NeededLibraries(in.source)) sonames.insert(so);
  }
  std::set<std::string> packages(o.license_packages.begin(), o.license_packages.end());
  auto owners = PackagesOf(sonames);
  for (const auto& so : sonames) {
    auto it = owners.find(so);
    if (it == owners.end()) Fail("no Debian package holds " + so + ", which the payload links");
    packages.insert(it->second);
  }
  for (const auto& p : packages) {
    std::string file = "/usr/share/doc/" + p + "/copyright";
    if (!fs::exists(file)) Fail("package " + p + " has no " + file);
    inputs.push_back({o.licenses + "/" + p + "/copyright", file});
  }
}

// Little-endian fields of the ZIP records.
void Put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xffff);
  Put16(s, v >> 16);
}

constexpr uint32_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01: the same bytes every build
constexpr uint64_t kZipLimit = 0xffffffffULL;

class ZipOut {
 public:
  explicit ZipOut(const std::string& path) : path_(path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd_ < 0) Fail("cannot write " + path + ": " + std::strerror(errno));
  }
  ~ZipOut() {
    if (fd_ >= 0) close(fd_);
  }

  void Raw(const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail("cannot write " + path_ + ": " + std::strerror(errno));
      data += n;
      size -= static_cast<size_t>(n);
      at_ += static_cast<uint64_t>(n);
    }
  }
  void Raw(const std::string& s) { Raw(s.data(), s.size()); }

  // Copies the launcher program unchanged in front of the archive.
  void Prefix(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) Fail("cannot read " + file);
    std::vector<char> buf(1 << 20);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      Raw(buf.data(), static_cast<size_t>(in.gcount()));
    }
    if (!in.eof()) Fail("cannot read " + file);
  }

  // Adds one deflated entry; every chunk of its bytes also goes to hash, when given.
  void Add(const std::string& name, const std::string& source, uint32_t mode, EVP_MD_CTX* hash) {
    std::ifstream in(source, std::ios::binary);
    if (!in) Fail("cannot read " + source);
    uint64_t offset = at_;
    Raw(LocalHeader(name, 0, 0, 0));
    z_stream z = {};
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) Fail("zlib");
    std::vector<char> buf(1 << 20), outbuf(1 << 20);
    uint32_t crc = crc32(0, nullptr, 0);
    uint64_t size = 0, packed = 0;
    bool end = false;
    while (!end) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      size_t n = static_cast<size_t>(in.gcount());
      if (in.bad()) Fail("cannot read " + source);
      end = in.eof();
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
      if (hash) EVP_DigestUpdate(hash, buf.data(), n);
      size += n;
      z.next_in = reinterpret_cast<Bytef*>(buf.data());
      z.avail_in = static_cast<uInt>(n);
      int flush = end ? Z_FINISH : Z_NO_FLUSH;
      int rc;
      do {
        z.next_out = reinterpret_cast<Bytef*>(outbuf.data());
        z.avail_out = static_cast<uInt>(outbuf.size());
        rc = deflate(&z, flush);
        size_t made = outbuf.size() - z.avail_out;
        Raw(outbuf.data(), made);
        packed += made;
      } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }
    deflateEnd(&z);
    if (size > kZipLimit || packed > kZipLimit || offset > kZipLimit) {
      Fail(name + " does not fit a ZIP archive without ZIP64");
    }
    std::string header =
        LocalHeader(name, crc, static_cast<uint32_t>(packed), static_cast<uint32_t>(size));
    if (pwrite(fd_, header.data(), header.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(header.size())) {
      Fail("cannot write " + path_);
    }
    std::string& c = central_;
    Put32(c, 0x02014b50);
    Put16(c, (3 << 8) | 20);  // made on Unix: the external attributes hold the mode
    Put16(c, 20);
    Put16(c, 0);
    Put16(c, 8);
    Put16(c, 0);
    Put16(c, kDosDate);
    Put32(c, crc);
    Put32(c, static_cast<uint32_t>(packed));
    Put32(c, static_cast<uint32_t>(size));
    Put16(c, static_cast<uint32_t>(name.size()));
    Put16(c, 0);
    Put16(c, 0);
    Put16(c, 0);
    Put16(c, 0);
    Put32(c, (0100000u | mode) << 16);
    Put32(c, static_cast<uint32_t>(offset));
    c += name;
    count_++;
  }

  void Finish() {
    uint64_t start = at_;
    if (start > kZipLimit || count_ > 0xffff) Fail("the payload does not fit a ZIP archive");
    Raw(central_);
    std::string e;
    Put32(e, 0x06054b50);
    Put16(e, 0);
    Put16(e, 0);
    Put16(e, count_);
    Put16(e, count_);
    Put32(e, static_cast<uint32_t>(central_.size()));
    Put32(e, static_cast<uint32_t>(start));
    Put16(e, 0);
    Raw(e);
    if (fchmod(fd_, 0755) != 0 || close(fd_) != 0) Fail("cannot write " + path_);
    fd_ = -1;
  }

 private:
  static std::string LocalHeader(const std::string& name, uint32_t crc, uint32_t packed,
                                 uint32_t size) {
    if (name.size() > 0xffff) Fail("entry name too long: " + name);
    std::string h;
    Put32(h, 0x04034b50);
    Put16(h, 20);
    Put16(h, 0);
    Put16(h, 8);
    Put16(h, 0);
    Put16(h, kDosDate);
    Put32(h, crc);
    Put32(h, packed);
    Put32(h, size);
    Put16(h, static_cast<uint32_t>(name.size()));
    Put16(h, 0);
    h += name;
    return h;
  }

  std::string path_;
  int fd_ = -1;
  uint64_t at_ = 0;
  std::string central_;
  uint32_t count_ = 0;
};

std::string DepEscape(const std::string& path) {
  std::string out;
  for (char ch : path) {
    if (ch == ' ' || ch == '#' || ch == '\\') out += '\\';
    if (ch == '$') out += '$';
    out += ch;
  }
  return out;
}

void Pack(const Options& o) {
  Collected c = Collect(o);
  if (!o.licenses.empty()) AddLicenses(o, c.inputs);
  std::sort(c.inputs.begin(), c.inputs.end(),
            [](const Input& a, const Input& b) { return a.name < b.name; });
  for (size_t i = 0; i < c.inputs.size(); i++) {
    if (c.inputs[i].name == "payload.key") Fail("payload.key is made by the packer");
    if (i > 0 && c.inputs[i].name == c.inputs[i - 1].name) Fail("twice: " + c.inputs[i].name);
  }

  std::string tmp = o.out + ".tmp";
  fs::create_directories(fs::path(o.out).parent_path());
  {
    ZipOut zip(tmp);
    zip.Prefix(o.launcher);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) Fail("no SHA-256");
    for (const auto& in : c.inputs) {
      struct stat st;
      if (stat(in.source.c_str(), &st) != 0) Fail("cannot read " + in.source);
      std::string head = in.name + '\0' + std::to_string(st.st_size) + '\0';
      EVP_DigestUpdate(hash.get(), head.data(), head.size());
      zip.Add(in.name, in.source, (st.st_mode & 0111) ? 0755 : 0644, hash.get());
      struct stat after;
      if (stat(in.source.c_str(), &after) != 0 || after.st_size != st.st_size) {
        Fail(in.source + " changed while it was packed");
      }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int len = 0;
    EVP_DigestFinal_ex(hash.get(), digest.data(), &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    for (int i = 0; i < 8; i++) {
      key += kHex[digest[i] >> 4];
      key += kHex[digest[i] & 15];
    }
    std::string key_file = tmp + ".key";
    std::ofstream(key_file, std::ios::binary) << key << "\n";
    zip.Add("payload.key", key_file, 0644, nullptr);
    fs::remove(key_file);
    zip.Finish();
  }
  fs::rename(tmp, o.out);

  if (!o.depfile.empty()) {
    std::ofstream d(o.depfile + ".tmp");
    d << DepEscape(o.out) << ":";
    d << " \\\n  " << DepEscape(o.launcher);
    for (const auto& in : c.inputs) d << " \\\n  " << DepEscape(in.source);
    for (const auto& f : c.folders) d << " \\\n  " << DepEscape(f);
    d << "\n";
    d.close();
    if (!d) Fail("cannot write " + o.depfile);
    fs::rename(o.depfile + ".tmp", o.depfile);
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Pack(Parse(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "portablepack: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

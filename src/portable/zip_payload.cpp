#include "portable/zip_payload.h"

#include <zip.h>

#include <unordered_map>

namespace portable {
namespace {

class ZipReader : public Reader {
 public:
  explicit ZipReader(zip_file_t* file) : file_(file) {}
  ~ZipReader() override { zip_fclose(file_); }
  size_t Read(char* buffer, size_t size) override {
    zip_int64_t n = zip_fread(file_, buffer, size);
    if (n < 0) throw Error(zip_error_strerror(zip_file_get_error(file_)));
    return static_cast<size_t>(n);
  }

 private:
  zip_file_t* file_;
};

class ZipPayload : public Payload {
 public:
  explicit ZipPayload(zip_t* archive) : archive_(archive) {
    zip_int64_t count = zip_get_num_entries(archive_, 0);
    for (zip_int64_t i = 0; i < count; i++) {
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(archive_, static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
          !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE)) {
        zip_discard(archive_);
        throw Error(std::string(kNoFiles));
      }
      std::string name = st.name;
      bool folder = !name.empty() && name.back() == '/';
      entries_.push_back({name, folder, static_cast<int64_t>(st.size)});
      // The first of two entries with one name is the one read, as zip_name_locate would.
      index_.emplace(name, static_cast<zip_uint64_t>(i));
    }
  }
  ~ZipPayload() override { zip_discard(archive_); }

  std::vector<Entry> Walk() const override { return entries_; }

  std::unique_ptr<Reader> Open(const std::string& path) const override {
    auto it = index_.find(path);
    if (it == index_.end()) throw Error(path + ": No such file");
    zip_file_t* file = zip_fopen_index(archive_, it->second, 0);
    if (file == nullptr) throw Error(path + ": " + zip_strerror(archive_));
    return std::make_unique<ZipReader>(file);
  }

 private:
  zip_t* archive_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, zip_uint64_t> index_;
};

}  // namespace

std::unique_ptr<Payload> OpenZipPayload(const std::string& file) {
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) throw Error(std::string(kNoFiles));
  return std::make_unique<ZipPayload>(archive);
}

}  // namespace portable

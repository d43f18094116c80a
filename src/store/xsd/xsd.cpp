#include "store/xsd/xsd.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/file.h"
#include "pyjson/value.h"
#include "scl/cache.h"
#include "store/xsd/cache.h"
#include "store/xsd/client.h"

namespace store::xsd {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{120'000};
constexpr int kDefaultMemoryEntries = 256;

Config WithDefaults(Config config) {
  if (config.timeout <= std::chrono::milliseconds::zero()) config.timeout = kDefaultTimeout;
  if (config.memory_entries <= 0) config.memory_entries = kDefaultMemoryEntries;
  return config;
}

bool IsLowerSha256(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool IsSchemaName(std::string_view name) {
  return std::find(scl::kSchemaNames.begin(), scl::kSchemaNames.end(), name) !=
         scl::kSchemaNames.end();
}

bool IsVerdictStatus(const pyjson::Value* status) {
  const std::string* s = status ? status->GetString() : nullptr;
  return s != nullptr && (*s == "valid" || *s == "invalid");
}

}  // namespace

struct Validator::State {
  explicit State(Config c)
      : config(WithDefaults(std::move(c))),
        cache_dir(fs::path(config.data_dir) / "cache" / "xsd"),
        cache(cache_dir, static_cast<size_t>(config.memory_entries)),
        digests(config.schemas_dir),
        work(cache_dir / "work", config.timeout + std::chrono::minutes(1)),
        client(MakeClientConfig(config, &work)) {}

  static detail::ClientConfig MakeClientConfig(const Config& config, detail::WorkFiles* work) {
    detail::ClientConfig c;
    c.path = config.helper_path;
    c.expected_build = config.expected_build;
    c.timeout = config.timeout;
    c.work = work;
    return c;
  }

  const Config config;
  const fs::path cache_dir;
  detail::Cache cache;
  detail::SchemaDigests digests;
  detail::WorkFiles work;
  detail::Client client;  // last: closed before the work files go
};

Validator::Validator(Config config) : state_(std::make_unique<State>(std::move(config))) {}

Validator::~Validator() { Close(); }

std::string Validator::Key(std::string_view source_sha256, std::string_view schema) {
  if (!IsSchemaName(schema)) {
    throw apperr::ValueError("No bundled XSD named " + detail::Quote(schema));
  }
  const std::string digest = state_->digests.Get(std::string(schema));
  std::string key;
  key.reserve(64 + schema.size() + 16 + 64 + 3);
  key.append(source_sha256).append(1, '\0').append(schema).append(1, '\0');
  key.append(detail::RequiredLibxml2()).append(1, '\0').append(digest);
  return key;
}

std::string Validator::SchemaPath(std::string_view schema) const {
  const fs::path joined = fs::path(state_->config.schemas_dir) / schema / "SCL.xsd";
  std::error_code ec;
  fs::path absolute = fs::absolute(joined, ec);
  return ec ? joined.string() : absolute.string();
}

scl::SchemaVerdict Validator::Validate(std::string_view source, std::string_view schema) {
  const std::string key = Key(scl::Sha256Hex(source), schema);
  if (auto hit = state_->cache.Get(key)) return *std::move(hit);
  detail::Outcome outcome = state_->client.Validate(source, SchemaPath(schema));
  if (outcome.doctype) throw apperr::ValueError("DTD declarations are not allowed in SCL");
  scl::SchemaVerdict verdict{std::move(outcome.status), std::move(outcome.errors)};
  try {
    state_->cache.Put(key, verdict);
  } catch (const std::exception&) {
    // The verdict stands; it is kept in memory and validated again after a restart.
  }
  return verdict;
}

size_t Validator::ImportSeed(const std::vector<SeedEntry>& entries) {
  size_t stored = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const SeedEntry& entry = entries[i];
    if (!IsLowerSha256(entry.sha256)) {
      throw SeedError(apperr::ValueError(fmt::format("seed entry {} has no lowercase sha256", i)),
                      stored);
    }
    const std::string& status = entry.verdict.status;
    if (status != "valid" && status != "invalid") {
      throw SeedError(
          apperr::ValueError(fmt::format("seed entry {} has status {}", i, detail::Quote(status))),
          stored);
    }
    std::string key;
    try {
      key = Key(entry.sha256, entry.schema);
    } catch (const apperr::Error& e) {
      throw SeedError(e, stored);
    }
    try {
      state_->cache.Put(key, entry.verdict);
    } catch (const std::exception& e) {
      throw SeedError(
          apperr::RuntimeError(fmt::format("seed entry {} could not be stored: {}", i, e.what())),
          stored);
    }
    ++stored;
  }
  return stored;
}

void Validator::Close() { state_->client.Close(); }

int64_t Validator::HelperStarts() const { return state_->client.StartCount(); }

std::vector<SeedEntry> DecodeSeed(std::string_view bytes) {
  pyjson::Value value;
  try {
    value = pyjson::Decode(bytes);
  } catch (const pyjson::Error& e) {
    throw apperr::ValueError(fmt::format("seed is not JSON: {}", e.what()));
  }
  const pyjson::List* list = value.GetList();
  if (list == nullptr) throw apperr::ValueError("seed must be a JSON list");
  std::vector<SeedEntry> entries;
  for (size_t i = 0; i < list->size(); ++i) {
    const pyjson::Object* o = (*list)[i].GetObject();
    if (o == nullptr) throw apperr::ValueError(fmt::format("seed entry {} is not an object", i));
    const pyjson::Value* status = o->Find("status");
    if (!IsVerdictStatus(status)) continue;
    const pyjson::Value* sha = o->Find("sha256");
    const pyjson::Value* schema = o->Find("schema");
    if (sha == nullptr || !sha->IsString() || !IsLowerSha256(sha->AsString()) ||
        schema == nullptr || !schema->IsString() || !IsSchemaName(schema->AsString())) {
      throw apperr::ValueError(
          fmt::format("seed entry {} needs a lowercase sha256 and a bundled schema name", i));
    }
    SeedEntry entry{sha->AsString(), schema->AsString(), {}};
    try {
      entry.verdict = detail::VerdictFrom(status, o->Find("errors"));
    } catch (const std::runtime_error& e) {
      throw apperr::ValueError(fmt::format("seed entry {}: {}", i, e.what()));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

size_t ImportSeedFiles(Validator& validator, std::string_view list) {
  size_t stored = 0;
  while (!list.empty()) {
    const size_t colon = list.find(':');
    const std::string path(list.substr(0, colon));
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    if (path.empty()) continue;
    std::optional<std::string> read = base::ReadWholeFile(path);
    if (!read) {
      throw apperr::RuntimeError(
          fmt::format("{}: the seed file could not be read ({})", path, std::strerror(errno)));
    }
    const std::string& bytes = *read;
    try {
      stored += validator.ImportSeed(DecodeSeed(bytes));
    } catch (const apperr::Error& e) {
      throw apperr::Error(e.kind(), fmt::format("{}: {}", path, e.message()), e.code());
    }
  }
  return stored;
}

}  // namespace store::xsd

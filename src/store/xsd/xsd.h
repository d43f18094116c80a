// The schema verdict service: the one scl::SchemaValidator of the engine. Verdicts are cached in
// memory and as one JSON file per verdict in the data folder's "cache/xsd", so the same bytes
// reach the validator worker once; only a miss of both starts the worker (on first need) and
// hands it the file. Seed files of verdicts computed elsewhere fill the cache at start-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "scl/schema.h"

namespace store::xsd {

struct Config {
  std::string helper_path;  // the tavrin_xsd program
  std::string schemas_dir;  // holds SCL2003, SCL2007B and SCL2007B4, each with "SCL.xsd"
  std::string data_dir;     // the cache lies in its "cache/xsd"
  std::chrono::milliseconds timeout{0};  // of one validation; zero or negative: 120 s
  std::string expected_build;            // the worker's build text; empty: not checked
  int memory_entries = 0;                // verdicts kept in memory; zero or negative: 256
};

// A verdict computed elsewhere, keyed by the SHA-256 of the file's bytes.
struct SeedEntry {
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::string schema;  // one of scl::kSchemaNames
  scl::SchemaVerdict verdict;
};

// ImportSeed's failure: the entry's error, and how many entries were stored before it.
class SeedError : public apperr::Error {
 public:
  SeedError(const apperr::Error& error, size_t stored) : apperr::Error(error), stored_(stored) {}
  size_t stored() const { return stored_; }

 private:
  size_t stored_;
};

// Thread-safe. Nothing is created on disk and no process started until the first validation
// that misses both caches.
class Validator final : public scl::SchemaValidator {
 public:
  explicit Validator(Config config);
  // Closes.
  ~Validator() override;
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

  // The verdict of the bytes against a schema. Throws apperr::Error: kind 1 for an unknown
  // schema name or a DOCTYPE, kind 3 when the schema folder, the work file or the worker fails.
  // Cached verdicts are returned also after Close.
  scl::SchemaVerdict Validate(std::string_view source, std::string_view schema) override;

  // Stores verdicts under the key Validate would use; returns how many. Throws SeedError.
  size_t ImportSeed(const std::vector<SeedEntry>& entries);

  // Stops the worker; later cache misses fail with the closing text. Idempotent.
  void Close();

  // Worker processes started so far.
  int64_t HelperStarts() const;

 private:
  struct State;
  std::string Key(std::string_view source_sha256, std::string_view schema);
  std::string SchemaPath(std::string_view schema) const;

  std::unique_ptr<State> state_;
};

// Reads a seed file: a JSON list of {sha256, schema, status, errors}. Entries whose status is
// not "valid" or "invalid" are skipped. Throws kind-1 apperr::Error naming the entry.
std::vector<SeedEntry> DecodeSeed(std::string_view bytes);

// Imports every seed file of a list in the form of the TAVRIN_XSD_SEED variable (paths joined
// by ':', empty ones skipped); returns how many verdicts were stored. Throws apperr::Error whose
// message begins with the file's path.
size_t ImportSeedFiles(Validator& validator, std::string_view list);

}  // namespace store::xsd

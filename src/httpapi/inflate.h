// zlib (RFC 1950) inflation for the session cookie and the front-end package.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace httpapi::detail {

class InflateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Inflates one zlib stream to its end and keeps at most `limit` bytes of the output (inflation
// stops once that many are there). Throws InflateError for a bad header, a bad checksum or data
// that ends early.
std::string Inflate(std::string_view data, size_t limit = std::string::npos);

}  // namespace httpapi::detail

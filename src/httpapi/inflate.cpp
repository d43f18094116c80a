#include "httpapi/inflate.h"

#include <fmt/format.h>
#include <zlib.h>

namespace httpapi::detail {

std::string Inflate(std::string_view data, size_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw InflateError("Error -4 while preparing to decompress data");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) {
      std::string message =
          rc == Z_BUF_ERROR ? "incomplete or truncated stream" : (z.msg ? z.msg : "invalid data");
      inflateEnd(&z);
      throw InflateError(fmt::format("Error {} while decompressing data: {}", rc, message));
    }
  }
  inflateEnd(&z);
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace httpapi::detail

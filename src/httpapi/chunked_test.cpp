#include "httpapi/chunked.h"

#include <gtest/gtest.h>

#include <optional>

namespace httpapi {
namespace {

struct Outcome {
  std::optional<std::string> body;  // nullopt: a framing fault
  size_t used = 0;                  // bytes taken, when the body ended
  bool operator==(const Outcome&) const = default;
};

// Reads the input in pieces of `step` bytes, with room for `room` data bytes per call.
Outcome ReadInPieces(std::string_view in, size_t step, size_t room) {
  ChunkedReader r;
  Outcome o;
  o.body.emplace();
  std::string out(room, '\0');
  size_t at = 0;
  while (at < in.size() && !r.done() && !r.failed()) {
    const std::string_view piece = in.substr(at, std::min(step, in.size() - at));
    size_t produced = 0;
    const size_t used = r.Read(piece, out.data(), room, produced);
    o.body->append(out.data(), produced);
    at += used;
    if (used == 0 && produced == 0) break;
  }
  if (r.failed()) return {std::nullopt, 0};
  if (!r.done()) return {"<unfinished>", 0};
  o.used = at;
  return o;
}

TEST(ChunkedReader, BodiesAndFaultsInPiecesOfAnySize) {
  struct Case {
    std::string wire;
    std::optional<std::string> body;  // "<unfinished>" when more input is needed
  };
  const Case cases[] = {
      {"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde"},
      {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"3;name=value\r\nabc\r\n0\r\n\r\n", "abc"},
      {"3 ;ext\r\nabc\r\n0\r\nTrailer: x\r\n\r\n", "abc"},
      {"3\nabc\r\n0\n\n", "abc"},  // bare line feeds after sizes and trailers
      {"000000000000003\r\nabc\r\n0\r\n\r\n", "abc"},  // 15 digits
      {"0000000000000003\r\nabc\r\n0\r\n\r\n", "abc"},  // 16 digits
      {"0\r\n\r\n", ""},
      {"3\r\nabc\r\n", "<unfinished>"},
      {"00000000000000003\r\nabc\r\n0\r\n\r\n", std::nullopt},  // 17 digits
      {"000000000000000002\r\nab\r\n0\r\n\r\n", std::nullopt},  // 18 digits
      {"fffffffffffffffff2\r\nab\r\n0\r\n\r\n", std::nullopt},
      {"zz\r\nab\r\n0\r\n\r\n", std::nullopt},
      {"-2\r\nab\r\n0\r\n\r\n", std::nullopt},
      {"+2\r\nab\r\n0\r\n\r\n", std::nullopt},
      {"0x2\r\nab\r\n0\r\n\r\n", std::nullopt},
      {"\r\nab\r\n0\r\n\r\n", std::nullopt},
      {";x\r\nab\r\n0\r\n\r\n", std::nullopt},
      {"2\r\nabX\r\n0\r\n\r\n", std::nullopt},  // data longer than its size
      {"2\r\nab\n0\r\n\r\n", std::nullopt},     // no CR after the data
      {std::string(5000, '1') + "\r\n", std::nullopt},
      {"0\r\n" + std::string(70000, 'x') + "\r\n\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    const Outcome whole = ReadInPieces(c.wire, c.wire.size(), 1 << 20);
    EXPECT_EQ(whole.body, c.body) << c.wire.substr(0, 40);
    for (size_t step : {1, 2, 3, 7}) {
      for (size_t room : {1, 2, 1024}) {
        EXPECT_EQ(ReadInPieces(c.wire, step, room), whole)
            << c.wire.substr(0, 40) << " step " << step << " room " << room;
      }
    }
  }
}

// What follows the body is left for the next request.
TEST(ChunkedReader, StopsAtTheEndOfTheBody) {
  const std::string body = "2\r\nab\r\n0\r\n\r\n";
  const std::string next = "GET / HTTP/1.1\r\n\r\n";
  const Outcome o = ReadInPieces(body + next, 1 << 20, 1 << 20);
  EXPECT_EQ(o.body, "ab");
  EXPECT_EQ(o.used, body.size());
}

}  // namespace
}  // namespace httpapi

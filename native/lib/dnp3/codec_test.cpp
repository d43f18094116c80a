// The socket-free DNP3 layer: link frames and the stream parser, transport segments,
// application headers, the object codec, response packing, names and header texts.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "asn1/test_hex.h"
#include "dnp3/app.h"
#include "dnp3/link.h"
#include "dnp3/names.h"
#include "dnp3/objects.h"
#include "dnp3/samples.h"
#include "dnp3/transport.h"

namespace dnp3 {
namespace {

using asn1::test::Hex;

// Runs link frames through the stream parser and the reassembler: the fragments they carry.
std::vector<std::vector<uint8_t>> Fragments(const std::vector<uint8_t>& wire) {
  LinkParser parser;
  parser.Feed(wire);
  Reassembler reassembler;
  std::vector<std::vector<uint8_t>> fragments;
  while (auto frame = parser.Next()) {
    if (frame->user_data.empty()) continue;
    if (reassembler.Push(frame->user_data) == Reassembler::Result::kFragment) {
      fragments.emplace_back(reassembler.fragment().begin(), reassembler.fragment().end());
    }
  }
  return fragments;
}

TEST(Dnp3Link, CrcMatchesTheCheckValueAndAKnownHeader) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc16(std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())), 0xEA82);
  // RESET_LINK_STATES from 1024 to 1: CRC E9 21.
  const std::vector<uint8_t> header = Hex("05 64 05 c0 01 00 00 04");
  EXPECT_EQ(Crc16(header), 0x21E9);
}

TEST(Dnp3Link, GoldenFramesAreBuiltAsCheckedByHandAndReadBack) {
  for (const test::GoldenSample& sample : test::GoldenSamples()) {
    SCOPED_TRACE(sample.name);
    EXPECT_EQ(sample.wire, Hex(sample.hex));
    LinkParser parser;
    parser.Feed(sample.wire);
    auto frame = parser.Next();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(parser.crc_errors(), 0u);
    std::vector<uint8_t> again;
    AppendLinkFrame(again, frame->header, frame->user_data);
    EXPECT_EQ(again, sample.wire);
    if (frame->user_data.empty()) continue;
    const auto fragments = Fragments(sample.wire);
    ASSERT_EQ(fragments.size(), 1u);
    auto app = ParseAppHeader(fragments[0]);
    ASSERT_TRUE(app.has_value());
    const ParsedObjects parsed = ParseObjects(std::span(fragments[0]).subspan(app->size()),
                                              CarriesObjectData(app->function));
    EXPECT_EQ(parsed.error, ParseError::kNone);
  }
}

TEST(Dnp3Link, StreamParserResynchronises) {
  const std::vector<uint8_t> good = test::GoldenSamples()[2].wire;  // a READ with user data
  std::vector<uint8_t> bad_header = good;
  bad_header[3] ^= 0x01;
  std::vector<uint8_t> bad_body = good;
  bad_body[12] ^= 0x40;
  std::vector<uint8_t> short_len = Hex("05 64 04 c9 0a 00 01 00");
  const uint16_t crc = Crc16(short_len);
  short_len.push_back(static_cast<uint8_t>(crc & 0xFF));
  short_len.push_back(static_cast<uint8_t>(crc >> 8));

  struct Case {
    std::string name;
    std::vector<uint8_t> before;  // octets in front of the good frame
    uint64_t crc_errors;
  };
  const std::vector<Case> cases = {
      {"junk", {0x00, 0x05, 0x11, 0x64, 0x05}, 0},
      {"bad header CRC", bad_header, 1},
      {"bad block CRC", bad_body, 1},
      {"LEN below 5", short_len, 1},
      {"a start pair alone", {0x05, 0x64}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> stream = c.before;
    stream.insert(stream.end(), good.begin(), good.end());
    // Fed one octet at a time, so every partial state is crossed.
    LinkParser parser;
    std::vector<LinkFrame> frames;
    for (uint8_t octet : stream) {
      parser.Feed(std::span(&octet, 1));
      while (auto frame = parser.Next()) frames.push_back(*frame);
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(EncodeLinkFrame(frames[0].header, frames[0].user_data), good);
    EXPECT_EQ(parser.crc_errors(), c.crc_errors);
  }
}

TEST(Dnp3Link, LargestFrameAndAddressFilter) {
  std::vector<uint8_t> user(kMaxLinkUserData);
  for (size_t i = 0; i < user.size(); ++i) user[i] = static_cast<uint8_t>(i);
  const LinkHeader header{LinkControl(true, true, false, false, LinkFunction::kUnconfirmedUserData),
                          65519, 0};
  const std::vector<uint8_t> wire = EncodeLinkFrame(header, user);
  EXPECT_EQ(wire.size(), kMaxLinkFrameSize);
  LinkParser parser;
  parser.Feed(wire);
  auto frame = parser.Next();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->user_data, user);
  EXPECT_EQ(frame->header.function(), 4);
  EXPECT_TRUE(frame->header.dir());
  EXPECT_TRUE(frame->header.primary());
  EXPECT_TRUE(LinkFrameIsFor(frame->header, 65519, 0));
  EXPECT_FALSE(LinkFrameIsFor(frame->header, 10, 0));     // not ours
  EXPECT_FALSE(LinkFrameIsFor(frame->header, 65519, 1));  // not the expected peer
  user.push_back(0);
  EXPECT_THROW(EncodeLinkFrame(header, user), std::invalid_argument);
}

TEST(Dnp3Transport, ReassemblyTable) {
  std::vector<uint8_t> fragment(600);
  for (size_t i = 0; i < fragment.size(); ++i) fragment[i] = static_cast<uint8_t>(i * 7);
  uint8_t seq = 62;  // wraps from 63 to 0 inside the fragment
  const auto segments = Segment(fragment, &seq);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(seq, 1);
  EXPECT_EQ(segments[0][0], kTransportFir | 62);
  EXPECT_EQ(segments[1][0], 63);
  EXPECT_EQ(segments[2][0], kTransportFin | 0);
  EXPECT_EQ(segments[0].size(), kMaxSegmentPayload + 1);

  using R = Reassembler::Result;
  struct Case {
    std::string name;
    std::vector<std::vector<uint8_t>> pushed;
    std::vector<R> results;
    bool complete;
  };
  const std::vector<uint8_t> lone{kTransportFir | kTransportFin | 5, 0xAA};
  const std::vector<Case> cases = {
      {"in order",
       {segments[0], segments[1], segments[2]},
       {R::kMore, R::kMore, R::kFragment},
       true},
      {"out of order",
       {segments[0], segments[2], segments[1]},
       {R::kMore, R::kBadSequence, R::kNoFir},
       false},
      {"missing FIR", {segments[1], segments[2]}, {R::kNoFir, R::kNoFir}, false},
      {"repeated segment",
       {segments[0], segments[0], segments[1], segments[2]},
       {R::kMore, R::kMore, R::kMore, R::kFragment},
       true},
      {"a new FIR drops the unfinished one",
       {segments[0], lone, segments[1]},
       {R::kMore, R::kFragment, R::kNoFir},
       false},
      {"empty segment", {{}}, {R::kEmpty}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler reassembler;
    for (size_t i = 0; i < c.pushed.size(); ++i) {
      EXPECT_EQ(reassembler.Push(c.pushed[i]), c.results[i]) << "segment " << i;
    }
    if (c.complete) {
      EXPECT_EQ(std::vector<uint8_t>(reassembler.fragment().begin(), reassembler.fragment().end()),
                fragment);
    }
  }

  // A fragment longer than the largest size is dropped and reported; the next one passes.
  std::vector<uint8_t> big(kMaxFragmentSize + 300, 0x55);
  seq = 0;
  Reassembler reassembler;
  std::vector<R> results;
  for (const auto& segment : Segment(big, &seq)) results.push_back(reassembler.Push(segment));
  EXPECT_EQ(results[8], R::kOversize);
  EXPECT_EQ(results.back(), R::kNoFir);
  EXPECT_FALSE(ReassemblyText(R::kOversize).empty());
  big.resize(kMaxFragmentSize);
  for (const auto& segment : Segment(big, &seq)) results.push_back(reassembler.Push(segment));
  EXPECT_EQ(results.back(), R::kFragment);
  EXPECT_EQ(reassembler.fragment().size(), kMaxFragmentSize);
}

TEST(Dnp3Objects, EveryVariationRoundTrips) {
  const auto samples = test::RoundTripSamples();
  EXPECT_GE(samples.size(), 80u);
  for (const test::RoundTripSample& sample : samples) {
    SCOPED_TRACE(sample.name);
    // Through the link and transport layers, as a master receives it.
    const auto fragments = Fragments(test::ResponseFrames(sample.fragment));
    ASSERT_EQ(fragments.size(), 1u);
    ASSERT_EQ(fragments[0], sample.fragment);
    auto app = ParseAppHeader(fragments[0]);
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->function, FunctionCode::kResponse);
    const ParsedObjects parsed = ParseObjects(std::span(fragments[0]).subspan(4), true);
    ASSERT_EQ(parsed.error, ParseError::kNone);
    const ObjectBlock& block = parsed.blocks.back();
    EXPECT_EQ(block.header, sample.header);
    ASSERT_NE(block.info, nullptr);
    EXPECT_FALSE(block.info->name.empty());
    ASSERT_EQ(block.values.size(), sample.values.size());
    for (size_t i = 0; i < block.values.size(); ++i) {
      EXPECT_EQ(block.values[i], sample.values[i]) << "object " << i;
    }
    EXPECT_EQ(block.octets, sample.octets);
    // And out again: the same octets.
    std::vector<uint8_t> again(fragments[0].begin(), fragments[0].begin() + 4);
    uint64_t cto = 0;
    for (const ObjectBlock& b : parsed.blocks) {
      AppendObjects(again, b.header, b.values, cto, b.octets);
      if (b.info->kind == ObjectKind::kCto) cto = b.values.back().time_ms;
    }
    EXPECT_EQ(again, sample.fragment);
  }
}

TEST(Dnp3Objects, MalformedHeadersAreRefusedWithoutReadingPastTheEnd) {
  struct Case {
    std::string name;
    std::string hex;
    bool with_data;
    ParseError error;
    size_t blocks;  // read before the error
  };
  const std::vector<Case> cases = {
      {"unknown qualifier", "1e 01 09 00 00", true, ParseError::kBadQualifier, 0},
      {"stop below start", "1e 01 00 05 04", true, ParseError::kBadRange, 0},
      {"range beyond the fragment", "1e 01 00 00 01 01 00 00 00 00", true, ParseError::kTruncated,
       0},
      {"count of 65535 with no objects", "1e 01 08 ff ff", true, ParseError::kTruncated, 0},
      {"index prefixes beyond the fragment", "0c 01 28 02 00 03 00", true, ParseError::kTruncated,
       0},
      {"read: index prefixes beyond", "01 02 17 05 01 02", false, ParseError::kTruncated, 0},
      {"truncated header", "3c 02 06 3c", false, ParseError::kTruncated, 1},
      {"truncated range", "1e 01 01 00", true, ParseError::kTruncated, 0},
      {"unknown object with data", "01 02 00 00 00 01 63 01 00 00 00 00", true,
       ParseError::kUnknownObject, 1},
      {"variation 0 with data", "1e 00 00 00 00 01", true, ParseError::kUnknownObject, 0},
      {"all objects with data", "1e 01 06", true, ParseError::kBadQualifier, 0},
      {"packed with index prefixes", "01 01 17 01 00 01", true, ParseError::kBadQualifier, 0},
      {"read of any variation", "3c 02 06 3c 03 06 01 00 06 1e 00 01 00 00 ff ff", false,
       ParseError::kNone, 4},
      {"read of an unknown group", "63 01 06", false, ParseError::kNone, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> input = Hex(c.hex);
    // A copy of exactly the input's size, so a read past it is caught by the sanitizer.
    std::vector<uint8_t> exact(input);
    const ParsedObjects parsed = ParseObjects(exact, c.with_data);
    EXPECT_EQ(parsed.error, c.error);
    EXPECT_EQ(parsed.blocks.size(), c.blocks);
  }
}

TEST(Dnp3Objects, ValuesBeyondAVariationAreClampedAndMarked) {
  struct Case {
    uint8_t group, variation;
    double value;
    double read;
    uint8_t flags;
  };
  const std::vector<Case> cases = {
      {30, 1, 1e12, 2147483647, 0x21},
      {30, 2, -40000, -32768, 0x21},
      {30, 1, 2.6, 3, 0x01},
      {40, 2, 1e9, 32767, 0x21},
      {20, 1, -5, 0, 0x01},
      {30, 5, 1e40, 3.4028234663852886e38, 0x21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("g" + std::to_string(c.group) + "v" + std::to_string(c.variation) + " " +
                 std::to_string(c.value));
    std::vector<uint8_t> out;
    AppendObjects(out, RangeHeader(c.group, c.variation, 0, 0),
                  std::vector<ObjectValue>{{0, c.value, 0x01, 0, {}}});
    const ParsedObjects parsed = ParseObjects(out, true);
    ASSERT_EQ(parsed.error, ParseError::kNone);
    EXPECT_EQ(parsed.blocks[0].values[0].value, c.read);
    EXPECT_EQ(parsed.blocks[0].values[0].flags, c.flags);
  }
}

TEST(Dnp3Objects, ResponsesArePackedIntoFragmentsAndContinue) {
  const VariationInfo* analog = FindVariation(30, 1);
  const VariationInfo* binary = FindVariation(1, 2);
  const VariationInfo* events = FindVariation(32, 7);
  std::vector<ObjectRun> runs(3);
  runs[0].info = binary;
  for (uint16_t i = 0; i < 10; ++i) runs[0].values.push_back({i, 1, 0x81, 0, {}});
  runs[0].values.push_back({400, 0, 0x01, 0, {}});  // a gap: a header of its own
  runs[1].info = analog;
  for (uint16_t i = 0; i < 700; ++i) runs[1].values.push_back({i, i * 3.0, 0x01, 0, {}});
  runs[2].info = events;
  runs[2].indexed = true;
  for (uint16_t i = 0; i < 300; ++i) runs[2].values.push_back({i, 0.5, 0x01, 1000u + i, {}});

  std::vector<std::vector<ObjectValue>> seen(3);
  PackCursor cursor;
  int fragments = 0;
  while (cursor.run < runs.size()) {
    std::vector<uint8_t> out(4, 0);  // room for the response header
    const PackCursor next = PackObjects(out, kMaxFragmentSize, runs, cursor);
    ASSERT_NE(next, cursor) << "no progress";
    EXPECT_LE(out.size(), kMaxFragmentSize);
    cursor = next;
    ++fragments;
    const ParsedObjects parsed = ParseObjects(std::span(out).subspan(4), true);
    ASSERT_EQ(parsed.error, ParseError::kNone);
    for (const ObjectBlock& block : parsed.blocks) {
      const size_t run = block.info == binary ? 0 : block.info == analog ? 1 : 2;
      if (run == 2) {
        EXPECT_EQ(block.header.qualifier, Qualifier::kIndexed16);
      }
      seen[run].insert(seen[run].end(), block.values.begin(), block.values.end());
    }
    // Full fragments leave less room than one more object.
    if (cursor.run < runs.size()) {
      EXPECT_GT(out.size() + 18, kMaxFragmentSize);
    }
  }
  EXPECT_EQ(fragments, 4);
  for (size_t run = 0; run < runs.size(); ++run) EXPECT_EQ(seen[run], runs[run].values);
}

TEST(Dnp3Names, NamesAndHeaderTextsArePinned) {
  AppHeader response;
  response.function = FunctionCode::kResponse;
  response.seq = 3;
  response.iin = iin::kDeviceRestart | iin::kNeedTime;
  AppHeader unsolicited;
  unsolicited.function = FunctionCode::kUnsolicitedResponse;
  unsolicited.fir = unsolicited.fin = unsolicited.con = unsolicited.uns = true;
  unsolicited.seq = 15;
  unsolicited.iin = iin::kClass1Events | iin::kEventBufferOverflow | iin::kObjectUnknown;
  AppHeader middle;
  middle.function = FunctionCode::kResponse;
  middle.fin = false;
  middle.con = true;
  AppHeader read;
  read.function = FunctionCode::kRead;
  read.seq = 0;
  AppHeader unknown;
  unknown.function = static_cast<FunctionCode>(99);

  const std::vector<std::pair<std::string, std::string>> texts = {
      {HeaderText(response), "RESPONSE seq 3 FIR FIN IIN 9000"},
      {HeaderText(unsolicited), "UNSOLICITED_RESPONSE seq 15 FIR FIN CON UNS IIN 020A"},
      {HeaderText(middle), "RESPONSE seq 0 FIR CON IIN 0000"},
      {HeaderText(read), "READ seq 0 FIR FIN"},
      {HeaderText(unknown), "UNKNOWN seq 0 FIR FIN"},
      {std::string(FunctionName(FunctionCode::kDirectOperateNr)), "DIRECT_OPERATE_NR"},
      {std::string(FunctionName(FunctionCode::kRecordCurrentTime)), "RECORD_CURRENT_TIME"},
      {IinText(0xFFFF),
       "BROADCAST CLASS_1_EVENTS CLASS_2_EVENTS CLASS_3_EVENTS NEED_TIME LOCAL_CONTROL "
       "DEVICE_TROUBLE DEVICE_RESTART NO_FUNC_CODE_SUPPORT OBJECT_UNKNOWN PARAMETER_ERROR "
       "EVENT_BUFFER_OVERFLOW ALREADY_EXECUTING CONFIG_CORRUPT RESERVED_2 RESERVED_1"},
      {std::string(LinkFunctionName(true, 9)), "REQUEST_LINK_STATUS"},
      {std::string(LinkFunctionName(false, 11)), "LINK_STATUS"},
      {std::string(LinkFunctionName(false, 15)), "NOT_SUPPORTED"},
      {std::string(VariationName(1, 2)), "Binary Input - With Flags"},
      {std::string(VariationName(4, 2)), "Double-bit Binary Input Event - With Absolute Time"},
      {std::string(VariationName(20, 1)), "Counter - 32-bit With Flag"},
      {std::string(VariationName(32, 7)), "Analog Input Event - Single-precision With Time"},
      {std::string(VariationName(110, 17)), "Octet String - Sized by Variation"},
      {std::string(VariationName(1, 0)), ""},
      {std::string(Name(TaskCompletion::kFailureResponseTimeout)), "FAILURE_RESPONSE_TIMEOUT"},
      {std::string(Name(TaskCompletion::kFailureNoComms)), "FAILURE_NO_COMMS"},
      {std::string(Name(CommandStatus::kNoSelect)), "NO_SELECT"},
      {std::string(Name(CommandStatus::kDownstreamFail)), "DOWNSTREAM_FAIL"},
      {std::string(Name(CommandStatus::kNonParticipating)), "NON_PARTICIPATING"},
      {std::string(Name(CommandStatusFromCode(19))), "UNDEFINED"},
      {std::string(Name(CommandStatusFromCode(125))), "UNDEFINED"},
      {std::string(Name(CommandStatusFromCode(17))), "BLOCKED_OTHER_MASTER"},
      {std::string(Name(OperationType::kLatchOff)), "LATCH_OFF"},
      {std::string(Name(TripCloseCode::kTrip)), "TRIP"},
      {std::string(Name(CommandPointState::kSelectMismatch)), "SELECT_MISMATCH"},
      {std::string(Name(ChannelState::kShutdown)), "SHUTDOWN"},
      {SpokenName(Name(TaskCompletion::kFailureResponseTimeout)), "failure response timeout"},
  };
  for (const auto& [got, want] : texts) EXPECT_EQ(got, want);

  // Every variation has a distinct name in the pattern "<object> - <form>".
  std::set<std::string_view> names;
  for (const VariationInfo& info : AllVariations()) {
    EXPECT_NE(info.name.find(" - "), std::string_view::npos) << info.name;
    EXPECT_TRUE(names.insert(info.name).second) << info.name;
  }
}

}  // namespace
}  // namespace dnp3

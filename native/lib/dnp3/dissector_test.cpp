// Checks our frames against an independent decoder: Wireshark's DNP3 dissector, fed through
// text2pcap as TCP segments on the DNP3 port. Skips when tshark or text2pcap is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dnp3/samples.h"
#include "peertest/tools.h"

namespace dnp3 {
namespace {

using peertest::HaveTool;

// The dissection of each packet (one per entry of `packets`), DNP3 layer only.
std::vector<std::string> Dissect(const std::vector<std::vector<uint8_t>>& packets) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("dnp3_dissector_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream dump(dir / "frames.txt");
    for (const auto& packet : packets) peertest::WriteHexDump(dump, packet);
  }
  const std::string command = "text2pcap -q -T 20000,40000 '" + (dir / "frames.txt").string() +
                              "' '" + (dir / "frames.pcap").string() +
                              "' && tshark -n -V -O dnp3 " + "-d tcp.port==20000,dnp3 -r '" +
                              (dir / "frames.pcap").string() + "' > '" +
                              (dir / "frames.out").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  const std::string out = peertest::ReadFileText(dir / "frames.out");
  std::filesystem::remove_all(dir);
  if (status != 0) {
    ADD_FAILURE() << out;
    return {};
  }
  return peertest::SplitFrames(out);
}

// Object variations that this dissector does not decode (it marks their data unknown and the
// rest of the fragment malformed); for them only the layers below the objects are judged.
bool DissectorLacks(const std::string& name) {
  return name == "g4v3" || name.rfind("g43v", 0) == 0 || name == "g50v4" || name == "g51v2" ||
         name == "g52v1";
}

void ExpectCrcsGood(const std::string& frame) {
  EXPECT_NE(frame.find("Distributed Network Protocol 3.0"), std::string::npos) << frame;
  EXPECT_EQ(frame.find("incorrect"), std::string::npos) << frame;
  EXPECT_EQ(frame.find("Checksum Status: Bad"), std::string::npos) << frame;
}

void ExpectClean(const std::string& frame) {
  ExpectCrcsGood(frame);
  EXPECT_EQ(frame.find("Malformed"), std::string::npos) << frame;
  EXPECT_EQ(frame.find("Expert Info (Error"), std::string::npos) << frame;
  EXPECT_EQ(frame.find("Expert Info (Warning"), std::string::npos) << frame;
  EXPECT_EQ(frame.find("Unknown Object"), std::string::npos) << frame;
  EXPECT_EQ(frame.find("Unknown Data"), std::string::npos) << frame;
}

void ExpectTexts(const std::string& frame, const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    EXPECT_NE(frame.find(text), std::string::npos) << "missing \"" << text << "\" in\n" << frame;
  }
}

TEST(Dnp3Dissector, GoldenFramesDecodeAsWritten) {
  if (!HaveTool("tshark") || !HaveTool("text2pcap")) GTEST_SKIP() << "tshark is not installed";
  const auto samples = test::GoldenSamples();
  std::vector<std::vector<uint8_t>> packets;
  for (const auto& sample : samples) packets.push_back(sample.wire);
  const auto frames = Dissect(packets);
  ASSERT_EQ(frames.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(samples[i].name);
    ExpectClean(frames[i]);
    ExpectTexts(frames[i], samples[i].dissected);
  }
}

TEST(Dnp3Dissector, EveryVariationDecodesAsWritten) {
  if (!HaveTool("tshark") || !HaveTool("text2pcap")) GTEST_SKIP() << "tshark is not installed";
  const auto samples = test::RoundTripSamples();
  std::vector<std::vector<uint8_t>> packets;
  for (const auto& sample : samples) packets.push_back(test::ResponseFrames(sample.fragment));
  const auto frames = Dissect(packets);
  ASSERT_EQ(frames.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const test::RoundTripSample& sample = samples[i];
    SCOPED_TRACE(sample.name);
    if (DissectorLacks(sample.name)) {
      ExpectCrcsGood(frames[i]);
      ExpectTexts(frames[i], {"Function Code: Response (0x81)"});
      continue;
    }
    ExpectClean(frames[i]);
    // The dissector names an octet string by its group and length.
    const VariationInfo* info = FindVariation(sample.header.group, sample.header.variation);
    char object[48];
    if (info->kind == ObjectKind::kOctetString) {
      std::snprintf(object, sizeof object, "(0x%02x00), Length: %u",
                    static_cast<unsigned>(sample.header.group),
                    static_cast<unsigned>(sample.header.variation));
    } else {
      std::snprintf(object, sizeof object, "(0x%02x%02x)",
                    static_cast<unsigned>(sample.header.group),
                    static_cast<unsigned>(sample.header.variation));
    }
    std::vector<std::string> texts = {"Function Code: Response (0x81)", object};
    for (const ObjectValue& value : sample.values) {
      std::string point = "Point Number " + std::to_string(value.index);
      if (info->kind == ObjectKind::kAnalog || info->kind == ObjectKind::kAnalogOutputStatus) {
        // As the dissector prints them: whole numbers in full, others with six digits.
        char number[32];
        std::snprintf(
            number, sizeof number,
            value.value == std::floor(value.value) && std::fabs(value.value) < 1e15 ? "%.0f" : "%g",
            value.value);
        texts.push_back(", Value: " + std::string(number));
      }
      texts.push_back(point);
    }
    ExpectTexts(frames[i], texts);
  }
}

}  // namespace
}  // namespace dnp3

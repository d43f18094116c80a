#include "dnp3/samples.h"

#include "dnp3/app.h"
#include "dnp3/link.h"
#include "dnp3/testing/scripted_peer.h"
#include "dnp3/transport.h"

namespace dnp3::test {
namespace {

LinkHeader FromMaster(LinkFunction function) {
  return {LinkControl(true, true, false, false, function), kOutstation, kMaster};
}

LinkHeader FromOutstation(LinkFunction function, bool primary = true) {
  return {LinkControl(false, primary, false, false, function), kMaster, kOutstation};
}

std::vector<uint8_t> Fragment(const AppHeader& header, const std::vector<uint8_t>& objects) {
  std::vector<uint8_t> fragment;
  AppendAppHeader(fragment, header);
  fragment.insert(fragment.end(), objects.begin(), objects.end());
  return fragment;
}

std::vector<uint8_t> RequestFrames(uint8_t transport_seq, const AppHeader& header,
                                   const std::vector<uint8_t>& objects) {
  std::vector<uint8_t> out;
  AppendFragmentFrames(out, Fragment(header, objects),
                       FromMaster(LinkFunction::kUnconfirmedUserData), &transport_seq);
  return out;
}

}  // namespace

std::vector<uint8_t> ResponseFrames(const std::vector<uint8_t>& fragment) {
  std::vector<uint8_t> out;
  uint8_t seq = 0;
  AppendFragmentFrames(out, fragment, FromOutstation(LinkFunction::kUnconfirmedUserData), &seq);
  return out;
}

std::vector<GoldenSample> GoldenSamples() {
  std::vector<GoldenSample> samples;

  samples.push_back({"request link status",
                     "05 64 05 c9 0a 00 01 00 fe da",
                     EncodeLinkFrame(FromMaster(LinkFunction::kRequestLinkStatus)),
                     {"Request Link Status (9)"}});
  samples.push_back({"link status",
                     "05 64 05 0b 01 00 0a 00 6d ed",
                     EncodeLinkFrame(FromOutstation(LinkFunction::kLinkStatus, false)),
                     {"Status of Link (11)"}});
  {
    std::vector<uint8_t> objects;
    AppendHeader(objects, AllHeader(60, 1));
    samples.push_back({"read class 0",
                       "05 64 0b c4 0a 00 01 00 ac d1 c0 c0 01 3c 01 06 ff 50",
                       RequestFrames(0, testing::Req(FunctionCode::kRead, 0), objects),
                       {"Function Code: Read (0x01)", "Class 0 Data", "Range: No Range Field"}});
  }
  {
    std::vector<uint8_t> objects;
    ObjectValue on{0, 1, 0x81, 0, {}};
    ObjectValue off{1, 0, 0x01, 0, {}};
    AppendObjects(objects, RangeHeader(1, 2, 0, 1), std::vector<ObjectValue>{on, off});
    ObjectValue analog{0, 1000, 0x01, 0, {}};
    AppendObjects(objects, RangeHeader(30, 1, 0, 0), std::vector<ObjectValue>{analog});
    AppHeader header = testing::Req(FunctionCode::kResponse, 0);
    std::vector<uint8_t> wire;
    uint8_t seq = 0;
    AppendFragmentFrames(wire, Fragment(header, objects),
                         FromOutstation(LinkFunction::kUnconfirmedUserData), &seq);
    samples.push_back({"response g1v2 g30v1",
                       "05 64 1b 44 01 00 0a 00 48 e8 c0 c0 81 00 00 01 02 00 00 01 81 01 1e 01 00 "
                       "00 61 2e 00 01 e8 03 00 00 9b 0a",
                       wire,
                       {"Function Code: Response (0x81)", "Binary Input With Status",
                        "32-Bit Analog Input", "Value (32 bit): 1000"}});
  }
  samples.push_back({"select crob",
                     "05 64 1a c4 0a 00 01 00 8a 1c c1 c1 03 0c 01 28 01 00 03 00 03 01 64 00 00 "
                     "00 5f 72 64 00 00 00 00 00 5b",
                     RequestFrames(1, testing::Req(FunctionCode::kSelect, 1),
                                   testing::CrobObjects(3, OperationType::kLatchOn)),
                     {"Function Code: Select (0x03)", "Control Relay Output Block",
                      "2-Octet Index Prefix", "Point Number 3 [Latch On]"}});
  samples.push_back({"operate crob",
                     "05 64 1a c4 0a 00 01 00 8a 1c c2 c2 04 0c 01 28 01 00 03 00 03 01 64 00 00 "
                     "00 33 ae 64 00 00 00 00 00 5b",
                     RequestFrames(2, testing::Req(FunctionCode::kOperate, 2),
                                   testing::CrobObjects(3, OperationType::kLatchOn)),
                     {"Function Code: Operate (0x04)", "Control Relay Output Block",
                      "Point Number 3 [Latch On]"}});
  {
    AppHeader header = testing::Req(FunctionCode::kUnsolicitedResponse, 0);
    header.con = true;
    header.uns = true;
    header.iin = iin::kDeviceRestart;
    std::vector<uint8_t> wire;
    uint8_t seq = 0;
    AppendFragmentFrames(wire, Fragment(header, {}),
                         FromOutstation(LinkFunction::kUnconfirmedUserData), &seq);
    samples.push_back({"null unsolicited",
                       "05 64 0a 44 01 00 0a 00 6e 25 c0 f0 82 80 00 6b 7d",
                       wire,
                       {"Function Code: Unsolicited Response (0x82)", "Device Restart: Set"}});
  }
  {
    std::vector<uint8_t> objects;
    AppendObjects(objects, RangeHeader(80, 1, 7, 7), std::vector<ObjectValue>{ObjectValue{}});
    samples.push_back({"write iin restart",
                       "05 64 0e c4 0a 00 01 00 25 29 c3 c3 02 50 01 00 07 07 00 20 5d",
                       RequestFrames(3, testing::Req(FunctionCode::kWrite, 3), objects),
                       {"Function Code: Write (0x02)", "Internal Indications"}});
  }
  return samples;
}

std::vector<RoundTripSample> RoundTripSamples() {
  constexpr uint64_t kTime = 1700000000123ull;
  constexpr uint64_t kCto = 1700000000000ull;
  std::vector<RoundTripSample> samples;
  uint8_t seq = 0;
  for (const VariationInfo& info : AllVariations()) {
    if (info.layout == ObjectLayout::kNone) continue;
    RoundTripSample sample;
    uint8_t variation = info.variation;
    if (info.kind == ObjectKind::kOctetString) variation = 5;
    sample.name = "g" + std::to_string(info.group) + "v" + std::to_string(variation);

    // Two objects per header, as the stacks send them: events index-prefixed, time objects by
    // count, everything else as a range.
    std::vector<ObjectValue> values(2);
    values[0].index = 3;
    values[1].index = 4;
    const bool lead = info.layout == ObjectLayout::kFields && info.lead;
    switch (info.number) {
      case NumberFormat::kInt16:
        values[0].value = -1234;
        values[1].value = 32767;
        break;
      case NumberFormat::kInt32:
        values[0].value = -123456;
        values[1].value = 2147483647;
        break;
      case NumberFormat::kUInt16:
        values[0].value = 4321;
        values[1].value = 65535;
        break;
      case NumberFormat::kUInt32:
        values[0].value = 3000000000.0;
        values[1].value = 7;
        break;
      case NumberFormat::kFloat32:
        values[0].value = 1.5;
        values[1].value = -0.25;
        break;
      case NumberFormat::kFloat64:
        values[0].value = 123.456789;
        values[1].value = -1e300;
        break;
      default:
        break;
    }
    switch (info.kind) {
      case ObjectKind::kBinary:
      case ObjectKind::kBinaryOutputStatus:
        values[0].value = 1;
        values[0].flags = 0x81;
        values[1].flags = lead ? 0x02 : 0x01;
        break;
      case ObjectKind::kBinaryCommandEvent:
        values[0].value = 1;
        values[0].flags = 0x80;
        values[1].flags = 0x04;  // NOT_SUPPORTED, state off
        break;
      case ObjectKind::kDoubleBinary:
        values[0].value = 2;
        values[0].flags = 0x81;
        values[1].value = 3;
        values[1].flags = lead ? 0xC5 : 0xC1;
        break;
      case ObjectKind::kCrob:
        values[0].crob = {
            OperationType::kPulseOn, TripCloseCode::kClose, false, false, 2, 250, 750};
        values[1].crob = {OperationType::kLatchOff, TripCloseCode::kNul, true, false, 1, 0, 0};
        values[1].flags = 4;
        break;
      case ObjectKind::kAnalogCommand:
      case ObjectKind::kAnalogCommandEvent:
        values[1].flags = 4;
        break;
      case ObjectKind::kTime:
      case ObjectKind::kCto:
        values.resize(1);
        values[0].index = 0;
        values[0].time_ms = kTime;
        break;
      case ObjectKind::kTimeDelay:
        values.resize(1);
        values[0].index = 0;
        values[0].value = 250;
        break;
      case ObjectKind::kIin:
        values.resize(1);
        values[0].index = 7;
        values[0].value = 1;
        break;
      case ObjectKind::kTimeAndInterval:
        values.resize(1);
        values[0].index = 9;
        sample.octets = {0x7B, 0x7C, 0x2D, 0xD8, 0x8B, 0x01, 0x10, 0x27, 0x00, 0x00, 0x01};
        break;
      case ObjectKind::kOctetString:
        sample.octets = {'h', 'e', 'l', 'l', 'o', 'w', 'o', 'r', 'l', 'd'};
        break;
      default:
        values[0].flags = 0x01;
        values[1].flags = lead ? 0x21 : 0x01;  // OVER_RANGE as sent where a flags octet exists
        break;
    }
    if (info.layout == ObjectLayout::kPacked && info.kind != ObjectKind::kIin) {
      // Packed objects read back as ONLINE with their state bits.
      values[0].flags = 0x81;
      values[1].flags = info.kind == ObjectKind::kDoubleBinary ? 0xC1 : 0x01;
    }
    if (info.time == TimeFormat::kAbsolute && info.kind != ObjectKind::kTime &&
        info.kind != ObjectKind::kCto) {
      values[0].time_ms = kTime;
      values[1].time_ms = kTime + 1000;
    }
    std::vector<uint8_t> objects;
    if (info.time == TimeFormat::kRelative) {
      sample.cto_ms = kCto;
      ObjectValue cto;
      cto.time_ms = kCto;
      AppendObjects(objects, CountHeader(51, 1, 1), std::vector<ObjectValue>{cto});
      values[0].time_ms = kCto + 500;
      values[1].time_ms = kCto + 65535;
    }
    const auto count = static_cast<uint16_t>(values.size());
    if (info.kind == ObjectKind::kTime || info.kind == ObjectKind::kCto ||
        info.kind == ObjectKind::kTimeDelay) {
      sample.header = CountHeader(info.group, variation, count);
    } else if (info.event || info.kind == ObjectKind::kCrob ||
               info.kind == ObjectKind::kAnalogCommand ||
               info.kind == ObjectKind::kTimeAndInterval) {
      values[1].index = 300;
      sample.header = IndexedHeader(info.group, variation, count);
    } else {
      sample.header = RangeHeader(info.group, variation, values[0].index,
                                  static_cast<uint16_t>(values[0].index + count - 1));
    }
    sample.values = values;
    AppendObjects(objects, sample.header, values, sample.cto_ms, sample.octets);
    AppHeader app = testing::Req(FunctionCode::kResponse, seq);
    seq = static_cast<uint8_t>((seq + 1) & 0x0F);
    sample.fragment = Fragment(app, objects);
    samples.push_back(std::move(sample));
  }
  return samples;
}

}  // namespace dnp3::test
